// Outside text made safe to write where people read it: stderr.txt (read
// with cat, tail -f and less -R) and the program's printouts. Bytes from a
// guest, a job file, VirtualBox or the client could otherwise move a
// reader's cursor, retitle a window or act on a terminal in other ways.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0
// when the bytes there are none: a stray continuation byte, a cut sequence,
// an overlong form, a surrogate or a code point beyond U+10FFFF. ASCII bytes
// are sequences of one. `i` must be below s.size().
size_t utf8_sequence_length(std::string_view s, size_t i);

// Whether escape_outside_text keeps the text's own line breaks.
enum class TEXT_LINES {
    one,   // the result is one line: line feeds and tabs are escaped too
    kept,  // line feeds, tabs and a carriage return right before a line feed stay
};

// `in` with every control character escaped: C0 (0x00 to 0x1F, but for what
// `lines` keeps), DEL and the C1 controls in both forms, and every byte that
// is not part of valid UTF-8. A raw byte becomes "\xNN" (two lower-case hex
// digits); a C1 control written in UTF-8 (U+0080 to U+009F) becomes "\uNNNN".
// Printable ASCII and valid UTF-8 from U+00A0 on stay as they are, and so
// does the backslash: the result is for reading, not for being parsed back.
// The result holds no control character but those `lines` keeps, and
// escaping it again changes nothing.
std::string escape_outside_text(std::string_view in, TEXT_LINES lines = TEXT_LINES::one);
