// Readers of VirtualBox's texts. Every function works on a string_view and
// only ever indexes inside it; numbers are read by the small scanners below,
// never by sscanf/strtol on unterminated text.
#include "vbox_output.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "util.h"

namespace {

bool contains(std::string_view text, std::string_view what) {
    return text.find(what) != std::string_view::npos;
}

// The set is spelled out instead of calling isspace, which depends on the locale and is undefined
// for negative char values such as bytes above 0x7f.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads an int at `pos` as "%d" does: leading white space, an optional sign,
// at least one digit. Advances `pos` past it. False when there is no digit or
// the value does not fit an int.
bool scan_int(std::string_view s, size_t& pos, int& value) {
    // Works on a copy of the position, so a failed read leaves both `pos` and `value` as the
    // caller had them.
    size_t p = pos;
    while (p < s.size() && is_space(s[p])) ++p;
    bool negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
    size_t digits_start = p;
    long long v = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        v = v * 10 + (s[p] - '0');
        // The limit is one above INT_MAX because the sign is applied later: "-2147483648" must get
        // through here as 2147483648. Stopping at once also keeps `v` from overflowing on a long
        // run of digits.
        if (v > (long long)std::numeric_limits<int>::max() + 1) return false;
        ++p;
    }
    if (p == digits_start) return false;
    if (negative) v = -v;
    // Settles the one value the loop let through: 2147483648 is accepted with a minus sign and
    // refused without one.
    if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return false;
    value = int(v);
    pos = p;
    return true;
}

// Reads ints separated by the literal characters of `separators` (one
// between each pair), as sscanf("%d<sep>%d...") would. Returns how many were
// read; `out` holds them.
int scan_ints(std::string_view s, std::string_view separators, int* out) {
    size_t pos = 0;
    int n = 0;
    for (size_t i = 0; i <= separators.size(); ++i) {
        if (!scan_int(s, pos, out[i])) return n;
        ++n;
        if (i == separators.size()) break;
        if (pos >= s.size() || s[pos] != separators[i]) return n;
        ++pos;
    }
    return n;
}

// Calls f(line) for every line that ends with a line feed, without the line
// feed; text after the last line feed is not a line.
template <class F>
void for_each_complete_line(std::string_view text, F&& f) {
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return;
        f(text.substr(start, nl - start));
        start = nl + 1;
    }
}

// The text after `marker` up to `end` (or the end of the text).
bool text_after(std::string_view text, std::string_view marker, char end, std::string& out) {
    size_t p = text.find(marker);
    if (p == std::string_view::npos) return false;
    p += marker.size();
    size_t e = text.find(end, p);
    out.assign(text.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p));
    return true;
}

// Position of `marker` at the start of a line, or npos.
size_t find_at_line_start(std::string_view text, std::string_view marker) {
    size_t p = 0;
    while ((p = text.find(marker, p)) != std::string_view::npos) {
        if (p == 0 || text[p - 1] == '\n') return p;
        // Steps by one character, not by the marker's length, so an occurrence overlapping the
        // rejected one is still tried.
        ++p;
    }
    return std::string_view::npos;
}

std::string_view drop_trailing_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

// ---------------------------------------------------------------------------
// Command lines

VBM_COMMAND& VBM_COMMAND::word(std::string_view w) {
    args.emplace_back(w);
    // Brings `quoted` level with the arguments before this one, even if `args` was filled
    // directly: missing entries become false and surplus ones are dropped. The flag pushed next
    // then lands on the new argument's index.
    quoted.resize(args.size() - 1);
    quoted.push_back(false);
    return *this;
}

VBM_COMMAND& VBM_COMMAND::value(std::string_view v) {
    args.emplace_back(v);
    // Same alignment as in word(); without it the true flag could end up on another argument.
    quoted.resize(args.size() - 1);
    quoted.push_back(true);
    return *this;
}

