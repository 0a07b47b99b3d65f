// The slot directory: creating it, copying the job's files in, and the small
// file operations the client does there (read, write, list, remove).
//
// All names handed to the write functions are joined to the slot directory
// by the caller; file names that come from the application (request files)
// are checked with `is_plain_name` first so nothing is written outside it.
#pragma once

#include <string>
#include <vector>

namespace clientsim {

// True for a single path component: not empty, no '/', not "." or "..".
bool is_plain_name(const std::string& name);

// "dir/name".
std::string join_path(const std::string& dir, const std::string& name);

// Creates `dir` and missing parents (mode 0770). An existing directory is
// fine. False with `err` on failure.
bool make_dirs(const std::string& dir, std::string* err);

// Reads at most `limit` bytes of `path` into `out`. False if it cannot be
// opened or read (`out` then empty).
bool read_file(const std::string& path, std::string* out, std::size_t limit = 1 << 20);

// Inputs the stand-in takes as a whole (schedule scripts, preference files,
// the trickle-up file) are at most this long.
inline constexpr std::size_t kMaxInputFile = 1 << 20;

// Reads all of `path` into `out` when it holds at most `limit` bytes. A
// longer file is refused rather than cut: false with `*too_long` set and
// `out` empty. False with `*too_long` clear if it cannot be opened or read.
bool read_whole_file(const std::string& path, std::string* out, bool* too_long,
                     std::size_t limit = kMaxInputFile);

// Replaces `path` with `text` through `temp_path_for(path)` and a rename, so
// a reader never sees half a file. False with `err` on failure.
bool write_file(const std::string& path, const std::string& text, std::string* err);

// The name `write_file` writes before the rename: in the directory of `path`,
// ".kelvo-client-sim.<pid>.tmp". It never contains "trickle_down" nor starts
// with "kelvo_ufs_" or "kelvo_ufr_", so the application's scans of the slot
// for trickle-down and upload status files (and the client's for upload
// requests) cannot pick up a file that is still being written; the process id
// keeps the stand-in and a test application in the same slot apart.
std::string temp_path_for(const std::string& path);

// Copies the regular file `from` to `to` (mode kept, owner bits readable).
bool copy_file(const std::string& from, const std::string& to, std::string* err);

// Names in `dir` (without "." and ".."), sorted. Empty if it cannot be read.
std::vector<std::string> list_dir(const std::string& dir);

// What to put into the slot before the application starts. Each job file is
// "SOURCE" (copied under its own base name) or "SOURCE=NAME".
struct SlotSetup {
    std::string dir;
    std::vector<std::string> job_files;
};

// Creates the slot directory and copies the job files in. Marker files an
// earlier run left ("kelvo_finish_called", "kelvo_temporary_exit") are
// removed so the final report speaks of this run only.
bool setup_slot(const SlotSetup& s, std::string* err);

}  // namespace clientsim
