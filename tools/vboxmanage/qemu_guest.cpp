// The VM process's QEMU guest (see qemu_guest.h).
#include "qemu_guest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os_util.h"
#include "text_util.h"

namespace vboxsim {

namespace {

// Runs one QEMU child from launch to reaping: start() builds the command line, forks and retries
// the QMP socket until QEMU listens, after which command() sends one request and waits for its
// reply. Snapshot work goes through run_job(), which starts a QEMU job and polls it to its end.
// Console and error output waits in two non-blocking pipes until take_output() collects it; left
// uncollected, a full pipe can block QEMU. The child is reaped once, by ended() or kill_now(), and
// reaped_ then keeps signals away from a process id that may be reused.
constexpr size_t kMaxLine = 500;         // longer console lines are cut
// Checked before each append of up to 4096 bytes, so a buffer can end a little above this size;
// input beyond that is read and dropped.
constexpr size_t kMaxPending = 1 << 16;  // bytes of output kept unread
constexpr double kConnectTimeout = 20;   // seconds for QEMU to open its QMP socket
constexpr double kCommandTimeout = 30;

std::string qemu_program() {
    const char* e = getenv("VBOXSIM_QEMU");
    return e && *e ? e : "qemu-system-x86_64";
}

// A file name inside a QEMU option value: commas are doubled.
std::string opt_path(const std::string& p) {
    std::string out;
    for (char c : p) {
        out += c;
        // QEMU splits option values at single commas, so "/vm/a,b.img" must become "/vm/a,,b.img";
        // unchanged, the text after the comma would be taken as another option.
        if (c == ',') out += ',';
    }
    return out;
}

// The string value of "key" in one line of QMP's JSON (whose output puts a
// blank after the colon), unescaped as far as QEMU's texts need; nullopt
// when absent.
std::optional<std::string> json_text(const std::string& line, const std::string& key) {
    // Takes the first occurrence of the quoted key at any depth of nesting. A value that is not a
    // string, such as the object after "error" in a refused command, gives nullopt.
    size_t p = line.find("\"" + key + "\"");
    if (p == std::string::npos) return std::nullopt;
    p += key.size() + 2;
    while (p < line.size() && (line[p] == ' ' || line[p] == ':')) ++p;
    if (p >= line.size() || line[p] != '"') return std::nullopt;
    std::string out;
    for (++p; p < line.size() && line[p] != '"'; ++p) {
        // Skips the backslash and keeps the character behind it, so an escaped quote does not end
        // the value. Other escapes are not translated: \n becomes a plain n.
        if (line[p] == '\\' && p + 1 < line.size()) ++p;
        out += line[p];
    }
    return out;
}

// Runs a program to its end with standard streams on /dev/null; its exit
// status, or -1 when it cannot be run.
int run_quietly(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execvp returns only on failure. The status 127 then reaches the parent as a non-zero
        // result, and _exit avoids running the parent's exit handlers or flushing its copied stdio
        // buffers in the child.
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Moves complete lines of `buf` (plus what `fd` has now) into `lines`.
void drain(int fd, std::string& buf, std::vector<std::string>& lines) {
    if (fd >= 0) {
        char chunk[4096];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            // Ends at end of file and also on EAGAIN, which a non-blocking pipe gives when it is
            // empty; on a blocking descriptor the loop would wait here for more output.
            if (n <= 0) break;
            if (buf.size() < kMaxPending) buf.append(chunk, static_cast<size_t>(n));
        }
    }
    size_t nl;
    // Text after the last newline stays in buf for the next call: "boot\nlog" yields "boot" now
    // and keeps "log" until its newline arrives.
    while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) lines.push_back(line.substr(0, kMaxLine));
    }
    if (buf.size() >= kMaxPending) {  // one endless line: cut it
        lines.push_back(buf.substr(0, kMaxLine));
        buf.clear();
    }
}

}  // namespace

std::string qemu_snapshot_folder(const std::string& machine_folder) {
    return machine_folder + "/Snapshots";
}

std::string qemu_resume_file(const std::string& machine_folder) {
    return qemu_snapshot_folder(machine_folder) + "/qemu-resume-tag";
}

bool has_qemu_scratch(const std::string& machine_folder) {
    return path_exists(qemu_snapshot_folder(machine_folder) + "/qemu-scratch.qcow2");
}

