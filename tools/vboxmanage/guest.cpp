// Parser of the simulated guest's description (see guest.h).
#include "guest.h"

#include <algorithm>
#include <cmath>

#include "text_util.h"

namespace vboxsim {

namespace {

// Splits off the first word of `rest`; the remainder has its leading blanks
// removed.
std::string take_word(std::string& rest) {
    // Blanks here are spaces and tabs only. A rest holding nothing else is cleared, so callers can
    // test rest.empty() to learn whether the line is used up.
    size_t b = rest.find_first_not_of(" \t");
    if (b == std::string::npos) {
        rest.clear();
        return "";
    }
    size_t e = rest.find_first_of(" \t", b);
    std::string w = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
    // The blanks after the word go with it, so " 20  0.5" yields "20" and leaves "0.5". Blanks at
    // the end of a longer rest stay, which matters to the actions that take the rest as text.
    rest = e == std::string::npos ? "" : rest.substr(e);
    size_t r = rest.find_first_not_of(" \t");
    rest = r == std::string::npos ? "" : rest.substr(r);
    return w;
}

// Takes one word off `rest` and stores it in `v` if it is a number between `lo` and `hi`, both
// included. The word is gone from `rest` even on failure, and `v` then keeps its earlier value,
// which is why optional numbers can rely on their defaults.
bool read_number(std::string& rest, double& v, double lo, double hi) {
    auto d = parse_double(take_word(rest));
    if (!d || *d < lo || *d > hi) return false;
    v = *d;
    return true;
}

// In seconds, about 115 days; it bounds event times as well as durations and intervals.
constexpr double kMaxTime = 1e7;
constexpr double kMaxRate = 1e12;
// This is 1024^4, well below 2^53, so a double holds each whole byte count up to it exactly.
constexpr double kMaxBigFile = 1099511627776.0;  // 1 TiB, sparse

}  // namespace

// Works on the text of the name alone and never touches the file system. The 255 limit is for the
// whole path, not for one segment.
bool is_safe_shared_name(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.size() > 255) return false;
    // An empty segment is refused too, so "a//b" fails just as "a/../b" does.
    for (const auto& seg : split(name, '/'))
        if (seg.empty() || seg == "." || seg == "..") return false;
    // A std::string can carry a NUL, but the system's file calls stop at it and would use a
    // shorter name than the one checked.
    return name.find('\0') == std::string::npos;
}

// Looks at "uuid" lines only, so an image whose other lines would fail parse_guest still gives its
// UUID. A malformed uuid line is passed over, and the first good one wins.
std::string image_uuid(const std::string& text) {
    for (const auto& raw : split(text, '\n')) {
        auto w = split_words(raw);
        if (w.size() == 2 && w[0] == "uuid" && looks_like_uuid(w[1])) return normalize_uuid(w[1]);
    }
    return "";
}

