// The readers of what QEMU says. The texts matched are QEMU's own (6.0 to
// 7.2, from its error reports and QMP's schema); each table says where a
// text comes from.
#include "qemu_output.h"

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The range check comes before the cast, so the value fits an int. On failure `out` keeps what it
// had.
bool part_of(const JSON_VALUE& qemu, const char* name, int& out) {
    int64_t v = 0;
    if (!qemu.integer_of(name, v) || v < 0 || v > 1000000) return false;
    out = static_cast<int>(v);
    return true;
}

// A decimal number at `s`, at most six digits; -1 when there is none.
int leading_number(const char*& s) {
    // `s` is moved past the digits for the caller, who then looks at the character that stopped
    // the number.
    if (*s < '0' || *s > '9') return -1;
    int v = 0;
    for (int n = 0; *s >= '0' && *s <= '9'; ++s, ++n) {
        // A seventh digit refuses the whole number instead of cutting it: "999999" is accepted,
        // "1000000" gives -1. This also keeps `v` far from overflowing.
        if (n >= 6) return -1;
        v = v * 10 + (*s - '0');
    }
    return v;
}

// The rows fill the flags by position, so a new or moved field in QEMU_STATE_FLAGS means going
// over every row of the table.
struct STATE_ROW {
    const char* status;
    QEMU_STATE_FLAGS flags;
};

// query-status's "status" values (QAPI RunState). known, online,
// suspended, saving, restoring, crashed, disk_error.
constexpr STATE_ROW STATES[] = {
    {"running", {true, true, false, false, false, false, false}},
    {"paused", {true, true, true, false, false, false, false}},
    {"suspended", {true, true, true, false, false, false, false}},
    {"save-vm", {true, true, false, true, false, false, false}},
    {"finish-migrate", {true, true, false, true, false, false, false}},
    {"postmigrate", {true, true, false, true, false, false, false}},
    {"prelaunch", {true, true, false, false, true, false, false}},
    {"restore-vm", {true, true, false, false, true, false, false}},
    {"inmigrate", {true, true, false, false, true, false, false}},
    {"io-error", {true, true, true, false, false, false, true}},
    {"internal-error", {true, false, false, false, false, true, false}},
    {"guest-panicked", {true, false, false, false, false, true, false}},
    {"watchdog", {true, false, false, false, false, true, false}},
    {"shutdown", {true, false, false, false, false, false, false}},
    {"debug", {true, false, false, false, false, false, false}},
    {"colo", {true, false, false, false, false, false, false}},
};

// Order decides between rows that share their beginning. "Could not access KVM kernel module:
// Permission denied" misses the longer text and reads as kvm_disabled, while the same words with
// "No such file or directory" meet the longer row first and read as kvm_missing.
struct FAILURE_ROW {
    const char* text;
    QEMU_FAILURE failure;
};

// Fragments of QEMU's error reports, in the order they are tried (the
// more particular first). From accel/kvm/kvm-all.c, softmmu/memory.c,
// net/slirp.c, block/file-posix.c, migration/migration.c and
// hw/9pfs/9p.c of QEMU 7.2; the disk-full text is the C library's.
constexpr FAILURE_ROW FAILURES[] = {
    {"KVM_CREATE_VM) failed: 16", QEMU_FAILURE::kvm_in_use},
    {"Could not access KVM kernel module: No such file or directory", QEMU_FAILURE::kvm_missing},
    {"failed to initialize kvm: No such file or directory", QEMU_FAILURE::kvm_missing},
    {"Could not access KVM kernel module", QEMU_FAILURE::kvm_disabled},
    {"failed to initialize kvm", QEMU_FAILURE::kvm_disabled},
    {"cannot set up guest memory", QEMU_FAILURE::host_out_of_memory},
    {"Could not set up host forwarding rule", QEMU_FAILURE::port_taken},
    {"Failed to get \"write\" lock", QEMU_FAILURE::image_locked},
    {"Failed to get shared \"write\" lock", QEMU_FAILURE::image_locked},
    {"Migration is disabled when VirtFS export path", QEMU_FAILURE::share_mounted},
    {"No space left on device", QEMU_FAILURE::disk_full},
};

// The numeric id of a snapshot, -1 when it is not a decimal number.
long long snapshot_id(const std::string& id) {
    // Eighteen digits always fit a long long, so atoll cannot overflow. The -1 for an unusable id
    // ranks below each real one, "0" included.
    if (id.empty() || id.size() > 18) return -1;
    for (char c : id) {
        if (c < '0' || c > '9') return -1;
    }
    return atoll(id.c_str());
}

}  // namespace

