// How the fake emulator is set up by a test: a folder named by the
// environment variable QEMUFAKE_DIR holds
//   qemufake.conf        "key = value" lines (README.md lists the keys): the
//                        version, the host's memory and KVM, the timing of
//                        answers and snapshot jobs, moments of a disk-full
//                        or a signal;
//   qemufake-faults      rules "PATTERN | COUNT | ACTION" in the form of the
//                        VBoxManage stand-in's fault file, matched against
//                        "version", "probe", "start", "img <args>" or a QMP
//                        command's "<name> <arguments as JSON>";
//   qemufake-calls.jsonl the call log the fake writes: one JSON line per
//                        start, QMP command and exit.
// Without QEMUFAKE_DIR the fake has the defaults, no faults and no log.
#pragma once

#include <optional>
#include <string>

namespace qemufake {

struct FakeConfig {
    std::string dir;  // QEMUFAKE_DIR; empty: none
    std::string version = "7.2.22";
    std::string package = "Debian 1:7.2+dfsg-7+deb12u18";
    long long host_memory_mb = 0;  // 0: the host's physical memory
    std::string kvm = "ok";        // ok | busy | missing | disabled | hang: what -accel kvm meets
    double greeting_delay = 0;     // seconds before the QMP greeting
    double answer_delay = 0;       // seconds before every answer
    double save_seconds = 0.15;    // how long the snapshot jobs run
    double load_seconds = 0.2;
    double delete_seconds = 0.015;
    double disk_full_at = -1;  // guest seconds: the host's disk fills up (BLOCK_IO_ERROR)
    double signal_at = -1;     // guest seconds: the process dies by signal_number
    int signal_number = 0;
    long close_at_command = 0;  // the QMP connection closes at this command (1 = the first)
    bool call_log = true;
    // A process whose end ends the fake (a test's, so that a killed test
    // leaves no fake running); 0 for none. Its start tick guards against a
    // reused id (0: any).
    int owner_pid = 0;
    long long owner_start = 0;

    std::string conf_path() const { return dir + "/qemufake.conf"; }
    std::string faults_path() const { return dir + "/qemufake-faults"; }
    std::string call_log_path() const { return dir + "/qemufake-calls.jsonl"; }
};

// Reads QEMUFAKE_DIR and its qemufake.conf; unknown keys and bad values are
// ignored.
FakeConfig load_fake_config();

// What a fault rule does.
struct FakeFault {
    enum class Kind {
        Refuse,       // a job fails (TEXT, or the 9p refusal for snapshot-save); others: an error
        Never,        // a job never concludes; another command is never answered
        Close,        // the QMP connection is closed instead of an answer
        Late,         // the command is carried out and answered `seconds` later
        Error,        // an error answer of class `error_class` with `text`
        Signal,       // the process dies by `signal`
        Hang,         // start or probe: the process hangs (no greeting, no end)
        KvmBusy,      // start or probe: KVM's texts of a busy, missing or
        KvmMissing,   //   disabled KVM, exit 1
        KvmDisabled,  //
        Exit,         // start, probe, version, img: `text` (if any) on standard error, exit `code`
    };
    Kind kind = Kind::Refuse;
    double seconds = 0;
    int signal = 0;
    int code = 1;
    std::string error_class, text;
    std::string description;  // the action as written, for the call log
};

// Parses a rule's action; nullopt when it is not one of the above.
std::optional<FakeFault> parse_fake_fault(const std::string& action);
// Consumes the first live rule matching `text` (see take_rule).
std::optional<FakeFault> take_fake_fault(const FakeConfig& config, const std::string& text);

// Appends one record {"time":...,"pid":...,<fields>} to the call log
// (`fields` is the rest of a JSON object's members, without braces).
void log_call(const FakeConfig& config, const std::string& fields);

// Whether the fake should end because its owner or its folder has gone.
bool orphaned(const FakeConfig& config);

}  // namespace qemufake
