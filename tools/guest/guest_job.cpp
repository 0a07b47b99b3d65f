// The reference guest program's parts (see guest_job.h).
#include "guest_job.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "floppyio.h"
#include "util.h"

namespace gw_guest {

namespace {

constexpr double kPoll = 0.25;  // seconds between polls of the host's flag

// Also parses `--memory`, so the range 0 to 1e7 applies to MiB as well as to seconds. The whole
// string has to be a number: "10" passes, while "10s", "-1", "nan" and "1e8" fail. The empty
// string needs its own test because strtod leaves `end` on the terminator there. `out` is written
// only on success, so a refused value leaves the default in place.
bool parse_seconds(const std::string& s, double& out) {
    char* end = nullptr;
    errno = 0;
    double v = strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0 || v > 1e7)
        return false;
    out = v;
    return true;
}

// Writes `data` as the whole of `path`. 0 or errno.
int write_whole(const std::string& path, const std::string& data) {
    // O_NOFOLLOW makes the open fail when the last part of `path` is a symbolic link, so the data
    // cannot land in the link's target.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return errno;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 counts as EIO; otherwise the loop could spin without progress.
        // errno is saved before close, which may change it.
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            close(fd);
            return err;
        }
        done += static_cast<size_t>(n);
    }
    int err = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return err == EINVAL ? 0 : err;  // a file system without fsync
}

// The FloppyIO step shared by receive and send: disk -> mirror, `step` on
// the mirror, changed sectors -> disk.
template <class Step>
int exchange_step(ExchangeDevice& dev, const std::string& mirror, Step step) {
    // `before` is both the mirror's content and the baseline that write_changes compares with, so
    // it has to stay exactly as it was read from the disk.
    std::string before;
    if (int err = dev.read_image(before)) return err;
    if (int err = write_whole(mirror, before)) return err;
    int rc = 0;
    {
        // The braces end FloppyIO's life before the mirror is read back, so `after` is read only
        // once its destructor has run. When it is not ready, its error code takes the place of the
        // step's result.
        FloppyIO io(mirror.c_str(), F_GUEST | F_NOCREATE | F_KEEP);
        rc = io.ready() ? step(io) : io.error_code;
    }
    // A failed step returns before write_changes, so whatever it did to the mirror does not reach
    // the disk.
    if (rc < 0) return rc;
    std::string after;
    // The sizes must match because write_changes compares the two images sector by sector at equal
    // offsets.
    if (read_file_string(mirror.c_str(), after) != 0 || after.size() != before.size()) return EIO;
    return dev.write_changes(before, after);
}

}  // namespace

// The defaults in this text are typed by hand and have to be kept in step with the initialisers in
// GuestOptions.
std::string usage() {
    return "usage: guestwarden-guest [--name value]...\n"
           "  --floppy DEV         the exchange image's device (default /dev/fd0; \"\" = none)\n"
           "  --mirror FILE        FloppyIO's copy of the image (default /tmp/gw_exchange.img)\n"
           "  --shared DIR         the shared folder (default /mnt/shared)\n"
           "  --mount-9p TAG       the share's tag: DIR as it is when mounted, else\n"
           "                       VirtualBox's share TAG, else 9p TAG mounted only while\n"
           "                       writing (QEMU)\n"
           "  --seconds S          seconds of work (default 10)\n"
           "  --interval S         seconds between progress writes (default 1)\n"
           "  --progress FILE      fraction-done file in the shared folder (default "
           "fraction_done.txt)\n"
           "  --trickle FILE       trickle trigger file in the shared folder (default none)\n"
           "  --trickle-every S    seconds between trickles (default 0: one halfway)\n"
           "  --context-file FILE  copy of the host's context in the shared folder (default "
           "context.txt)\n"
           "  --context-wait S     seconds to wait for the host's context (default 60)\n"
           "  --memory MB          working set the job holds (default 0)\n"
           "  --console DEV        where the lines go (default /dev/ttyS0; \"\" = standard "
           "output)\n";
}

