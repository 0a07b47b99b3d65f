// The exchange image on the guest's disk (see exchange_device.h).
#include "exchange_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "floppyio.h"

namespace gw_guest {

namespace {

constexpr int kSectors = FLOPPY_IMAGE_SIZE / kSectorSize;
constexpr int kFlagSector = FLOPPY_HOST_FLAG / kSectorSize;
static_assert(FLOPPY_IMAGE_SIZE % kSectorSize == 0);
static_assert(FLOPPY_GUEST_FLAG / kSectorSize == kFlagSector, "both flags share one sector");

constexpr unsigned kFloppyMajor = 2;
// A floppy minor is drive (bits 0-1, controller in bit 7) and format (bits
// 2-6; 0 = autodetect, 7 = 1.44 MB).
constexpr unsigned kFormatMask = 0x7c, kFormat1440 = 7 << 2;

// Whether `path` is the block device `dev`.
bool is_node(const std::string& path, dev_t dev) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev;
}

}  // namespace

ExchangeDevice::~ExchangeDevice() {
    close();
}

void ExchangeDevice::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    free(buf_);
    buf_ = nullptr;
}

int ExchangeDevice::open_path() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    direct_ = fd_ >= 0;
    // Some file systems (tmpfs before Linux 6.6) refuse O_DIRECT; a file
    // there is read and written with a sync instead.
    if (fd_ < 0 && errno == EINVAL) fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    return fd_ < 0 ? errno : 0;
}

int ExchangeDevice::open(const std::string& path, const std::string& alt_node) {
    close();
    void* mem = nullptr;
    if (posix_memalign(&mem, 4096, FLOPPY_IMAGE_SIZE) != 0) return ENOMEM;
    buf_ = static_cast<char*>(mem);
    path_ = path;
    if (int err = open_path()) {
        close();
        return err;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        int err = errno;
        close();
        return err;
    }
    block_ = S_ISBLK(st.st_mode);
    floppy_ = block_ && major(st.st_rdev) == kFloppyMajor;
    alt_node_.clear();
    if (floppy_) {
        unsigned m = minor(st.st_rdev);
        unsigned alt_format = (m & kFormatMask) == kFormat1440 ? 0 : kFormat1440;
        dev_t alt = makedev(kFloppyMajor, (m & ~kFormatMask) | alt_format);
        for (const std::string& name : {alt_node, std::string("/tmp/gw_floppy_alt")}) {
            if (is_node(name, alt) || ((unlink(name.c_str()) == 0 || errno == ENOENT) &&
                                       mknod(name.c_str(), S_IFBLK | 0600, alt) == 0)) {
                alt_node_ = name;
                break;
            }
        }
        // Without the second node the track buffer cannot be dropped: a
        // poll of the flag would never see the host's change.
        if (alt_node_.empty()) {
            int err = errno ? errno : EPERM;
            close();
            return err;
        }
    }
    return 0;
}

int ExchangeDevice::drop_track_buffer() {
    if (floppy_) {
        // Opening another format of the drive makes the floppy driver drop
        // the track it buffers; nothing needs to be read through it. The
        // driver refuses that open (EBUSY) while the drive is open under
        // its first name, so the device is opened anew around it.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        int f = ::open(alt_node_.c_str(), O_RDONLY | O_CLOEXEC);
        if (f >= 0) ::close(f);
        if (int err = open_path()) return err;
    }
    // Without O_DIRECT a block device's page cache would answer instead.
    if (block_ && !direct_) ioctl(fd_, BLKFLSBUF, 0);
    return 0;
}

int ExchangeDevice::read_sectors(int first, int count, char* buf) {
    size_t want = static_cast<size_t>(count) * kSectorSize;
    size_t got = 0;
    while (got < want) {
        ssize_t n = pread(fd_, buf + got, want - got,
                          static_cast<off_t>(first) * kSectorSize + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;  // the image is shorter than the layout
        got += static_cast<size_t>(n);
    }
    return 0;
}

int ExchangeDevice::read_image(std::string& image) {
    if (!buf_) return EBADF;
    if (int err = drop_track_buffer()) return err;
    if (int err = read_sectors(0, kSectors, buf_)) return err;
    image.assign(buf_, FLOPPY_IMAGE_SIZE);
    return 0;
}

int ExchangeDevice::write_sector(int index, const char* data) {
    memcpy(buf_, data, kSectorSize);
    for (;;) {
        ssize_t n = pwrite(fd_, buf_, kSectorSize, static_cast<off_t>(index) * kSectorSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n != kSectorSize) return EIO;
        break;
    }
    // A direct write is on the disk when it returns; any other must be
    // pushed there before the next sector (the flag) follows it.
    if (!direct_ && fdatasync(fd_) != 0) return errno;
    return 0;
}

int ExchangeDevice::write_changes(const std::string& before, const std::string& after) {
    if (fd_ < 0 && (!buf_ || open_path() != 0)) return EBADF;
    if (before.size() != FLOPPY_IMAGE_SIZE || after.size() != FLOPPY_IMAGE_SIZE) return EINVAL;
    auto changed = [&](int i) {
        size_t at = static_cast<size_t>(i) * kSectorSize;
        return memcmp(before.data() + at, after.data() + at, kSectorSize) != 0;
    };
    for (int i = 0; i < kSectors; ++i) {
        if (i == kFlagSector || !changed(i)) continue;
        if (int err = write_sector(i, after.data() + static_cast<size_t>(i) * kSectorSize))
            return err;
    }
    if (changed(kFlagSector))
        return write_sector(kFlagSector,
                            after.data() + static_cast<size_t>(kFlagSector) * kSectorSize);
    return 0;
}

}  // namespace gw_guest
