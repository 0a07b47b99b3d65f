// The fake emulator's set-up, faults and call log (see fake_config.h).
#include "fake_config.h"

#include <unistd.h>

#include <cstdlib>

#include "faults.h"
#include "os_util.h"
#include "text_util.h"

namespace qemufake {

using namespace vboxsim;

namespace {

std::optional<double> seconds_of(const std::string& word) {
    auto s = parse_double(word);
    if (!s || *s < 0 || *s > 1e7) return std::nullopt;
    return s;
}

bool is_fake_action(const std::string& action) {
    return parse_fake_fault(action).has_value();
}

}  // namespace

FakeConfig load_fake_config() {
    FakeConfig c;
    const char* dir = getenv("QEMUFAKE_DIR");
    if (!dir || !*dir) return c;
    c.dir = dir;
    auto text = read_file_prefix(c.conf_path(), 1 << 16);
    if (!text) return c;
    for (const auto& raw : split(*text, '\n')) {
        std::string line = trim(raw.substr(0, raw.find('#')));
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        auto number = parse_double(value);
        auto words = split_words(value);
        if (key == "version" && !value.empty())
            c.version = value;
        else if (key == "package")
            c.package = value;
        else if (key == "host_memory_mb" && number && *number >= 0)
            c.host_memory_mb = static_cast<long long>(*number);
        else if (key == "kvm" && !value.empty())
            c.kvm = value;
        else if (key == "greeting_delay" && seconds_of(value))
            c.greeting_delay = *number;
        else if (key == "answer_delay" && seconds_of(value))
            c.answer_delay = *number;
        else if (key == "save_seconds" && seconds_of(value))
            c.save_seconds = *number;
        else if (key == "load_seconds" && seconds_of(value))
            c.load_seconds = *number;
        else if (key == "delete_seconds" && seconds_of(value))
            c.delete_seconds = *number;
        else if (key == "disk_full_at" && seconds_of(value))
            c.disk_full_at = *number;
        else if (key == "signal_at" && words.size() == 2 && seconds_of(words[0]) &&
                 parse_signal_name(words[1])) {
            c.signal_at = *seconds_of(words[0]);
            c.signal_number = *parse_signal_name(words[1]);
        } else if (key == "close_at_command" && number && *number >= 0)
            c.close_at_command = static_cast<long>(*number);
        else if (key == "call_log")
            c.call_log = value != "0";
        else if (key == "owner_pid" && number)
            c.owner_pid = static_cast<int>(*number);
        else if (key == "owner_start" && number)
            c.owner_start = static_cast<long long>(*number);
    }
    return c;
}

std::optional<FakeFault> parse_fake_fault(const std::string& action) {
    FakeFault f;
    f.description = action;
    auto words = split_words(action);
    if (words.empty()) return std::nullopt;
    const std::string& kind = words[0];
    using K = FakeFault::Kind;
    if (kind == "refuse") {
        f.kind = K::Refuse;
        f.text = text_after_words(action, 1);
    } else if (kind == "never" || kind == "close" || kind == "hang" || kind == "kvm-busy" ||
               kind == "kvm-missing" || kind == "kvm-disabled") {
        if (words.size() != 1) return std::nullopt;
        f.kind = kind == "never"         ? K::Never
                 : kind == "close"       ? K::Close
                 : kind == "hang"        ? K::Hang
                 : kind == "kvm-busy"    ? K::KvmBusy
                 : kind == "kvm-missing" ? K::KvmMissing
                                         : K::KvmDisabled;
    } else if (kind == "late") {
        if (words.size() != 2 || !seconds_of(words[1])) return std::nullopt;
        f.kind = K::Late;
        f.seconds = *seconds_of(words[1]);
    } else if (kind == "error") {
        if (words.size() < 2) return std::nullopt;
        f.kind = K::Error;
        f.error_class = words[1];
        f.text = text_after_words(action, 2);
    } else if (kind == "signal") {
        if (words.size() != 2 || !parse_signal_name(words[1])) return std::nullopt;
        f.kind = K::Signal;
        f.signal = *parse_signal_name(words[1]);
    } else if (kind == "exit") {
        auto code = words.size() >= 2 ? parse_int(words[1]) : std::nullopt;
        if (!code || *code < 0 || *code > 255) return std::nullopt;
        f.kind = K::Exit;
        f.code = static_cast<int>(*code);
        f.text = text_after_words(action, 2);
    } else {
        return std::nullopt;
    }
    return f;
}

std::optional<FakeFault> take_fake_fault(const FakeConfig& config, const std::string& text) {
    if (config.dir.empty()) return std::nullopt;
    auto action = take_rule(config.faults_path(), text, is_fake_action);
    return action ? parse_fake_fault(*action) : std::nullopt;
}

void log_call(const FakeConfig& config, const std::string& fields) {
    if (config.dir.empty() || !config.call_log) return;
    std::string line = "{\"time\":" + json_quote(iso_time_nanos_z(wall_now())) +
                       ",\"pid\":" + std::to_string(getpid()) + "," + fields + "}\n";
    append_file(config.call_log_path(), line);
}

bool orphaned(const FakeConfig& config) {
    if (!config.dir.empty() && !is_directory(config.dir)) return true;
    return config.owner_pid > 0 && !process_alive(config.owner_pid, config.owner_start);
}

}  // namespace qemufake
