// Fault injection and the call log (see faults.h).
#include "faults.h"

#include <unistd.h>

#include <cstdio>

#include "os_util.h"
#include "text_util.h"

namespace vboxsim {

namespace {

std::optional<Fault> parse_action(const std::string& action) {
    Fault f;
    f.description = action;
    auto words = split_words(action);
    if (words.empty()) return std::nullopt;
    const std::string& kind = words[0];
    auto rest_after = [&](size_t n) {
        // Text after the first n words, with its inner blanks kept.
        size_t pos = 0;
        for (size_t i = 0; i < n; ++i) {
            pos = action.find_first_not_of(" \t", pos);
            pos = action.find_first_of(" \t", pos);
            if (pos == std::string::npos) return std::string();
        }
        return trim(action.substr(pos));
    };
    if (kind == "fail") {
        if (words.size() < 2) return std::nullopt;
        auto code = parse_hex32(words[1]);
        if (!code) return std::nullopt;
        f.kind = FaultKind::Fail;
        f.code = *code;
        f.text = rest_after(2);
    } else if (kind == "rpc") {
        f.kind = FaultKind::Rpc;
    } else if (kind == "silent") {
        f.kind = FaultKind::Silent;
    } else if (kind == "hang" || kind == "svcdown") {
        if (words.size() != 2) return std::nullopt;
        auto s = parse_double(words[1]);
        if (!s || *s < 0 || *s > 3600) return std::nullopt;
        f.kind = kind == "hang" ? FaultKind::Hang : FaultKind::ServiceDown;
        f.seconds = *s;
    } else if (kind == "exit") {
        f.kind = FaultKind::Exit;
        if (words.size() > 2) return std::nullopt;
        if (words.size() == 2) {
            auto c = parse_int(words[1]);
            if (!c || *c < 0 || *c > 255) return std::nullopt;
            f.exit_code = static_cast<int>(*c);
        }
    } else if (kind == "vmlog") {
        f.kind = FaultKind::VmLog;
        f.text = rest_after(1);
    } else {
        return std::nullopt;
    }
    return f;
}

}  // namespace

std::optional<FaultRule> parse_fault_rule(const std::string& line) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') return std::nullopt;
    size_t p1 = t.find('|');
    if (p1 == std::string::npos) return std::nullopt;
    size_t p2 = t.find('|', p1 + 1);
    if (p2 == std::string::npos) return std::nullopt;
    FaultRule r;
    r.pattern = trim(t.substr(0, p1));
    std::string count = trim(t.substr(p1 + 1, p2 - p1 - 1));
    if (count == "*") {
        r.count = -1;
    } else {
        auto c = parse_int(count);
        if (!c || *c < 0) return std::nullopt;
        r.count = static_cast<long>(*c);
    }
    auto f = parse_action(trim(t.substr(p2 + 1)));
    if (r.pattern.empty() || !f) return std::nullopt;
    r.fault = *f;
    return r;
}

std::optional<Fault> take_fault(const HomePaths& home, const std::string& command_text) {
    if (!path_exists(home.faults())) return std::nullopt;
    FileLock lock;
    if (lock.acquire(home.faults() + ".lock", 10.0) != 0) return std::nullopt;
    auto text = read_file_prefix(home.faults(), 1 << 20);
    if (!text) return std::nullopt;
    std::vector<std::string> lines = split(*text, '\n');
    for (auto& line : lines) {
        auto rule = parse_fault_rule(line);
        if (!rule || rule->count == 0 || !glob_match(rule->pattern, command_text)) continue;
        if (rule->count > 0) {
            line = rule->pattern + " | " + std::to_string(rule->count - 1) + " | " +
                   rule->fault.description;
            std::string joined;
            for (size_t i = 0; i < lines.size(); ++i) {
                if (i) joined += '\n';
                joined += lines[i];
            }
            write_file_atomic(home.faults(), joined);
        }
        return rule->fault;
    }
    return std::nullopt;
}

bool service_down(const HomePaths& home) {
    auto text = read_file_prefix(home.svc_down(), 64);
    if (!text) return false;
    auto until = parse_double(trim(*text));
    return until && wall_now() < *until;
}

void set_service_down(const HomePaths& home, double seconds) {
    char buf[40];
    snprintf(buf, sizeof buf, "%.6f\n", wall_now() + seconds);
    write_file_atomic(home.svc_down(), buf);
}

std::string call_record_json(const CallRecord& rec) {
    std::string j = "{\"time\":" + json_quote(iso_time_nanos_z(rec.started));
    j += ",\"pid\":" + std::to_string(getpid());
    j += ",\"argv\":[";
    for (size_t i = 0; i < rec.argv.size(); ++i) {
        if (i) j += ',';
        j += json_quote(rec.argv[i]);
    }
    j += "],\"stdout\":" + json_quote(rec.out);
    j += ",\"stderr\":" + json_quote(rec.err);
    j += ",\"exit\":" + std::to_string(rec.exit_code);
    j += ",\"fault\":" + (rec.fault.empty() ? std::string("null") : json_quote(rec.fault));
    char d[32];
    snprintf(d, sizeof d, "%.3f", rec.duration_s * 1000);
    j += ",\"duration_ms\":";
    j += d;
    j += "}";
    return j;
}

void append_call_log(const HomePaths& home, const CallRecord& rec) {
    append_file(home.call_log(), call_record_json(rec) + "\n");
}

}  // namespace vboxsim
