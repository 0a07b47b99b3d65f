// MFILE: growable in-memory text with an optional file to flush it to.
#include "mfile.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "error.h"
#include "filesys.h"

namespace {
constexpr int INITIAL_SIZE = 65536;
// Longest text one vprintf() call may append.
constexpr int VPRINTF_LIMIT = 100000;
}  // namespace

// If malloc fails, `data` stays null with capacity 0, and reserve() tries again on the first
// write.
MFILE::MFILE() : data(nullptr), data_len(0), file(nullptr), data_cap(0) {
    data = static_cast<char*>(malloc(INITIAL_SIZE));
    if (data) {
        data[0] = 0;
        data_cap = INITIAL_SIZE;
    }
}

MFILE::~MFILE() {
    free(data);
    if (file) fclose(file);
}

// Capacity starts at 65536 and doubles until the text, the new bytes and the NUL fit: a need of
// 70001 gives 131072. Totals above INT_MAX are refused because lengths are kept as int.
bool MFILE::reserve(size_t n) {
    size_t need = static_cast<size_t>(data_len) + n + 1;
    if (need > static_cast<size_t>(INT_MAX)) return false;
    if (data && need <= static_cast<size_t>(data_cap)) return true;
    size_t cap = data ? static_cast<size_t>(data_cap) : INITIAL_SIZE;
    while (cap < need) cap *= 2;
    // Doubling can step from 2^30 to 2^31, one more than an int holds. The capped size still
    // suffices, as `need` was checked against the same limit.
    if (cap > static_cast<size_t>(INT_MAX)) cap = INT_MAX;
    char* p = static_cast<char*>(realloc(data, cap));
    // A failed realloc leaves the old block valid, so `data` is replaced only on success.
    if (!p) return false;
    if (!data) p[0] = 0;
    data = p;
    data_cap = static_cast<int>(cap);
    return true;
}

int MFILE::open(const char* path, const char* mode) {
    file = kelvo_fopen(path, mode);
    if (!file) return ERR_FOPEN;
    if (!data) {
        data = static_cast<char*>(malloc(INITIAL_SIZE));
        if (data) {
            data[0] = 0;
            data_cap = INITIAL_SIZE;
        }
    }
    return 0;
}

// Formats twice: once to measure, once into the buffer. The first pass uses up `args`, hence the
// copy for the second.
int MFILE::vprintf(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    // n leaves out the NUL, so 99999 characters is the longest text accepted.
    if (n < 0 || n >= VPRINTF_LIMIT) {
        fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        fprintf(stderr, "ERROR: format: %s\n", format);
        fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", n, VPRINTF_LIMIT);
        va_end(again);
        return -1;
    }
    if (!reserve(static_cast<size_t>(n))) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", data_len, n);
        exit(1);
    }
    // Writing starts on the old NUL, and the extra byte in the size leaves room for the new one.
    vsnprintf(data + data_len, static_cast<size_t>(n) + 1, format, again);
    va_end(again);
    data_len += n;
    return n;
}

int MFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vprintf(format, ap);
    va_end(ap);
    return n;
}

size_t MFILE::write(const void* ptr, size_t size, size_t nitems) {
    size_t total = size * nitems;
    // Dividing back exposes a product that wrapped around; testing nitems first avoids a division
    // by zero.
    if ((nitems && total / nitems != size) || !reserve(total)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n",
                data_len, static_cast<unsigned long>(size), static_cast<unsigned long>(nitems));
        exit(1);
    }
    if (total) memcpy(data + data_len, ptr, total);
    data_len += static_cast<int>(total);
    data[data_len] = 0;
    return nitems;
}

int MFILE::_putchar(char c) {
    if (!reserve(1)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", data_len);
        exit(1);
    }
    data[data_len++] = c;
    data[data_len] = 0;
    return c;
}

int MFILE::puts(const char* s) {
    size_t n = strlen(s);
    if (n > static_cast<size_t>(INT_MAX) || !reserve(n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n", data_len,
                static_cast<int>(n > static_cast<size_t>(INT_MAX) ? INT_MAX : n));
        exit(1);
    }
    // Copying n + 1 bytes brings the terminating NUL along.
    memcpy(data + data_len, s, n + 1);
    data_len += static_cast<int>(n);
    return static_cast<int>(n);
}

int MFILE::flush() {
    if (!file) return ERR_FWRITE;
    size_t want = static_cast<size_t>(data_len);
    size_t n = want ? fwrite(data, 1, want, file) : 0;
    // The buffer is emptied whether or not fwrite took everything; only the return for a missing
    // file keeps the text.
    data_len = 0;
    if (data) data[0] = 0;
    if (n != want) return ERR_FWRITE;
    if (fflush(file)) return ERR_FFLUSH;
    // fsync acts on the descriptor, so it must follow fflush, which hands the stream's own buffer
    // to the system.
    if (fsync(fileno(file))) return ERR_FSYNC;
    return 0;
}

int MFILE::close() {
    if (file) {
        flush();
        fclose(file);
        // Cleared so that the destructor does not close the stream a second time.
        file = nullptr;
    }
    free(data);
    data = nullptr;
    data_len = 0;
    data_cap = 0;
    return 0;
}

// Counts only what has reached the stream; text still pending in `data` is not included.
long MFILE::tell() const {
    return file ? ftell(file) : -1;
}

void MFILE::get_buf(char*& buf, int& len) {
    buf = data;
    len = data_len;
    // Forgetting the block and its capacity makes the next reserve() allocate afresh instead of
    // writing into memory the caller now owns.
    data = nullptr;
    data_len = 0;
    data_cap = 0;
}
