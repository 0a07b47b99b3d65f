// The fake qemu-system-x86_64 (see fake_vm.h).
#include "fake_vm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>

#include "fake_config.h"
#include "fake_image.h"
#include "fake_launch.h"
#include "faults.h"
#include "guest.h"
#include "guest_timeline.h"
#include "os_util.h"
#include "qmp_json.h"
#include "text_util.h"

namespace qemufake {

using namespace vboxsim;

namespace {

// Plays a QEMU process: run_emulator parses the command line, then a FakeVm goes through start_up
// and load_guest and repeats pass() until end() sets ending_. Each pass moves the guest timeline,
// the snapshot jobs and the queued QMP commands on, then burns the guest's CPU share and waits on
// the monitor socket. The timeline reports back through the GuestHost overrides. One loop does all
// this without locks, but a step may close the client or end the VM, so callers test client_fd_
// and ending_ again afterwards. run_qemu_img is a separate one-shot path for the image tool.
constexpr const char* kProgram = "qemu-system-x86_64";
constexpr double kPass = 0.01;        // seconds between passes of the loop
constexpr double kOrphanCheck = 0.5;  // seconds between checks of the owner
constexpr size_t kMaxLine = 1 << 20;  // a longer QMP line ends the connection

// A signal handler may do very little, so this one only sets a flag; pass() and hang() look at it
// and do the real work.
volatile sig_atomic_t g_host_signal = 0;
void on_host_signal(int) {
    g_host_signal = 1;
}

// A JSON value's text, compact, as QEMU writes its answers.
std::string json_text(const JSON_VALUE& v) {
    switch (v.kind) {
        case JSON_VALUE::KIND::null_value:
            return "null";
        case JSON_VALUE::KIND::boolean:
            return v.boolean ? "true" : "false";
        case JSON_VALUE::KIND::number: {
            // An integer is printed from its own member, since a double holds whole numbers
            // exactly only up to 2^53.
            if (v.is_integer) return std::to_string(v.integer);
            char buf[40];
            // 17 significant digits let a double be read back as the same value. The longest text,
            // such as -2.2250738585072014e-308, has 24 characters, so 40 bytes are enough.
            snprintf(buf, sizeof buf, "%.17g", v.number);
            return buf;
        }
        case JSON_VALUE::KIND::string:
            return json_quote(v.text);
        case JSON_VALUE::KIND::array: {
            std::string out = "[";
            for (size_t i = 0; i < v.items.size(); ++i)
                out += (i ? "," : "") + json_text(v.items[i]);
            return out + "]";
        }
        case JSON_VALUE::KIND::object: {
            // keys[i] is the name of items[i], so both vectors must have the same length.
            std::string out = "{";
            for (size_t i = 0; i < v.items.size(); ++i)
                out += (i ? "," : "") + json_quote(v.keys[i]) + ":" + json_text(v.items[i]);
            return out + "}";
        }
    }
    // Each case above returns, so this serves only a kind value that none of them names.
    return "null";
}

// Builds just the inner object; answer_error puts the "error" member and the command's id around
// it.
std::string error_json(const std::string& cls, const std::string& desc) {
    return "{\"class\":" + json_quote(cls) + ",\"desc\":" + json_quote(desc) + "}";
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_quote(items[i]);
    return out + "]";
}

// Binds a listening TCP socket; -1 with errno on failure.
int listen_tcp(const std::string& host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets a port be bound again while old connections on it are still in TIME_WAIT. On Linux a
    // port with a live listener is refused all the same.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // An empty host keeps this address, which means all interfaces. A given host replaces it and
    // must be dotted IPv4 text, as inet_pton resolves no names.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if ((!host.empty() && inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        // close may change errno, so the value from the failed call is put back for the caller's
        // message.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// "tcp:ADDR:H-:G": the host address and port, false when it does not read.
bool hostfwd_host(const std::string& rule, std::string& host, int& port) {
    auto parts = split(rule, ':');
    if (parts.size() < 4 || parts[0] != "tcp") return false;
    host = parts[1];
    std::string p = parts[2].substr(0, parts[2].find('-'));
    auto n = parse_int(p);
    // Port 0 is refused too: bind would take it as a request for some free port, not as a fixed
    // one.
    if (!n || *n <= 0 || *n > 65535) return false;
    port = static_cast<int>(*n);
    return true;
}

// A configured value above 0 wins over the real machine. Otherwise the physical pages are counted:
// 2097152 pages of 4096 bytes give 8192 MB.
long long host_memory_mb(const FakeConfig& cfg) {
    if (cfg.host_memory_mb > 0) return cfg.host_memory_mb;
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return static_cast<long long>(pages) * page / (1024 * 1024);
}

// One snapshot job, from its command to job-dismiss. Its status goes from created to running, then
// through waiting and pending on success or aborting on failure, and ends as concluded. A
// concluded job stays in jobs_ with its error so that query-jobs can still report it.
struct Job {
    std::string id, type;  // type: snapshot-save, snapshot-load, snapshot-delete
    std::string status = "created";
    std::string error;
    std::string tag, vmstate;
    std::vector<std::string> devices;
    std::optional<FakeFault> fault;
    // started means the checks have been made, working that they passed and the job is now waiting
    // out its duration.
    bool started = false, working = false, was_running = false;
    double until = 0;
};

// A command read from the client, carried out once it is due.
struct Pending {
    double due = 0;
    JSON_VALUE command;
    // Presence is kept apart from the text because a command without an id must get an answer
    // without one.
    bool has_id = false;
    std::string id;  // the "id" member's JSON text
    std::optional<FakeFault> fault;
    std::string early_error;  // an error found when it was read (bad JSON ...)
};

// The state of the pretend machine. state_ is the word query-status reports, and the guest's clock
// runs only while it is "running". The input buffer, greeted_, negotiated_ and pending_ belong to
// the current client and go with it; state_ and jobs_ outlive a client.
class FakeVm : private GuestHost {
  public:
    FakeVm(FakeConfig cfg, Launch launch) : cfg_(std::move(cfg)), l_(std::move(launch)) {}
    int run();

  private:
    // Start-up.
    int fail(const std::string& text, int code = 1);
    int start_up();
    int open_drives();
    void load_guest();
    [[noreturn]] void hang();

    // The loop.
    void pass();
    void advance();
    void serve(int timeout_ms);
    void accept_client();
    void read_client();
    void take_line(const std::string& line);
    void close_client();
    void run_pending();
    void run_jobs();
    void finish_job(Job& job);
    void end(int code);

    // QMP.
    void send(const std::string& json);
    void event(const std::string& name, const std::string& data = "");
    void answer(const Pending& p, const std::string& result);
    void answer_error(const Pending& p, const std::string& cls, const std::string& desc);
    void execute(Pending& p);
    void set_state(const std::string& state, const char* event_name);
    std::string query_block() const;
    std::string start_job(const std::string& type, const JSON_VALUE& args, Pending& p);
    const Drive* drive_by_node(const std::string& node) const;
    std::string node_of(const Drive& d) const;

    // The guest's side.
    void guest_line(const std::string& text) override;
    void hypervisor_line(const std::string& line) override;
    void guest_power_off() override;
    void guest_guru() override;
    void guest_abort() override;
    void guest_unlogged_pause() override;

    FakeConfig cfg_;
    Launch l_;
    std::string err_text_;  // what went to standard error, for the call log
    std::string state_ = "prelaunch";
    // Built with this object as its host, so the timeline of a copied FakeVm would go on calling
    // the first one. run_emulator makes one object and leaves it in place.
    GuestTimeline timeline_{*this};
    // -1 means not open. One client is served at a time: while client_fd_ is open nothing is
    // accepted, and further clients wait in the listen backlog.
    int console_fd_ = -1, listen_fd_ = -1, client_fd_ = -1, pid_fd_ = -1, vnc_fd_ = -1;
    // Nothing reads or writes these descriptors. They stay open until the process exits, because
    // closing one would give up what it holds.
    std::vector<int> held_fds_;  // image locks, forwarded ports
    // Bytes from the client that have not been cut into lines yet.
    std::string in_;
    bool greeted_ = false, negotiated_ = false;
    double greet_at_ = 0;
    long commands_ = 0;
    std::deque<Pending> pending_;
    std::vector<Job> jobs_;
    // CPU seconds the guest should have used but that have not been burnt yet: advance() adds to
    // them, pass() takes off at most kPass at a time.
    double next_orphan_check_ = 0, busy_debt_ = 0;
    bool ending_ = false;
    int exit_code_ = 0;
    bool link_up_ = true;
};

// Prints the text, ends the VM and hands the code back, so that a start-up step can write "return
// fail(...)" and run() passes the code on. The text must be in err_text_ before end() is called,
// since end() logs it.
int FakeVm::fail(const std::string& text, int code) {
    std::string t = text + "\n";
    err_text_ += t;
    write_all(2, t.data(), t.size());
    end(code);
    return code;
}

// Does not stop the process: it sets ending_, and the callers have to return. An event meant for
// the client must be sent before this, because send() drops everything once client_fd_ is -1.
void FakeVm::end(int code) {
    exit_code_ = code;
    ending_ = true;
    if (client_fd_ >= 0) close(client_fd_);
    client_fd_ = -1;
    // QEMU removes its pidfile on every exit it makes itself; the socket path stays.
    if (!l_.pidfile.empty() && pid_fd_ >= 0) unlink(l_.pidfile.c_str());
    log_call(cfg_, "\"exit\":" + std::to_string(code) + ",\"stderr\":" + json_quote(err_text_));
}

// Waits until the owner is gone or a stop signal has come. _exit then skips end(), so there is no
// SHUTDOWN event, no exit entry in the call log, and the pidfile stays.
[[noreturn]] void FakeVm::hang() {
    for (;;) {
        if (orphaned(cfg_) || g_host_signal) _exit(1);
        sleep_seconds(0.2);
    }
}

// Takes the same way as fail() but lets the VM go on; the text still appears in the exit entry of
// the call log.
void FakeVm::hypervisor_line(const std::string& line) {
    std::string t = line + "\n";
    err_text_ += t;
    write_all(2, t.data(), t.size());
}

// Without a console file console_fd_ stays -1, and the guest's output is dropped.
void FakeVm::guest_line(const std::string& text) {
    if (console_fd_ < 0) return;
    std::string t = text + "\n";
    write_all(console_fd_, t.data(), t.size());
}

// The event has to precede end(), which closes the client. pass() tests ending_ right after the
// timeline's step for this case.
void FakeVm::guest_power_off() {
    guest_line("reboot: Power down");
    event("SHUTDOWN", "{\"guest\":true,\"reason\":\"guest-shutdown\"}");
    end(0);
}

// A panic has three outcomes. With a pvpanic device the client sees GUEST_PANICKED, then SHUTDOWN,
// and the exit code is 0. Without it, -no-reboot turns the kernel's reboot into an exit with 0.
// With neither, the guest starts again at time 0 and the process lives on. pvpanic is tested
// first, so it wins when both are given.
void FakeVm::guest_guru() {
    guest_line("Kernel panic - not syncing: Attempted to kill init!");
    if (l_.pvpanic) {
        event("GUEST_PANICKED", "{\"action\":\"poweroff\"}");
        event("SHUTDOWN", "{\"guest\":true,\"reason\":\"guest-panic\"}");
        end(0);
    } else if (l_.no_reboot) {
        event("SHUTDOWN", "{\"guest\":true,\"reason\":\"guest-reset\"}");
        end(0);
    } else {
        // The kernel (panic=-1) reboots: the guest starts afresh.
        event("RESET", "{\"guest\":true,\"reason\":\"guest-reset\"}");
        timeline_.start(0);
    }
}

void FakeVm::guest_abort() {
    // Killed from outside (the host's out-of-memory killer, say): no event,
    // no pidfile removed.
    die_by_signal(SIGKILL);
}

void FakeVm::guest_unlogged_pause() {
    state_ = "paused";  // no STOP event: only query-status sees it
}

// Writes one answer or event as a line ending in CR LF. Without a client, or before the greeting,
// the text is dropped and not queued, so a later client never learns of those events.
void FakeVm::send(const std::string& json) {
    if (client_fd_ < 0 || !greeted_) return;
    std::string line = json + "\r\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        // MSG_NOSIGNAL turns a vanished client into an error return; without it SIGPIPE could kill
        // the whole process.
        ssize_t n = ::send(client_fd_, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket is non-blocking, so a client that reads slowly fills its buffer. Wait up
            // to 100 ms for room and try again, as giving up here would leave half a line in the
            // client's stream.
            pollfd w{client_fd_, POLLOUT, 0};
            poll(&w, 1, 100);
            continue;
        }
        if (n <= 0) {
            close_client();
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// data must be finished JSON text; when it is empty the "data" member is left out altogether.
void FakeVm::event(const std::string& name, const std::string& data) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    std::string e = "{\"timestamp\":{\"seconds\":" + std::to_string(tv.tv_sec) +
                    ",\"microseconds\":" + std::to_string(tv.tv_usec) +
                    "},\"event\":" + json_quote(name);
    if (!data.empty()) e += ",\"data\":" + data;
    send(e + "}");
}

// result is pasted in unquoted, so it must be complete JSON itself: "{}" for a command that
// returns nothing.
void FakeVm::answer(const Pending& p, const std::string& result) {
    send("{\"return\":" + result + (p.has_id ? ",\"id\":" + p.id : "") + "}");
}

void FakeVm::answer_error(const Pending& p, const std::string& cls, const std::string& desc) {
    send("{\"error\":" + error_json(cls, desc) + (p.has_id ? ",\"id\":" + p.id : "") + "}");
}

// state_ is changed before the event goes out. A null event_name makes the change silent.
void FakeVm::set_state(const std::string& state, const char* event_name) {
    state_ = state;
    if (event_name) event(event_name);
}

// Returns 0, or the exit code once fail() has ended the VM. Read-only drives and CD-ROMs only have
// to exist and take no lock; any other image is locked and its descriptor kept in held_fds_.
int FakeVm::open_drives() {
    for (const Drive& d : l_.drives) {
        std::string prefix = std::string(kProgram) + ": -drive " + d.option_text + ": ";
        if (d.readonly || d.media == "cdrom") {
            if (!path_exists(d.file))
                return fail(prefix + "Could not open '" + d.file + "': No such file or directory");
            continue;
        }
        int fd = lock_image(d.file);
        // EAGAIN stands for a lock someone else holds and gets QEMU's lock message; any other
        // errno is reported as a failed open.
        if (fd < 0 && errno == EAGAIN)
            return fail(prefix +
                        "Failed to get \"write\" lock\nIs another process using the image [" +
                        d.file + "]?");
        if (fd < 0) return fail(prefix + "Could not open '" + d.file + "': " + strerror(errno));
        held_fds_.push_back(fd);
        // A drive declared qcow2 must have a matching header. For other formats the content is not
        // looked at.
        if (d.format == "qcow2") {
            auto head = read_file_prefix(d.file, 64);
            if (!head || !is_fake_qcow2(*head))
                return fail(prefix + "Image is not in qcow2 format");
        }
    }
    return 0;
}

// Chooses the disk and the floppy, reads the guest's description from the disk's image and starts
// the timeline. A description that cannot be read or parsed does not stop the VM: a line goes to
// standard error and the default description is used.
void FakeVm::load_guest() {
    const Drive* disk = nullptr;
    for (const Drive& d : l_.drives) {
        if (d.media != "disk" || d.iface == "floppy") continue;
        // The first disk is taken for a start, one with index 0 replaces it, and the node disk0
        // beats both and ends the search. With drives of index 1 and then 0, neither called disk0,
        // the second is chosen.
        if (!disk || node_of(d) == "disk0" || (d.index == 0 && node_of(*disk) != "disk0"))
            disk = &d;
        if (node_of(d) == "disk0") break;
    }
    std::string floppy;
    for (const Drive& d : l_.drives)
        if (d.iface == "floppy" && floppy.empty()) floppy = d.file;
    // Also stays at its defaults when there is no disk at all, and then no message is printed.
    GuestDescription g;
    if (disk) {
        auto text = read_file_prefix(disk->file, kMaxGuestDescription);
        std::string err;
        auto parsed = text ? parse_guest(*text, err) : std::nullopt;
        if (parsed) {
            g = std::move(*parsed);
        } else {
            hypervisor_line("qemufake: guest description '" + disk->file + "' unusable: " +
                            (text ? err : std::string("cannot be read")) + "; the guest idles");
        }
    }
    timeline_.set_guest(std::move(g), l_.virtfs_path, floppy);
    timeline_.start(0);
}

// Returns 0 to go on, otherwise the code from fail(). The first step that fails decides which
// message the caller sees, so moving a step changes the outcome when two things are wrong at once.
int FakeVm::start_up() {
    // QEMU's order: the pidfile, the chardevs and the monitor socket, the
    // accelerator, the network back-ends, the images, the guest's memory.
    if (!l_.pidfile.empty()) {
        // Opened without O_TRUNC on purpose of the lock: the file is emptied only once the lock is
        // held, so a second start cannot wipe the pid of the process that is running.
        pid_fd_ = open(l_.pidfile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // F_TLOCK fails at once instead of waiting. The lock lasts only while the file is open in
        // this process, so pid_fd_ is kept for the whole run.
        if (pid_fd_ < 0 || lockf(pid_fd_, F_TLOCK, 0) != 0) {
            int e = errno;
            if (pid_fd_ >= 0) close(pid_fd_);
            // At -1, end() leaves the pidfile alone, which here may belong to the process that
            // holds the lock.
            pid_fd_ = -1;
            return fail(std::string(kProgram) +
                        ": cannot create PID file: Cannot lock pid file: " + strerror(e));
        }
        std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(pid_fd_, 0) == 0) write_all(pid_fd_, pid.data(), pid.size());
    }
    for (const Chardev& c : l_.chardevs) {
        if (c.backend != "file" || c.path.empty()) continue;
        int fd = open(c.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return fail(std::string(kProgram) + ": -chardev file,id=" + c.id + ",path=" + c.path +
                        ": Could not open '" + c.path + "': " + strerror(errno));
        // The first chardev with the console's path receives the guest's output. The others are
        // created and emptied too, but only held open.
        if (c.path == l_.console_path && console_fd_ < 0)
            console_fd_ = fd;
        else
            held_fds_.push_back(fd);
    }
    if (!l_.qmp_socket.empty()) {
        sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        // ">=" keeps one byte for the closing zero, which memset has already written. On Linux
        // sun_path has 108 bytes, so 107 characters fit.
        if (l_.qmp_socket.size() >= sizeof a.sun_path)
            return fail(std::string(kProgram) + ": -qmp unix:" + l_.qmp_socket +
                        ": UNIX socket path '" + l_.qmp_socket + "' is too long");
        memcpy(a.sun_path, l_.qmp_socket.data(), l_.qmp_socket.size());
        // A path left by an earlier run would make bind fail with "Address already in use", and
        // end() does leave the path behind.
        unlink(l_.qmp_socket.c_str());
        // Non-blocking, so that accept_client cannot get stuck when a client goes away between
        // poll and accept4.
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_fd_, 4) != 0)
            return fail(std::string(kProgram) + ": -qmp unix:" + l_.qmp_socket +
                        ": Failed to bind socket to " + l_.qmp_socket + ": " + strerror(errno));
    }
    std::string kvm = cfg_.kvm;
    // A command line with an isa-debugcon file is the host probe, and its faults are looked up
    // under a name of their own.
    auto fault = take_fake_fault(cfg_, l_.debugcon_path.empty() ? "start" : "probe");
    if (fault) {
        // Logged before it is carried out, because a hang or a signal never comes back here to log
        // anything.
        log_call(cfg_, "\"fault\":" + json_quote(fault->description));
        using K = FakeFault::Kind;
        if (fault->kind == K::Hang) hang();
        if (fault->kind == K::Signal) die_by_signal(fault->signal);
        if (fault->kind == K::Exit) return fail(fault->text, fault->code);
        if (fault->kind == K::KvmBusy) kvm = "busy";
        if (fault->kind == K::KvmMissing) kvm = "missing";
        if (fault->kind == K::KvmDisabled) kvm = "disabled";
    }
    // A fault that changes kvm from its configured value takes effect even under tcg. The
    // configured value by itself matters only with -accel kvm.
    if (l_.accel == "kvm" || (fault && kvm != cfg_.kvm)) {
        std::string init = std::string(kProgram) + ": -accel kvm: failed to initialize kvm: ";
        if (kvm == "busy")
            return fail("ioctl(KVM_CREATE_VM) failed: 16 Device or resource busy\n" + init +
                        "Device or resource busy");
        if (kvm == "missing")
            return fail("Could not access KVM kernel module: No such file or directory\n" + init +
                        "No such file or directory");
        if (kvm == "disabled")
            return fail("Could not access KVM kernel module: Permission denied\n" + init +
                        "Permission denied");
        if (kvm == "hang") hang();
    }
    for (const std::string& rule : l_.hostfwds) {
        std::string host;
        int port = 0;
        // The port is really bound on the host, so one that is already in use fails here. A rule
        // that cannot be read ends in the same message.
        int fd = hostfwd_host(rule, host, port) ? listen_tcp(host, port) : -1;
        if (fd < 0)
            return fail(std::string(kProgram) + ": -netdev " + l_.netdev_spec +
                        ": Could not set up host forwarding rule '" + rule + "'");
        held_fds_.push_back(fd);
    }
    if (int rc = open_drives()) return rc;
    // Only the sizes are compared and nothing is allocated. With 1000 MB on the host, -m 1000
    // passes and -m 1001 fails.
    if (l_.memory_mb > host_memory_mb(cfg_))
        return fail(std::string(kProgram) +
                    ": cannot set up guest memory 'pc.ram': Cannot allocate memory");
    return 0;
}

// Returns the exit code of the process. The handlers go in before start_up, so a stop signal
// during start-up just sets the flag, which the first pass() or hang() then acts on. The BIOS
// probe returns before the loop and loads no guest.
int FakeVm::run() {
    handle_stop_signals(on_host_signal);
    if (int rc = start_up()) return rc;

    if (!l_.debugcon_path.empty()) {
        // The probe: SeaBIOS finds nothing to boot and reboots at once
        // (reboot-timeout=0), which -no-reboot makes QEMU's exit.
        std::string bios =
            "SeaBIOS (version 1.16.2-debian-1.16.2-1)\nBUILD: gcc: (Debian 12.2.0-14) 12.2.0\n"
            "Booting from Hard Disk...\nBoot failed: could not read the boot disk\n\n"
            "No bootable device.  Retrying in 0 seconds.\n";
        append_file(l_.debugcon_path, bios);
        // Without -no-reboot the BIOS would retry for ever, so the process stays until it is
        // stopped.
        if (!l_.no_reboot) hang();
        event("SHUTDOWN", "{\"guest\":true,\"reason\":\"guest-reset\"}");
        end(0);
        return 0;
    }

    load_guest();
    state_ = l_.start_paused ? "prelaunch" : "running";
    timeline_.tick(false);
    next_orphan_check_ = mono_now() + kOrphanCheck;
    while (!ending_) pass();
    return exit_code_;
}

// tick() is called in each state and told whether the guest runs. When it returns 0.02 at a CPU
// share of 0.5, the debt grows by 0.01 s.
void FakeVm::advance() {
    busy_debt_ += timeline_.tick(state_ == "running") * timeline_.cpu_share();
}

// One round of the loop. A step that may end the VM is followed by a test of ending_, so that
// nothing more is done for a VM that is over. Jobs come before queued commands: a snapshot command
// carried out in this round has its checks made in the next one, after its answer has gone out.
void FakeVm::pass() {
    if (g_host_signal) {
        event("SHUTDOWN", "{\"guest\":false,\"reason\":\"host-signal\"}");
        end(0);
        return;
    }
    if (mono_now() >= next_orphan_check_) {
        next_orphan_check_ = mono_now() + kOrphanCheck;
        if (orphaned(cfg_)) {
            // No event here, unlike the signal case above: the owner that would read it is gone.
            end(1);
            return;
        }
    }
    advance();
    if (state_ == "running") {
        timeline_.step();
        if (ending_) return;
        // A negative signal_at or disk_full_at switches that event off.
        if (cfg_.signal_at >= 0 && timeline_.time() >= cfg_.signal_at)
            die_by_signal(cfg_.signal_number);
        // state_ is tested again because step() may have paused the guest. The condition stays
        // true once the time is reached, so after a "cont" the VM stops with the same error in the
        // next pass, as on a disk that is still full.
        if (state_ == "running" && cfg_.disk_full_at >= 0 &&
            timeline_.time() >= cfg_.disk_full_at) {
            // The guest's write met a full host disk: QEMU stops the VM (werror=enospc).
            const Drive* disk = drive_by_node("disk0");
            std::string device = disk ? disk->device : "ide0-hd0";
            event("BLOCK_IO_ERROR", "{\"device\":" + json_quote(device) +
                                        ",\"node-name\":\"disk0\",\"operation\":\"write\","
                                        "\"action\":\"stop\",\"nospace\":true,"
                                        "\"reason\":\"No space left on device\"}");
            set_state("io-error", "STOP");
        }
    }
    run_jobs();
    if (ending_) return;
    run_pending();
    if (ending_) return;
    // The guest's CPU share, burnt in pieces so that requests are read meanwhile.
    double burn_until = mono_now() + std::min(busy_debt_, kPass);
    // burn_until was worked out from the debt before this line lowers it, so the two must stay in
    // this order. If nothing is added meanwhile, a debt of 0.025 s is burnt as 0.01, 0.01 and
    // 0.005 in three passes.
    busy_debt_ -= std::min(busy_debt_, kPass);
    // volatile keeps the compiler from removing a loop that has no other effect.
    volatile unsigned long spin = 0;
    while (mono_now() < burn_until && !ending_) {
        for (int i = 0; i < 20000; ++i) spin = spin + 1;
        // Timeout 0 only looks whether something has arrived. Commands read here are queued and
        // wait for run_pending in the next pass.
        serve(0);
    }
    // Waits up to 10 ms, which sets the pace of an idle loop; input from the client ends the wait
    // early.
    if (!ending_) serve(static_cast<int>(kPass * 1000));
}

// Accepts a client when there is none, otherwise greets the one it has and reads from it.
// timeout_ms limits the wait.
void FakeVm::serve(int timeout_ms) {
    if (client_fd_ < 0 && listen_fd_ >= 0) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) > 0) accept_client();
        return;
    }
    if (client_fd_ >= 0 && !greeted_ && mono_now() >= greet_at_) {
        // Must be set before the send below, which drops text as long as it is false.
        greeted_ = true;
        auto v = split(cfg_.version, '.');
        // Missing parts count as 0, so a version "7.2" is reported as major 7, minor 2, micro 0.
        auto num = [&](size_t i) { return i < v.size() ? parse_int(v[i]).value_or(0) : 0; };
        send("{\"QMP\":{\"version\":{\"qemu\":{\"micro\":" + std::to_string(num(2)) +
             ",\"minor\":" + std::to_string(num(1)) + ",\"major\":" + std::to_string(num(0)) +
             "},\"package\":" + json_quote(cfg_.package) + "},\"capabilities\":[]}}");
    }
    // Either there is no monitor socket, or the greeting has just found the client gone. The sleep
    // keeps the loop from spinning.
    if (client_fd_ < 0) {
        if (timeout_ms > 0) sleep_seconds(timeout_ms / 1000.0);
        return;
    }
    pollfd p{client_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) > 0) read_client();
}

