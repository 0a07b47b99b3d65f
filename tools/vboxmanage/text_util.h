// Small text helpers shared by the VBoxManage stand-in: splitting and
// trimming, the escaped tab-separated field encoding of its state files,
// JSON string escaping for the call log, UUIDs and VirtualBox's time formats.
// All functions are pure (apart from the random UUID) and thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboxsim {

std::string trim(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string to_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);

// Splits at every occurrence of `sep`; an empty input gives one empty field.
std::vector<std::string> split(std::string_view s, char sep);
// Splits into blank-separated words; runs of blanks count as one separator.
std::vector<std::string> split_words(std::string_view s);

// Field encoding of the state files: backslash, tab, line feed and carriage
// return are written as \\ \t \n \r, so a field never holds a separator.
std::string escape_field(std::string_view s);
std::string unescape_field(std::string_view s);
// One line of escaped fields joined by tabs, and its inverse.
std::string join_fields(const std::vector<std::string>& fields);
std::vector<std::string> split_fields(std::string_view line);

// The text after the first `n` blank-separated words of `s`, trimmed, its
// inner blanks kept ("" when `s` has no more than n words).
std::string text_after_words(std::string_view s, size_t n);

// C-like escapes in guest description texts: \n \t \\ ; others stay as typed.
std::string unescape_c(std::string_view s);

// A JSON string literal (with the quotes) for any byte string; bytes that are
// not valid UTF-8 are written as \u00XX so the result is always valid JSON.
std::string json_quote(std::string_view s);

// Double-quoted value as VBoxManage prints it in machine-readable output:
// `"` and `\` are escaped by a backslash.
std::string mr_quote(std::string_view s);

// Parses a decimal integer filling the whole text (no blanks, optional sign).
std::optional<long long> parse_int(std::string_view s);
// Parses a finite decimal floating-point number filling the whole text.
std::optional<double> parse_double(std::string_view s);
// Parses a hexadecimal number with an optional 0x prefix, filling the text.
std::optional<uint32_t> parse_hex32(std::string_view s);

// A new random version-4 UUID in lower case, without braces.
std::string new_uuid();
// Whether `s` (optionally in braces) has the 8-4-4-4-12 hex UUID shape.
bool looks_like_uuid(std::string_view s);
// `s` without surrounding braces, in lower case.
std::string normalize_uuid(std::string_view s);

// Current wall-clock time as seconds since the epoch.
double wall_now();
// Monotonic clock in seconds.
double mono_now();
// "2016-03-25T12:58:09.499000000" (UTC, nine fraction digits, no zone letter).
std::string iso_time_nanos(double epoch_seconds);
// "2016-03-25T12:58:09.499000000Z".
std::string iso_time_nanos_z(double epoch_seconds);
// "HH:MM:SS.ffffff", the elapsed-time prefix of VirtualBox's log lines
// ("HH:MM:SS.fff" with `millis`, as VirtualBox up to 4.1 wrote it).
std::string log_elapsed(double seconds, bool millis = false);

// Glob match with `*` and `?` (anything, including blanks and slashes).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace vboxsim
