#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace gw_bench {

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t i = size_t(std::ceil(p / 100 * double(v.size())));
    return v[std::min(v.size() - 1, i ? i - 1 : 0)];
}

SPREAD spread(const std::vector<double>& v) {
    SPREAD s;
    s.n = v.size();
    if (v.empty()) return s;
    s.min = *std::min_element(v.begin(), v.end());
    s.max = *std::max_element(v.begin(), v.end());
    s.median = median(v);
    return s;
}

void row(const char* id, const char* what, const char* goal, const SPREAD& s, const char* unit,
         double scale, const char* verdict, const std::string& note) {
    printf("%-3s %-52s %-12s %9.3f %9.3f %9.3f %-4s n=%-3zu %s%s%s\n", id, what, goal,
           s.min * scale, s.median * scale, s.max * scale, unit, s.n, verdict,
           note.empty() ? "" : "  ", note.c_str());
}

const char* verdict(bool ok) {
    return ok ? "met" : "MISSED";
}

// A goal that the measured floor alone already misses says so.
const char* verdict(bool ok, double floor, double goal) {
    return ok ? "met" : floor > goal ? "MISSED (its floor alone misses it)" : "MISSED";
}

}  // namespace gw_bench
