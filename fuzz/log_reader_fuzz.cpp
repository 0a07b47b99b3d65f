// Fuzz target for the reader of a slot's stderr.txt: arbitrary text goes
// through read_guestwarden_log, then as the slot's trace file through
// add_trace_facts, and both renderings of the explanation; every run it
// finds must keep the reader's bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "explain.h"
#include "log_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    LOG_READING reading = read_guestwarden_log(text);
    add_trace_facts(reading, text);
    if (reading.runs.size() > LOG_RUN_LIMIT) abort();
    if (reading.readable == reading.runs.empty()) abort();
    for (const LOG_RUN& r : reading.runs) {
        if (r.vm_log_tail.size() > 8 || r.guest_faults.size() > 8) abort();
        if (r.duration < -1 || r.suspended < 0 || r.cleanup_failures < 0) abort();
    }
    std::string t = explain_text(reading, "fuzz");
    std::string j = explain_json(reading, "fuzz");
    if (t.empty() || j.empty() || j.back() != '\n') abort();
    return 0;
}