// Both maps point straight into `o`, so each value is stored as soon as it is parsed: after a
// false return, `o` may already hold the options before the bad one. A repeated option keeps its
// last value. A new option needs an entry in one of the maps, which also decides whether its value
// is checked as a number.
bool parse_options(const std::vector<std::string>& args, GuestOptions& o, std::string& error) {
    std::map<std::string, std::string*> texts = {{"--floppy", &o.floppy},
                                                 {"--mirror", &o.mirror},
                                                 {"--shared", &o.shared},
                                                 {"--mount-9p", &o.mount_9p},
                                                 {"--progress", &o.progress},
                                                 {"--trickle", &o.trickle},
                                                 {"--context-file", &o.context_file},
                                                 {"--console", &o.console}};
    std::map<std::string, double*> numbers = {{"--seconds", &o.seconds},
                                              {"--interval", &o.interval},
                                              {"--trickle-every", &o.trickle_every},
                                              {"--context-wait", &o.context_wait},
                                              {"--memory", &o.memory_mb}};
    // An empty error is how the caller tells "--help" from a real mistake, so text left from
    // earlier must go.
    error.clear();
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--help" || name == "-h") return false;
        bool text = texts.count(name) != 0;
        if (!text && !numbers.count(name)) {
            error = "unknown option '" + name + "'";
            return false;
        }
        if (i + 1 >= args.size()) {
            error = "missing value for " + name;
            return false;
        }
        // The value is taken whatever it looks like, so "--floppy --help" sets the device to
        // "--help" instead of asking for help.
        const std::string& value = args[++i];
        if (text) {
            *texts[name] = value;
        } else if (!parse_seconds(value, *numbers[name])) {
            error = "bad number '" + value + "' for " + name;
            return false;
        }
    }
    // run_job works for one interval between two rounds of file writes; with an interval of 0 it
    // would rewrite the progress file without working in between.
    if (o.interval < 0.01) {
        error = "--interval must be at least 0.01";
        return false;
    }
    // SharedFolder joins these names to its directory with a "/", so a slash or ".." could lead
    // out of the folder. The empty string passes, since it means that the file is not wanted.
    for (const std::string* f : {&o.progress, &o.trickle, &o.context_file}) {
        if (f->find('/') != std::string::npos || *f == "." || *f == "..") {
            error = "'" + *f + "' is not a plain file name";
            return false;
        }
    }
    return true;
}

// The size is tested first, which keeps the flag's index inside the string; an image of another
// size counts as not raised.
bool host_flag_raised(const std::string& image) {
    return image.size() == FLOPPY_IMAGE_SIZE && image[FLOPPY_HOST_FLAG] == 1;
}

// A byte count from FloppyIO becomes 0, so the caller sees only success or an error. The text is
// taken before the changed sectors go back to the disk, so an error from that last write can come
// with `text` already replaced.
int exchange_receive(ExchangeDevice& dev, const std::string& mirror, std::string& text) {
    return exchange_step(dev, mirror, [&](FloppyIO& io) {
        int r = io.receive(&text);
        return r < 0 ? r : 0;
    });
}

int exchange_send(ExchangeDevice& dev, const std::string& mirror, const std::string& text) {
    return exchange_step(dev, mirror, [&](FloppyIO& io) {
        int r = io.send(text);
        return r < 0 ? r : 0;
    });
}

// A mounted root lies on another device than its "..", while an ordinary directory shares the
// device and has a different inode. A path that cannot be examined counts as not mounted.
bool is_mount_point(const std::string& dir) {
    struct stat here, parent;
    if (stat(dir.c_str(), &here) != 0 || stat((dir + "/..").c_str(), &parent) != 0) return false;
    return here.st_dev != parent.st_dev || here.st_ino == parent.st_ino;  // "/" is its own parent
}

int SharedFolder::begin(double wait_s) {
    if (kind_ == Kind::Unknown) {
        // Decided once: a folder already mounted, or VirtualBox's shared
        // folder, stays mounted for the whole job (VirtualBox snapshots a VM
        // with it mounted); the kernel without vboxsf, or no such share,
        // means 9p.
        kind_ = tag_.empty() || is_mount_point(dir_) ||
                        mount(tag_.c_str(), dir_.c_str(), "vboxsf", 0, nullptr) == 0
                    ? Kind::AsItIs
                    : Kind::NinePee;
    }
    // `mounted_` is set only for a 9p mount made below. A folder used as it is therefore passes
    // through `end` untouched, and a second `begin` before `end` does not mount again.
    if (kind_ == Kind::AsItIs || mounted_) return 0;
    // The deadline is checked after a failed attempt, so even a wait of 0 tries the mount once.
    double until = guest_clock() + wait_s;
    for (;;) {
        if (mount(tag_.c_str(), dir_.c_str(), "9p", 0,
                  "trans=virtio,version=9p2000.L,msize=262144") == 0) {
            mounted_ = true;
            return 0;
        }
        // Saved at once, because the clock call that follows may change errno.
        int err = errno;
        if (guest_clock() >= until) return err;
        kelvo_sleep(0.1);
    }
}

