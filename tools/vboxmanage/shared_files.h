// Files the simulated guest makes in its VM's shared folder. A name is a
// relative path inside the folder (is_safe_shared_name); it is resolved one
// component at a time without following symbolic links, and missing
// directories on the way are made. So whatever lies in the folder — a link
// to elsewhere that the guest planted itself, say — is never written
// through: the guest's writes stay inside the folder. Opens never block (a
// FIFO in the way is an error, not a wait).
//
// Every call returns 0 or an errno value; nothing throws.
#pragma once

#include <string>

namespace vboxsim {

enum class SharedWrite {
    // A new file renamed over the name: readers see old or new. Not synced,
    // as a guest's writes are not: a progress file changes many times a
    // second, and the VM loop must not wait for the disk.
    Replace,
    InPlace,  // truncate the file and write: readers may see it unfinished
    Append,   // add to the end of the file
};

// Writes `data` to regular file `name` under folder `folder`.
int shared_write(const std::string& folder, const std::string& name, const std::string& data,
                 SharedWrite how);
// Makes `name` a symbolic link to `target` (never resolved here), a FIFO, or
// a directory. A link or FIFO replaces a file or link already there; a
// directory there is kept (and an existing one is success for mkdir).
int shared_symlink(const std::string& folder, const std::string& name, const std::string& target);
int shared_fifo(const std::string& folder, const std::string& name);
int shared_mkdir(const std::string& folder, const std::string& name);
// Makes `name` a regular file of `bytes` bytes without writing them (a
// sparse file of zeros), so a huge file costs no time or disk.
int shared_sized_file(const std::string& folder, const std::string& name, long long bytes);

}  // namespace vboxsim
