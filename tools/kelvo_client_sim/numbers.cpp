// Whole-text number conversion.
#include "numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace clientsim {

// Converts a string to a number by letting the C library parse it and then requiring that the
// parse consumed the whole text without a range error.
bool parse_finite_double(const std::string& s, double* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // Overflow such as "1e999" sets errno; "inf" and "nan" parse without error, so isfinite has to
    // reject them.
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool parse_long(const std::string& s, int base, long* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, base);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

}  // namespace clientsim
