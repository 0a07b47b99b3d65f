// kelvo-fake-app: a tiny stand-in application for the client stand-in's own
// tests. It attaches the shared block named by init_data.xml, records every
// message it takes from the client (with its time since start) in
// "fake_app_log.jsonl" in its directory, reports progress, asks for an
// upload, leaves a trickle-up, and exits with a chosen status.
//
//   kelvo-fake-app [--steps N] [--step-time SECONDS] [--exit STATUS]
//                  [--upload NAME] [--trickle VARIETY] [--finish]
//                  [--temporary-exit DELAY] [--until-quit]
//
// "<quit/>" ends it with 0 and "<abort/>" with 194 at once; while suspended
// it makes no progress. With --upload it waits (up to 5 s) for the answer
// before it ends.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "event_log.h"
#include "shm_block.h"
#include "slot.h"

using namespace clientsim;

namespace {

// Defaults for a run without options: five steps of 0.2 s, then exit status 0, with no upload,
// trickle or marker file. An empty string or -1 means the option was not given.
struct Args {
    int steps = 5;
    double step_time = 0.2;
    int exit_status = 0;
    std::string upload;
    std::string trickle;
    bool finish = false;
    int temporary_exit = -1;
    bool until_quit = false;
};

// Returns the shared block, or nullptr when the init file, its key element or the block itself
// cannot be had. The mapping is never released here; it lasts until the process ends.
unsigned char* attach_block() {
    std::string init;
    if (!read_file("init_data.xml", &init)) return nullptr;
    const std::size_t p = init.find("<shm_key>");
    if (p == std::string::npos) return nullptr;
    // 9 is the length of the opening tag; atoi then stops at the first character after the number.
    const int key = std::atoi(init.c_str() + p + 9);
    void* mem = nullptr;
    // Key -1 selects a block backed by a file in the working directory; any other key names a
    // System V segment.
    if (key == -1) {
        const int fd = open("kelvo_mmap_file", O_RDWR | O_CLOEXEC);
        if (fd < 0) return nullptr;
        mem = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping stays valid after its descriptor is closed.
        close(fd);
        if (mem == MAP_FAILED) return nullptr;
    } else {
        // Without IPC_CREAT this finds only an existing segment, and size 0 accepts whatever size
        // it has.
        const int id = shmget(key, 0, 0);
        if (id < 0) return nullptr;
        mem = shmat(id, nullptr, 0);
        // shmat reports failure as (void*)-1, not as a null pointer.
        if (mem == reinterpret_cast<void*>(-1)) return nullptr;
    }
    return static_cast<unsigned char*>(mem);
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        // An option given last without its value reads an empty string, so a trailing --exit
        // yields 0 instead of running past argv.
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (s == "--steps")
            a.steps = std::atoi(v), ++i;
        else if (s == "--step-time")
            a.step_time = std::atof(v), ++i;
        else if (s == "--exit")
            a.exit_status = std::atoi(v), ++i;
        else if (s == "--upload")
            a.upload = v, ++i;
        else if (s == "--trickle")
            a.trickle = v, ++i;
        else if (s == "--temporary-exit")
            a.temporary_exit = std::atoi(v), ++i;
        else if (s == "--finish")
            a.finish = true;
        else if (s == "--until-quit")
            a.until_quit = true;
        else {
            std::fprintf(stderr, "kelvo-fake-app: unknown argument %s\n", s.c_str());
            return 2;
        }
    }
    // The descriptors it was started with, before it opens any of its own.
    std::string fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d)) {
            // Skips "." and "..", and the descriptor opendir itself holds, which was not
            // inherited.
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(d)) continue;
            fds += (fds.empty() ? "" : ",") + std::string(e->d_name);
        }
        closedir(d);
    }
    EventLog log;
    std::string err;
    if (!log.open("fake_app_log.jsonl", &err)) {
        std::fprintf(stderr, "kelvo-fake-app: %s\n", err.c_str());
        return 2;
    }
    // The zero of every "t" in this log; a steady clock keeps the times from jumping when the
    // system time is set.
    const auto t0 = std::chrono::steady_clock::now();
    auto now = [&]() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    log.write(JsonLine().num("t", now()).str("event", "fds").str("open", fds));
    unsigned char* block = attach_block();
    // Logged before the check below, so a failed attach leaves a record as well as exit status 3.
    log.write(JsonLine().num("t", now()).str("event", "attach").boolean("ok", block != nullptr));
    if (!block) return 3;

    int done = 0;
    bool suspended = false;
    // These flags start out true when their option is absent, which turns off the matching request
    // below and the wait for an answer.
    bool upload_asked = a.upload.empty();
    bool trickle_sent = a.trickle.empty();
    bool upload_answered = a.upload.empty();
    double next_step = a.step_time;
    double upload_deadline = -1;
    std::string pending_notice;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // One reading per pass: the messages taken in the same pass share this time.
        const double t = now();
        std::string msg;
        for (const Channel c :
             {Channel::heartbeat, Channel::control_request, Channel::trickle_down}) {
            if (!channel_at(block, c).take(&msg)) continue;
            // Recorded before it is acted on, because quit and abort return straight from the loop
            // and would otherwise leave no trace. Those returns also skip the marker files and the
            // "exit" record.
            log.write(JsonLine()
                          .num("t", t)
                          .str("event", "received")
                          .str("channel", channel_name(c))
                          .str("text", msg));
            if (c == Channel::control_request) {
                // Checked in this order, a message holding both suspend and resume leaves the
                // application running, and quit wins over abort.
                if (msg.find("<suspend/>") != std::string::npos) suspended = true;
                if (msg.find("<resume/>") != std::string::npos) suspended = false;
                if (msg.find("<quit/>") != std::string::npos) return 0;
                if (msg.find("<abort/>") != std::string::npos) return 194;
            }
            if (c == Channel::trickle_down &&
                msg.find("<upload_file_status/>") != std::string::npos) {
                std::string status;
                // The message only says that an answer exists; the answer counts once the status
                // file for this upload has been read.
                if (read_file("kelvo_ufs_" + a.upload, &status)) {
                    upload_answered = true;
                    log.write(
                        JsonLine().num("t", t).str("event", "upload_status").str("text", status));
                }
            }
        }
        // A notice is kept until send accepts it and is tried again on each pass. It stands before
        // the suspend check, so a suspended application still delivers it.
        if (!pending_notice.empty() &&
            channel_at(block, Channel::trickle_up).send(pending_notice)) {
            pending_notice.clear();
        }
        if (suspended || t < next_step) continue;
        // Counted from now rather than from the planned time, so a long suspension is not followed
        // by a burst of catch-up steps.
        next_step = t + a.step_time;
        // Stops at the limit, so with --until-quit the reports go on at a fraction of 1.
        if (done < a.steps) ++done;
        char status[512];
        // With 5 steps, the second reports 1.0 s of CPU time, 0.5 s at the checkpoint and a
        // fraction of 0.4.
        std::snprintf(status, sizeof status,
                      "<current_cpu_time>%e</current_cpu_time>\n"
                      "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
                      "<fraction_done>%e</fraction_done>\n",
                      done * 0.5, done * 0.25, static_cast<double>(done) / a.steps);
        channel_at(block, Channel::status_report).send(status);  // a full slot drops it
        if (done >= 1 && !trickle_sent) {
            std::string e;
            // The file is written before its notice is queued, so the reader is not told of a file
            // that is not there yet.
            write_file("trickle_up.xml", "<variety>" + a.trickle + "</variety>\nhello client", &e);
            pending_notice += "<have_new_trickle_up/>\n";
            trickle_sent = true;
        }
        if (done >= 2 && !upload_asked) {
            std::string e;
            write_file(a.upload, "result data\n", &e);
            write_file("kelvo_ufr_" + a.upload, "", &e);
            // Appended, not assigned: a trickle notice that is still waiting goes out in the same
            // message.
            pending_notice += "<have_new_upload_file/>\n";
            upload_asked = true;
            upload_deadline = t + 5;
        }
        if (done < a.steps || a.until_quit) continue;
        // Reached only on passes that take a step, so the end can come up to about one step time
        // after the answer or the deadline.
        if (!upload_answered && t < upload_deadline) continue;
        break;
    }
    if (a.finish) {
        std::string e;
        write_file("kelvo_finish_called", "", &e);
    }
    // 0 is a valid delay, hence the test against negative values. The three lines are the delay,
    // the reason and the notice mark, as parse_temporary_exit splits them.
    if (a.temporary_exit >= 0) {
        std::string e;
        write_file("kelvo_temporary_exit",
                   std::to_string(a.temporary_exit) + "\nfake reason\nnotice\n", &e);
    }
    log.write(JsonLine().num("t", now()).str("event", "exit").integer("status", a.exit_status));
    return a.exit_status;
}