// Walks QMP, version, qemu; a missing step leaves a null pointer that ends the walk. The parts are
// gathered in a local, so `version` is either set whole or left untouched.
bool qmp_greeting_version(const JSON_VALUE& greeting, QEMU_VERSION& version) {
    const JSON_VALUE* qmp = greeting.object_of("QMP");
    const JSON_VALUE* v = qmp ? qmp->object_of("version") : nullptr;
    const JSON_VALUE* qemu = v ? v->object_of("qemu") : nullptr;
    QEMU_VERSION found;
    if (!qemu || !part_of(*qemu, "major", found.major) || !part_of(*qemu, "minor", found.minor) ||
        !part_of(*qemu, "micro", found.micro))
        return false;
    version = found;
    return true;
}

// Reads the first line only, so a "version" further down cannot be taken by mistake. "QEMU
// emulator version 6.2.0" gives 6, 2 and 0.
bool parse_qemu_version_text(const std::string& text, QEMU_VERSION& version) {
    std::string first = text.substr(0, text.find('\n'));
    size_t p = first.find("version ");
    if (p == std::string::npos) return false;
    // 8 is the length of "version ", the space included. The pointer is into `first`, which must
    // live until the last number is read.
    const char* s = first.c_str() + p + 8;
    QEMU_VERSION found;
    found.major = leading_number(s);
    if (found.major < 0 || *s != '.') return false;
    ++s;
    found.minor = leading_number(s);
    if (found.minor < 0) return false;
    // The third number may be absent, as in "7.2", and micro then keeps its default. A dot with no
    // digit after it, as in "7.2.", is refused.
    if (*s == '.') {
        ++s;
        found.micro = leading_number(s);
        if (found.micro < 0) return false;
    }
    version = found;
    return true;
}

// The first part that differs decides, and the later ones are not looked at: 7.0.0 is at least
// 6.2.0 because 7 > 6, although its minor is lower.
bool qemu_version_at_least(const QEMU_VERSION& version, int major, int minor, int micro) {
    if (version.major != major) return version.major > major;
    if (version.minor != minor) return version.minor > minor;
    return version.micro >= micro;
}

std::string qemu_version_text(const QEMU_VERSION& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.micro);
}

// The match is exact, case included. A status that is not in the table gets default flags, not
// those of a similar state.
QEMU_STATE_FLAGS qemu_state_flags(const std::string& status) {
    for (const STATE_ROW& row : STATES) {
        if (status == row.status) return row.flags;
    }
    return QEMU_STATE_FLAGS();
}

// The order of the checks is the rule here: what QEMU reported and what we sent come before the
// bare wait status, since one exit status can belong to several endings.
QEMU_ENDING qemu_ending(const QEMU_EXIT_FACTS& f) {
    // A panic wins over everything after it, even when we sent a quit because of it.
    if (f.panicked || f.shutdown_reason == "guest-panic") return QEMU_ENDING::guest_panic;
    // A guest shutdown with some other reason is not settled here and goes on to the checks below.
    if (f.shutdown_by_guest) {
        if (f.shutdown_reason == "guest-shutdown") return QEMU_ENDING::guest_poweroff;
        if (f.shutdown_reason == "guest-reset") return QEMU_ENDING::guest_reset;
    }
    bool signalled = WIFSIGNALED(f.wait_status);
    // A quit we sent is enough by itself, whatever the exit status. A kill counts only when a
    // signal did end the process, since QEMU may have exited by itself before the kill reached it.
    if (f.quit_sent || (f.kill_sent && signalled)) return QEMU_ENDING::ended_by_us;
    // QEMU catches a termination signal and exits in an orderly way, so the wait status shows no
    // signal and only the event's reason tells. The check on the signal number below takes the
    // cases where the signal ended the process directly.
    if (f.shutdown_reason == "host-signal" && !f.shutdown_by_guest) return QEMU_ENDING::host_signal;
    if (signalled) {
        int sig = WTERMSIG(f.wait_status);
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) return QEMU_ENDING::host_signal;
        // A SIGKILL from outside comes without a SHUTDOWN event: at run time
        // that is the host's out-of-memory killer far more often than a
        // person.
        return sig == SIGKILL ? QEMU_ENDING::killed_outside : QEMU_ENDING::crashed;
    }
    // The same non-zero exit has two meanings, and `started` separates them: a refused command
    // line or a missing file before the start, a crash after it.
    if (WIFEXITED(f.wait_status) && WEXITSTATUS(f.wait_status) != 0) {
        return f.started ? QEMU_ENDING::crashed : QEMU_ENDING::failed_to_start;
    }
    // Exit 0 with a SHUTDOWN reason that none of the above takes (a
    // host-qmp-quit we did not send), or none.
    return f.shutdown_reason.empty() ? QEMU_ENDING::ended_without_word : QEMU_ENDING::crashed;
}