// Each connection starts afresh, with its own greeting after greeting_delay and its own
// capabilities negotiation.
void FakeVm::accept_client() {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    client_fd_ = fd;
    greeted_ = false;
    negotiated_ = false;
    in_.clear();
    greet_at_ = mono_now() + cfg_.greeting_delay;
}

// Commands still waiting for an answer are dropped with the connection. Snapshot jobs go on, and a
// client that connects again finds them with query-jobs.
void FakeVm::close_client() {
    if (client_fd_ >= 0) close(client_fd_);
    client_fd_ = -1;
    greeted_ = negotiated_ = false;
    pending_.clear();
    in_.clear();
}

// Empties the socket first and only then cuts the input into lines, so a line may arrive in
// several pieces and several lines in one read.
void FakeVm::read_client() {
    char buf[4096];
    for (;;) {
        ssize_t n = read(client_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // 0 means the client has closed its end, and it is treated like a read error.
        if (n <= 0) {
            close_client();
            return;
        }
        in_.append(buf, static_cast<size_t>(n));
        // Only input without a newline is refused at this size; a large batch of whole lines is
        // accepted.
        if (in_.size() > kMaxLine && in_.find('\n') == std::string::npos) {
            close_client();
            return;
        }
    }
    // client_fd_ is tested each time round because take_line may close the connection, which
    // empties in_ as well.
    for (size_t nl; client_fd_ >= 0 && (nl = in_.find('\n')) != std::string::npos;) {
        // trim also removes the CR of a CR LF ending. A blank line is skipped and gets no answer.
        std::string line = trim(in_.substr(0, nl));
        in_.erase(0, nl + 1);
        if (!line.empty()) take_line(line);
    }
}

// Turns one line into a queue entry. Nothing is answered here, not even a parse error, so that
// answers come in the order of the commands. Faults are chosen and the call is logged when a
// command is read, not when it is carried out.
void FakeVm::take_line(const std::string& line) {
    Pending p;
    std::string perr;
    double due = mono_now() + cfg_.answer_delay;
    if (parse_json(line, p.command, &perr) != 0) {
        p.early_error = "JSON parse error, " + perr;
    } else if (p.command.kind != JSON_VALUE::KIND::object) {
        p.early_error = "QMP input must be a JSON object";
    } else {
        if (const JSON_VALUE* id = p.command.get("id")) {
            p.has_id = true;
            // Kept as JSON text, so a number goes back as a number and a string as a string.
            p.id = json_text(*id);
        }
        const std::string* name = p.command.string_of("execute");
        const JSON_VALUE* args = p.command.get("arguments");
        if (!name) {
            p.early_error = "QMP input lacks member 'execute'";
        } else if (args && args->kind != JSON_VALUE::KIND::object) {
            p.early_error = "QMP input member 'arguments' must be an object";
        } else {
            ++commands_;
            // The text that faults are matched against: "stop" alone, or with arguments their
            // compact JSON after a space, as in set_link {"name":"net0","up":false}.
            std::string text = *name + (args ? " " + json_text(*args) : "");
            p.fault = take_fake_fault(cfg_, text);
            log_call(cfg_,
                     "\"qmp\":" + json_quote(*name) +
                         ",\"arguments\":" + (args ? json_text(*args) : "{}") +
                         ",\"fault\":" + (p.fault ? json_quote(p.fault->description) : "null"));
            // commands_ counts over all connections and is never reset, so this happens once in a
            // process. The command that reaches the number is logged but never queued.
            if (cfg_.close_at_command > 0 && commands_ == cfg_.close_at_command) {
                close_client();
                return;
            }
            if (p.fault && p.fault->kind == FakeFault::Kind::Late) due += p.fault->seconds;
        }
    }
    // Answers keep their order: a command waits behind a late one.
    p.due = pending_.empty() ? due : std::max(due, pending_.back().due);
    // The queue is thus sorted by due time, which lets run_pending look at its front only.
    pending_.push_back(std::move(p));
}

// Carries out what is due, oldest first. The client and ending_ are tested before each command
// because the one before may have closed the connection or ended the VM.
void FakeVm::run_pending() {
    while (!pending_.empty() && client_fd_ >= 0 && !ending_ && pending_.front().due <= mono_now()) {
        // Moved out of the queue first: an answer that cannot be sent makes close_client clear
        // pending_ while p is still in use.
        Pending p = std::move(pending_.front());
        pending_.pop_front();
        if (!p.early_error.empty()) {
            answer_error(p, "GenericError", p.early_error);
            continue;
        }
        if (p.fault) {
            using K = FakeFault::Kind;
            switch (p.fault->kind) {
                case K::Close:
                    close_client();
                    return;
                case K::Signal:
                    die_by_signal(p.fault->signal);
                case K::Error:
                    answer_error(p, p.fault->error_class, p.fault->text);
                    continue;
                case K::Never:
                case K::Hang:
                    // rfind with position 0 matches only at the start of the name. The fault
                    // travels on in p, and start_job copies it into the job.
                    if (p.command.string_of("execute") &&
                        p.command.string_of("execute")->rfind("snapshot-", 0) == 0)
                        break;  // the job is created and never concludes
                    continue;   // never answered
                // A late fault has already moved the due time, and a refusal is dealt with in
                // execute() or, for a snapshot, in run_jobs().
                default:
                    break;
            }
        }
        execute(p);
    }
}

// Null when no drive has that name. The pointer leads into l_.drives, which is not changed after
// construction, so it stays valid as long as the VM.
const Drive* FakeVm::drive_by_node(const std::string& node) const {
    for (const Drive& d : l_.drives)
        if (node_of(d) == node) return &d;
    return nullptr;
}

// d must be an element of l_.drives and not a copy, because its position is found by subtracting
// pointers. Without names of their own, drive 0 is "#block100" and drive 1 "#block102".
std::string FakeVm::node_of(const Drive& d) const {
    if (!d.node.empty()) return d.node;
    // QEMU's generated node names.
    size_t i = static_cast<size_t>(&d - l_.drives.data());
    return "#block" + std::to_string(100 + 2 * i);
}

// Reads the images anew at each call, so a snapshot that finish_job has just written or deleted
// shows at once.
std::string FakeVm::query_block() const {
    std::string out = "[";
    for (size_t i = 0; i < l_.drives.size(); ++i) {
        const Drive& d = l_.drives[i];
        // A negative size is reported as 0 below.
        long long size = file_size(d.file);
        std::string image =
            "{\"filename\":" + json_quote(d.file) + ",\"format\":" + json_quote(d.format) +
            ",\"virtual-size\":" + std::to_string(std::max(size, 0LL)) +
            ",\"actual-size\":" + std::to_string(std::max(size, 0LL)) + ",\"dirty-flag\":false";
        // Snapshots are looked for in qcow2 images only, and the member is left out when there are
        // none.
        auto snaps = d.format == "qcow2" ? read_snapshots(d.file) : std::vector<SnapshotRecord>();
        if (!snaps.empty()) {
            image += ",\"snapshots\":[";
            for (size_t k = 0; k < snaps.size(); ++k) {
                const SnapshotRecord& s = snaps[k];
                // The guest's time is split into whole seconds and the rest: 12.25 becomes 12 and
                // 250000000 ns.
                double whole = std::floor(s.guest_time);
                image += std::string(k ? "," : "") + "{\"id\":" + json_quote(s.id) +
                         ",\"name\":" + json_quote(s.tag) +
                         ",\"vm-state-size\":" + std::to_string(s.vm_state_size) +
                         ",\"date-sec\":" + std::to_string(s.date_sec) +
                         ",\"date-nsec\":" + std::to_string(s.date_nsec) +
                         ",\"vm-clock-sec\":" + std::to_string(static_cast<long long>(whole)) +
                         ",\"vm-clock-nsec\":" +
                         std::to_string(static_cast<long long>((s.guest_time - whole) * 1e9)) + "}";
            }
            image += "]";
        }
        image += "}";
        bool removable = d.iface == "floppy" || d.media == "cdrom";
        out += std::string(i ? "," : "") + "{\"device\":" + json_quote(d.device) +
               ",\"locked\":false,\"removable\":" + (removable ? "true" : "false") +
               (removable ? ",\"tray_open\":false" : "") +
               ",\"inserted\":{\"node-name\":" + json_quote(node_of(d)) +
               ",\"file\":" + json_quote(d.file) + ",\"drv\":" + json_quote(d.format) +
               ",\"ro\":" + (d.readonly || d.media == "cdrom" ? "true" : "false") +
               ",\"encrypted\":false,\"backing_file_depth\":0,\"detect_zeroes\":\"off\","
               "\"image\":" +
               image + "},\"type\":\"unknown\"}";
    }
    return out + "]";
}

// Returns an error text, or an empty one when the job exists. Only missing arguments and a job id
// in use are refused here, as the command's own answer. An unknown node or a missing snapshot
// comes later, as the job's error.
std::string FakeVm::start_job(const std::string& type, const JSON_VALUE& args, Pending& p) {
    const std::string* id = args.string_of("job-id");
    const std::string* tag = args.string_of("tag");
    const std::string* vmstate = args.string_of("vmstate");
    const JSON_VALUE* devices = args.array_of("devices");
    if (!id) return "Parameter 'job-id' is missing";
    if (!tag) return "Parameter 'tag' is missing";
    if (type != "snapshot-delete" && !vmstate) return "Parameter 'vmstate' is missing";
    if (!devices) return "Parameter 'devices' is missing";
    // A concluded job counts as well: its id is free again only after job-dismiss.
    for (const Job& j : jobs_)
        if (j.id == *id) return "Job ID '" + *id + "' already in use";
    Job job;
    job.id = *id;
    job.type = type;
    job.tag = *tag;
    job.vmstate = vmstate ? *vmstate : "";
    for (const JSON_VALUE& d : devices->items)
        if (d.kind == JSON_VALUE::KIND::string) job.devices.push_back(d.text);
    job.fault = p.fault;
    jobs_.push_back(job);
    // Both events reach the client before the command's answer, which execute() sends after this
    // method returns.
    event("JOB_STATUS_CHANGE", "{\"status\":\"created\",\"id\":" + json_quote(*id) + "}");
    jobs_.back().status = "running";
    event("JOB_STATUS_CHANGE", "{\"status\":\"running\",\"id\":" + json_quote(*id) + "}");
    return "";
}

// A job needs at least two visits. The first makes the checks and sets until; a later one, when
// that time has come, finishes it. A failed check sets until to now and still goes through
// finish_job, so the client learns of a failure through the same kind of events as of a success.
void FakeVm::run_jobs() {
    double now = mono_now();
    for (Job& job : jobs_) {
        if (job.status != "running") continue;
        if (!job.started) {
            job.started = true;
            using K = FakeFault::Kind;
            if (job.fault && (job.fault->kind == K::Never || job.fault->kind == K::Hang)) {
                // The job stays "running" for good, and job-dismiss refuses it because it never
                // concludes.
                job.until = INFINITY;
                continue;
            }
            if (job.fault && job.fault->kind == K::Refuse) {
                job.error = job.fault->text;
                // A refusal without a text of its own gets QEMU's words about a mounted share when
                // it is a save, and a general sentence otherwise.
                if (job.error.empty() && job.type == "snapshot-save")
                    job.error = "Migration is disabled when VirtFS export path '" + l_.virtfs_path +
                                "' is mounted in the guest using mount_tag '" + l_.virtfs_tag + "'";
                if (job.error.empty()) job.error = "Operation refused";
                job.until = now;
                continue;
            }
            // What QEMU checks before it touches the VM.
            for (const std::string& dev : job.devices) {
                const Drive* d = drive_by_node(dev);
                if (!d)
                    job.error = "No block device node '" + dev + "'";
                else if (d->format == "vdi")
                    job.error =
                        "The vdi format used by node '" + dev + "' does not support live migration";
                else if (d->format != "qcow2")
                    job.error = "Device '" + dev + "' is writable but does not support snapshots";
                // The first device that fails decides the message.
                if (!job.error.empty()) break;
            }
            bool listed =
                std::find(job.devices.begin(), job.devices.end(), job.vmstate) != job.devices.end();
            // A save or load needs its vmstate node among the devices. As each of those was found
            // above, finish_job can use drive_by_node(job.vmstate) without testing for null.
            if (job.error.empty() && job.type != "snapshot-delete" && !listed)
                job.error = "vmstate block device '" + job.vmstate + "' does not exist";
            if (job.error.empty()) {
                auto snaps = read_snapshots(drive_by_node(job.devices.empty() ? "" : job.devices[0])
                                                ? drive_by_node(job.devices[0])->file
                                                : "");
                bool exists = std::any_of(snaps.begin(), snaps.end(), [&](const SnapshotRecord& s) {
                    return s.tag == job.tag;
                });
                // A save needs the tag to be free; a load or delete needs it to exist.
                if (job.type == "snapshot-save" && exists)
                    job.error = "Snapshot '" + job.tag + "' already exists in one or more devices";
                if (job.type != "snapshot-save" && !exists)
                    job.error =
                        job.type == "snapshot-load"
                            ? "Snapshot '" + job.tag + "' does not exist in one or more devices"
                            : "Could not delete snapshot '" + job.tag + "' on '" + job.devices[0] +
                                  "': Can't find the snapshot";
            }
            if (!job.error.empty()) {
                job.until = now;
                continue;
            }
            // A save or load of a running VM stops it meanwhile (and says so).
            if (job.type != "snapshot-delete" && state_ == "running") {
                // finish_job resumes only a VM the job itself has stopped; one the client had
                // paused stays paused.
                job.was_running = true;
                // In either state advance() sees a VM that is not running, so the guest's clock
                // stands still during the job.
                set_state(job.type == "snapshot-save" ? "save-vm" : "restore-vm", "STOP");
            }
            job.working = true;
            job.until = now + (job.type == "snapshot-save"   ? cfg_.save_seconds
                               : job.type == "snapshot-load" ? cfg_.load_seconds
                                                             : cfg_.delete_seconds);
            continue;
        }
        if (now < job.until) continue;
        finish_job(job);
        if (ending_) return;
    }
}

// The images are changed here, at the end of the job's duration, so a process killed before that
// leaves them as they were. A job that failed its checks has working unset and goes straight to
// the events.
void FakeVm::finish_job(Job& job) {
    if (job.working && job.error.empty()) {
        if (job.type == "snapshot-save") {
            timeval tv;
            gettimeofday(&tv, nullptr);
            for (const std::string& dev : job.devices) {
                const Drive* d = drive_by_node(dev);
                SnapshotRecord s;
                long long id = 0;
                // The new id is the highest in the image plus one: 1 and 3 give 4. An id that is
                // not a number counts as 0.
                for (const SnapshotRecord& r : read_snapshots(d->file))
                    id = std::max(id, parse_int(r.id).value_or(0));
                s.id = std::to_string(id + 1);
                s.tag = job.tag;
                s.date_sec = tv.tv_sec;
                s.date_nsec = tv.tv_usec * 1000LL;
                // About a third of the guest's memory, as a small guest's state measured.
                s.vm_state_size = dev == job.vmstate ? l_.memory_mb * 1024 * 1024 / 3 : 0;
                // These two values are what resume_at needs to put the timeline back when the
                // snapshot is loaded.
                s.guest_time = timeline_.time();
                s.next_event = timeline_.next_event();
                // A failed write makes the job end as aborting, but the VM is still resumed below.
                if (int e = append_snapshot(d->file, s))
                    job.error = "Error while writing VM state: " + std::string(strerror(e));
            }
        } else if (job.type == "snapshot-load") {
            for (const SnapshotRecord& s : read_snapshots(drive_by_node(job.vmstate)->file))
                if (s.tag == job.tag) timeline_.resume_at(s.guest_time, s.next_event);
        } else {
            for (const std::string& dev : job.devices)
                append_snapshot_delete(drive_by_node(dev)->file, job.tag);
        }
        // Comes before the status events, so a client that waits for "concluded" has already been
        // told of the RESUME.
        if (job.was_running) set_state("running", "RESUME");
    }
    std::string id = json_quote(job.id);
    if (job.error.empty()) {
        // Waiting and pending are passed without a pause: a client sees them as events, never in
        // an answer to query-jobs.
        job.status = "waiting";
        event("JOB_STATUS_CHANGE", "{\"status\":\"waiting\",\"id\":" + id + "}");
        job.status = "pending";
        event("JOB_STATUS_CHANGE", "{\"status\":\"pending\",\"id\":" + id + "}");
    } else {
        job.status = "aborting";
        event("JOB_STATUS_CHANGE", "{\"status\":\"aborting\",\"id\":" + id + "}");
    }
    // Success and failure both end here, and the event does not say which it was. The "error"
    // member in query-jobs does.
    job.status = "concluded";
    event("JOB_STATUS_CHANGE", "{\"status\":\"concluded\",\"id\":" + id + "}");
}

// Carries out one command and gives it one answer on each path. take_line has made sure that
// "execute" is a string, so it can be dereferenced. Until qmp_capabilities has been accepted, any
// other command is refused.
void FakeVm::execute(Pending& p) {
    const std::string name = *p.command.string_of("execute");
    // Used when the command has no arguments, so that the branches below need no test for a null
    // pointer.
    static const JSON_VALUE no_args;
    const JSON_VALUE* got = p.command.get("arguments");
    const JSON_VALUE& args = got ? *got : no_args;
    if (!negotiated_) {
        if (name == "qmp_capabilities") {
            negotiated_ = true;
            answer(p, "{}");
        } else {
            answer_error(p, "CommandNotFound",
                         "Expecting capabilities negotiation with 'qmp_capabilities'");
        }
        return;
    }
    // A snapshot command is let through, because its refusal has to appear as the error of the job
    // and not of the command.
    if (p.fault && p.fault->kind == FakeFault::Kind::Refuse && name.rfind("snapshot-", 0) != 0) {
        answer_error(p, "GenericError",
                     p.fault->text.empty() ? "Operation refused" : p.fault->text);
        return;
    }
    if (name == "qmp_capabilities") {
        answer_error(p, "CommandNotFound",
                     "Capabilities negotiation is already complete, command ignored");
    } else if (name == "query-status") {
        answer(p, "{\"status\":" + json_quote(state_) + ",\"singlestep\":false,\"running\":" +
                      (state_ == "running" ? "true" : "false") + "}");
    } else if (name == "stop") {
        // Only a running VM stops (and says so, before the answer, as QEMU
        // sends its events while it carries out the command); prelaunch and
        // io-error stay.
        if (state_ == "running") set_state("paused", "STOP");
        answer(p, "{}");
    } else if (name == "cont") {
        if (state_ == "inmigrate" || state_ == "internal-error" || state_ == "shutdown") {
            answer_error(p, "GenericError", "Resetting the Virtual Machine is required");
            return;
        }
        // Prelaunch, paused and io-error all lead to running. A VM that already runs gets the
        // answer without a RESUME event.
        if (state_ != "running") set_state("running", "RESUME");
        answer(p, "{}");
    } else if (name == "quit") {
        // The order is what the client sees: the answer, then SHUTDOWN, then the end of the
        // stream, as end() closes the connection.
        answer(p, "{}");
        event("SHUTDOWN", "{\"guest\":false,\"reason\":\"host-qmp-quit\"}");
        end(0);
    } else if (name == "system_powerdown") {
        answer(p, "{}");
        event("POWERDOWN");  // the ACPI button: the reference guest ignores it
    } else if (name == "query-block") {
        answer(p, query_block());
    } else if (name == "query-jobs") {
        std::string out = "[";
        for (size_t i = 0; i < jobs_.size(); ++i) {
            const Job& j = jobs_[i];
            bool done = j.status == "concluded";
            // Progress jumps from 0 to 1 of 1 when the job concludes.
            out += std::string(i ? "," : "") + "{\"current-progress\":" + (done ? "1" : "0") +
                   ",\"status\":" + json_quote(j.status) +
                   ",\"total-progress\":1,\"type\":" + json_quote(j.type) +
                   ",\"id\":" + json_quote(j.id) +
                   (done && !j.error.empty() ? ",\"error\":" + json_quote(j.error) : "") + "}";
        }
        answer(p, out + "]");
    } else if (name == "job-dismiss") {
        const std::string* id = args.string_of("id");
        // id may still be null here. The search then matches nothing, and the first branch below
        // reports the missing parameter.
        auto it = std::find_if(jobs_.begin(), jobs_.end(),
                               [&](const Job& j) { return id && j.id == *id; });
        if (!id) {
            answer_error(p, "GenericError", "Parameter 'id' is missing");
        } else if (it == jobs_.end()) {
            answer_error(p, "GenericError", "Job not found");
        } else if (it->status != "concluded") {
            answer_error(p, "GenericError",
                         "Job '" + *id + "' in state '" + it->status +
                             "' cannot accept command verb 'dismiss'");
        } else {
            // id points into the command's JSON and not into the job, so it can still be used
            // after the erase.
            jobs_.erase(it);
            event("JOB_STATUS_CHANGE", "{\"status\":\"null\",\"id\":" + json_quote(*id) + "}");
            answer(p, "{}");
        }
    } else if (name == "snapshot-save" || name == "snapshot-load" || name == "snapshot-delete") {
        std::string e = start_job(name, args, p);
        if (e.empty())
            answer(p, "{}");
        else
            answer_error(p, "GenericError", e);
    } else if (name == "set_link") {
        const std::string* dev = args.string_of("name");
        bool up = true;
        if (!dev || !args.boolean_of("up", up)) {
            answer_error(p, "GenericError",
                         !dev ? "Parameter 'name' is missing" : "Parameter 'up' is missing");
        } else if (*dev != l_.netdev_id || l_.netdev_id.empty()) {
            answer_error(p, "DeviceNotFound", "Device '" + *dev + "' not found");
        } else {
            link_up_ = up;
            answer(p, "{}");
        }
    } else if (name == "display-update") {
        const std::string* type = args.string_of("type");
        const JSON_VALUE* addrs = args.array_of("addresses");
        if (!l_.vnc) {
            answer_error(p, "GenericError", "Can not find vnc display");
        } else if (!type || *type != "vnc" || !addrs || addrs->items.empty()) {
            answer_error(p, "GenericError", "Parameter 'addresses' is missing");
        } else {
            const JSON_VALUE& a = addrs->items[0];
            const std::string* host = a.string_of("host");
            const std::string* port = a.string_of("port");
            auto n = port ? parse_int(*port) : std::nullopt;
            // The new listener is opened before the old one is closed, so a failed request leaves
            // the earlier port in place. The port comes as a string and is used as the TCP port
            // itself.
            int fd = host && n ? listen_tcp(*host, static_cast<int>(*n)) : -1;
            if (fd < 0) {
                answer_error(p, "GenericError",
                             std::string("Failed to bind socket: ") + strerror(errno));
            } else {
                if (vnc_fd_ >= 0) close(vnc_fd_);
                vnc_fd_ = fd;
                answer(p, "{}");
            }
        }
    } else if (name == "query-kvm") {
        // Reads the configured value: a KVM fault taken at start changed only a local copy in
        // start_up and does not show here.
        answer(p, std::string("{\"enabled\":") + (l_.accel == "kvm" ? "true" : "false") +
                      ",\"present\":" + (cfg_.kvm == "missing" ? "false" : "true") + "}");
    } else if (name == "query-name") {
        answer(p, l_.name.empty() ? "{}" : "{\"name\":" + json_quote(l_.name) + "}");
    } else {
        answer_error(p, "CommandNotFound", "The command " + name + " has not been found");
    }
}

}  // namespace

