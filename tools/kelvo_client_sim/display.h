// What a person sees: on a terminal one live status line (progress bar,
// fraction done, elapsed and CPU time, state) redrawn in place, with event
// lines scrolling above it; elsewhere only plain timestamped event lines.
//
// The formatting functions are pure so they can be tested; `Display` only
// writes their results. Not thread-safe.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "session.h"

namespace clientsim {

// "[########------------]" with `width` cells inside the brackets; an unknown
// fraction shows an empty bar. Fractions are clamped to 0..1.
std::string progress_bar(std::optional<double> fraction, int width);

// "0:07", "12:34", "1:02:03" (hours only when needed); negative as 0.
std::string format_duration(double seconds);

// The live line, cut to `columns` characters.
std::string format_status_line(const LiveState& s, double elapsed, int columns);

// "HH:MM:SS.mmm +SECONDS.mmm TEXT" with the local wall-clock time `wall`
// (seconds since the epoch) and `t` seconds since the application started.
std::string format_event_line(double wall, double t, const std::string& text);

class Display {
  public:
    // `live`: draw the status line (stdout is a terminal). `quiet`: no event
    // lines (the live line, if any, still shows).
    Display(std::FILE* out, bool live, bool quiet, int columns)
        : out_(out), live_(live), quiet_(quiet), columns_(columns) {}

    // Prints an event line (above the live line when live). A `routine`
    // event is left out when live: the status line shows it.
    void event(double wall, double t, const std::string& text, bool routine = false);
    // Redraws the live line; does nothing when not live. Redraws at most five
    // times a second unless `force`.
    void refresh(const LiveState& s, double t, bool force = false);
    // Leaves the live line in place and moves to a fresh line.
    void finish();
    // Prints lines as they stand (the final report) below the live line, which
    // stays in place showing the last state (see finish()).
    void print(const std::string& text);

  private:
    void clear_line();
    std::FILE* out_;
    bool live_;
    bool quiet_;
    int columns_;
    bool drawn_ = false;
    double last_draw_ = -1;
    LiveState last_state_;
    double last_t_ = 0;
};

}  // namespace clientsim
