// Parser of the run's schedule (command-line entries and script files).
#include "schedule.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "init_values.h"
#include "numbers.h"

namespace clientsim {

namespace {

// Turns schedule text into time-ordered actions. A script is cut into lines, and each line loses
// its comment, yields a time and an action word, and is then checked by the rules of that action.
// Escapes are decoded last, on the argument alone, so an escaped '#' survives the comment cut.
// Errors are found here, before the run, and an entry reaches the caller only when its whole line
// is valid. The rows of this type cover the actions that are a bare word.
struct SimpleAction {
    const char* word;
    ActionKind kind;
};

// A new argument-free action needs a row here and a case in action_name; the parser loop picks it
// up from the table.
const SimpleAction kSimple[] = {
    {"suspend", ActionKind::suspend},
    {"resume", ActionKind::resume},
    {"quit", ActionKind::quit},
    {"abort", ActionKind::abort},
    {"network_available", ActionKind::network_available},
    {"upload_status", ActionKind::upload_status},
};

// Carriage return counts as a blank, so scripts with CRLF line ends parse like others.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Cuts a comment: '#' that is not escaped by a backslash.
std::string strip_comment(const std::string& line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\') {
            // Skips the character after a backslash, whatever it is: in "a \# b # c" the first '#'
            // is passed over and the cut falls at the second. In "\\#" the backslash pair is
            // skipped as one, so that '#' does start a comment.
            ++i;
        } else if (line[i] == '#') {
            return line.substr(0, i);
        }
    }
    return line;
}

// Takes the next blank-separated word from `s` at `pos`.
std::string next_word(const std::string& s, std::size_t* pos) {
    while (*pos < s.size() && is_blank(s[*pos])) ++*pos;
    const std::size_t start = *pos;
    while (*pos < s.size() && !is_blank(s[*pos])) ++*pos;
    return s.substr(start, *pos - start);
}

// The rest of the line after one separating blank run, trailing blanks cut.
std::string rest_of_line(const std::string& s, std::size_t pos) {
    while (pos < s.size() && is_blank(s[pos])) ++pos;
    std::size_t end = s.size();
    while (end > pos && is_blank(s[end - 1])) --end;
    return s.substr(pos, end - pos);
}

// Gives an absolute time: "3s" is 3, and "+1.5" after an entry at 2 is 3.5. The output is
// untouched on failure.
bool parse_time(const std::string& word, double previous_at, double* out) {
    std::string w = word;
    const bool relative = !w.empty() && w[0] == '+';
    if (relative) w.erase(0, 1);
    if (!w.empty() && w.back() == 's') w.pop_back();
    // Checked before the conversion, because strtod would also take a sign, "inf" or "nan". It
    // also turns away "+" and "s", which are empty once the marks are stripped.
    if (w.empty() || !(std::isdigit(static_cast<unsigned char>(w[0])) || w[0] == '.')) {
        return false;
    }
    double v = 0;
    if (!parse_finite_double(w, &v) || v < 0) return false;
    *out = relative ? previous_at + v : v;
    return true;
}

// Keeps the file directly inside the slot directory, since the name is later joined to that path.
bool plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

const char* action_name(ActionKind k) {
    switch (k) {
        case ActionKind::suspend:
            return "suspend";
        case ActionKind::resume:
            return "resume";
        case ActionKind::quit:
            return "quit";
        case ActionKind::abort:
            return "abort";
        case ActionKind::network_available:
            return "network_available";
        case ActionKind::upload_status:
            return "upload_status";
        case ActionKind::reread:
            return "reread";
        case ActionKind::trickle_down:
            return "trickle_down";
        case ActionKind::heartbeat_off:
            return "heartbeat off";
        case ActionKind::heartbeat_on:
            return "heartbeat on";
        case ActionKind::send_raw:
            return "send";
    }
    // Reached only for a value outside the enum; with no default case, compilers can warn when a
    // new kind lacks its word.
    return "?";
}

bool unescape_text(const std::string& in, std::string* out) {
    std::string r;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            r += in[i];
            continue;
        }
        // A backslash at the very end has nothing to escape.
        if (++i >= in.size()) return false;
        switch (in[i]) {
            case 'n':
                r += '\n';
                break;
            case 't':
                r += '\t';
                break;
            case '\\':
                r += '\\';
                break;
            case '#':
                r += '#';
                break;
            case 'x': {
                // Both hex digits must exist: with i on the 'x', they sit at i + 1 and i + 2. In
                // "\x4" the second is past the end, so the text is refused.
                if (i + 2 >= in.size()) return false;
                const std::string hex = in.substr(i + 1, 2);
                // strtol alone would accept a blank or a sign in the first place, so each digit is
                // tested.
                if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
                    !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
                    return false;
                }
                r += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
                // Steps over the two digits; the loop's own increment then passes the last of
                // them.
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    *out = std::move(r);
    return true;
}