std::string render_command_arg(std::string_view arg, bool force_quotes) {
    // An empty argument must be shown as "", otherwise split_command_line would see only blanks
    // and lose it.
    bool needs = force_quotes || arg.empty();
    for (char c : arg) {
        // The cast matters where char is signed: bytes of UTF-8 text would be negative there and
        // pass for control characters.
        if (c == ' ' || c == '"' || c == '\\' || (unsigned char)c < 0x20 || c == 0x7f) needs = true;
    }
    if (!needs) return std::string(arg);
    std::string out;
    out.reserve(arg.size() + 2);
    out += '"';
    for (size_t i = 0; i < arg.size(); ++i) {
        char c = arg[i];
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            // Doubled only where the reader would take it as an escape.
            bool escape = i + 1 == arg.size() || arg[i + 1] == '\\' || arg[i + 1] == '"';
            out += escape ? "\\\\" : "\\";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string render_command_line(const std::vector<std::string>& args,
                                const std::vector<bool>& quoted) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        // The bounds test lets `quoted` be shorter than `args`, or empty as in the default
        // argument.
        out += render_command_arg(args[i], i < quoted.size() && quoted[i]);
    }
    return out;
}

std::string render_replay_line(std::string_view line) {
    auto is_control = [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; };
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // The '\0' only stands in for "no next character". As it would also count as a control
        // character, the test for a following escape checks the bounds again, and a backslash at
        // the very end stays single.
        const char next = i + 1 < line.size() ? line[i + 1] : '\0';
        // A pair is copied as a unit and both characters are skipped. Otherwise its second
        // backslash would be looked at again together with what follows, and in \\n it would be
        // doubled once more.
        if (c == '\\' && (next == '\\' || next == '"')) {
            out += c;
            out += next;
            ++i;
        } else if (c == '\\') {
            const bool escape_follows =
                i + 1 < line.size() &&
                (is_control(next) || next == 'n' || next == 'r' || next == 't' || next == 'x');
            out += escape_follows ? "\\\\" : "\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (is_control(c)) {
            char hex[8];
            // Only values below 0x20 and 0x7f get here, so the result is four characters, such as
            // \x1b, and fits the buffer with its terminator.
            snprintf(hex, sizeof hex, "\\x%02x", (unsigned char)c);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::string cur;
    bool in_arg = false;  // an argument has begun (possibly empty, from "")
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ') {
            // A run of several blanks adds nothing, because `in_arg` is already false after the
            // first. The clear() that follows is needed since a moved-from string has no specified
            // content.
            if (in_arg) args.push_back(std::move(cur));
            cur.clear();
            in_arg = false;
            ++i;
        } else if (c == '"') {
            // Opening a quote does not end the current argument, so a"b c"d is the single argument
            // ab cd. Setting the flag here is what makes "" an argument of its own.
            in_arg = true;
            ++i;
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < line.size() &&
                    (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    cur += line[i + 1];
                    i += 2;
                } else {
                    cur += line[i++];
                }
            }
            if (i < line.size()) ++i;  // the closing quote
        } else {
            // Outside quotes a backslash has no special meaning and is kept like any other
            // character.
            in_arg = true;
            cur += c;
            ++i;
        }
    }
    if (in_arg) args.push_back(std::move(cur));
    return args;
}

// ---------------------------------------------------------------------------
// Result of one run

int parse_result_code(std::string_view output) {
    int result = 0;
    // Only the first "(0x" is read; codes further on in the output are ignored.
    size_t p = output.find("(0x");
    if (p != std::string_view::npos) {
        std::string_view t = output.substr(p + 1);
        size_t close = t.find(')');
        if (close != std::string_view::npos) t = t.substr(0, close);
        size_t i = 0;
        if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) i = 2;
        uint32_t v = 0;
        for (; i < t.size(); ++i) {
            char c = t[i];
            int d;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                break;
            }
            // Digits beyond the eighth push the highest ones out, which keeps the last 32 bits
            // without overflow because `v` is unsigned.
            v = (v << 4) | uint32_t(d);
        }
        // Codes with the top bit set become negative: "(0x80070057)" gives -2147024809, which
        // equals E_INVALIDARG. Callers should therefore compare with the named constants or with
        // 0, not test for values above 0.
        result = int(v);
    }
    // Comes last so that the name wins over whatever number was read before it.
    if (contains(output, "RPC_S_SERVER_UNAVAILABLE")) result = RPC_S_SERVER_UNAVAILABLE;
    return result;
}