const char* qemu_ending_name(QEMU_ENDING ending) {
    // There is no default case, so that a compiler with switch warnings can point out an ending
    // added without a name. The return after the switch is for values outside the enumeration.
    switch (ending) {
        case QEMU_ENDING::guest_poweroff:
            return "guest power-off";
        case QEMU_ENDING::guest_panic:
            return "guest panic";
        case QEMU_ENDING::guest_reset:
            return "guest reset";
        case QEMU_ENDING::ended_by_us:
            return "ended by guestwarden";
        case QEMU_ENDING::killed_outside:
            return "killed from outside (host out of memory)";
        case QEMU_ENDING::host_signal:
            return "stopped by the host (a termination signal)";
        case QEMU_ENDING::crashed:
            return "QEMU crashed";
        case QEMU_ENDING::failed_to_start:
            return "QEMU failed to start";
        case QEMU_ENDING::ended_without_word:
            return "QEMU ended without a shutdown event";
    }
    return "unknown";
}

// Finds the one device whose inserted medium has the node name `node` and copies its internal
// snapshots in the order given. An empty result can mean no such node, no snapshots or an answer
// without a list; the caller cannot tell these apart.
std::vector<QEMU_SNAPSHOT> qmp_disk_snapshots(const JSON_VALUE& answer, const std::string& node) {
    std::vector<QEMU_SNAPSHOT> out;
    const JSON_VALUE* devices =
        answer.kind == JSON_VALUE::KIND::array ? &answer : answer.array_of("return");
    if (!devices) return out;
    for (const JSON_VALUE& device : devices->items) {
        const JSON_VALUE* inserted = device.object_of("inserted");
        // A drive with no medium, such as an empty CD drive, has no "inserted" object.
        if (!inserted) continue;
        const std::string* name = inserted->string_of("node-name");
        if (!name || *name != node) continue;
        const JSON_VALUE* image = inserted->object_of("image");
        const JSON_VALUE* list = image ? image->array_of("snapshots") : nullptr;
        if (!list) return out;
        for (const JSON_VALUE& s : list->items) {
            const std::string* tag = s.string_of("name");
            // Snapshots are picked by name later on, so one without a name is of no use.
            if (!tag || tag->empty()) continue;
            QEMU_SNAPSHOT snap;
            snap.name = *tag;
            if (const std::string* id = s.string_of("id")) snap.id = *id;
            // The results are not checked: a snapshot that lacks a date or a size is still listed.
            s.integer_of("date-sec", snap.date_sec);
            s.integer_of("vm-state-size", snap.vm_state_size);
            out.push_back(std::move(snap));
        }
        return out;
    }
    return out;
}

// Gives the name to restore, or an empty string when no snapshot qualifies. `best` points into
// `snapshots`, so nothing is copied until the end.
std::string newest_checkpoint_snapshot(const std::vector<QEMU_SNAPSHOT>& snapshots) {
    const QEMU_SNAPSHOT* best = nullptr;
    for (const QEMU_SNAPSHOT& s : snapshots) {
        // rfind from position 0 tests the prefix only. A state size of zero means the disk was
        // saved without the VM's memory, and there is nothing to resume from.
        if (s.name.rfind("kelvo_", 0) != 0 || s.vm_state_size <= 0) continue;
        // Dates are whole seconds, so two snapshots can tie, and the higher id then wins. Ids are
        // compared as numbers: of "9" and "10" the second is newer, where a comparison of text
        // would choose "9". With the ids equal too, the later one in the list is kept.
        if (best && (s.date_sec < best->date_sec ||
                     (s.date_sec == best->date_sec && snapshot_id(s.id) < snapshot_id(best->id))))
            continue;
        best = &s;
    }
    return best ? best->name : "";
}

// The table's order decides, not the order within `text`: when a lock error and "No space left on
// device" both occur, the answer is image_locked, wherever each stands.
QEMU_FAILURE qemu_failure_class(const std::string& text) {
    for (const FAILURE_ROW& row : FAILURES) {
        if (text.find(row.text) != std::string::npos) return row.failure;
    }
    return QEMU_FAILURE::none;
}

