// File-system helpers every other unit uses instead of the system's file
// calls: existence and type tests, opening files close-on-exec, copying,
// deleting with retries, creating directories with fixed permissions,
// reading directories, renaming with a fallback, and an advisory lock file.
//
// Results: tests return bool and never report errors; the rest return 0 or
// a negative code of error.h. Paths are NUL-terminated byte strings; paths
// composed here live in buffers of KELVO_PATH_LEN bytes.
//
// Thread-safety: every function may be called from any thread.
// kelvo_failed_file is shared and unprotected. kelvo_fopen,
// kelvo_delete_file and kelvo_rename draw their retry waits from the
// process's rand(). Every descriptor opened here is close-on-exec. Nothing
// here throws.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

// Size of the path buffers this unit fills.
constexpr int KELVO_PATH_LEN = 1024;

// The last path kelvo_delete_file gave up on (cut to 1023 bytes), for the
// caller's diagnostics. Written only by kelvo_delete_file.
extern char kelvo_failed_file[KELVO_PATH_LEN];

// ---- tests ----------------------------------------------------------------

// True when the path can be examined, following symbolic links (a dangling
// link counts as missing).
bool kelvo_file_exists(const char* path);
// True also for a dangling symbolic link.
bool kelvo_file_or_symlink_exists(const char* path);
// Type tests that do not follow a final symbolic link.
bool is_dir(const char* path);
bool is_file(const char* path);
bool is_symlink(const char* path);
// Type tests that follow symbolic links.
bool is_file_follow_symlinks(const char* path);
bool is_dir_follow_symlinks(const char* path);

// Stores the file's size in bytes (following links) and returns 0; -161 when
// the file cannot be examined (size untouched).
int file_size(const char* path, double& size);

// ---- files ----------------------------------------------------------------

// fopen with retries, close-on-exec. With "r" in `mode` a path that cannot
// be examined gives null at once. An open interrupted by a signal (EINTR) is
// retried up to 5 times after a random wait of 0 to 1 second; any other
// error ends the attempts. Null on failure, errno as the last attempt left
// it. The caller closes the stream.
FILE* kelvo_fopen(const char* path, const char* mode);

// Opens `path` for reading ("rb"), close-on-exec, only when it is a regular
// file (links followed). Nothing in it can block: a FIFO without a writer, a
// device or a folder is refused at once, and the file is examined again
// once open, so a swap after the first look is caught. Null on failure: for
// a path that is something else, errno is EINVAL and `kind` (when given) is
// set to what it is ("a FIFO", "a character device", "a block device", "a
// socket", "a folder", "not a regular file"); otherwise errno is that of
// the failed call and `kind` is set to null. The caller closes the stream.
FILE* kelvo_fopen_regular(const char* path, const char** kind = nullptr);

// Deletes a file or a link (never its target). A path where nothing is,
// not even a dangling link, counts as deleted (0). A
// failed unlink is retried after random waits of 0 to 2 seconds until it
// succeeds or 5 seconds have passed; then the path goes into
// kelvo_failed_file and the result is -110.
int kelvo_delete_file(const char* path);

// Copies a file's bytes (in 64 KiB blocks), then gives the destination the
// source's owner, group and permission bits (failures of that ignored).
// The owner and mode are those of the file read (for a source reached
// through a symbolic link, of its target). Results: 0; -108 when either file
// cannot be opened (nothing is created when the source is missing); -105
// after a short write or a failed close of the destination; -104 after a
// read error; -101 when memory runs out. A failed copy is left as it is.
// Copying a file onto itself (the same file under any name) changes nothing
// and gives 0.
int kelvo_copy(const char* src, const char* dst);

// Creates one directory with permissions exactly 0771, whatever the
// process's file-creation mask. 0 when the path already is a directory;
// -192 when it cannot be created. Thread-safe: the mask is never changed.
int kelvo_mkdir(const char* path);

// Writes the current working directory, and, when `relname` is not empty, a
// "/" and `relname`, into `path` (KELVO_PATH_LEN bytes, cut and always
// terminated). When the working directory cannot be read (removed, or its
// name too long) `path` gets `relname` as it is: the empty text for "".
void relative_to_absolute(const char* relname, char* path);

// Current working directory into `path` (KELVO_PATH_LEN bytes); `path`, or
// null when it cannot be read.
char* kelvo_getcwd(char* path);

// Removes an empty directory; -227 on failure.
int kelvo_rmdir(const char* path);
// Truncates or extends the file to `size` bytes; -218 on failure.
int kelvo_truncate(const char* path, double size);
// 0 if the file exists; otherwise creates it empty (0) or returns -1.
int kelvo_touch_file(const char* path);
// Changes only the group, and only when `gid` is non-zero; -223 on failure.
int kelvo_chown(const char* path, gid_t gid);