// Returns the exit code. The call is logged before the command line is parsed, so a refused one is
// in the log as well.
int run_emulator(const std::vector<std::string>& argv) {
    FakeConfig cfg = load_fake_config();
    char cwd[4096];
    std::string dir = getcwd(cwd, sizeof cwd) ? cwd : "";
    log_call(cfg, "\"program\":\"qemu-system-x86_64\",\"argv\":" + quoted_list(argv) +
                      ",\"cwd\":" + json_quote(dir));
    Launch l;
    std::string error;
    int rc = parse_launch(argv, l, error);
    // Looked at before rc, so once parse_launch has seen the option the version is printed even if
    // it returned an error.
    if (l.version) {
        auto fault = take_fake_fault(cfg, "version");
        if (fault && fault->kind == FakeFault::Kind::Exit) {
            if (!fault->text.empty()) fprintf(stderr, "%s\n", fault->text.c_str());
            return fault->code;
        }
        printf(
            "QEMU emulator version %s%s\n"
            "Copyright (c) 2003-2022 Fabrice Bellard and the QEMU Project developers\n",
            cfg.version.c_str(), cfg.package.empty() ? "" : (" (" + cfg.package + ")").c_str());
        return 0;
    }
    if (rc != 0) {
        fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        // No FakeVm exists yet whose end() would write the exit entry, so it is written here.
        log_call(cfg, "\"exit\":1,\"stderr\":" + json_quote(std::string(kProgram) + ": " + error));
        return 1;
    }
    FakeVm vm(cfg, l);
    return vm.run();
}

