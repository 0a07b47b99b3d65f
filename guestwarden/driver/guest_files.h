// Files the guest controls: whatever lies in the slot's "shared" folder (the
// trickle and completion trigger files, usually the progress file). The
// guest may put anything there under any name: a symbolic link to a secret
// of the volunteer, a FIFO that nobody ever writes, a device, a directory, a
// file of many gigabytes. These helpers reach such files without following
// a symbolic link anywhere on the way (every folder on the path is opened
// with O_NOFOLLOW, relative to the one before), without blocking (O_NONBLOCK:
// a FIFO is never waited on), close-on-exec, and read only regular files
// (checked on the open descriptor), never more than a given bound.
//
// Paths are relative to the working directory (the slot). Names taken from
// the job file are checked first (job_file_name_allowed): an absolute name
// or one with a ".." component could reach outside the slot and is refused.
//
// Thread-safety: every function may be called from any thread; only
// job_file_name_allowed keeps state (guarded). Nothing here throws.
#pragma once

#include <cstddef>
#include <string>

enum class GUEST_FILE {
    absent,       // nothing under the name (a folder on the way missing or not a folder)
    regular,      // a regular file
    not_regular,  // a link, FIFO, device, socket or folder, a link on the way, or,
                  // in "shared", a regular file with more than one name (a hard
                  // link: its other name may be any host file on that file system)
    too_large,    // a regular file larger than the bound of a whole read
    unreadable,   // could not be examined, opened or read (`error` holds errno)
};

struct GUEST_FILE_INFO {
    GUEST_FILE status = GUEST_FILE::absent;
    const char* kind = "";   // for not_regular: "symbolic link", "FIFO", "directory" ...
    long long size = 0;      // the file's size (regular, too_large)
    long long mtime_ns = 0;  // its modification time, nanoseconds since the epoch (ditto)
    int error = 0;           // errno (unreadable)
};

// What lies under `path`, not following links; nothing is opened.
GUEST_FILE_INFO probe_guest_file(const std::string& path);

// Reads the regular file `path` into `text` (emptied first; empty unless the
// result is `regular`). A file larger than `max_len` bytes is, with `tail`,
// read as its last `max_len` bytes; without, not read at all (too_large).
// At most `max_len` bytes are read even from a file that grows meanwhile.
GUEST_FILE_INFO read_guest_file(const std::string& path, std::string& text, size_t max_len,
                                bool tail);

// The same, reading at most the first `max_len` bytes of a file of any size
// (its whole size still in the result).
GUEST_FILE_INFO read_guest_file_head(const std::string& path, std::string& text, size_t max_len);

// Removes whatever lies under `path` without following links: a file, a
// FIFO, a link (never its target), a folder with all it holds (each entry
// removed through its folder's descriptor, never through a link). A link
// on the way is removed itself. 0 when nothing is left there (also when
// there was nothing), -110 when something could not be removed.
int remove_guest_file(const std::string& path);

// Copies the slot file `src` to a new file `dest` (in the guest's folder),
// which is created through the walk with O_CREAT | O_EXCL | O_NOFOLLOW:
// never through a link on the way or at its end, never over anything
// already there. The source's mode and owner (best effort: only a
// privileged process can give a file away) are set on the new file's
// descriptor. A source in the guest's folder is read only as a regular file
// reached without a link; any source must be a regular file. 0, or -108
// (a file could not be opened or made), ERR_FREAD, ERR_FWRITE; a failed
// copy leaves no destination behind.
int copy_to_guest_file(const std::string& src, const std::string& dest);

// As remove_guest_file, but removes at most `budget` entries (files, links,
// folders; each counts one) and lowers `budget` by what it removed: a guest
// may plant a folder of millions of files, and one call must stay short.
// 0 when nothing is left there, 1 when the budget ran out first (call again
// later to go on), -110 when something could not be removed.
int remove_guest_file_bounded(const std::string& path, long& budget);

// Moves the regular file `path` (reached as read_guest_file reaches it) to
// `dest_name` in the folder `dest_dir` of the slot (a plain folder name,
// made if missing, never through a link), so that a new file the guest
// writes under `path` is a new file. 0, or -109 when it could not be moved
// (also when `path` is no longer a regular file of one name).
int move_guest_file(const std::string& path, const char* dest_dir, const std::string& dest_name);

// Whether `path` (relative to the slot) lies in the guest's folder
// "shared": its first component (after any "." ones) is that folder.
bool is_in_guest_folder(const std::string& path);

// Whether a file name from the job file may be used (the rule of
// job_file_name_allowed, without its log line).
bool is_usable_job_file_name(const std::string& name);

// Whether a file name from the job file (`element` names its element, such
// as "trickle_trigger_file") may be used: not empty, not absolute, without a
// ".." component (is_name_inside_slot), and naming more than the folder it
// is taken relative to ("." or "/" alone). A refused name is logged once per
// element and name: "NOTE: ignoring <element> '<name>': not the name of a file
// inside the slot.", so a check that runs every pass does not flood the log.
bool job_file_name_allowed(const char* element, const std::string& name);