// Creates, below `dirpath`, each directory named by `filepath` up to its last
// "/" (the part after it is a file name and is not created), one level at a
// time with kelvo_mkdir. -118 when the two strings together are
// KELVO_PATH_LEN bytes or longer; else 0 or the first kelvo_mkdir error.
int kelvo_make_dirs(const char* dirpath, const char* filepath);

// Renames. A failed rename falls back, attempt by attempt, to the system's
// move program ("mv" found on PATH, run with an argument vector and "--",
// never through a shell, standard input on /dev/null, stopped after 300
// seconds, which covers copying a large file across file systems); failed
// attempts are retried after random waits of 0 to 2 seconds until 5 seconds
// have passed since the first failure. Blocks the caller meanwhile; the
// move program's complaints go to standard error. 0, or -109 when the last
// attempt failed. Not for a process that ignores SIGCHLD (the move
// program's status is then lost and the attempt counts as failed).
int kelvo_rename(const char* oldf, const char* newf);

// Total and available (to unprivileged users) bytes of the file system
// holding `path`. On failure prints the system error with the label
// "statvfs" and returns -236.
int get_filesystem_info(double& total, double& free_space, const char* path = ".");

// ---- directories ------------------------------------------------------------

// Thin wrappers over opendir/readdir/closedir (the stream is close-on-exec).
// dir_close ignores null.
DIR* dir_open(const char* path);
// A duplicate of `fd` that is close-on-exec from birth (no window in which
// a program started by another thread inherits it), or -1 with errno set.
int dup_cloexec(int fd);

// A stream over the directory open at `fd`, on a dup_cloexec duplicate of
// it: the caller keeps `fd` (the stream's position is shared with it) and
// closes the stream with dir_close. Null, with errno set, on failure.
DIR* dir_open_fd(int fd);
void dir_close(DIR* dirp);
// The next entry other than "." and "..": its name is copied into `buf`
// (cut to `len` bytes, always terminated) when `buf` is not null. 0, or -143
// at the end of the directory.
int dir_scan(char* buf, DIR* dirp, int len);

// True when the directory cannot be opened or holds nothing but "." and "..".
bool is_dir_empty(const char* path);

// The file the search path `path_env` (the PATH variable; null: the
// system's default search path) leads to for the program `name`, as
// posix_spawnp finds it: the first entry holding an executable regular file
// of that name (an empty entry is the working directory). Empty when none
// does, or when `name` holds a '/'.
std::string find_on_search_path(const std::string& name, const char* path_env);

// Empties a directory tree, leaving the directory itself: each entry is
// emptied recursively, removed as a directory (errors ignored) and deleted as
// a file (kelvo_delete_file). Stops at and returns the first delete failure;
// 0 when the directory cannot be opened. Symbolic links are removed, never
// followed.
int clean_out_dir(const char* path);

// Sets `size` to 0, then adds the size of every regular file in the
// directory and, with `recurse`, of every subdirectory whose own count
// succeeds. Symbolic links are not counted. -111 when the directory cannot
// be opened.
int dir_size(const char* path, double& size, bool recurse);

// Iterates over a directory's entries, skipping every name that begins with
// "." (not only "." and ".."). Owns the stream; one user at a time.
class DirScanner {
  public:
    DIR* dirp;  // the open directory stream, or null when it could not be opened

    explicit DirScanner(const std::string& path);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;

    // The next entry's name into `name` and true; false at the end or when
    // the directory was not opened.
    bool scan(std::string& name);
};

// ---- lock file ----------------------------------------------------------------

// An exclusive advisory lock (fcntl record lock) on a lock file. The lock
// belongs to the process: it goes when the descriptor is closed or the
// process ends, and, as with every fcntl lock, when the process closes any
// other descriptor of the same file. A second FILE_LOCK in the same process
// is not refused. One user at a time.
class FILE_LOCK {
  public:
    int fd;       // the open lock file's descriptor, -1 when none is open
    bool locked;  // true while the lock is held

    FILE_LOCK();
    // Closes `fd` if open (which releases the lock); the file stays.
    ~FILE_LOCK();
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;

    // Opens `path` (created with permissions 0664 if needed, not truncated)
    // unless a file is already open, then asks for the lock without waiting.
    // 0 when held; -121 when the file cannot be opened; -154 when the lock
    // is refused (the file stays open; a later call retries on it).
    int lock(const char* path);

    // Closes the file (releasing the lock), deletes it and clears `locked`.
    // Always 0.
    int unlock(const char* path);
};
