// Test helpers shared by the tests of the host, coprocessor, OpenCL and
// proxy records: run a record reader on a text and capture a writer's output.
#pragma once

#include <string>

#include "mfile.h"
#include "miofile.h"
#include "parse.h"

// Fetches the start tag of `text` and runs `reader` (a callable taking the
// XML_PARSER) just after it, as the records' callers do. Returns the
// reader's result, or 1 when the text holds no item at all.
template <class Reader>
int read_doc(const std::string& text, Reader reader) {
    MIOFILE in;
    in.init_buf_read(text.c_str());
    XML_PARSER xp(&in);
    if (xp.next_item()) return 1;
    return reader(xp);
}

// What `writer` (a callable taking a MIOFILE) writes, as one string.
template <class Writer>
std::string written(Writer writer) {
    MFILE mf;
    MIOFILE out;
    out.init_mfile(&mf);
    writer(out);
    return std::string(mf.data, mf.data_len);
}
