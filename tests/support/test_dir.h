// Test helpers: whole-file reads and writes; a fresh temporary directory,
// removed with its contents at the end of the scope; a working-directory
// change (the job's slot is the working directory) and an environment
// variable for a scope; polling with a deadline.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

// The whole file ("" when it cannot be read), and a file replaced by `text`.
inline std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
inline void write_text_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct TestDir {
    std::string path;
    TestDir() {
        char tmpl[] = "/tmp/gw_test_XXXXXX";
        char* p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~TestDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& text) const {
        write_text_file(file(name), text);
    }
    std::string read(const std::string& name) const { return read_text_file(file(name)); }
    bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
};

// Changes the working directory for the scope and restores the previous
// one at its end. The previous one is held open and restored by descriptor,
// so even a directory renamed or removed in between (a test that removes the
// directory it is in) does not leave the rest of the tests in the wrong
// place. `ok` says whether the change happened; a failed change restores
// nothing.
class ScopedChdir {
  public:
    explicit ScopedChdir(const std::string& dir) {
        saved_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = saved_ >= 0 && chdir(dir.c_str()) == 0;
    }
    ScopedChdir(const ScopedChdir&) = delete;
    ScopedChdir& operator=(const ScopedChdir&) = delete;
    ~ScopedChdir() {
        if (saved_ < 0) return;
        if (ok && fchdir(saved_) != 0) {
            // Every later test would run in the wrong directory.
            perror("ScopedChdir: cannot return to the previous directory");
            std::abort();
        }
        close(saved_);
    }
    bool ok = false;

  private:
    int saved_ = -1;
};

// Sets (or with `unset`, removes) an environment variable for the life of
// the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value, bool unset = false) : name_(name) {
        const char* v = getenv(name);
        had_ = v != nullptr;
        if (had_) old_ = v;
        if (unset) {
            unsetenv(name);
        } else {
            setenv(name, value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_, old_;
    bool had_ = false;
};

// Polls cond every few milliseconds until it holds or the deadline passes.
inline bool wait_for(const std::function<bool()>& cond, double seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}
