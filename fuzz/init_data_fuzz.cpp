// Fuzz target for the init data reader and the preferences reader: arbitrary
// bytes go through parse_init_data_file (as a stream, NUL bytes included) and
// GLOBAL_PREFS::parse (as a text in memory and as a stream, with an empty and
// a named host venue); whatever was read is then written out again and read
// back, so the writers meet every record the readers can produce.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app_init_data.h"
#include "mfile.h"
#include "miofile.h"
#include "parse.h"
#include "prefs.h"

namespace {

void init_data(const uint8_t* data, size_t size) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) return;
    // The record is large: on the heap, and fresh for every input so that
    // nothing carries over from one input to the next.
    auto ai = std::make_unique<APP_INIT_DATA>();
    ai->clear();
    int retval = parse_init_data_file(f, *ai);
    fclose(f);

    APP_INIT_DATA copy(*ai);
    copy = *ai;

    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    if (!out) return;
    write_init_data_file(out, copy);
    fclose(out);
    if (retval == 0) {
        if (FILE* again = fmemopen(buf, len, "r")) {
            auto back = std::make_unique<APP_INIT_DATA>();
            back->clear();
            parse_init_data_file(again, *back);
            fclose(again);
        }
    }
    free(buf);
}

void prefs(MIOFILE& in, const char* venue) {
    XML_PARSER xp(&in);
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    bool found = false;
    p.parse(xp, venue, found, mask);

    MFILE mf;
    MIOFILE out;
    out.init_mfile(&mf);
    p.write(out);
    p.write_subset(out, mask);
    mask.set_all();
    p.write_subset(out, mask);

    MIOFILE again;
    again.init_buf_read(mf.data);
    XML_PARSER xp2(&again);
    GLOBAL_PREFS q;
    q.parse(xp2, venue, found, mask);
    (void)p.cpu_times.suspended(p.mod_time);
    (void)q.net_times.suspended(q.mod_time);
}

}  // namespace

// The readers report bad input on standard error, which for fuzzed input
// means nearly every run; those reports go to a discarded stream. Only the C
// stream `stderr` is replaced: descriptor 2 stays, and with it the reports
// of libFuzzer and the sanitizers.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (FILE* quiet = fopen("/dev/null", "we")) stderr = quiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size) init_data(data, size);

    const std::string text(reinterpret_cast<const char*>(data), size);
    MIOFILE mem;
    mem.init_buf_read(text.c_str());
    prefs(mem, size && (data[0] & 1) ? "home" : "");
    if (size) {
        if (FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r")) {
            MIOFILE stream;
            stream.init_file(f);
            prefs(stream, "");
            fclose(f);
        }
    }
    return 0;
}
