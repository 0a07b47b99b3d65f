// Starting VM processes and talking to them (see vm_link.h).
#include "vm_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "text_util.h"

namespace vboxsim {

namespace {

// Reads one line (without the line feed) until `deadline` (monotonic).
std::optional<std::string> read_line(int fd, double deadline) {
    // A stream may deliver a line in pieces, so bytes gather here until a line feed shows up.
    // Whatever follows that line feed is dropped with the buffer, which fits one line per
    // connection.
    std::string got;
    for (;;) {
        size_t nl = got.find('\n');
        if (nl != std::string::npos) return got.substr(0, nl);
        double left = deadline - mono_now();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // The cast cuts off fractions of a millisecond, so one is added: 0.0004 s left gives a
        // wait of 1 ms instead of 0, which would spin.
        int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // At end of stream a last line without its line feed still counts, while a stream that
        // ended with no bytes gives nullopt.
        if (n <= 0) return got.empty() ? std::nullopt : std::optional<std::string>(got);
        got.append(buf, static_cast<size_t>(n));
        if (got.size() > 65536) return std::nullopt;
    }
}

sockaddr_un socket_address(const std::string& name, socklen_t& len) {
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    size_t n = std::min(name.size(), sizeof(a.sun_path) - 1);
    memcpy(a.sun_path + 1, name.data(), n);  // leading NUL: abstract namespace
    // For an abstract name the length is part of the name, so it stops right after the last byte
    // used. Passing the full structure size would name a different socket, with trailing zeros.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return a;
}

}  // namespace

std::string control_socket_name(const std::string& home, const std::string& uuid) {
    uint64_t h = 1469598103934665603ULL;
    // Each byte is XORed in and the product wraps modulo 2^64. The text is hashed as given, so
    // "/a" and "/a/" lead to different sockets; both ends must spell the home alike.
    for (unsigned char c : home) h = (h ^ c) * 1099511628211ULL;
    char buf[32];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return "vboxsim-" + std::string(buf) + "-" + uuid;
}

std::optional<std::string> vm_request(const std::string& home, const std::string& uuid,
                                      const std::string& request, double timeout_s) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    socklen_t len;
    sockaddr_un a = socket_address(control_socket_name(home, uuid), len);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        close(fd);
        return std::nullopt;
    }
    std::string line = request + "\n";
    // MSG_NOSIGNAL turns a peer that has already closed into a failed send instead of a SIGPIPE
    // that would kill the command.
    bool sent =
        send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    std::optional<std::string> reply;
    if (sent) reply = read_line(fd, mono_now() + timeout_s);
    close(fd);
    return reply;
}

int listen_control_socket(const std::string& home, const std::string& uuid) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    socklen_t len;
    sockaddr_un a = socket_address(control_socket_name(home, uuid), len);
    // Binding fails while another socket holds the name, which lets one process at most serve a
    // VM. The kernel frees the name with the socket, so a crash leaves nothing to tidy up.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

StartOutcome spawn_vm_process(const std::string& home, const std::string& uuid, double timeout_s) {
    StartOutcome out;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        out.failure = "VERR_NO_MEMORY\tCould not create the start pipe";
        return out;
    }
    // Everything the grandchild needs is prepared before fork.
    std::string exe = "/proc/self/exe";
    std::string fd_text = "3";
    const char* argv[] = {"VBoxHeadless", "--vboxsim-vm", uuid.c_str(),    "--home",
                          home.c_str(),   "--ready-fd",   fd_text.c_str(), nullptr};
    pid_t child = fork();
    if (child < 0) {
        close(p[0]);
        close(p[1]);
        out.failure = "VERR_NO_MEMORY\tfork() failed";
        return out;
    }
    if (child == 0) {
        // The new session is made before the second fork, so the grandchild is not its leader and
        // cannot pick up a controlling terminal.
        setsid();
        pid_t grandchild = fork();
        if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
        // The ready pipe moves out of the way first: a caller with closed
        // standard streams may have given it a descriptor below 3.
        int ready = fcntl(p[1], F_DUPFD, 10);
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        dup2(ready, 3);                   // dup2 clears close-on-exec on the copy
        if (chdir("/") != 0) _exit(126);  // do not keep the caller's folder busy
        // Nothing else of the caller's (descriptors it forgot to mark
        // close-on-exec, say) may live on in the VM process.
        if (close_range(4, ~0U, 0) != 0)
            for (int fd = 4; fd < 4096; ++fd) close(fd);
        execv(exe.c_str(), const_cast<char* const*>(argv));
        _exit(127);
    }
    // With the caller's copy of the write end closed, a VM process that dies before reporting
    // shows as end of stream instead of using up the whole timeout.
    close(p[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    auto line = read_line(p[0], mono_now() + timeout_s);
    close(p[0]);
    // "ok 1234" yields pid 1234, and "err S\ttext" yields the failure "S\ttext". A timeout or any
    // other line leaves started false and failure empty.
    if (line && starts_with(*line, "ok ")) {
        out.started = true;
        out.pid = static_cast<int>(parse_int(line->substr(3)).value_or(0));
    } else if (line && starts_with(*line, "err ")) {
        out.failure = line->substr(4);
    }
    return out;
}

}  // namespace vboxsim
