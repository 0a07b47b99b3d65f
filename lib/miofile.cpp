// MIOFILE: reading and writing over a stream, an MFILE or a text in memory.
#include "miofile.h"

#include <cstdarg>
#include <cstring>

MIOFILE::MIOFILE()
    : mfile(nullptr), write_buf(nullptr), write_buf_len(0), read_cursor(nullptr), file(nullptr) {}

void MIOFILE::init_mfile(MFILE* mf) {
    mfile = mf;
}

void MIOFILE::init_file(FILE* f) {
    file = f;
}

void MIOFILE::init_buf_read(const char* text) {
    read_cursor = text;
}

void MIOFILE::init_buf_write(char* buf, int len) {
    write_buf = buf;
    write_buf_len = len;
    if (buf && len > 0) buf[0] = 0;
}

void MIOFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    if (mfile) {
        mfile->vprintf(format, ap);
    } else if (file) {
        vfprintf(file, format, ap);
    } else if (write_buf && write_buf_len > 0) {
        size_t size = static_cast<size_t>(write_buf_len);
        // The end of the text is looked for on each call, never beyond the buffer. With 8 bytes
        // holding "12-ab", used is 5 and 3 bytes remain: two characters and the NUL. A full buffer
        // skips the write.
        size_t used = strnlen(write_buf, size);
        if (used + 1 < size) vsnprintf(write_buf + used, size - used, format, ap);
    }
    va_end(ap);
}

char* MIOFILE::fgets(char* buf, int len) {
    if (!buf || len < 1) return nullptr;
    if (file) return ::fgets(buf, len, file);
    if (!read_cursor) return nullptr;
    const char* nl = strchr(read_cursor, '\n');
    if (!nl) return nullptr;
    size_t n = static_cast<size_t>(nl - read_cursor) + 1;
    // Leaves room for the NUL: with len 8, the 12 bytes of "longer line\n" are cut to 7.
    if (n > static_cast<size_t>(len) - 1) n = static_cast<size_t>(len) - 1;
    memcpy(buf, read_cursor, n);
    buf[n] = 0;
    // Moves past the line feed even when the line was cut, so the next call starts on a new line.
    read_cursor = nl + 1;
    return buf;
}

int MIOFILE::_ungetc(int c) {
    if (c == EOF) return EOF;
    if (file) return ungetc(c, file);
    // The text is const, so c is not stored; the cursor just steps back. This is valid only after
    // a character has been read.
    if (read_cursor) read_cursor--;
    return c;
}

bool MIOFILE::eof() const {
    return file ? feof(file) != 0 : true;
}
