// Test helper: this process's standard error (descriptor 2) goes to a file
// for the scope, so that a test can read what the log calls wrote. Not for
// tests that run threads writing to standard error outside the scope.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "test_dir.h"

class CapturedStderr {
  public:
    CapturedStderr() {
        fflush(stderr);
        saved_ = dup(2);
        const int fd =
            open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (saved_ >= 0 && fd >= 0) dup2(fd, 2);
        if (fd >= 0) close(fd);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;
    ~CapturedStderr() { restore(); }

    // Ends the capture early (idempotent); text() still works afterwards.
    void restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    // Everything written so far.
    std::string text() {
        fflush(stderr);
        return dir_.read("stderr");
    }

  private:
    TestDir dir_;
    int saved_ = -1;
};

// What `action` writes to standard error (descriptor 2) while it runs.
inline std::string stderr_of(const std::function<void()>& action) {
    CapturedStderr capture;
    action();
    return capture.text();
}