// Each line is eaten word by word from `rest`, and most branches end by requiring it to be empty.
// A repeated setting replaces the earlier one, while "at" lines add up. The first bad line ends
// the parse and drops what was read so far; `error` is not touched on success.
std::optional<GuestDescription> parse_guest(const std::string& text, std::string& error) {
    GuestDescription g;
    int line_no = 0;
    for (const auto& raw : split(text, '\n')) {
        // Counted before blank lines and comments are skipped, so that the number in a message is
        // the line's place in the file.
        ++line_no;
        std::string rest = raw;
        // Without this, a file with CRLF line ends would give words such as "abort\r", which match
        // no action.
        if (!rest.empty() && rest.back() == '\r') rest.pop_back();
        // Returns nullopt itself, so a branch can set the message and leave parse_guest in one
        // statement.
        auto fail = [&](const std::string& what) {
            error = "line " + std::to_string(line_no) + ": " + what;
            return std::nullopt;
        };
        std::string kw = take_word(rest);
        if (kw.empty() || kw[0] == '#') continue;
        if (kw == "uuid") {
            std::string u = take_word(rest);
            if (!looks_like_uuid(u) || !rest.empty()) return fail("expected uuid <UUID>");
            g.uuid = normalize_uuid(u);
        } else if (kw == "cpu") {
            if (!read_number(rest, g.cpu_share, 0, 1) || !rest.empty())
                return fail("expected cpu <share from 0 to 1>");
        } else if (kw == "net") {
            if (!read_number(rest, g.net_tx, 0, kMaxRate) ||
                !read_number(rest, g.net_rx, 0, kMaxRate) || !rest.empty())
                return fail("expected net <tx bytes/s> <rx bytes/s>");
        } else if (kw == "start-error") {
            g.start_error = take_word(rest);
            // Only the prefix is checked; any status name after it is accepted, and what follows
            // the first word is kept as the message.
            if (!starts_with(g.start_error, "VERR_"))
                return fail("expected start-error VERR_<NAME> [text]");
            g.start_error_text = rest;
        } else if (kw == "progress") {
            ProgressSpec p;
            p.file = take_word(rest);
            if (!is_safe_shared_name(p.file))
                return fail("expected progress <file> <duration> [interval]");
            // The lower limit keeps the duration above zero, because the guest's fraction is its
            // time divided by this value.
            if (!read_number(rest, p.duration, 0.001, kMaxTime))
                return fail("expected progress <file> <duration> [interval]");
            // The second empty() runs after the interval has been taken and refuses further words.
            // The interval must not be zero: the writer adds it repeatedly until it passes the
            // guest's clock, which would never end.
            if (!rest.empty() && (!read_number(rest, p.interval, 0.01, kMaxTime) || !rest.empty()))
                return fail("expected progress <file> <duration> [interval]");
            g.progress = p;
        } else if (kw == "chatter") {
            ChatterSpec c;
            if (!read_number(rest, c.interval, 0.01, kMaxTime))
                return fail("expected chatter <interval> [text]");
            // With no text on the line the default of ChatterSpec stays.
            if (!rest.empty()) c.text = rest;
            g.chatter = c;
        } else if (kw == "qemu") {
            QemuSpec q;
            q.kernel = take_word(rest);
            q.initrd = take_word(rest);
            // The two names are single words, so they cannot contain blanks. They are not held to
            // the shared-folder rule and may be absolute paths.
            if (q.kernel.empty() || q.initrd.empty())
                return fail("expected qemu <kernel> <initrd> [kernel command line]");
            q.append = rest;
            g.qemu = q;
        } else if (kw == "at") {
            GuestEvent ev;
            if (!read_number(rest, ev.at, 0, kMaxTime))
                return fail("expected at <seconds> <action>");
            std::string act = take_word(rest);
            if (act == "log" || act == "vmlog") {
                ev.action = act == "log" ? GuestAction::Log : GuestAction::VmLog;
                // Log text is kept as written, so a backslash and an n stay two characters here,
                // unlike in the file and floppy writes.
                ev.text = rest;
            } else if (act == "write" || act == "append" || act == "write-part") {
                ev.action = act == "write"    ? GuestAction::Write
                            : act == "append" ? GuestAction::Append
                                              : GuestAction::WritePart;
                ev.file = take_word(rest);
                if (!is_safe_shared_name(ev.file))
                    return fail("expected a relative file name inside the shared folder");
                // Resolving escapes is what lets a one-line description write line feeds:
                // "<a>1</a>\n" becomes the text plus a real line feed.
                ev.text = unescape_c(rest);
            } else if (act == "symlink" || act == "fifo" || act == "mkdir" || act == "bigfile" ||
                       act == "wait-for") {
                ev.action = act == "symlink"   ? GuestAction::Symlink
                            : act == "fifo"    ? GuestAction::Fifo
                            : act == "mkdir"   ? GuestAction::Mkdir
                            : act == "bigfile" ? GuestAction::BigFile
                                               : GuestAction::WaitFor;
                ev.file = take_word(rest);
                if (!is_safe_shared_name(ev.file))
                    return fail("expected a relative file name inside the shared folder");
                if (act == "symlink") {
                    // The link's target is free text of one word and may point outside the folder;
                    // only the link's own name is checked.
                    ev.text = take_word(rest);
                    if (ev.text.empty() || !rest.empty())
                        return fail("expected at <seconds> symlink <name> <target>");
                } else if (act == "bigfile") {
                    // The floor test refuses fractions such as 1.5, so the later conversion to an
                    // integer loses nothing.
                    if (!read_number(rest, ev.a, 0, kMaxBigFile) || ev.a != std::floor(ev.a) ||
                        !rest.empty())
                        return fail("expected at <seconds> bigfile <name> <bytes>");
                } else if (!rest.empty()) {
                    return fail("unexpected text after " + act + " " + ev.file);
                }
            } else if (act == "cpu") {
                ev.action = GuestAction::Cpu;
                if (!read_number(rest, ev.a, 0, 1) || !rest.empty())
                    return fail("expected at <seconds> cpu <share from 0 to 1>");
            } else if (act == "net") {
                ev.action = GuestAction::Net;
                if (!read_number(rest, ev.a, 0, kMaxRate) ||
                    !read_number(rest, ev.b, 0, kMaxRate) || !rest.empty())
                    return fail("expected at <seconds> net <tx> <rx>");
            } else if (act == "floppy-read") {
                ev.action = GuestAction::FloppyRead;
                ev.file = take_word(rest);
                // The file is optional here, so an empty name has to be let through before
                // is_safe_shared_name, which would refuse it.
                if ((!ev.file.empty() && !is_safe_shared_name(ev.file)) || !rest.empty())
                    return fail("expected at <seconds> floppy-read [file]");
            } else if (act == "floppy-write") {
                ev.action = GuestAction::FloppyWrite;
                ev.text = unescape_c(rest);
            } else if (act == "oom" || act == "poweroff" || act == "guru" || act == "abort" ||
                       act == "unlogged-pause") {
                ev.action = act == "oom"        ? GuestAction::Oom
                            : act == "poweroff" ? GuestAction::PowerOff
                            : act == "guru"     ? GuestAction::Guru
                            : act == "abort"    ? GuestAction::Abort
                                                : GuestAction::UnloggedPause;
                if (!rest.empty()) return fail("unexpected text after " + act);
            } else {
                return fail("unknown action '" + act + "'");
            }
            g.events.push_back(std::move(ev));
        } else {
            return fail("unknown keyword '" + kw + "'");
        }
    }
    // The timeline stops at the first event that is still ahead, so it needs time order. The sort
    // must be stable: a write and an append at 1.5 have to run in the order they were written.
    std::stable_sort(g.events.begin(), g.events.end(),
                     [](const GuestEvent& x, const GuestEvent& y) { return x.at < y.at; });
    return g;
}

}  // namespace vboxsim