int attempt_result(std::string_view output, bool exited, int exit_status) {
    int result = parse_result_code(output);
    // A code found in the text takes precedence over the exit status, and the status counts only
    // if `exited` is set.
    if (result == 0 && exited && exit_status == 2) result = E_INVALIDARG;
    return result;
}

// ---------------------------------------------------------------------------
// Discovery

std::string clean_version_text(std::string_view output) {
    std::string_view last;
    size_t start = 0;
    // The bound is inclusive: after a final line feed `start` equals the size, substr still allows
    // that, and the empty last line it yields is passed over.
    while (start <= output.size()) {
        size_t nl = output.find('\n', start);
        std::string_view line = output.substr(
            start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // Only carriage returns count as nothing here; a line made of blanks is not empty and
        // would be taken as the version.
        bool empty = true;
        for (char c : line) {
            if (c != '\r') empty = false;
        }
        if (!empty) last = line;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::string out;
    for (char c : last) {
        if (c != '\r') out += c;
    }
    return out;
}

bool parse_version_numbers(std::string_view version, int& major, int& minor, int& release) {
    int v[3];
    // Reads into a local array first, so the three outputs are unchanged when the text does not
    // read.
    if (scan_ints(version, "..", v) < 3) return false;
    major = v[0];
    minor = v[1];
    release = v[2];
    return true;
}

bool is_version_newer(std::string_view version, int major, int minor, int release) {
    int a, b, c;
    if (!parse_version_numbers(version, a, b, c)) return false;
    // The first differing number decides, and numbers are compared as such: 1.10.0 is newer than
    // 1.9.5. Equal versions are not newer.
    if (a != major) return a > major;
    if (b != minor) return b > minor;
    return c > release;
}

bool parse_guest_additions_path(std::string_view output, std::string& path) {
    std::string value;
    if (!text_after(output, "Default Guest Additions ISO:", '\n', value)) return false;
    strip_whitespace(value);
    path = value;
    return true;
}

HOSTINFO_CHECK check_hostinfo(std::string_view output) {
    HOSTINFO_CHECK c;
    c.empty = output.empty();
    c.has_processor_count = contains(output, "Processor count:");
    c.driver_missing = contains(output, "WARNING: The vboxdrv kernel module is not loaded.");
    return c;
}

bool parse_host_memory_mb(std::string_view output, long long& mb) {
    constexpr std::string_view key = "Memory size: ";
    bool found = false;
    for_each_complete_line(output, [&](std::string_view line) {
        line = drop_trailing_cr(line);
        // Once a line has been read, later ones are ignored. A line with the key that does not
        // read leaves `found` false, so a good line after it can still count.
        if (found || line.substr(0, key.size()) != key) return;
        std::string_view rest = line.substr(key.size());
        size_t digits = 0;
        long long v = 0;
        // Fifteen digits fit a long long with room to spare. With a sixteenth, the remaining text
        // starts with a digit instead of " MByte" and the line is refused, not cut short.
        while (digits < rest.size() && digits < 15 && rest[digits] >= '0' && rest[digits] <= '9') {
            v = v * 10 + (rest[digits++] - '0');
        }
        if (digits == 0 || rest.substr(digits) != " MByte") return;
        mb = v;
        found = true;
    });
    return found;
}

std::vector<std::string> parse_ostype_ids(std::string_view output) {
    std::vector<std::string> ids;
    for_each_complete_line(output, [&](std::string_view line) {
        line = drop_trailing_cr(line);
        // The key must open the line, so one that merely ends in "ID:" is not taken. substr is
        // fine on lines shorter than three characters.
        if (line.substr(0, 3) != "ID:") return;
        line.remove_prefix(3);
        while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
        while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
        if (!line.empty()) ids.emplace_back(line);
    });
    return ids;
}

bool extpack_output_has_vrde(std::string_view output) {
    bool named = contains(output, "Oracle VM VirtualBox Extension Pack") ||
                 contains(output, "Oracle VirtualBox Extension Pack");
    return named && contains(output, "VBoxVRDP");
}

// ---------------------------------------------------------------------------
// Machine state

bool parse_vm_state(std::string_view output, std::string& state) {
    constexpr std::string_view marker = "VMState=\"";
    // The key is first located at a line start, so the same text inside another line's value is
    // not mistaken for the state. text_after then finds it at offset 0 of the remainder.
    size_t p = find_at_line_start(output, marker);
    if (p == std::string_view::npos) return false;
    return text_after(output.substr(p), marker, '"', state);
}

VM_STATE_FLAGS vm_state_flags(std::string_view s) {
    // Each word sets exactly one of `online`, `crashed` and `other`. The flags `suspended`,
    // `saving` and `restoring` come only in addition to `online`.
    VM_STATE_FLAGS f;
    if (s == "running" || s == "starting" || s == "stopping" || s == "livesnapshotting" ||
        s == "onlinesnapshotting" || s == "deletingsnapshotlive" ||
        s == "deletingsnapshotlivepaused") {
        f.online = true;
    } else if (s == "paused") {
        // A paused machine still counts as online, so a caller that needs the guest to be
        // executing must look at `suspended` too.
        f.online = f.suspended = true;
    } else if (s == "saving") {
        f.online = f.saving = true;
    } else if (s == "restoring") {
        f.online = f.restoring = true;
    } else if (s == "aborted" || s == "aborted-saved" || s == "gurumeditation") {
        f.crashed = true;
    } else {
        f.other = true;
    }
    return f;
}

bool showvminfo_names_vm(std::string_view output, std::string_view name) {
    std::string line = "name=\"";
    for (char c : name) {
        // A name a"b is searched as name="a\"b", the form in which it stands in the output.
        if (c == '"' || c == '\\') line += '\\';
        line += c;
    }
    line += '"';
    // The whole line must be name="..."; later keys may repeat the text.
    size_t from = 0;
    for (;;) {
        size_t q = output.find(line, from);
        if (q == std::string_view::npos) return false;
        size_t end = q + line.size();
        bool at_start = q == 0 || output[q - 1] == '\n';
        bool at_end = end == output.size() || output[end] == '\n' || output[end] == '\r';
        if (at_start && at_end) return true;
        // A match inside a longer line does not end the search; the real line may still follow.
        from = q + 1;
    }
}

// ---------------------------------------------------------------------------
// Media

bool hdinfo_output_ok(std::string_view output) {
    // Judged by the text alone: an output holding none of these messages passes, an empty one
    // included.
    return !contains(output, "VBOX_E_FILE_ERROR") && !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
           !contains(output, "does not match the value");
}

bool find_uuid_in_parens(std::string_view text, std::string& uuid) {
    return text_after(text, "(UUID: ", ')', uuid);
}

// ---------------------------------------------------------------------------
// Snapshots

std::vector<std::string> snapshot_uuids_to_delete(std::string_view list_output,
                                                  bool include_current, bool& no_snapshots) {
    no_snapshots = false;
    std::vector<std::string_view> lines;
    // The collected lines are views into `list_output`. Gathering them first is what allows the
    // walk from the bottom.
    for_each_complete_line(list_output, [&](std::string_view l) { lines.push_back(l); });
    std::vector<std::string> uuids;
    // The index is tested and then lowered, so the body sees size-1 down to 0 and an empty list
    // never enters the loop, although size_t cannot go below zero.
    for (size_t i = lines.size(); i-- > 0;) {
        std::string_view line = lines[i];
        if (contains(line, "does not have any snapshots")) {
            no_snapshots = true;
            // UUIDs already collected from lines below this one are still returned; the flag does
            // not imply an empty result.
            break;
        }
        if (!include_current && contains(line, "*")) continue;
        std::string uuid;
        if (find_uuid_in_parens(line, uuid)) uuids.push_back(std::move(uuid));
    }
    return uuids;
}

// ---------------------------------------------------------------------------
// Statistics

double sum_statistics_counters(std::string_view output) {
    constexpr std::string_view marker = "c=\"";
    double total = 0;
    size_t p = 0;
    while ((p = output.find(marker, p)) != std::string_view::npos) {
        size_t value_start = p + marker.size();
        // An attribute named exactly "c": not the tail of "desc" or similar.
        bool own_attribute = p == 0 || is_space(output[p - 1]);
        // The position moves on before any `continue`; otherwise a rejected value would be found
        // again forever.
        p = value_start;
        if (!own_attribute) continue;
        size_t end = output.find('"', value_start);
        std::string_view v =
            output.substr(value_start, end == std::string_view::npos ? std::string_view::npos
                                                                     : end - value_start);
        // Plain decimal only: digits, one point, an exponent. No sign, no hex,
        // no "inf"/"nan".
        bool ok = !v.empty() && v.size() < 64;
        // strtod alone would also accept leading blanks, hex, "inf" and "nan", so the characters
        // are limited first. Signs have to be let through for exponents such as 1e+3; one at the
        // front is refused just below.
        for (char c : v) {
            if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' ||
                  c == '-'))
                ok = false;
        }
        if (ok && (v[0] == '-' || v[0] == '+')) ok = false;
        if (!ok) continue;
        // strtod needs a terminated string, which a view into the output is not.
        std::string copy(v);
        char* stop = nullptr;
        double d = strtod(copy.c_str(), &stop);
        // The whole field is one number, or it is none ("1.2.3", "12e").
        if (stop != copy.c_str() + copy.size() || !std::isfinite(d) || d < 0) continue;
        total += d;
    }
    // Every addend is finite, but their sum can still overflow to infinity.
    return std::isfinite(total) ? total : 0;
}

