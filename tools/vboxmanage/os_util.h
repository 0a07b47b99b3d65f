// Operating-system helpers of the VBoxManage stand-in: whole-file reads,
// atomic replacement (temporary file + rename), an fcntl lock held by one
// RAII owner, directory creation, and process liveness checks that survive
// process-id reuse (a process is named by its id and its start time).
// Every descriptor is opened close-on-exec. Functions report failure through
// their result and never throw.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vboxsim {

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);
// At most the first `limit` bytes of the file (nullopt when unreadable).
std::optional<std::string> read_file_prefix(const std::string& path, size_t limit);
// Reads a whole regular file into `out`. Returns 0, or errno: ENOENT when
// there is no such file, EISDIR for a directory, EINVAL for any other kind
// of file (a FIFO, a device), or the open's or read's error.
int read_regular_file(const std::string& path, std::string& out);
// Writes `data` to a temporary file beside `path`, syncs it and renames it
// over `path`, then syncs the directory: readers see either the old or the
// new content, and so does the disk after a crash. Returns errno (0 on
// success); on failure `path` is untouched.
int write_file_atomic(const std::string& path, const std::string& data);
// Appends with one write(2) on an O_APPEND descriptor. Returns errno or 0.
int append_file(const std::string& path, const std::string& data);
// Writes `data` at `offset` without truncating. Returns errno or 0.
int write_at(const std::string& path, off_t offset, const std::string& data);

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
// Size of a regular file, or -1.
long long file_size(const std::string& path);
// Writes all of p[0..n) to fd, resuming after signals. Returns errno or 0.
int write_all(int fd, const char* p, size_t n);
// Creates the directory and its missing parents (mode 0755). Returns errno.
int make_dirs(const std::string& path);
// Removes a file or an empty directory; true when it is gone afterwards.
bool remove_path(const std::string& path);
// Removes a directory tree (no symlink is followed). True when gone.
bool remove_tree(const std::string& path);
std::string dirname_of(const std::string& path);
std::string basename_of(const std::string& path);
// `path` made absolute against the working directory, with "." and ".."
// segments and repeated slashes folded (no symlink resolution).
std::string absolute_path(const std::string& path);

// An exclusive fcntl lock on a lock file, held until destruction. The lock
// is per process: do not take the same lock twice in one process.
class FileLock {
  public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
    // Creates the file if needed and waits up to `timeout_s` for the lock.
    // Returns 0, or errno (ETIMEDOUT when the wait ran out).
    int acquire(const std::string& path, double timeout_s);
    void release();
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Start time of a process in clock ticks since boot (field 22 of
// /proc/PID/stat), or nullopt when there is no such live process (zombies
// count as gone).
std::optional<long long> process_start_ticks(pid_t pid);
// Whether `pid` is alive and, when `start_ticks` is non-zero, is still the
// process that started at that tick.
bool process_alive(pid_t pid, long long start_ticks);
// User + system CPU seconds of one process (from /proc), or -1.
double process_cpu_seconds(pid_t pid);

// Makes SIGTERM, SIGINT and SIGHUP call `handler` (a VM process's request
// to stop) and ignores SIGPIPE (a caller that went away).
void handle_stop_signals(void (*handler)(int));

// Sleeps for the given seconds, resuming after signals.
void sleep_seconds(double s);

}  // namespace vboxsim
