// The fake's disk images (see fake_image.h).
#include "fake_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os_util.h"
#include "text_util.h"

namespace qemufake {

using namespace vboxsim;

namespace {

constexpr const char* kSaveLine = "#qemufake-snapshot";
constexpr const char* kDeleteLine = "#qemufake-delete";
constexpr size_t kMaxImage = 64u << 20;  // the fake's images are descriptions: far smaller
// The byte QEMU's image locking uses for the "write" permission.
constexpr off_t kWriteLockByte = 101;

}  // namespace

bool is_fake_qcow2(const std::string& text) {
    return text.rfind(kQcow2Marker, 0) == 0;
}

std::vector<SnapshotRecord> read_snapshots(const std::string& path) {
    std::vector<SnapshotRecord> out;
    auto text = read_file_prefix(path, kMaxImage);
    if (!text) return out;
    for (const auto& line : split(*text, '\n')) {
        auto f = split_fields(line);
        if (f.size() == 2 && f[0] == kDeleteLine) {
            for (size_t i = 0; i < out.size(); ++i)
                if (out[i].tag == f[1]) out.erase(out.begin() + static_cast<long>(i--));
            continue;
        }
        if (f.size() != 8 || f[0] != kSaveLine) continue;
        SnapshotRecord r;
        r.id = f[1];
        r.tag = f[2];
        auto sec = parse_int(f[3]), nsec = parse_int(f[4]), size = parse_int(f[5]);
        auto clock = parse_double(f[6]);
        auto next = parse_int(f[7]);
        if (!sec || !nsec || !size || !clock || !next || *next < 0) continue;
        r.date_sec = *sec;
        r.date_nsec = *nsec;
        r.vm_state_size = *size;
        r.guest_time = *clock;
        r.next_event = static_cast<size_t>(*next);
        out.push_back(r);
    }
    return out;
}

int append_snapshot(const std::string& path, const SnapshotRecord& s) {
    char clock[40];
    snprintf(clock, sizeof clock, "%.6f", s.guest_time);
    return append_file(
        path, "\n" +
                  join_fields({kSaveLine, s.id, s.tag, std::to_string(s.date_sec),
                               std::to_string(s.date_nsec), std::to_string(s.vm_state_size), clock,
                               std::to_string(s.next_event)}) +
                  "\n");
}

int append_snapshot_delete(const std::string& path, const std::string& tag) {
    return append_file(path, "\n" + join_fields({kDeleteLine, tag}) + "\n");
}

int convert_image(const std::string& src, const std::string& dst, const std::string& format,
                  std::string& error) {
    std::string text;
    int e = read_regular_file(src, text);
    if (e != 0) {
        error = "Could not open '" + src + "': Could not open '" + src + "': " + strerror(e);
        return 1;
    }
    if (text.size() > kMaxImage) text.resize(kMaxImage);
    std::string body;
    for (const auto& line : split(text, '\n')) {
        if (line.rfind("#qemufake-", 0) == 0) continue;  // the marker and the snapshots
        body += line + "\n";
    }
    if (!body.empty()) body.pop_back();
    if (format == "qcow2") body = std::string(kQcow2Marker) + "\n" + body;
    int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = dst + ": error while converting " + format + ": Could not create '" + dst +
                "': " + strerror(errno);
        return 1;
    }
    e = write_all(fd, body.data(), body.size());
    if (close(fd) != 0 && e == 0) e = errno;
    if (e != 0) {
        error = "error while writing at byte 0: " + std::string(strerror(e));
        return 1;
    }
    return 0;
}

int lock_image(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kWriteLockByte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        int e = errno == EACCES ? EAGAIN : errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace qemufake
