// Whole-text number conversion for command lines, scripts and settings: the
// text must be one number and nothing else.
#pragma once

#include <string>

namespace clientsim {

// A finite decimal floating-point number. False (out untouched) otherwise.
bool parse_finite_double(const std::string& s, double* out);

// An integer in `base` (0: decimal, 0x hexadecimal or leading-0 octal) that
// fits a long. False (out untouched) otherwise.
bool parse_long(const std::string& s, int base, long* out);

}  // namespace clientsim