// ---------------------------------------------------------------------------
// VM log

bool parse_process_id(std::string_view log, int& pid) {
    std::string value;
    if (!text_after(log, "Process ID: ", '\n', value)) return false;
    strip_whitespace(value);
    // An int has at most ten digits. The length limit keeps the loop below from overflowing, and
    // the range check after it refuses ten-digit values above 2147483647.
    if (value.empty() || value.size() > 10) return false;
    long long v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v <= 0 || v > std::numeric_limits<int>::max()) return false;
    pid = int(v);
    return true;
}

bool parse_log_timestamp(std::string_view line, VM_LOG_TIMESTAMP& stamp) {
    int v[4] = {0, 0, 0, 0};
    int n = scan_ints(line, "::.", v);
    // The stamp is overwritten even when the result is false: numbers read before the failure are
    // kept and the rest are 0, so "00:01:x" gives 0:1:0.0.
    stamp.hours = n > 0 ? v[0] : 0;
    stamp.minutes = n > 1 ? v[1] : 0;
    stamp.seconds = n > 2 ? v[2] : 0;
    stamp.fraction = n > 3 ? v[3] : 0;
    return n == 4;
}

namespace {
// Shared by the functions that skip the guest's lines and the one that collects them, so all agree
// on which lines are the guest's.
constexpr std::string_view GUEST_LOG_MARKER = "Guest Log:";
}  // namespace