// The child is killed and reaped before its pipes and socket go. start() relies on this too: when
// it fails after the fork it just returns its message and leaves the cleanup to the destructor.
QemuGuest::~QemuGuest() {
    kill_now();
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    if (qmp_fd_ >= 0) close(qmp_fd_);
    if (!socket_path_.empty()) unlink(socket_path_.c_str());
}

void QemuGuest::kill_now() {
    // After the child has been reaped its id may belong to another process, so nothing is
    // signalled then and the exit code recorded earlier stands.
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    exit_code_ = -SIGKILL;
}

// Meant for one call per object: it overwrites pid_ and the descriptors without releasing earlier
// ones, and it does not reset reaped_.
std::string QemuGuest::start(const QemuLaunch& l) {
    for (const std::string* f : {&l.boot.kernel, &l.boot.initrd})
        if (access(f->c_str(), R_OK) != 0)
            return "the guest's kernel or initramfs '" + *f + "' cannot be read";
    make_dirs(l.folder);
    std::string scratch = l.folder + "/qemu-scratch.qcow2";
    // An existing scratch disk is kept, since it holds the machine's saved state and snapshots;
    // creating it anew would lose them.
    if (!path_exists(scratch) &&
        run_quietly({"qemu-img", "create", "-q", "-f", "qcow2", scratch, "16M"}) != 0)
        return "qemu-img cannot create the scratch disk '" + scratch + "'";
    // A Unix socket's path has at most 107 bytes.
    socket_path_ = l.folder + "/qemu-qmp.sock";
    // The fallback name carries the process id, so VM processes whose folders have long paths
    // don't share one socket.
    if (socket_path_.size() > 100)
        socket_path_ = "/tmp/vboxsim-qmp-" + std::to_string(getpid()) + ".sock";
    // Clears a socket file left by an earlier run, so that whatever the connect loop below reaches
    // was opened by this QEMU.
    unlink(socket_path_.c_str());

    // The kernel console goes to the serial port, which "-serial stdio" ties to QEMU's standard
    // output and so to the out pipe. With panic=-1 the kernel reboots at once on a panic, and
    // "-no-reboot" turns that reboot into QEMU's exit, which ended() then sees.
    std::string append = "console=ttyS0 quiet panic=-1";
    if (!l.floppy.empty()) append += " GW_FLOPPY=/dev/fd0";
    if (!l.boot.append.empty()) append += " " + l.boot.append;
    std::vector<std::string> argv = {qemu_program(),
                                     "-machine",
                                     "pc",
                                     "-accel",
                                     "tcg",
                                     "-m",
                                     std::to_string(l.memory_mb),
                                     "-smp",
                                     "1",
                                     "-nodefaults",
                                     "-no-user-config",
                                     "-display",
                                     "none",
                                     "-serial",
                                     "stdio",
                                     "-no-reboot",
                                     "-kernel",
                                     l.boot.kernel,
                                     "-initrd",
                                     l.boot.initrd,
                                     "-append",
                                     append};
    // The exchange image goes onto the floppy drive as it is: QEMU's floppy
    // controller takes the 28672-byte file (56 sectors), so host and guest
    // share one file, as with VirtualBox.
    if (!l.floppy.empty())
        argv.insert(argv.end(), {"-drive", "file=" + opt_path(l.floppy) + ",if=floppy,format=raw"});
    if (!l.shared.empty())
        argv.insert(argv.end(), {"-virtfs", "local,path=" + opt_path(l.shared) +
                                                ",mount_tag=shared,security_model=none"});
    argv.insert(argv.end(), {"-drive",
                             "file=" + opt_path(scratch) +
                                 ",if=none,id=scratchdrv,format=qcow2,node-name=scratch",
                             "-qmp", "unix:" + opt_path(socket_path_) + ",server=on,wait=off"});
    if (!l.resume_tag.empty()) argv.push_back("-S");  // stopped until the snapshot is in
    // Matches the "-S" above: the machine counts as paused until cont() succeeds after the
    // snapshot has been loaded.
    stopped_ = !l.resume_tag.empty();

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::string("pipe: ") + strerror(errno);
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return std::string("pipe: ") + strerror(errno);
    }
    // The pointers refer to the strings in argv, which must stay unchanged until the exec; the
    // array is built before the fork and ends with the null that execvp needs.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return std::string("fork: ") + strerror(errno);
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the VM process
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
        // The copies made by dup2 lack the close-on-exec flag, so QEMU keeps descriptors 1 and 2
        // while the original pipe ends close at the exec.
        dup2(out[1], 1);
        dup2(err[1], 2);
        execvp(args[0], args.data());
        // Descriptor 2 is already the err pipe, so the parent finds this text in its connect loop
        // and returns it with status 127.
        dprintf(2, "cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    // The parent must give up the write ends, or it would hold the pipes open itself and never see
    // end of file after QEMU exits.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);

    // QMP: the socket appears once QEMU has set the machine up.
    double deadline = mono_now() + kConnectTimeout;
    for (;;) {
        int code = 0;
        // Checked on each round, so that a QEMU that refuses its options is reported with its own
        // first error line at once instead of after the 20 s timeout.
        if (ended(code)) {
            std::vector<std::string> console, errors;
            take_output(console, errors);
            std::string why = errors.empty() ? "no message" : errors.front();
            return "QEMU exited at once (status " + std::to_string(code) + "): " + why;
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path_.c_str());
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            qmp_fd_ = fd;
            break;
        }
        // A fresh socket is made for each try, every 50 ms, since the socket file may not exist or
        // not yet be listening.
        if (fd >= 0) close(fd);
        if (mono_now() >= deadline) return "QEMU opened no QMP socket within 20 s";
        sleep_seconds(0.05);
    }
    auto greeting = command("", kCommandTimeout);  // the greeting comes unasked
    if (!greeting || greeting->find("QMP") == std::string::npos) return "QMP sent no greeting";
    // QMP accepts no other command until the capabilities have been negotiated, so this must come
    // right after the greeting.
    auto caps = command("{\"execute\":\"qmp_capabilities\"}", kCommandTimeout);
    if (!caps || caps->find("\"return\"") == std::string::npos) return "QMP refused capabilities";
    if (!l.resume_tag.empty()) {
        std::string e = load(l.resume_tag);
        if (!e.empty()) return "cannot load snapshot '" + l.resume_tag + "': " + e;
        e = cont();
        if (!e.empty()) return "cannot resume after loading: " + e;
    }
    return "";
}

