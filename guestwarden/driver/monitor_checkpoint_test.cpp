// The monitoring loop's checkpoints against a scripted VM: the real loop and
// the real client runtime (without a client, in a slot of its own) in a child
// process, with a VM whose snapshot answers are given by the test and whose
// calls are written to a file. The loop never returns: each case ends as
// the job does (kelvo_finish, a temporary exit), and the file, the log and
// the slot's marker files tell what the loop did.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "app_init_data.h"
#include "driver.h"
#include "driver_internal.h"
#include "error.h"
#include "in_child.h"
#include "kelvo_api.h"
#include "stub_vm.h"
#include "test_dir.h"
#include "vbox_test_support.h"

namespace {

// A VM that is online from the start and does what it is told at once; its
// snapshot takes answer from `takes` in turn (0 once it is empty). Each
// call is a line of `calls_path` ("take 4.000000", "resume", ...), written
// at once so that the file is whole however the process ends.
class SCRIPTED_VM : public STUB_VM {
  public:
    std::string calls_path;
    std::deque<int> takes;

    SCRIPTED_VM() {
        online = true;
        measure_cpu_time = [](int) { return 1.0; };
    }
    void note(const std::string& call) const {
        FILE* f = fopen(calls_path.c_str(), "a");
        if (!f) return;
        fprintf(f, "%s\n", call.c_str());
        fclose(f);
    }

    const char* hypervisor_name() const override { return "ScriptedVM"; }
    int pause() override {
        note("pause");
        suspended = true;
        return 0;
    }
    int resume() override {
        note("resume");
        suspended = false;
        return 0;
    }
    int poweroff() override {
        note("poweroff");
        online = false;
        return 0;
    }
    void cleanup() override { note("cleanup"); }
    int take_snapshot(double elapsed) override {
        char line[64];
        snprintf(line, sizeof line, "take %f", elapsed);
        note(line);
        suspended = true;
        int rc = 0;
        if (!takes.empty()) {
            rc = takes.front();
            takes.pop_front();
        }
        return rc;
    }
    int finish_snapshot() override {
        note("finish_snapshot");
        suspended = false;
        return 0;
    }
    int get_vm_network_bytes_sent(double&) override { return ERR_NOT_IMPLEMENTED; }
    int get_vm_network_bytes_received(double&) override { return ERR_NOT_IMPLEMENTED; }
};

struct LOOP_RUN {
    int exit = -1;
    std::vector<std::string> calls;
    std::string log;
    std::string checkpoint;  // "vbox_checkpoint.txt", empty without one
    bool finished = false;   // kelvo_finish was called
    bool temporary_exit = false;
};

// Runs the loop on a job of `duration` seconds with checkpoints every
// `interval` seconds, the snapshot answers `takes`.
LOOP_RUN run_loop(double duration, double interval, const std::vector<int>& takes) {
    TestDir slot;
    // The user lets the job checkpoint every second; no client is there to
    // attach to, so the runtime runs stand-alone otherwise.
    slot.write("init_data.xml",
               "<app_init_data>\n<checkpoint_period>1</checkpoint_period>\n</app_init_data>\n");
    const std::string calls = slot.file("calls.txt");
    LOOP_RUN r;
    r.exit = in_child(
        [&] {
            vbox_test::ScopedChdir cd(slot.path);
            KELVO_OPTIONS kopts;
            kopts.owns_slot = 1;
            kopts.watch_heartbeat = 1;
            kopts.handle_control = 1;
            if (kelvo_init_options(&kopts) != 0) return 101;
            static APP_INIT_DATA aid;
            kelvo_get_init_data_p(&aid);
            static SCRIPTED_VM vm;
            vm.calls_path = calls;
            vm.takes.assign(takes.begin(), takes.end());
            vm.job_duration = duration;
            vm.minimum_checkpoint_interval = interval;
            monitoring_loop(vm, aid, 0, 0, 0);
        },
        duration + 30);
    std::string text = read_text_file(calls);
    for (size_t b = 0, e; b < text.size(); b = e + 1) {
        e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        r.calls.push_back(text.substr(b, e - b));
    }
    r.log = read_text_file(slot.file("stderr.txt"));
    r.checkpoint = read_text_file(slot.file("vbox_checkpoint.txt"));
    r.finished = access(slot.file("kelvo_finish_called").c_str(), F_OK) == 0;
    r.temporary_exit = access(slot.file("kelvo_temporary_exit").c_str(), F_OK) == 0;
    return r;
}

// The elapsed time of each "take" call, in order.
std::vector<double> take_times(const LOOP_RUN& r) {
    std::vector<double> out;
    for (const std::string& c : r.calls) {
        if (c.rfind("take ", 0) == 0) out.push_back(atof(c.c_str() + 5));
    }
    return out;
}

// "Not now" loses the job nothing and costs it no restart: the VM is
// resumed at once, no checkpoint is recorded or reported, and the snapshot
// is tried again a whole interval later, when it is taken as usual.
TEST(MonitorCheckpoint, ASnapshotNotPossibleNowIsTriedAgainAtTheNextCheckpoint) {
    LOOP_RUN r = run_loop(9, 3, {ERR_RETRY});
    EXPECT_EQ(r.exit, 0) << r.log;
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.temporary_exit) << r.log;
    for (const std::string& c : r.calls) EXPECT_NE(c, "poweroff") << r.log;
    EXPECT_EQ(r.log.find("Checkpoint maintenance failed"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("NOTE: ScriptedVM cannot take a snapshot at the moment"),
              std::string::npos)
        << r.log;

    std::vector<double> takes = take_times(r);
    ASSERT_GE(takes.size(), 2u) << r.log;
    EXPECT_GE(takes[1] - takes[0], 3) << "the retry waits a whole interval";
    // The refused take is followed by the resume, not by the finish of a
    // snapshot, and only the second take is written as the checkpoint.
    size_t first = 0;
    while (r.calls[first].rfind("take ", 0) != 0) ++first;
    ASSERT_LT(first + 1, r.calls.size());
    EXPECT_EQ(r.calls[first + 1], "resume");
    int finishes = 0;
    for (const std::string& c : r.calls) finishes += c == "finish_snapshot";
    EXPECT_EQ(finishes, static_cast<int>(takes.size()) - 1);
    double recorded = -1;
    ASSERT_EQ(sscanf(r.checkpoint.c_str(), "%lf", &recorded), 1) << r.checkpoint;
    EXPECT_GE(recorded, takes[1]);
    size_t written = r.log.find("Checkpoint written: Elapsed Time");
    ASSERT_NE(written, std::string::npos) << r.log;
    EXPECT_GT(written, r.log.find("cannot take a snapshot at the moment"));
}

// A snapshot that fails otherwise is still a failed checkpoint: the VM is
// powered off and the job restarts later.
TEST(MonitorCheckpoint, AFailedSnapshotStillRestartsTheJob) {
    LOOP_RUN r = run_loop(9, 3, {ERR_EXEC});
    EXPECT_TRUE(r.temporary_exit) << r.log;
    EXPECT_FALSE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Checkpoint maintenance failed"), std::string::npos) << r.log;
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(r.calls.back(), "poweroff");
}

}  // namespace