bool host_log_lines_contain(std::string_view log, std::string_view text) {
    size_t start = 0;
    // Has its own loop instead of for_each_complete_line because an unfinished last line counts
    // here too, and the search can stop at the first hit.
    while (start <= log.size()) {
        size_t nl = log.find('\n', start);
        std::string_view line =
            log.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.find(text) != std::string_view::npos &&
            line.find(GUEST_LOG_MARKER) == std::string_view::npos)
            return true;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return false;
}

namespace {

// VirtualBox's own VM-log lines that can mean the VM's run state changed
// (matched anywhere in a line that is not a guest's). VirtualBox writes
// the first two at every state change, whoever caused it; the others go
// with a power-up, a power-off or a failure, before or without a state
// line on some versions. Every other line (the guest's, devices',
// settings, statistics) leaves the state as it was.
constexpr std::string_view STATE_LINE_TEXTS[] = {
    "Changing the VM state from '",         // the VMM's state (4.x ends it with a period)
    "Console: Machine state changed to '",  // the console's state
    "Power up failed",                      // the power-up failed: the VM is off
    "Console::powerDown",                   // a power-off under way
    "Guru Meditation",                      // the VMM stopped the guest
    "Raising runtime error",                // a runtime error: paused or powered off
    "VM runtime error",                     // the console's report of it
    "ERROR [COM]:",                         // a failed VM operation (power-up, save)
    "VMSetError:",                          // the VMM's own error report
};

}  // namespace

