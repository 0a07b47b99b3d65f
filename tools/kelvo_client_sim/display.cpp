// Live status line and event lines.
#include "display.h"

#include <cmath>
#include <ctime>

namespace clientsim {

// Formats progress, times and events as text and keeps one status line at the bottom of a
// terminal. Events erase that line, print themselves and draw it again from the last stored state,
// so a refresh stores the state even when it draws nothing. Whether a line is on the screen is
// tracked in `drawn_`, which decides if there is something to erase or to end with a newline.
std::string progress_bar(std::optional<double> fraction, int width) {
    if (width < 1) width = 1;
    int filled = 0;
    if (fraction) {
        double f = *fraction;
        if (!(f >= 0)) f = 0;  // also NaN
        if (f > 1) f = 1;
        // The small addition offsets rounding: 0.29 * 100 comes out just under 29 and would fill
        // only 28 cells.
        filled = static_cast<int>(std::floor(f * width + 1e-9));
    }
    return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
}

std::string format_duration(double seconds) {
    // Infinite and NaN values are sorted out before the cast, which is undefined for them.
    // Fractions of a second are dropped.
    long s = std::isfinite(seconds) && seconds > 0 ? static_cast<long>(seconds) : 0;
    char buf[48];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    }
    return buf;
}

std::string format_status_line(const LiveState& s, double elapsed, int columns) {
    // Six characters, the same as a formatted value such as " 42.5%", so the rest of the line does
    // not shift when the first fraction arrives.
    char pct[16] = "  ?.?%";
    if (s.fraction_done) {
        double f = *s.fraction_done;
        if (!(f >= 0)) f = 0;
        if (f > 1) f = 1;
        std::snprintf(pct, sizeof pct, "%5.1f%%", f * 100);
    }
    std::string line =
        progress_bar(s.fraction_done, 20) + " " + pct + "  elapsed " + format_duration(elapsed) +
        "  cpu " + (s.cpu_time ? format_duration(*s.cpu_time) : std::string("-")) + "  " + s.state +
        (s.heartbeat_on ? "" : " (no heartbeat)") + "  msgs " + std::to_string(s.messages_received);
    // Zero or negative `columns` means no limit.
    if (columns > 0 && static_cast<int>(line.size()) > columns) line.resize(columns);
    return line;
}

std::string format_event_line(double wall, double t, const std::string& text) {
    const std::time_t secs = static_cast<std::time_t>(std::floor(wall));
    const int millis = static_cast<int>((wall - std::floor(wall)) * 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char clock[32];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s.%03d %+9.3f ", clock, millis < 0 ? 0 : millis % 1000, t);
    return buf + text;
}

void Display::clear_line() {
    if (live_ && drawn_) {
        std::fputs("\r\x1b[K", out_);
        drawn_ = false;
    }
}

void Display::event(double wall, double t, const std::string& text, bool routine) {
    if (quiet_ || (live_ && routine)) return;
    clear_line();
    std::fprintf(out_, "%s\n", format_event_line(wall, t, text).c_str());
    if (live_) refresh(last_state_, last_t_, true);
    std::fflush(out_);
}

void Display::refresh(const LiveState& s, double t, bool force) {
    last_state_ = s;
    last_t_ = t;
    if (!live_) return;
    if (!force && drawn_ && t - last_draw_ < 0.2) return;
    // One column stays free so the terminal does not wrap. The erase sequence removes the tail of
    // a longer previous line.
    std::fprintf(out_, "\r%s\x1b[K", format_status_line(s, t, columns_ - 1).c_str());
    std::fflush(out_);
    drawn_ = true;
    last_draw_ = t;
}

void Display::finish() {
    if (live_ && drawn_) {
        std::fputs("\n", out_);
        // A second call then prints no extra newline, and the next refresh starts on the fresh
        // line.
        drawn_ = false;
    }
    std::fflush(out_);
}

void Display::print(const std::string& text) {
    finish();
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

}  // namespace clientsim
