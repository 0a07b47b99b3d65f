// The VBoxManage stand-in's call log ("vboxsim-calls.jsonl" in its home),
// one record per command, read as it grows.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace gw_bench {

// "2026-12-25T07:38:28.285305023Z" (the call log's UTC time) in seconds
// since the epoch; 0 when it does not parse.
double iso_time(const std::string& s);

bool starts_with(const std::string& s, const std::string& p);
bool ends_with(const std::string& s, const std::string& p);

struct CALL {
    double start = 0;     // wall time at the stand-in's main()
    double duration = 0;  // seconds the command took inside the stand-in
    int pid = 0;
    std::string text;  // the arguments after the global options
    std::string out;
};

// A text file's whole lines, read as the file grows (a log another
// process appends to).
struct LINE_TAIL {
    std::string path;
    off_t offset = 0;
    std::string partial;  // a last line not yet ended

    // The lines completed since the last call; a missing file reads as
    // nothing yet.
    std::vector<std::string> update();
};

struct CALL_LOG {
    std::string path;
    LINE_TAIL tail;
    std::vector<CALL> calls;

    // Reads what was appended since the last call.
    void update();
    // Adds one record of the log.
    void add(const std::string& line);
    // The calls whose command text names `word` (a VM name) as a whole word.
    CALL_LOG naming(const std::string& word) const;
    // How many calls started in [from, to) (not the floor runs `skip` says).
    template <class SKIP>
    size_t count(double from, double to, SKIP skip) const {
        size_t n = 0;
        for (const CALL& c : calls) n += c.start >= from && c.start < to && !skip(c);
        return n;
    }
};

}  // namespace gw_bench