int parse_schedule_line(const std::string& raw, double previous_at, ScheduledAction* out,
                        std::string* err) {
    // Must run on the raw text. If the escapes were decoded first, "\#" would become a plain '#'
    // and be taken for a comment.
    const std::string line = strip_comment(raw);
    std::size_t pos = 0;
    const std::string time_word = next_word(line, &pos);
    if (time_word.empty()) return 0;
    ScheduledAction a;
    if (!parse_time(time_word, previous_at, &a.at)) {
        *err = "bad time '" + time_word + "' (seconds, or +seconds after the entry before)";
        return -1;
    }
    const std::string word = next_word(line, &pos);
    if (word.empty()) {
        *err = "missing action after the time";
        return -1;
    }
    auto no_more_words = [&]() {
        // Looks ahead with a copy of the position, so pos itself stays where it was.
        std::size_t p = pos;
        if (!next_word(line, &p).empty()) {
            *err = "'" + word + "' takes no arguments";
            return false;
        }
        return true;
    };
    for (const SimpleAction& s : kSimple) {
        if (word == s.word) {
            if (!no_more_words()) return -1;
            a.kind = s.kind;
            *out = std::move(a);
            return 1;
        }
    }
    if (word == "reread") {
        a.kind = ActionKind::reread;
        // Settings pile up in one scratch record in the given order, as they will when the session
        // applies them to the real one.
        InitValues scratch;  // checks names and values now, not mid-run
        for (std::string kv = next_word(line, &pos); !kv.empty(); kv = next_word(line, &pos)) {
            // Words are split before escapes are decoded, so a blank inside a value has to be
            // written "\x20". The first '=' divides the word, and later ones belong to the value.
            const std::size_t eq = kv.find('=');
            std::string value;
            if (eq == std::string::npos || eq == 0) {
                *err = "reread takes NAME=VALUE settings, not '" + kv + "'";
                return -1;
            }
            if (!unescape_text(kv.substr(eq + 1), &value)) {
                *err = "bad escape in '" + kv + "'";
                return -1;
            }
            std::string why;
            if (!apply_init_setting(scratch, kv.substr(0, eq), value, &why)) {
                *err = why;
                return -1;
            }
            // Stored decoded, in order and with repeats kept; the session applies the pairs
            // without decoding again.
            a.settings.emplace_back(kv.substr(0, eq), value);
        }
    } else if (word == "trickle_down") {
        a.kind = ActionKind::trickle_down;
        a.name = next_word(line, &pos);
        if (!plain_file_name(a.name)) {
            *err = "trickle_down needs a plain file name (no '/'), not '" + a.name + "'";
            return -1;
        }
        // An absent text is valid and gives an empty file, unlike "send", which insists on a
        // message.
        if (!unescape_text(rest_of_line(line, pos), &a.text)) {
            *err = "bad escape in the trickle-down text";
            return -1;
        }
    } else if (word == "heartbeat") {
        const std::string what = next_word(line, &pos);
        if (what == "off") {
            a.kind = ActionKind::heartbeat_off;
        } else if (what == "on") {
            a.kind = ActionKind::heartbeat_on;
        } else {
            *err = "heartbeat takes 'off' or 'on', not '" + what + "'";
            return -1;
        }
        if (!no_more_words()) return -1;
    } else if (word == "send") {
        a.kind = ActionKind::send_raw;
        const std::string ch = next_word(line, &pos);
        // The remaining channels carry messages from the application, so writing them from this
        // side is refused even though their names are known.
        if (!channel_from_name(ch, &a.channel) ||
            !(a.channel == Channel::control_request || a.channel == Channel::heartbeat ||
              a.channel == Channel::trickle_down)) {
            *err =
                "send needs a client-to-application channel (control_request, heartbeat, "
                "trickle_down), not '" +
                ch + "'";
            return -1;
        }
        if (!unescape_text(rest_of_line(line, pos), &a.text)) {
            *err = "bad escape in the message text";
            return -1;
        }
        if (a.text.empty()) {
            *err = "send needs a message text";
            return -1;
        }
    } else {
        *err = "unknown action '" + word + "'";
        return -1;
    }
    *out = std::move(a);
    return 1;
}

bool parse_schedule_text(const std::string& text, const std::string& source,
                         std::vector<ScheduledAction>* out, std::string* err) {
    double previous = 0;
    int line_no = 0;
    std::size_t start = 0;
    // With "<=" a last line lacking a newline is still read. A text that ends in a newline gives
    // one extra empty line, which parses as no entry.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(start, nl - start);
        ++line_no;
        ScheduledAction a;
        std::string why;
        const int r = parse_schedule_line(line, previous, &a, &why);
        // Entries from the lines before the bad one remain in out.
        if (r < 0) {
            *err = source + ":" + std::to_string(line_no) + ": " + why;
            return false;
        }
        if (r > 0) {
            a.origin = source + ":" + std::to_string(line_no);
            // Advances only for real entries, so blank and comment lines do not break a chain: 1,
            // +2, +0.5 gives 1, 3, 3.5.
            previous = a.at;
            out->push_back(std::move(a));
        }
        start = nl + 1;
    }
    return true;
}

// Stability matters: two actions at the same second go out in the order they were written.
void sort_schedule(std::vector<ScheduledAction>* entries) {
    std::stable_sort(
        entries->begin(), entries->end(),
        [](const ScheduledAction& a, const ScheduledAction& b) { return a.at < b.at; });
}

}  // namespace clientsim