// Returns the next line that is not an event, without matching it to the request. This works
// because one request is outstanding at a time; after a timeout, a late reply would be read as the
// answer to the next command.
std::optional<std::string> QemuGuest::command(const std::string& json, double timeout_s) {
    if (qmp_fd_ < 0) return std::nullopt;
    set_running(true);  // a stopped process answers nothing
    if (!json.empty()) {
        std::string line = json + "\n";
        if (write_all(qmp_fd_, line.data(), line.size()) != 0) return std::nullopt;
    }
    double deadline = mono_now() + timeout_s;
    for (;;) {
        size_t nl;
        while ((nl = qmp_buf_.find('\n')) != std::string::npos) {
            std::string line = qmp_buf_.substr(0, nl);
            qmp_buf_.erase(0, nl + 1);
            // Events come between the replies at any time.
            if (line.find("\"event\"") != std::string::npos &&
                line.find("\"return\"") == std::string::npos)
                continue;
            return line;
        }
        double left = deadline - mono_now();
        if (left <= 0) return std::nullopt;
        pollfd p{qmp_fd_, POLLIN, 0};
        // The added millisecond rounds the wait up: with 0.0004 s left the product truncates to 0,
        // and poll would return at once instead of waiting 1 ms.
        int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = read(qmp_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (qmp_buf_.size() < kMaxPending) qmp_buf_.append(buf, static_cast<size_t>(n));
    }
}

namespace {

// Empty for a {"return": ...} reply, else the error's text.
std::string reply_error(const std::optional<std::string>& r) {
    if (!r) return "no answer from QMP";
    if (r->find("\"return\"") != std::string::npos) return "";
    return json_text(*r, "desc").value_or(*r);
}

}  // namespace

std::string QemuGuest::stop() {
    std::string e = reply_error(command("{\"execute\":\"stop\"}", kCommandTimeout));
    if (e.empty()) stopped_ = true;
    return e;
}

std::string QemuGuest::cont() {
    std::string e = reply_error(command("{\"execute\":\"cont\"}", kCommandTimeout));
    if (e.empty()) stopped_ = false;
    return e;
}

void QemuGuest::quit() {
    if (pid_ <= 0 || reaped_) return;
    // The reply is ignored, as QEMU may close the socket first. A normal exit is reaped by ended()
    // in the loop, which keeps its real status; only a QEMU still alive after 10 s is killed.
    command("{\"execute\":\"quit\"}", 5);
    double deadline = mono_now() + 10;
    int code = 0;
    while (!ended(code) && mono_now() < deadline) sleep_seconds(0.02);
    kill_now();
}

// Returns empty on success, else the error text. The verb's own reply only says that the job was
// accepted; its outcome comes from polling.
std::string QemuGuest::run_job(const std::string& verb, const std::string& tag, double timeout_s) {
    static int serial = 0;
    // The counter is shared by all guests of the process, so each job gets its own id:
    // "vboxsim-1", then "vboxsim-2".
    std::string id = "vboxsim-" + std::to_string(++serial);
    std::string args = "\"job-id\":" + json_quote(id) + ",\"tag\":" + json_quote(tag) +
                       ",\"devices\":[\"scratch\"]";
    // Saving and loading must name the node that holds the machine state; snapshot-delete has no
    // such argument.
    if (verb != "snapshot-delete") args += ",\"vmstate\":\"scratch\"";
    std::string e = reply_error(
        command("{\"execute\":" + json_quote(verb) + ",\"arguments\":{" + args + "}}", timeout_s));
    if (!e.empty()) return e;
    double deadline = mono_now() + timeout_s;
    for (;;) {
        auto r = command("{\"execute\":\"query-jobs\"}", timeout_s);
        if (!r) return "no answer from QMP";
        if (r->find("\"concluded\"") != std::string::npos) {
            // A concluded job carries an "error" string only if it failed, so a missing one means
            // success. It stays listed until dismissed, and would otherwise be taken for the
            // result of the next job.
            std::string job_error = json_text(*r, "error").value_or("");
            command("{\"execute\":\"job-dismiss\",\"arguments\":{\"id\":" + json_quote(id) + "}}",
                    timeout_s);
            return job_error;
        }
        if (mono_now() >= deadline) return verb + " did not finish";
        sleep_seconds(0.05);
    }
}

// The deadline is looked at after a try, so even a retry_s of 0 makes one attempt. Errors other
// than the disabled migration are returned at once.
std::string QemuGuest::save(const std::string& tag, double retry_s) {
    double deadline = mono_now() + retry_s;
    for (;;) {
        std::string e = run_job("snapshot-save", tag, kCommandTimeout);
        // The guest has its 9p share mounted: it unmounts between writes.
        if (e.find("Migration is disabled") == std::string::npos || mono_now() >= deadline)
            return e;
        // A guest stopped while it had the share mounted never unmounts
        // it: it runs for a moment between the tries (its clock moves on
        // by that much).
        if (stopped_) {
            cont();
            sleep_seconds(0.05);
            stop();
        } else {
            sleep_seconds(0.1);
        }
    }
}

std::string QemuGuest::load(const std::string& tag) {
    return run_job("snapshot-load", tag, kCommandTimeout);
}

std::string QemuGuest::remove(const std::string& tag) {
    return run_job("snapshot-delete", tag, kCommandTimeout);
}

void QemuGuest::set_running(bool run) {
    // Does nothing when the process is already in the wanted state. Since command() resumes a
    // stopped process and leaves it running, the duty cycle has to stop it again afterwards.
    if (pid_ <= 0 || reaped_ || run == !sigstopped_) return;
    kill(pid_, run ? SIGCONT : SIGSTOP);
    sigstopped_ = !run;
}

void QemuGuest::take_output(std::vector<std::string>& console, std::vector<std::string>& errors) {
    drain(out_fd_, out_buf_, console);
    drain(err_fd_, err_buf_, errors);
}

// Reaps the child on the first call after its end and repeats the stored status from then on: exit
// status 3 gives 3, death by SIGKILL gives -9, a failed waitpid gives -1. If no child was started
// it returns true and leaves exit_code alone.
bool QemuGuest::ended(int& exit_code) {
    if (pid_ <= 0) return true;
    if (!reaped_) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == 0) return false;
        reaped_ = true;
        exit_code_ = r < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    exit_code = exit_code_;
    return true;
}

}  // namespace vboxsim
