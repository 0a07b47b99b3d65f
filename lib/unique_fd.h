// The one owner of a file descriptor: closed when the owner goes out of
// scope, or earlier by reset() or close_now(). Movable, not copyable. The
// descriptor is a public member so that calls taking an int (or an int&,
// such as a dup that replaces it) use it directly; whoever changes `fd` by
// hand takes over the duty of the old value.
//
// Not thread-safe: one owner is used by one thread at a time.
#pragma once

#include <unistd.h>

#include <utility>

struct UNIQUE_FD {
    int fd = -1;

    UNIQUE_FD() = default;
    explicit UNIQUE_FD(int f) : fd(f) {}
    UNIQUE_FD(const UNIQUE_FD&) = delete;
    UNIQUE_FD& operator=(const UNIQUE_FD&) = delete;
    UNIQUE_FD(UNIQUE_FD&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    UNIQUE_FD& operator=(UNIQUE_FD&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd, -1));
        return *this;
    }
    ~UNIQUE_FD() { reset(); }

    // Closes the descriptor held (if any) and holds `f` instead.
    void reset(int f = -1) {
        if (fd >= 0) close(fd);
        fd = f;
    }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd, -1); }
    // Closes now; false when close reports an error (for a file written
    // through it: the data may not be stored).
    bool close_now() {
        const int f = std::exchange(fd, -1);
        return f < 0 || close(f) == 0;
    }
};
