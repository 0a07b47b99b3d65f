/*
 * Reduces sets of readings to order statistics and prints them as table rows or goal lines on
 * standard output. Empty sets give NAN instead of an error, and NAN carries through to the
 * verdict, where it counts as missed.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace gw_bench {

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // An even count averages the two middle values: 1, 2, 3, 10 gives 2.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    // The rank counts from 1, hence the step back below. For 50 readings and p = 99, 49.5 rounds
    // up to rank 50, index 49: with fewer than 100 readings the p99 is the maximum.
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
    // The scale applies to the three figures but not to the count.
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

std::string fmt(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

namespace {

std::string missed_by(double value, double limit) {
    if (value <= limit) return "met";
    // NAN fails the comparison above, so it arrives here and is not taken as met.
    if (std::isnan(value)) return "MISSED (not measured)";
    // A value of 0.3 against 0.2 gives "MISSED by 0.1 (1.50x the goal)"; a limit of 0 has no ratio
    // and passes NAN.
    return fmt("MISSED by %.3g (%.2fx the goal)", value - limit, limit > 0 ? value / limit : NAN);
}

}  // namespace

void goal_line(const char* id, const char* what, const char* goal, double value, double limit,
               const char* unit, const std::string& note) {
    // The goal text is only printed; the verdict comes from the limit, so the two must agree.
    printf("%-3s %-64s goal %-9s %10.4f %-2s %s%s%s\n", id, what, goal, value, unit,
           missed_by(value, limit).c_str(), note.empty() ? "" : "; ", note.c_str());
}

void goal_p99(const char* id, const char* what, double limit, const std::vector<double>& v,
              int missed, const std::string& note) {
    double p99 = percentile(v, 99);
    // Unseen changes have no reading in the set, so a single one misses the goal however good the
    // p99 is.
    std::string verdict_text = missed ? fmt("MISSED (%d not seen)", missed) : missed_by(p99, limit);
    printf("%-3s %-64s goal p99 <= %.1f s: p50 %.3f s, p99 %.3f s, max %.3f s, n=%zu: %s%s%s\n", id,
           what, limit, median(v), p99, v.empty() ? NAN : *std::max_element(v.begin(), v.end()),
           v.size(), verdict_text.c_str(), note.empty() ? "" : "; ", note.c_str());
}

}  // namespace gw_bench
