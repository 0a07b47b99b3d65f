// Port reservations: one lock file per port, locked with flock on a
// descriptor kept for as long as the reservation lasts.
#include "port_reservation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

#include "error.h"
#include "util.h"

namespace {

std::mutex held_mutex;
std::map<std::pair<std::string, int>, int> held;  // (dir, port) -> locked descriptor

std::string lock_path(const std::string& dir, int port) {
    return dir + "/guestwarden-port-" + std::to_string(port) + ".lock";
}

enum class CLAIM { taken, reserved, unusable };

// Locks the file of `port`. A releaser removes the file while it holds the
// lock, so a lock won on a file that is no longer the one at the path
// (removed between the open and the lock) is no reservation: tried again.
CLAIM claim(const std::string& dir, int port, int& fd_out) {
    const std::string path = lock_path(dir, port);
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return CLAIM::unusable;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return CLAIM::reserved;
        }
        struct stat by_fd, by_path;
        if (fstat(fd, &by_fd) == 0 && stat(path.c_str(), &by_path) == 0 &&
            by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino) {
            fd_out = fd;
            return CLAIM::taken;
        }
        close(fd);
    }
    return CLAIM::reserved;
}

}  // namespace

int kelvo_reserve_port_from(const std::string& dir, const std::function<int(int&)>& ask,
                            int& port) {
    std::lock_guard<std::mutex> guard(held_mutex);
    for (int tries = 0; tries < 64; ++tries) {
        int candidate = 0;
        if (int rc = ask(candidate)) return rc;
        if (dir.empty()) {
            port = candidate;
            return 0;
        }
        int fd = -1;
        switch (claim(dir, candidate, fd)) {
            case CLAIM::unusable:
                port = candidate;
                return 0;
            case CLAIM::reserved:
                continue;
            case CLAIM::taken:
                held[{dir, candidate}] = fd;
                port = candidate;
                return 0;
        }
    }
    return ERR_BIND;
}

int kelvo_reserve_port(const std::string& dir, bool is_remote, int& port) {
    return kelvo_reserve_port_from(
        dir, [is_remote](int& p) { return kelvo_get_port(is_remote, p); }, port);
}

int kelvo_claim_port(const std::string& dir, int port) {
    if (kelvo_port_reserved_here(dir, port)) return 0;
    bool asked = false;
    int got = 0;
    return kelvo_reserve_port_from(
        dir,
        [&](int& p) {
            if (asked) return static_cast<int>(ERR_BIND);  // the one candidate is held
            asked = true;
            p = port;
            return 0;
        },
        got);
}

void kelvo_release_port(const std::string& dir, int port) {
    std::lock_guard<std::mutex> guard(held_mutex);
    auto it = held.find({dir, port});
    if (it == held.end()) return;
    // Removed while still locked: whoever opened the old file finds it gone.
    unlink(lock_path(dir, port).c_str());
    close(it->second);
    held.erase(it);
}

bool kelvo_port_reserved_here(const std::string& dir, int port) {
    std::lock_guard<std::mutex> guard(held_mutex);
    return held.count({dir, port}) != 0;
}