bool is_qemu_failure_temporary(QEMU_FAILURE failure) {
    // Temporary are the failures that can pass while the host's setup stays as it is: a port or a
    // lock is released, memory or disk space is freed. A missing or disabled KVM needs someone to
    // change the host, and an unrecognised text counts as lasting.
    switch (failure) {
        case QEMU_FAILURE::kvm_in_use:
        case QEMU_FAILURE::host_out_of_memory:
        case QEMU_FAILURE::port_taken:
        case QEMU_FAILURE::image_locked:
        case QEMU_FAILURE::share_mounted:
        case QEMU_FAILURE::disk_full:
            return true;
        case QEMU_FAILURE::none:
        case QEMU_FAILURE::kvm_missing:
        case QEMU_FAILURE::kvm_disabled:
            return false;
    }
    return false;
}

const char* qemu_failure_phrase(QEMU_FAILURE failure) {
    switch (failure) {
        case QEMU_FAILURE::kvm_in_use:
            return "KVM is in use by another hypervisor";
        case QEMU_FAILURE::kvm_missing:
            return "KVM is not available";
        case QEMU_FAILURE::kvm_disabled:
            return "KVM is disabled or not permitted";
        case QEMU_FAILURE::host_out_of_memory:
            return "the host is out of memory";
        case QEMU_FAILURE::port_taken:
            return "a forwarded port is taken";
        case QEMU_FAILURE::image_locked:
            return "the disk image is locked by another QEMU";
        case QEMU_FAILURE::disk_full:
            return "the host disk is full";
        case QEMU_FAILURE::share_mounted:
            return "the guest has its shared folder mounted";
        // Leaves the switch for the general phrase below, which also serves a value outside the
        // enumeration.
        case QEMU_FAILURE::none:
            break;
    }
    return "an unknown error";
}

std::string qemu_json_string(const std::string& text) {
    std::string out = "\"";
    // The bytes must be unsigned: with a signed char those from 0x80 up would be negative, fall
    // under the c < 0x20 test and spoil UTF-8 text. As it is they pass through unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

namespace {

// `v` as compact JSON; strings with their control characters escaped, so
// that a line of the event log stays one line whatever the peer sent.
void append_json(std::string& out, const JSON_VALUE& v, int depth) {
    auto quoted = [&out](const std::string& text) { out += qemu_json_string(text); };
    // Bounds the recursion. What lies deeper is written as null, so the brackets around it still
    // close and the line remains valid JSON.
    if (depth > JSON_MAX_DEPTH) {
        out += "null";
        return;
    }
    switch (v.kind) {
        case JSON_VALUE::KIND::null_value:
            out += "null";
            return;
        case JSON_VALUE::KIND::boolean:
            out += v.boolean ? "true" : "false";
            return;
        case JSON_VALUE::KIND::number: {
            char buf[40];
            // Integers have their own branch because a double cannot hold every 64-bit value
            // exactly. For the others, 17 significant digits are enough to read the same double
            // back.
            if (v.is_integer) {
                snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.integer));
            } else {
                snprintf(buf, sizeof buf, "%.17g", v.number);
            }
            out += buf;
            return;
        }
        case JSON_VALUE::KIND::string:
            quoted(v.text);
            return;
        case JSON_VALUE::KIND::array:
        case JSON_VALUE::KIND::object: {
            bool object = v.kind == JSON_VALUE::KIND::object;
            out += object ? '{' : '[';
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ',';
                // keys and items run in parallel, the key at i naming the value at i; the size
                // check guards the index.
                if (object && i < v.keys.size()) {
                    quoted(v.keys[i]);
                    out += ':';
                }
                append_json(out, v.items[i], depth + 1);
            }
            out += object ? '}' : ']';
            return;
        }
    }
}

}  // namespace

// For a SHUTDOWN event the line reads: SHUTDOWN {"guest":true,"reason":"guest-shutdown"}. A
// message without an event name gives an empty string, which append_event_line does not write.
std::string qemu_event_line(const JSON_VALUE& event) {
    const std::string* name = event.string_of("event");
    if (!name || name->empty()) return "";
    std::string line;
    // The name is written without quotes or escapes, so its control characters are replaced here;
    // a newline in it would otherwise split the log line in two.
    for (unsigned char c : *name) line += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    if (const JSON_VALUE* data = event.get("data")) {
        line += ' ';
        append_json(line, *data, 0);
    }
    return line;
}