void SharedFolder::end() {
    if (!mounted_) return;
    // Only EBUSY is retried, for about 5 seconds (50 tries, 0.1 s apart); any other error ends the
    // loop at once.
    for (int i = 0; i < 50 && umount2(dir_.c_str(), 0) != 0 && errno == EBUSY; ++i)
        kelvo_sleep(0.1);
    mounted_ = false;
}

int SharedFolder::write_file(const std::string& name, const std::string& text) {
    // The temporary file lies in the same directory because rename cannot cross file systems.
    // "fraction_done.txt" is first written as ".fraction_done.txt.tmp".
    std::string tmp = dir_ + "/." + name + ".tmp";
    if (int err = write_whole(tmp, text)) return err;
    if (rename(tmp.c_str(), (dir_ + "/" + name).c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return err;
    }
    return 0;
}

// lstat does not follow links, so a dangling symbolic link under this name also counts as
// existing.
bool SharedFolder::exists(const std::string& name) const {
    struct stat st;
    return lstat((dir_ + "/" + name).c_str(), &st) == 0;
}

bool memory_available(const std::string& meminfo, double need_mb, double& available_mb) {
    available_mb = -1;
    size_t at = meminfo.find("MemAvailable:");
    // The label counts only at the start of a line, so a longer label that merely ends in the same
    // text is not mistaken for it.
    if (at == std::string::npos || (at != 0 && meminfo[at - 1] != '\n')) return true;
    char* end = nullptr;
    const char* digits = meminfo.c_str() + at + strlen("MemAvailable:");
    errno = 0;
    // The figure is in KiB, and strtoull skips the padding before it and stops at the unit:
    // "MemAvailable:  2048000 kB" gives 2000 MiB, so a need of 2000 fits and 2001 does not.
    unsigned long long kib = strtoull(digits, &end, 10);
    if (end == digits || errno != 0) return true;
    available_mb = static_cast<double>(kib) / 1024.0;
    return need_mb <= available_mb;
}

double guest_clock() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {

// The host's context, waited for up to `o.context_wait` seconds: copied
// into the shared folder and sent back as the guest's answer.
void take_context(const GuestOptions& o, SharedFolder& share, void (*log)(const std::string&)) {
    // Every failure in this function is logged and ends it, but not the job: run_job goes on to
    // the work without a context.
    if (o.floppy.empty()) return;
    ExchangeDevice dev;
    if (int err = dev.open(o.floppy)) {
        log("cannot open the exchange image " + o.floppy + ": " + strerror(err));
        return;
    }
    log("exchange image " + o.floppy + (dev.is_floppy() ? " (floppy drive)" : "") +
        (dev.is_direct() ? ", direct I/O" : ""));
    double until = guest_clock() + o.context_wait;
    std::string image;
    for (;;) {
        // A read error ends the wait at once; only a lowered flag is polled again.
        if (int err = dev.read_image(image)) {
            log("cannot read the exchange image: " + std::string(strerror(err)));
            return;
        }
        if (host_flag_raised(image)) break;
        // Checked after the read, so a wait of 0 still looks at the disk once.
        if (guest_clock() >= until) {
            log("no context from the host within " + std::to_string(o.context_wait) + " s");
            return;
        }
        kelvo_sleep(kPoll);
    }
    std::string context;
    if (int rc = exchange_receive(dev, o.mirror, context)) {
        log("cannot take the host's context (" + std::to_string(rc) + ")");
        return;
    }
    log("context received: " + std::to_string(context.size()) + " bytes");
    if (!o.context_file.empty()) {
        // `end` is called even when `begin` failed, where it does nothing. A context that could
        // not be saved is still echoed to the host.
        if (share.begin() == 0) share.write_file(o.context_file, context);
        share.end();
    }
    // The answer: the context as it arrived, so the host can compare.
    if (int rc = exchange_send(dev, o.mirror, context))
        log("cannot answer the host (" + std::to_string(rc) + ")");
    else
        log("context echoed back");
}

// Burns CPU until the guest clock reaches `until`.
void work_until(double until) {
    // volatile obliges the compiler to perform each addition; a plain counter could be optimised
    // away and the loop would burn little CPU.
    volatile unsigned long spin = 0;
    while (guest_clock() < until)
        for (int i = 0; i < 200000; ++i) spin = spin + 1;
}

// Takes the job's working set: every page written, so that the memory is
// really the job's. Empty when it did not fit.
std::unique_ptr<char[]> take_memory(double mb, const char* meminfo_path, std::string& why) {
    std::string meminfo;
    double available = -1;
    read_file_string(meminfo_path, meminfo);  // unreadable: the allocation decides
    char buf[96];
    if (!memory_available(meminfo, mb, available)) {
        snprintf(buf, sizeof buf, "needs %.0f MiB, %.0f MiB available", mb, available);
        why = buf;
        return nullptr;
    }
    // Fractions are allowed: 0.5 gives 524288 bytes.
    size_t bytes = static_cast<size_t>(mb * 1024 * 1024);
    std::unique_ptr<char[]> block(new (std::nothrow) char[bytes]);
    if (!block) {
        snprintf(buf, sizeof buf, "cannot allocate %.0f MiB", mb);
        why = buf;
        return nullptr;
    }
    // The array is not initialised by new, and the kernel may back untouched pages with no memory,
    // so one byte is written every 4096: 256 writes for 1 MiB.
    for (size_t i = 0; i < bytes; i += 4096) block[i] = 1;
    return block;
}

}  // namespace

int run_job(const GuestOptions& o, void (*log)(const std::string& line), double oom_linger_s,
            const char* meminfo_path) {
    SharedFolder share(o.shared, o.mount_9p);
    take_context(o, share, log);
    // Declared outside the `if` so that the memory stays held until the job returns.
    std::unique_ptr<char[]> working_set;
    if (o.memory_mb > 0) {
        std::string why;
        working_set = take_memory(o.memory_mb, meminfo_path, why);
        if (!working_set) {
            log("out of memory: " + why);
            log("EXIT_OUT_OF_MEMORY");
            double until = guest_clock() + oom_linger_s;
            while (guest_clock() < until) kelvo_sleep(std::min(1.0, until - guest_clock()));
            return kExitOutOfMemory;
        }
        log("working set of " + std::to_string(static_cast<long>(o.memory_mb)) + " MiB taken");
    }
    double start = guest_clock();
    double last_trickle = 0;
    int trickles = 0;
    log("working for " + std::to_string(o.seconds) + " s");
    for (;;) {
        double elapsed = guest_clock() - start;
        // With 0 seconds of work the fraction is 1 at once, which avoids dividing by zero: the
        // loop makes a single pass that writes "1.000000" and no trickle.
        double fraction = o.seconds > 0 ? std::min(1.0, elapsed / o.seconds) : 1.0;
        bool last = fraction >= 1.0;
        // Trickles come while the work goes on (the host relays them before
        // the VM is gone): every `trickle_every` seconds, or one halfway.
        // A new one waits until the host has taken the previous one.
        bool trickle_due = !o.trickle.empty() && !last &&
                           (o.trickle_every > 0 ? elapsed - last_trickle >= o.trickle_every
                                                : trickles == 0 && elapsed >= o.seconds / 2);
        if (!o.progress.empty() || trickle_due) {
            // A failed mount costs only this round's files; the work goes on and the next pass
            // tries again.
            if (int err = share.begin()) {
                log("cannot mount the shared folder: " + std::string(strerror(err)));
            } else {
                char buf[32];
                snprintf(buf, sizeof buf, "%.6f\n", fraction);
                if (!o.progress.empty()) share.write_file(o.progress, buf);
                // While the previous file is still there, neither the count nor `last_trickle`
                // moves, so the trickle stays due on the following passes.
                if (trickle_due && !share.exists(o.trickle)) {
                    ++trickles;
                    // The next trickle is timed from this moment, not from when it fell due: with
                    // one every 10 s, a trickle held back until 13 s puts the next at 23 s or
                    // later.
                    last_trickle = elapsed;
                    char msg[160];
                    snprintf(msg, sizeof msg,
                             "<guest_trickle>\n  <number>%d</number>\n  "
                             "<fraction_done>%.6f</fraction_done>\n</guest_trickle>\n",
                             trickles, fraction);
                    if (share.write_file(o.trickle, msg) == 0)
                        log("trickle " + std::to_string(trickles) + " written");
                }
                // Ended before the CPU work starts, so a 9p export is not mounted during the long
                // stretch between writes.
                share.end();
            }
        }
        // Tested only after the writes, so the final fraction of 1 reaches the progress file.
        if (last) break;
        // The earlier of the two times wins, so the last stretch is cut short: 10 s of work at an
        // interval of 3 gives passes near 0, 3, 6, 9 and 10 s.
        work_until(std::min(start + o.seconds, guest_clock() + o.interval));
    }
    log("job done");
    return 0;
}

}  // namespace gw_guest
