// The guest's side of the floppy exchange image on a real disk: the image
// as the guest's kernel shows it, a block device (the floppy drive /dev/fd0,
// or a virtio disk) or, in tests, a plain file.
//
// FloppyIO does the protocol (areas, flags, the guest layout); it works on a
// file. A block device cannot be given to it as it is: its kernel caches
// would hide the host's writes and write back whole pages over them. So the
// guest keeps a mirror of the image in a file of its own (in RAM) and
// this device moves whole 512-byte sectors between the two:
//
//   - `read_image` reads every sector straight from the disk (O_DIRECT, so
//     no page cache), after dropping the floppy driver's one-track buffer,
//     which O_DIRECT does not bypass: a drive that is polled would otherwise
//     show the same flag sector for ever. The buffer is dropped by opening a
//     second device node of the same drive (another format minor) while
//     the first is closed (the driver refuses it, EBUSY, while the drive is
//     open under another format): the driver then forgets its track.
//   - `write_changes` writes back only the sectors the guest changed, in
//     ascending order with the sector holding the two flags last, so the
//     host sees the answer before the flag that announces it, and the host's
//     own sectors are never rewritten with stale copies.
//
// Not thread-safe: one thread uses one device.
#pragma once

#include <string>

namespace gw_guest {

constexpr int kSectorSize = 512;

class ExchangeDevice {
  public:
    ExchangeDevice() = default;
    ~ExchangeDevice();
    ExchangeDevice(const ExchangeDevice&) = delete;
    ExchangeDevice& operator=(const ExchangeDevice&) = delete;

    // Opens `path` for reading and writing. On a floppy drive (block major
    // 2) it also makes the second node through which the track buffer is
    // dropped, as `alt_node` (or beside /dev when that name cannot be made).
    // 0 or an errno value.
    int open(const std::string& path, const std::string& alt_node = "/dev/gw_floppy_alt");
    void close();
    bool is_floppy() const { return floppy_; }
    bool is_direct() const { return direct_; }

    // The whole image (FLOPPY_IMAGE_SIZE bytes) as the disk holds it now.
    // 0 or an errno value (EIO for an image cut short).
    int read_image(std::string& image);

    // Writes the sectors of `after` that differ from `before` (both
    // FLOPPY_IMAGE_SIZE bytes), the sector holding the flags last; each
    // reaches the disk before the next is written. 0 or an errno value.
    int write_changes(const std::string& before, const std::string& after);

  private:
    int open_path();
    int read_sectors(int first, int count, char* buf);
    int write_sector(int index, const char* data);
    int drop_track_buffer();

    std::string path_;
    int fd_ = -1;
    bool direct_ = false;
    bool floppy_ = false;
    bool block_ = false;
    std::string alt_node_;  // the floppy drive's second node, when made
    char* buf_ = nullptr;   // one image, aligned for O_DIRECT
};

}  // namespace gw_guest
