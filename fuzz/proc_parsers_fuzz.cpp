// Fuzz target for the process lister's text parsers: arbitrary text goes
// through parse_ps_time, parse_ps_line and parse_proc_stat (the whole input
// and every line of it), and through procinfo_read_ps as a lister's whole
// output; the table read from it is then walked the way the runtime walks a
// real one (tree totals, descendants, the load of other programs), so that
// parent links of any shape, cycles and repeated ids included, are met.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "procinfo.h"

namespace {

void parse_one(const char* text) {
    double t = -1;
    const char* end = nullptr;
    if (parse_ps_time(text, t, &end)) {
        // The end must lie within the text (at or before its NUL).
        if (end < text || end > text + strlen(text)) abort();
    }
    PROCINFO p;
    if (parse_ps_line(text, p) && strnlen(p.command, sizeof p.command) >= sizeof p.command) {
        abort();
    }
    if (parse_proc_stat(text, p, 100, 4096) &&
        strnlen(p.command, sizeof p.command) >= sizeof p.command) {
        abort();
    }
    parse_proc_stat(text, p, 0, 4096);
}

void walk_table(const char* text, int self_pid, long brand) {
    PROC_MAP table;
    if (procinfo_read_ps(text, table, self_pid, brand)) return;
    std::vector<int> ids;
    for (const auto& entry : table) ids.push_back(entry.first);
    if (ids.empty()) return;

    PROCINFO total;
    total.pid = ids.front();
    std::vector<int> others(ids.begin() + ids.size() / 2, ids.end());
    char graphics[] = "graphics";
    procinfo_app(total, &others, table, graphics);
    PROCINFO rest;
    procinfo_non_kelvo(rest, table);

    for (auto& entry : table) entry.second.visited = false;
    std::vector<int> pids;
    get_descendants(table, ids.back(), pids);
    // Every descendant is listed once, and never the root itself.
    for (size_t i = 0; i < pids.size(); i++) {
        if (pids[i] == ids.back()) abort();
        for (size_t j = i + 1; j < pids.size(); j++)
            if (pids[i] == pids[j]) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    parse_one(text.c_str());
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        parse_one(text.substr(start, nl - start).c_str());
        start = nl + 1;
    }
    long brand = size ? data[0] % 5 : 0;
    walk_table(text.c_str(), size > 1 ? data[1] : 0, brand);
    return 0;
}
