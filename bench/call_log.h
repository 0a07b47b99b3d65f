// The VBoxManage stand-in's call log ("vboxsim-calls.jsonl" in its home),
// one record per command, read as it grows.
#pragma once

#include <sys/types.h>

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

struct CALL_LOG {
    std::string path;
    off_t offset = 0;
    std::string partial;  // a last line not yet ended
    std::vector<CALL> calls;

    // Reads what was appended since the last call; a missing file reads as
    // nothing yet.
    void update();
    // Adds one record of the log.
    void add(const std::string& line);
};

}  // namespace gw_bench
