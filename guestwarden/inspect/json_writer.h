// The JSON the side commands print: string literals built from any bytes.
// The reports themselves (check_report.h, explain.h) put their objects
// together from these.
#pragma once

#include <string>
#include <string_view>

// The text of `s` as a JSON string literal, quotes included: '"', '\\' and
// the control characters escaped as JSON requires (DEL and the C1 controls
// U+0080 to U+009F too); bytes that are not valid UTF-8 (cut, overlong,
// surrogate or beyond U+10FFFF sequences) become U+FFFD, one for each byte
// not used.
std::string json_quote(std::string_view s);
