// MIOFILE: one stream interface over three kinds of target, so that every
// record reader and writer works the same on a file, an in-memory file and a
// text held in memory (such as a shared-memory message).
//
//   writing goes to `mfile` if set, else to `file` if set, else is appended
//           to the fixed buffer `write_buf` (silently cut at its length);
//   reading comes from `file` if set, else from the NUL-terminated text at
//           `read_cursor`.
//
// Ownership: nothing is owned; every pointer must outlive the MIOFILE's use.
// One thread at a time.
#pragma once

#include <cstdio>

#include "mfile.h"

class MIOFILE {
  public:
    MFILE* mfile;             // write target when set
    char* write_buf;          // fixed text buffer written by appending
    int write_buf_len;        // its size in bytes, NUL included
    const char* read_cursor;  // read position in a NUL-terminated text
    FILE* file;               // stream being read or written

    // All targets unset: reads see end of input, writes go nowhere.
    MIOFILE();

    // Each sets only the matching member; the priorities above still apply.
    void init_mfile(MFILE* mf);
    void init_file(FILE* f);
    // `text` must stay valid and NUL-terminated while it is read; null reads
    // as an empty text.
    void init_buf_read(const char* text);
    // Writes a NUL into buf[0] (when len > 0); later printf calls append.
    void init_buf_write(char* buf, int len);

    // Formats into the current write target. Into `write_buf` the text is cut
    // so that the buffer stays NUL-terminated within `write_buf_len` bytes.
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Reads one line into buf (at most len - 1 bytes plus a NUL, the line feed
    // kept when it fits) and returns buf, or null at the end of input. From
    // memory, a last line without a line feed is never returned, and a line
    // longer than the buffer is cut but consumed whole.
    char* fgets(char* buf, int len);

    // Pushes back one character just read (from memory: moves the cursor one
    // back) and returns it. EOF is not pushed back and returns EOF.
    int _ungetc(int c);

    // True when there is no stream or the stream is at its end, so always true
    // for a memory source.
    bool eof() const;

    // The next character as 0..255, or EOF (-1) at the end of input. From
    // memory every byte 1..255 is data; the terminating NUL is the end and the
    // cursor stays on it. From a stream a NUL byte comes back as 0, which the
    // parser also treats as the end.
    inline int next_char() {
        if (file) return getc(file);
        if (!read_cursor || !*read_cursor) return EOF;
        return static_cast<unsigned char>(*read_cursor++);
    }
};
