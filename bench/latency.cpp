/*
 * Puts one job's events and the VBoxManage calls on one wall clock, an event's time being the
 * start event's wall_time plus its own t, and takes differences between them. toggle_latencies
 * pairs requests with the commands that follow them; job_phases measures start-up and ending. Both
 * take the first or last match in log order, so log.calls has to be ordered by start time.
 */
#include "latency.h"

#include <cstdlib>
#include <string>
#include <utility>

namespace gw_bench {

using namespace gw_e2e;

// Matches command texts without looking at the VM name, so with several VMs the caller narrows the
// log to one first, as run_many does.
TOGGLES toggle_latencies(const E2E_RUN& run, const CALL_LOG& log) {
    TOGGLES t;
    double wall0 = 0;
    for (const auto& l : run.of("start"))
        wall0 = atof(json_field(l, "wall_time").value_or("0").c_str());
    std::vector<std::pair<double, std::string>> sent;
    for (const auto& l : run.of("sent", "control_request")) {
        std::string reason = json_field(l, "reason").value_or("");
        if (reason == "suspend" || reason == "resume")
            sent.push_back({wall0 + atof(json_field(l, "t").value_or("0").c_str()), reason});
    }
    for (size_t i = 0; i < sent.size(); ++i) {
        // With suspend at 100.0 and resume at 101.3, a pause started at 101.4 is outside the
        // window and the suspend counts as missed. The last request's window stays open.
        double until = i + 1 < sent.size() ? sent[i + 1].first : 1e300;
        std::string word = sent[i].second == "suspend" ? " pause" : " resume";
        bool found = false;
        for (const CALL& c : log.calls) {
            if (c.start < sent[i].first || c.start >= until) continue;
            if (!starts_with(c.text, "controlvm ") || c.text.size() < word.size() ||
                c.text.compare(c.text.size() - word.size(), word.size(), word) != 0)
                continue;
            (sent[i].second == "suspend" ? t.pause : t.resume).push_back(c.start - sent[i].first);
            found = true;
            break;
        }
        if (!found) ++t.missed;
    }
    return t;
}

PHASES job_phases(const E2E_RUN& run, const CALL_LOG& log, const FLOOR_SET& floors,
                  double per_call_overhead) {
    PHASES ph;
    double wall0 = 0, exited = NAN;
    for (const auto& l : run.of("start"))
        wall0 = atof(json_field(l, "wall_time").value_or("0").c_str());
    for (const auto& l : run.of("exit")) {
        double t = atof(json_field(l, "t").value_or("0").c_str());
        exited = wall0 + t;
    }
    std::vector<CALL> own;
    for (const CALL& c : log.calls)
        if (!floors.of(c)) own.push_back(c);
    if (own.empty() || wall0 == 0) return ph;
    ph.first_call = own.front().start - wall0;
    double standin = 0;
    for (const CALL& c : own) {
        // Added before the startvm test, so the sum includes startvm itself. Without a startvm,
        // startup_calls covers all own calls and to_running stays NAN.
        standin += c.duration + per_call_overhead;
        ++ph.startup_calls;
        if (starts_with(c.text, "startvm ")) {
            ph.to_running = c.start + c.duration - wall0;
            ph.startup_standin = standin;
            break;
        }
    }
    for (const CALL& c : own) {
        if (starts_with(c.text, "controlvm ") &&
            c.text.find("cpuexecutioncap") != std::string::npos) {
            ph.to_loop = c.start - wall0;
            break;
        }
    }
    // The job ends in the pass that powers the VM off: from its state query
    // when that pass read the state (the query right before, within the
    // pass), else from the power-off itself (a pass that kept the state
    // found earlier runs no query before it).
    size_t off = own.size();
    // No break: the last power-off wins, and off == own.size() means none was found.
    for (size_t i = 0; i < own.size(); ++i)
        if (starts_with(own[i].text, "controlvm ") && own[i].text.size() >= 9 &&
            own[i].text.compare(own[i].text.size() - 9, 9, " poweroff") == 0)
            off = i;
    if (off == own.size() || off == 0 || std::isnan(exited)) return ph;
    size_t end_pass = off;
    // A query 0.2 s before the power-off becomes the start of the ending; one 1.5 s before belongs
    // to an earlier pass. off is at least 1 here.
    if (starts_with(own[off - 1].text, "showvminfo ") && own[off].start - own[off - 1].start < 1)
        end_pass = off - 1;
    ph.ending = exited - own[end_pass].start;
    ph.ending_standin = 0;
    for (size_t i = end_pass; i < own.size(); ++i) {
        ph.ending_standin += own[i].duration + per_call_overhead;
        ++ph.ending_calls;
        if (i > off && starts_with(own[i].text, "showvminfo ") &&
            own[i].out.find("VMState=\"running\"") != std::string::npos)
            ++ph.poweroff_waits;
    }
    return ph;
}

}  // namespace gw_bench
