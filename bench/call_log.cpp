/*
 * Turns the JSON lines of a growing log into CALL records that can be filtered by VM name.
 * CALL_LOG::update() hands its path to the tail, whose own update() returns the newly completed
 * lines, and add() parses each into one entry of `calls`. The byte offset and the unfinished line
 * stay in the tail between updates, so a record is added once, after its newline arrives.
 */
#include "call_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "json_line.h"

namespace gw_bench {

using test_json::json_field;
using test_json::json_string_array;

double iso_time(const std::string& s) {
    struct tm tm = {};
    if (sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec) != 6)
        return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    double frac = 0;
    size_t dot = s.find('.');
    if (dot != std::string::npos) frac = atof(("0" + s.substr(dot, s.find('Z') - dot)).c_str());
    // timegm reads the fields as UTC; mktime would shift them by the local zone.
    return double(timegm(&tm)) + frac;
}

bool starts_with(const std::string& s, const std::string& p) {
    return s.compare(0, p.size(), p) == 0;
}

// The length test comes first because the subtraction would wrap for a suffix longer than `s`.
bool ends_with(const std::string& s, const std::string& p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

std::vector<std::string> LINE_TAIL::update() {
    std::vector<std::string> lines;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lines;
    char buf[1 << 16];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, offset)) > 0) {
        offset += n;
        partial.append(buf, size_t(n));
    }
    close(fd);
    size_t start = 0, nl;
    while ((nl = partial.find('\n', start)) != std::string::npos) {
        lines.push_back(partial.substr(start, nl - start));
        start = nl + 1;
    }
    partial.erase(0, start);
    return lines;
}

void CALL_LOG::update() {
    tail.path = path;
    for (const std::string& line : tail.update()) add(line);
}

void CALL_LOG::add(const std::string& line) {
    CALL c;
    c.start = iso_time(json_field(line, "time").value_or(""));
    c.duration = atof(json_field(line, "duration_ms").value_or("0").c_str()) / 1e3;
    c.pid = atoi(json_field(line, "pid").value_or("0").c_str());
    c.out = json_field(line, "stdout").value_or("");
    auto argv = json_string_array(line, "argv");
    for (size_t i = 1; i < argv.size(); ++i) {
        // Only a "-q" before the command is dropped; a later one stays in the text.
        if (c.text.empty() && argv[i] == "-q") continue;
        if (!c.text.empty()) c.text += ' ';
        c.text += argv[i];
    }
    calls.push_back(c);
}

CALL_LOG CALL_LOG::naming(const std::string& word) const {
    CALL_LOG out;
    out.path = path;
    for (const CALL& c : calls) {
        // The added blanks let the word match at either end of the text too.
        std::string padded = " " + c.text + " ";
        if (padded.find(" " + word + " ") != std::string::npos) out.calls.push_back(c);
    }
    return out;
}

}  // namespace gw_bench
