// The fake's disk images. An image is the guest description of the
// VBoxManage stand-in (tools/vboxmanage/README.md) as a text file; the
// fake's qcow2 form is the same text under a first line "#qemufake-qcow2",
// so that a VDI given as qcow2 is refused as QEMU refuses it. Internal
// snapshots live in the image itself, as they do in a qcow2 file: each save
// and each delete appends one comment line, which the guest description's
// reader skips, so an image grows with every snapshot (as a qcow2 keeps its
// apparent size) and a new fake process on the same image finds them. A
// process killed half-way through an append loses at most that line, which
// does not read and is ignored: the earlier snapshots stay loadable.
//
// Every function reports through its result; nothing throws.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qemufake {

inline constexpr const char* kQcow2Marker = "#qemufake-qcow2";

// One internal snapshot, with the guest's state at the save.
struct SnapshotRecord {
    std::string id;   // QEMU's numeric id, "1", "2", ...
    std::string tag;  // the name
    long long date_sec = 0, date_nsec = 0;
    long long vm_state_size = 0;  // 0: a disk-only snapshot (not the vmstate device)
    double guest_time = 0;        // the guest clock at the save
    size_t next_event = 0;        // the timeline's position at the save
};

// Whether the text of an image starts with the qcow2 marker.
bool is_fake_qcow2(const std::string& text);

// The snapshots an image holds now, in the order they were taken; none
// when it cannot be read.
std::vector<SnapshotRecord> read_snapshots(const std::string& path);
// Appends a save or a delete. 0 or errno.
int append_snapshot(const std::string& path, const SnapshotRecord& snapshot);
int append_snapshot_delete(const std::string& path, const std::string& tag);

// qemu-img convert: `dst` gets the guest description of `src` in format
// `format` ("qcow2": under the marker; anything else: the bare text),
// without the snapshots (as a conversion drops them). 0, or 1 with QEMU's
// message in `error`.
int convert_image(const std::string& src, const std::string& dst, const std::string& format,
                  std::string& error);

// Takes the image's write lock (an open-file-description lock, as QEMU's
// own, so another process holding it makes this fail). The descriptor that
// holds the lock (kept open for the process's life), or -1 with errno
// EAGAIN when another process holds it, another errno when the file cannot
// be opened.
int lock_image(const std::string& path);

}  // namespace qemufake