bool is_state_change_line(std::string_view line) {
    line = drop_trailing_cr(line);
    // Must come before the search: a guest that prints "Power up failed" would otherwise look like
    // a state change of its machine.
    if (line.find(GUEST_LOG_MARKER) != std::string_view::npos) return false;
    for (std::string_view text : STATE_LINE_TEXTS)
        if (line.find(text) != std::string_view::npos) return true;
    return false;
}

void skip_state_lines(LOG_LINE_SCAN& scan, std::string_view bytes) {
    // Only the bytes after the last line feed can belong to an unfinished line. If there is a line
    // feed, the head kept so far belongs to a line that has now ended and is dropped; if there is
    // none, the bytes continue that head.
    size_t nl = bytes.rfind('\n');
    if (nl != std::string_view::npos) {
        scan.head.clear();
        bytes.remove_prefix(nl + 1);
    }
    if (scan.head.size() < LOG_LINE_HEAD_BYTES)
        scan.head.append(bytes.substr(0, LOG_LINE_HEAD_BYTES - scan.head.size()));
}

bool scan_state_lines(LOG_LINE_SCAN& scan, std::string_view bytes) {
    bool found = false;
    while (!bytes.empty()) {
        size_t nl = bytes.find('\n');
        std::string_view piece = bytes.substr(0, nl);
        // Past the limit the rest of the line is discarded, so a text from the table that lies
        // beyond the first 4096 bytes is not seen.
        if (scan.head.size() < LOG_LINE_HEAD_BYTES)
            scan.head.append(piece.substr(0, LOG_LINE_HEAD_BYTES - scan.head.size()));
        // The unfinished line stays in `head` for the next call. Feeding "Power up fa" returns
        // false, and "iled" with a line feed after it then returns true.
        if (nl == std::string_view::npos) break;
        // No early return on a hit: the remaining bytes must still pass through, or `head` would
        // not match the end of what was fed and the next call would join the wrong pieces.
        if (is_state_change_line(scan.head)) found = true;
        scan.head.clear();
        bytes.remove_prefix(nl + 1);
    }
    return found;
}

std::vector<GUEST_LOG_LINE> new_guest_log_lines(std::string_view log, VM_LOG_TIMESTAMP& last) {
    constexpr std::string_view marker = GUEST_LOG_MARKER;
    std::vector<GUEST_LOG_LINE> out;
    for_each_complete_line(log, [&](std::string_view line) {
        size_t p = line.find(marker);
        if (p == std::string_view::npos) return;
        VM_LOG_TIMESTAMP stamp;
        // The return value is not used, because the stamp is filled in either way and a line
        // without a readable one simply compares as zeros.
        parse_log_timestamp(line, stamp);
        // Passing the same `last` again lets the caller hand in overlapping text: lines up to that
        // stamp are not returned a second time.
        if (!(stamp > last)) return;
        last = stamp;
        out.push_back({stamp, std::string(drop_trailing_cr(line.substr(p)))});
    });
    return out;
}

void trim_log_tail(std::string& text, size_t trim_at) {
    if (text.size() < trim_at) return;
    // One call removes only one line, so the text may still be longer than `trim_at` afterwards.
    // With a limit of 10, "abc", a line feed and "defghijkl" (13 bytes) becomes "defghijkl".
    size_t nl = text.find('\n');
    if (nl == std::string::npos) {
        text.clear();
    } else {
        text.erase(0, nl + 1);
    }
}

bool is_vm_changing_command(const std::vector<std::string>& argv) {
    // Starts at 1 because argv[0] is the program name.
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& word = argv[i];
        if (!word.empty() && word[0] == '-') continue;  // a global option
        // The first word without a leading dash decides, and nothing after it is looked at: "-q
        // controlvm" gives true, while "list snapshot" gives false.
        return word == "startvm" || word == "controlvm" || word == "snapshot" ||
               word == "bandwidthctl" || word == "discardstate";
    }
    return false;
}