// Reads the arguments, applies a fault if one matches, then does a convert, info or check and
// returns the exit code.
int run_qemu_img(const std::vector<std::string>& argv) {
    FakeConfig cfg = load_fake_config();
    log_call(cfg, "\"program\":\"qemu-img\",\"argv\":" + quoted_list(argv));
    std::string text;
    // The program's name is left out, so "qemu-img info a.img" is matched as "img info a.img".
    for (size_t i = 1; i < argv.size(); ++i) text += (i > 1 ? " " : "") + argv[i];
    auto fault = take_fake_fault(cfg, "img " + text);
    if (fault && fault->kind == FakeFault::Kind::Exit) {
        if (!fault->text.empty()) fprintf(stderr, "qemu-img: %s\n", fault->text.c_str());
        return fault->code;
    }
    if (fault && fault->kind == FakeFault::Kind::Hang) {
        // No stop handler is installed on this path, so a signal such as SIGTERM ends the process
        // by its default action.
        for (;;) sleep_seconds(1);
    }
    if (argv.size() < 2) {
        fprintf(stderr,
                "qemu-img: Not enough arguments\nTry 'qemu-img --help' for more information\n");
        return 1;
    }
    const std::string& cmd = argv[1];
    std::vector<std::string> files;
    std::string out_format = "raw";
    bool json = false;
    for (size_t i = 2; i < argv.size(); ++i) {
        // An option with a value also uses up the next argument, which would otherwise be taken
        // for a file. "convert -O qcow2 a b" gives the format qcow2 and the files a and b. Such an
        // option at the very end falls through to the dash test and is ignored.
        const std::string& a = argv[i];
        if (a == "-O" && i + 1 < argv.size())
            out_format = argv[++i];
        else if ((a == "-f" || a == "-m" || a == "-F" || a == "-o") && i + 1 < argv.size())
            ++i;
        else if (a == "--output=json")
            json = true;
        else if (!a.empty() && a[0] == '-')
            continue;  // -p -q -U -W -c -n
        else
            files.push_back(a);
    }
    if (cmd == "convert") {
        // Exactly one source and one target.
        if (files.size() != 2) {
            fprintf(stderr, "qemu-img: Expecting one image file name\n");
            return 1;
        }
        std::string error;
        if (convert_image(files[0], files[1], out_format, error) != 0) {
            fprintf(stderr, "qemu-img: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    if ((cmd == "info" || cmd == "check") && files.size() == 1) {
        auto head = read_file_prefix(files[0], 64);
        if (!head) {
            fprintf(stderr, "qemu-img: Could not open '%s': Could not open '%s': %s\n",
                    files[0].c_str(), files[0].c_str(), strerror(errno));
            return 1;
        }
        // Judged by the file's head alone, as the value of -f was skipped above. Whatever is not
        // the fake's qcow2 counts as raw.
        std::string format = is_fake_qcow2(*head) ? "qcow2" : "raw";
        // Reported as both the virtual and the actual size.
        long long size = file_size(files[0]);
        if (cmd == "check") {
            printf("No errors were found on the image.\n");
        } else if (json) {
            printf(
                "{\n    \"virtual-size\": %lld,\n    \"filename\": %s,\n    \"format\": \"%s\",\n"
                "    \"actual-size\": %lld,\n    \"dirty-flag\": false\n}\n",
                size, json_quote(files[0]).c_str(), format.c_str(), size);
        } else {
            printf("image: %s\nfile format: %s\nvirtual size: %lld B\ndisk size: %lld B\n",
                   files[0].c_str(), format.c_str(), size, size);
        }
        return 0;
    }
    // An info or check with no file, or with more than one, ends here too.
    fprintf(stderr, "qemu-img: Command not found: %s\n", cmd.c_str());
    return 1;
}

}  // namespace qemufake
