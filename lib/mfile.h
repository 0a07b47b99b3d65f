// MFILE: a growable, NUL-terminated text buffer that can be flushed to a file.
//
// Records format their XML into an MFILE (usually through a MIOFILE) and the
// owner either takes the text with get_buf() or writes it out with flush().
//
// Ownership: the MFILE owns `data` (from malloc) and, once open() succeeded,
// `file`. Not copyable. One thread at a time.
//
// Memory: when enlarging the buffer fails, the process writes a message to
// standard error and exits with status 1 (there is no way to report it through
// the printf-like interface). That is the only fatal failure.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

class MFILE {
  public:
    char* data;    // the text written so far, always NUL-terminated (null after get_buf())
    int data_len;  // its length, without the NUL
    FILE* file;    // where flush() writes; null until open()
    int data_cap;  // bytes allocated for `data` (amortises growth)

    // Allocates 65536 bytes for `data`; `data_len` is 0.
    MFILE();
    // Releases `data` and closes `file` if still open, without writing what
    // is pending (close() writes it).
    ~MFILE();
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    // Opens `path` with `mode` (kelvo_fopen) as the flush target. 0, or -108
    // (ERR_FOPEN) when it cannot be opened. Allocates `data` again if it was
    // handed over with get_buf().
    int open(const char* path, const char* mode);

    // Appends formatted text. A result of 100000 characters or more (or a
    // format error) appends nothing, writes an "ERROR: buffer too small in
    // MFILE::vprintf()" report to standard error and returns -1. Otherwise
    // returns the length appended.
    int vprintf(const char* format, va_list args);
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Appends size * nitems bytes (which may include NULs; `data` stays
    // NUL-terminated after them). Returns nitems.
    size_t write(const void* ptr, size_t size, size_t nitems);
    // Appends one character and returns it.
    int _putchar(char c);
    // Appends a NUL-terminated text; returns its length.
    int puts(const char* s);

    // Writes the `data_len` bytes held to `file` and empties the buffer.
    // 0; -105 (ERR_FWRITE) on a short write or when no file is open (the text
    // is then kept); -216 (ERR_FFLUSH) when the stream flush fails; -217
    // (ERR_FSYNC) when syncing the descriptor fails.
    int flush();
    // Flushes and closes `file` if open, then releases `data`. Always 0.
    int close();
    // Stream position of `file`, or -1 without a stream.
    long tell() const;
    // Hands `data` and `data_len` to the caller, who then owns the block (free
    // it with free(); it may be null when nothing was ever allocated). The
    // MFILE is left empty; later writes allocate a new block.
    void get_buf(char*& buf, int& len);

  private:
    // Makes room for `n` more bytes plus the NUL; false when impossible.
    bool reserve(size_t n);
};
