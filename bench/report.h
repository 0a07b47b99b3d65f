// The whole-job benchmark's figures: order statistics over a set of
// readings and the printed rows with their verdicts.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace gw_bench {

// The median of `v`, NAN when empty.
double median(std::vector<double> v);
// The nearest-rank `p`th percentile (0 < p <= 100) of `v`, NAN when empty.
double percentile(std::vector<double> v, double p);

struct SPREAD {
    double min = NAN, median = NAN, max = NAN;
    size_t n = 0;
};
SPREAD spread(const std::vector<double>& v);

// One table row: id, figure, goal, min / median / max (times `scale`, with
// `unit`), the count, the verdict and a note.
void row(const char* id, const char* what, const char* goal, const SPREAD& s, const char* unit,
         double scale, const char* verdict, const std::string& note = "");

// "met" or "MISSED".
const char* verdict(bool ok);
// The same, and a goal that the measured floor alone already misses says so.
const char* verdict(bool ok, double floor, double goal);

// printf into a string (at most 1 KiB).
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One goal: "ID  WHAT (goal GOAL): VALUE UNIT: met|MISSED by X; NOTE", met
// when `value` <= `limit` (a NAN value is missed).
void goal_line(const char* id, const char* what, const char* goal, double value, double limit,
               const char* unit, const std::string& note);

// A latency goal: p50, p99 and max of `v` in seconds, met when p99 <=
// `limit` and none is `missed`.
void goal_p99(const char* id, const char* what, double limit, const std::vector<double>& v,
              int missed, const std::string& note);

}  // namespace gw_bench
