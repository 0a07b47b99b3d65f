// File-system helpers used instead of the system's file interfaces: existence
// and type tests, opening files that children do not inherit, copying,
// deleting with retries, directories with fixed permissions, directory
// scanning and an advisory lock file.
//
// Existence tests return bool; everything else returns 0 or a negative code
// of error.h. Composed paths live in buffers of 1024 bytes. All functions may
// be called from any thread; kelvo_fopen and kelvo_delete_file draw their
// retry waits from the process's shared rand().
#pragma once

#include <dirent.h>

#include <cstdio>
#include <string>

// The last path kelvo_delete_file gave up on (for diagnostics); written only
// there, unprotected.
extern char kelvo_failed_file[1024];

bool kelvo_file_exists(const char* path);  // follows links; dangling = missing
bool kelvo_file_or_symlink_exists(const char* path);
bool is_dir(const char* path);   // does not follow a final link
bool is_file(const char* path);  // does not follow a final link
bool is_symlink(const char* path);
bool is_file_follow_symlinks(const char* path);
bool is_dir_follow_symlinks(const char* path);

// Stores the size in bytes (following links); -161 when the file cannot be
// examined (size untouched).
int file_size(const char* path, double& size);

// fopen with close-on-exec set on success. A missing file in a read mode
// returns null at once; EINTR is retried up to 5 times after random waits of
// up to 1 s; any other error returns null with errno as the last attempt set.
FILE* kelvo_fopen(const char* path, const char* mode);

// Deletes a file; a missing file counts as deleted (0). A failing unlink is
// retried for 5 s with random waits of up to 2 s; then the path goes into
// kelvo_failed_file and -110 is returned.
int kelvo_delete_file(const char* path);

// Copies bytes, owner and permission bits. -108 when either file cannot be
// opened (nothing is created for a missing source); -105 after a short write
// (the destination is left as it is).
int kelvo_copy(const char* src, const char* dst);

// Creates one directory with permissions exactly 0771 whatever the caller's
// file-creation mask; 0 when it already is a directory; -192 on failure.
int kelvo_mkdir(const char* path);

// Creates below `base` each directory of `relpath` up to its last "/" (the
// part after it is a file name). -118 when the two are 1024 bytes or longer;
// else the first kelvo_mkdir error, or 0.
int kelvo_make_dirs(const char* base, const char* relpath);

// Writes the working directory and, when `relname` is not empty, "/" and
// `relname` into `path` (1024 bytes; cut to fit).
void relative_to_absolute(const char* relname, char* path);

// The working directory into a 1024-byte buffer; returns it or null.
char* kelvo_getcwd(char* path);

// Renames; a failure is retried for 5 s (random waits of up to 2 s), each
// failed attempt falling back to the system's move program run with an
// argument vector. -109 when the last attempt failed.
int kelvo_rename(const char* old_path, const char* new_path);

int kelvo_rmdir(const char* path);                     // -227 on failure
int kelvo_truncate(const char* path, double size);     // -218 on failure
int kelvo_touch_file(const char* path);                // -1 when it cannot be created
int kelvo_chown(const char* path, unsigned int gid);   // group only, when non-zero; -223

// Total and available (to unprivileged users) bytes of the file system
// holding `path`; prints the system error as "statvfs" and returns -236 on
// failure.
int get_filesystem_info(double& total, double& free_space, const char* path);

// Thin directory-stream wrappers. dir_scan copies the next entry other than
// "." and ".." into `p` (when given; cut to `p_len`, always terminated) and
// returns 0, or -143 at the end.
DIR* dir_open(const char* path);
int dir_scan(char* p, DIR* dirp, int p_len);
void dir_close(DIR* dirp);
bool is_dir_empty(const char* path);  // true also when it cannot be opened

// Empties a directory tree, keeping the directory itself. Returns the first
// delete failure; 0 when the directory cannot be opened.
int clean_out_dir(const char* path);

// Sum of the sizes of the regular files in `path` (and, with `recurse`, its
// subdirectories); links are not counted. -111 when it cannot be opened.
int dir_size(const char* path, double& size, bool recurse = true);

// Iterates over a directory's entries, skipping every name that begins with
// "." . Not copyable; closes the stream on destruction.
class DirScanner {
public:
    DIR* dirp;  // null when the directory could not be opened
    explicit DirScanner(const std::string& path);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;
    // Next entry name; false when not opened or at the end.
    bool scan(std::string& name);
};

// An exclusive advisory (fcntl) lock on a lock file, tied to this process.
// Used by one thread at a time. Destruction closes the file, which releases
// the lock, but does not delete it.
class FILE_LOCK {
public:
    int fd;       // the open lock file, -1 when none
    bool locked;  // true while the lock is held
    FILE_LOCK();
    ~FILE_LOCK();
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;
    // Opens (creating with 0664, not truncating) and locks without waiting.
    // -121 when the file cannot be opened; -154 when the lock is refused (the
    // file stays open and a later call retries on it); 0 when locked.
    int lock(const char* path);
    // Closes the file (releasing the lock) and deletes it. Always 0.
    int unlock(const char* path);
};
