// Registration checks and teardown against the VBoxManage stand-in: what
// each check answers for the leftovers an earlier run can leave (a VM still
// registered, a settings file only, a disk image registered and attached to
// another VM, or registered but not attached), the exact commands of the
// removals, and that VirtualBox and the slot hold nothing of the job after.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "error.h"
#include "vbox.h"
#include "vbox_vm_fixture.h"

using namespace vbox_test;

namespace {

// Drives the real VBOX_VM methods against simulated VBoxManage calls and judges them by three
// kinds of evidence: the recorded argument lists, the recorded waits and log text, and what
// VirtualBox and the slot directory still hold. A test usually sets the job's options, creates a
// VM, clears the call log, injects faults, runs one method and compares. That order matters,
// because faults injected earlier would also hit creation, and an uncleared log would mix creation
// commands into the expected lists. The helpers that query VirtualBox go through vbm_popen as
// well, so call lists are compared before those helpers run.
const std::string kName = "kelvo_fedcba9876543210";

// Runs one command directly, for setting up leftovers.
std::string vbm(VBOX_VM& vm, const VBM_COMMAND& cmd, int expect = 0) {
    // Both strings are filled by vbm_popen: the command line as run, used only in the failure
    // message, and the output, which callers search. Neither flag is set, so a failure is not
    // logged and no retry is asked for.
    std::string command, output;
    // EXPECT is needed here, since the ASSERT macros return without a value and do not compile in
    // a function that returns a string. After a failed command the caller therefore still gets the
    // output and goes on.
    EXPECT_EQ(expect, vm.vbm_popen(cmd, command, output, "test", false, false, 45, false))
        << command << "\n"
        << output;
    return output;
}

// Asks VirtualBox itself for its "vms" or "hdds", so that the result of a removal is not judged by
// the registration checks that are under test too.
std::string list(VBOX_VM& vm, const char* what) {
    VBM_COMMAND cmd;
    cmd.word("list").word(what);
    return vbm(vm, cmd);
}

// The value of key=" in a machine-readable showvminfo.
std::string vm_info(VBOX_VM& vm, const std::string& name, const std::string& key) {
    VBM_COMMAND cmd;
    cmd.word("showvminfo").value(name).word("--machinereadable");
    std::string out = vbm(vm, cmd);
    // The leading newline ties the key to the start of a line, so a longer key that merely ends in
    // the same letters does not match. A key on the very first line of the output would not be
    // found.
    size_t p = out.find("\n" + key + "=\"");
    if (p == std::string::npos) return "";
    // Steps over the newline, the key, the equals sign and the opening quote. For "UUID" that is 4
    // + 3 = 7 characters, which lands on the first character of the value.
    p += key.size() + 3;
    return out.substr(p, out.find('"', p) - p);
}

// Each test gets a fresh instance, with its own vm and home from VmUnderTest, configured under
// kName before the body starts. Options such as the floppy or ISO settings must be changed in the
// body before create().
class Teardown : public testing::Test, public VmUnderTest {
  protected:
    void SetUp() override { configure_job(vm, home, kName); }

    // The job's VM as creation makes it; the call log starts afresh after.
    void create() {
        // A failed assertion leaves only this function, not the test that called it, and the call
        // log then stays uncleared.
        ASSERT_EQ(0, vm.create_vm());
        home.clear_calls();
    }

    bool slot_has(const std::string& file) const {
        return std::filesystem::exists(home.slot + "/" + file);
    }
};

// ---------------------------------------------------------------------------
// Registration checks

TEST_F(Teardown, NothingThereIsNotFoundAndLogsNothing) {
    // With the image file present, the disk query would open and register it and then answer yes.
    std::filesystem::remove(home.slot + "/vm_image.vdi");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_NOT_FOUND, vm.is_registered());
    EXPECT_FALSE(vm.is_vm_machine_configuration_available());
    EXPECT_FALSE(vm.is_hdd_registered());  // VirtualBox reports a file error
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(has(log, "Error in")) << log;
    // Three checks but two commands: the settings-file check looks at the file system and runs
    // nothing.
    std::vector<Argv> expected = {{"showvminfo", kName, "--machinereadable"},
                                  {"showhdinfo", home.slot + "/vm_image.vdi"}};
    EXPECT_EQ(expected, home.call_args());
}

TEST_F(Teardown, VmStillRegisteredIsFoundBySettingsFileAndDisk) {
    create();
    // A separate object shares only the home and the slot, so its answers must come from
    // VirtualBox and the disk, not from fields that create_vm set on vm.
    VBOX_VM next_run;  // a new start of the program in the same slot
    configure_job(next_run, home, kName);
    EXPECT_EQ(0, next_run.is_registered());
    EXPECT_TRUE(next_run.is_vm_machine_configuration_available());
    EXPECT_TRUE(next_run.is_hdd_registered());
}

TEST_F(Teardown, AVmWhoseNameOnlyStartsWithTheJobsIsNotTheJobs) {
    VBOX_VM longer;
    // One extra digit makes the job's full name a prefix of this one. Both the lookup by name and
    // the settings path, which repeats the name as directory and file, must still tell the two
    // apart.
    configure_job(longer, home, kName + "0");
    ASSERT_EQ(0, longer.create_vm());
    EXPECT_EQ(ERR_NOT_FOUND, vm.is_registered());
    EXPECT_FALSE(vm.is_vm_machine_configuration_available());
}

TEST_F(Teardown, SettingsFileOnlyAfterUnregistering) {
    create();
    VBM_COMMAND cmd;
    // Without "--delete" VirtualBox forgets the VM but leaves its .vbox file, the one leftover
    // that only the settings-file check can see.
    cmd.word("unregistervm").value(kName);
    vbm(vm, cmd);
    EXPECT_EQ(ERR_NOT_FOUND, vm.is_registered());
    EXPECT_TRUE(vm.is_vm_machine_configuration_available());
}

TEST_F(Teardown, LockedServiceIsRetriedThenLoggedAndPassedOn) {
    // A fault line has three fields: the command pattern, how many matching calls it applies to
    // ("*" for no limit), and what happens instead.
    home.faults("showvminfo * | * | fail 0x80bb0007 The machine is already locked\n");
    testing::internal::CaptureStderr();
    // The code does not fit a signed int, so it is cast, and the log shows it as 0x80bb0007 - 2^32
    // = -2135228409.
    EXPECT_EQ((int)0x80bb0007u, vm.is_registered());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(log,
                    " Error in registration for VM: -2135228409\nArguments:\nVBoxManage -q "
                    "showvminfo"))
        << log;
    // One attempt plus five retries, with the wait doubling each time. is_registered passes false
    // for retry, so vbm_popen repeats this code on its own account; the next test shows that an
    // ordinary failure is not repeated.
    EXPECT_EQ(6u, home.call_args().size());
    EXPECT_EQ((std::vector<double>{1, 2, 4, 8, 16}), recorded_waits());
}

TEST_F(Teardown, OtherFailureOfTheRegistrationCheckIsOneAttempt) {
    home.faults("showvminfo * | * | fail 0x80004005 broken\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ((int)0x80004005u, vm.is_registered());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(log, " Error in registration for VM: -2147467259\n")) << log;
    EXPECT_EQ(1u, home.call_args().size());
    EXPECT_TRUE(recorded_waits().empty());
}

TEST_F(Teardown, SilentAnswerWithoutTheNameLineIsLoggedButCountsAsSuccess) {
    home.faults("showvminfo * | * | silent\n");
    testing::internal::CaptureStderr();
    // The exit code is 0 but the output does not name the VM, so is_registered falls through to
    // its log call and then returns that same 0.
    EXPECT_EQ(0, vm.is_registered());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(log, " Error in registration for VM: 0\n")) << log;
}

TEST_F(Teardown, DiskWhoseUuidNoLongerMatchesTheRegistryIsNotRegistered) {
    home.write_image("uuid 11111111-2222-4333-8444-555555555555\ncpu 0\n", vm.image_filename);
    ASSERT_TRUE(vm.is_hdd_registered());  // VirtualBox opens (registers) it on the query
    // Same path, new identifier: the registry still holds the one from the first query, so the
    // file and the registry now disagree.
    home.write_image("uuid 99999999-2222-4333-8444-555555555555\ncpu 0\n", vm.image_filename);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vm.is_hdd_registered());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(has(log, "Error in")) << log;
    // Shows that the negative answer came from the mismatch and not from, say, a file that could
    // not be found.
    EXPECT_TRUE(has(home.calls().back().err, "does not match the value"));
}

TEST_F(Teardown, NamesAndPathsWithShellCharactersStayOneArgumentFromCreationToRemoval) {
    // Quotes, spaces, a semicolon, a backslash and two forms of command substitution. If a shell
    // ever interpreted the name, the touch commands could leave files behind, which the last two
    // checks look for.
    const std::string name = "kelvo job \"1\" $(touch pwned); `touch pwned2` \\ end";
    VBOX_VM odd;
    configure_job(odd, home, name);
    odd.image_filename = "disk $(x) 'q'.vdi";
    home.write_image("cpu 0\n", odd.image_filename);
    odd.enable_shared_directory = true;

    ASSERT_EQ(0, odd.create_vm());
    EXPECT_EQ(0, odd.is_registered());
    // VirtualBox files such a VM under a purged form of its name; only the
    // plain names the driver gives ("kelvo_" and hexadecimal digits) keep
    // their settings file at <slot>/<name>/<name>.vbox.
    EXPECT_FALSE(odd.is_vm_machine_configuration_available());
    EXPECT_TRUE(odd.is_hdd_registered());
    // The first command of create_vm. A name split at its spaces would raise the count above
    // eight, and a name altered by quoting would differ at index 2.
    Argv create = home.call_args().at(0);
    ASSERT_EQ(8u, create.size());
    EXPECT_EQ(name, create[2]);

    EXPECT_EQ(0, odd.deregister_vm(true));
    Argv unregister = {"unregistervm", name, "--delete"};
    Argv close = {"closemedium", "disk", home.slot + "/" + odd.image_filename, "--delete"};
    auto calls = home.call_args();
    // The log still holds the creation commands, so the two removals are searched for instead of
    // comparing the whole list.
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), unregister));
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), close));
    EXPECT_FALSE(has(list(vm, "vms"), "kelvo job"));
    EXPECT_FALSE(slot_has(odd.image_filename));
    EXPECT_FALSE(slot_has("pwned"));
    EXPECT_FALSE(slot_has("pwned2"));
}

// ---------------------------------------------------------------------------
// deregister_vm

TEST_F(Teardown, DeregisterWithMediaRemovesControllersVmAndDeletesFiles) {
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "floppy.img";
    create();

    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.deregister_vm(true));
    std::string log = testing::internal::GetCapturedStderr();

    // The comparison covers order as well as content. The controllers must come off before
    // "unregistervm --delete", which would otherwise delete attached disks whatever delete_media
    // says.
    std::vector<Argv> expected = {
        {"bandwidthctl", kName, "remove", kName + "_net"},
        {"storagectl", kName, "--name", "Hard Disk Controller", "--remove"},
        {"storagectl", kName, "--name", "Floppy Controller", "--remove"},
        {"unregistervm", kName, "--delete"},
        {"closemedium", "disk", home.slot + "/vm_image.vdi", "--delete"},
        {"closemedium", "floppy", home.slot + "/floppy.img", "--delete"},
    };
    // The snapshot commands come from cleanup_snapshots, which deregister_vm calls first; they are
    // filtered out because they are not the subject here.
    EXPECT_EQ(expected, calls_without(home, {"snapshot"}));
    for (const char* line :
         {" Deregistering VM.\n", " Removing network bandwidth throttle group from VM.\n",
          " Removing storage controller(s) from VM.\n", " Removing VM from VirtualBox.\n",
          " Removing virtual disk drive from VirtualBox.\n",
          " Removing virtual floppy disk from VirtualBox.\n"})
        EXPECT_TRUE(has(log, line)) << line;

    EXPECT_FALSE(has(list(vm, "vms"), kName));
    EXPECT_FALSE(has(list(vm, "hdds"), home.slot));
    EXPECT_FALSE(slot_has("vm_image.vdi"));
    EXPECT_FALSE(slot_has("floppy.img"));
    EXPECT_FALSE(slot_has(kName + "/" + kName + ".vbox"));
    EXPECT_NE(nullptr, vm.floppy_io);  // the record keeps its channel
}

TEST_F(Teardown, DeregisterWithoutMediaOnAnIsoJobClosesIsoAndCacheKeepingFiles) {
    configure_iso_job(vm, home, "cache.vdi");
    create();

    EXPECT_EQ(0, vm.deregister_vm(false));
    // None of the closemedium commands carries "--delete", and vm_image.vdi is not closed at all,
    // since an ISO job takes the other branch of deregister_vm.
    std::vector<Argv> expected = {
        {"bandwidthctl", kName, "remove", kName + "_net"},
        {"storagectl", kName, "--name", "Hard Disk Controller", "--remove"},
        {"unregistervm", kName, "--delete"},
        {"closemedium", "dvd", home.slot + "/context.iso"},
        {"closemedium", "disk", home.slot + "/cache.vdi"},
    };
    EXPECT_EQ(expected, calls_without(home, {"snapshot"}));
    EXPECT_FALSE(has(list(vm, "vms"), kName));
    EXPECT_FALSE(has(list(vm, "hdds"), home.slot));
    EXPECT_TRUE(slot_has("context.iso"));
    // The cache disk outlives "unregistervm --delete" only because its controller was removed
    // before that command ran.
    EXPECT_TRUE(slot_has("cache.vdi"));
    EXPECT_TRUE(slot_has("vm_image.vdi"));
}

TEST_F(Teardown, DeregisterOnOldVirtualBoxHasNoBandwidthGroup) {
    home.config("version = 4.1.18r78361\n");
    // Set both in the simulated VirtualBox and on the record, and before create(), so that
    // creation and removal see the same version. 4.1.18 is below the 4.2.0 limit, so the bandwidth
    // step is skipped.
    vm.virtualbox_version = "4.1.18r78361";
    create();
    EXPECT_EQ(0, vm.deregister_vm(true));
    for (const auto& a : home.call_args()) EXPECT_NE("bandwidthctl", a.at(0));
    EXPECT_FALSE(has(list(vm, "vms"), kName));
    EXPECT_FALSE(slot_has("vm_image.vdi"));
}

TEST_F(Teardown, DeregisterRunsEveryStepWhenAllFail) {
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "floppy.img";
    home.faults("* | * | fail 0x80004005 everything fails\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.deregister_vm(true));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(has(log, "Error in")) << log;  // quiet
    auto calls = calls_without(home, {"snapshot"});
    // The group, two controllers, the VM, the disk and the floppy. No VM is created first, as each
    // command is made to fail anyway and deregister_vm does not look at the results.
    EXPECT_EQ(6u, calls.size());  // one attempt each, none retried
    EXPECT_TRUE(recorded_waits().empty());
}

// ---------------------------------------------------------------------------
// deregister_stale_vm

TEST_F(Teardown, StaleDiskAttachedToAnotherVmRemovesThatVmKeepingTheFiles) {
    VBOX_VM earlier;  // a VM of another name that still holds the slot's disk
    configure_job(earlier, home, "kelvo_earlier");
    // Sharing the image is what links the two: a lookup by the job's name finds nothing, while the
    // disk query still leads to the VM that holds it.
    earlier.image_filename = vm.image_filename;
    ASSERT_EQ(0, earlier.create_vm());
    std::string uuid = vm_info(vm, "kelvo_earlier", "UUID");
    ASSERT_FALSE(uuid.empty());
    ASSERT_EQ(ERR_NOT_FOUND, vm.is_registered());
    ASSERT_FALSE(vm.is_vm_machine_configuration_available());
    ASSERT_TRUE(vm.is_hdd_registered());
    home.clear_calls();

    EXPECT_EQ(0, vm.deregister_stale_vm());
    // deregister_stale_vm puts the identifier found in the query output into vm_name, so that
    // deregister_vm addresses the other VM.
    EXPECT_EQ(uuid, vm.vm_name);
    std::vector<Argv> expected = {
        {"showhdinfo", home.slot + "/vm_image.vdi"},
        {"bandwidthctl", uuid, "remove", uuid + "_net"},
        {"storagectl", uuid, "--name", "Hard Disk Controller", "--remove"},
        {"unregistervm", uuid, "--delete"},
        {"closemedium", "disk", home.slot + "/vm_image.vdi"},
    };
    EXPECT_EQ(expected, calls_without(home, {"snapshot"}));
    EXPECT_FALSE(has(list(vm, "vms"), "kelvo_earlier"));
    EXPECT_FALSE(has(list(vm, "hdds"), home.slot));
    EXPECT_TRUE(slot_has("vm_image.vdi"));

    // Creation addresses the job's own VM again.
    EXPECT_EQ(0, vm.create_vm());
    EXPECT_EQ(kName, vm.vm_name);
}

TEST_F(Teardown, StaleDiskRegisteredButNotAttachedIsOnlyClosed) {
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    vm.enable_floppyio = true;
    vm.iso_image_filename = "context.iso";
    vm.cache_disk_filename = "cache.vdi";
    vm.floppy_image_filename = "floppy.img";
    // Register the disk image alone: attach it to a VM, then take the VM away
    // without closing the medium.
    VBOX_VM holder;
    configure_job(holder, home, "kelvo_holder");
    ASSERT_EQ(0, holder.create_vm());
    {
        VBM_COMMAND detach;
        detach.word("storagectl")
            .value("kelvo_holder")
            .word("--name")
            .value("Hard Disk Controller");
        // Detaching first keeps the image out of reach of the "unregistervm --delete" below, which
        // would delete a disk still attached.
        detach.word("--remove");
        vbm(vm, detach);
        VBM_COMMAND unreg;
        unreg.word("unregistervm").value("kelvo_holder").word("--delete");
        vbm(vm, unreg);
    }
    ASSERT_TRUE(vm.is_hdd_registered());
    // A marker: only the branch for an attached disk assigns vm_name, so finding it unchanged
    // shows that the other branch ran.
    vm.vm_name = "untouched";
    home.clear_calls();
    // Closing media that were never opened fails; the context ISO and the
    // cache disk are retried, quietly, and the result stays 0.
    home.faults("closemedium dvd * | * | fail 0x80bb0001 not open\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.deregister_stale_vm());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(has(log, "Error in")) << log;
    EXPECT_EQ("untouched", vm.vm_name);

    Argv dvd = {"closemedium", "dvd", home.slot + "/context.iso"};
    // The failing ISO close appears six times, one attempt and five retries, because it is run
    // with retry set. The disk and floppy closes are run without it and appear once each.
    std::vector<Argv> expected = {
        {"showhdinfo", home.slot + "/vm_image.vdi"},
        {"closemedium", "disk", home.slot + "/vm_image.vdi"},
        {"closemedium", "floppy", home.slot + "/floppy.img"},
        dvd,
        dvd,
        dvd,
        dvd,
        dvd,
        dvd,
    };
    auto calls = home.call_args();
    // Must stop the test when it fails, since the range built on the next line would otherwise run
    // past the end of the list.
    ASSERT_GE(calls.size(), expected.size());
    EXPECT_EQ(expected, std::vector<Argv>(calls.begin(), calls.begin() + long(expected.size())));
    // The cache disk was never opened either: its close fails and is retried.
    Argv cache = {"closemedium", "disk", home.slot + "/cache.vdi"};
    for (size_t i = expected.size(); i < calls.size(); ++i) EXPECT_EQ(cache, calls[i]);
    EXPECT_FALSE(has(list(vm, "hdds"), home.slot + "/vm_image.vdi"));
    EXPECT_TRUE(slot_has("vm_image.vdi"));
}

TEST_F(Teardown, StaleDiskQueryFailureIsLoggedAndReturned) {
    home.faults("showhdinfo * | * | fail 0x80004005 query broken\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ((int)0x80004005u, vm.deregister_stale_vm());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(log, " Error in get HDD info for VM: -2147467259\n")) << log;
    // The same six attempts as for a locked service, but one second apart, since this query asks
    // for retries itself. The early return then leaves the media untouched.
    EXPECT_EQ(6u, home.call_args().size());  // retried, nothing else run
    EXPECT_EQ((std::vector<double>{1, 1, 1, 1, 1}), recorded_waits());
}

// ---------------------------------------------------------------------------
// cleanup

TEST_F(Teardown, CleanupRemovesEverythingAndWaitsFiveSeconds) {
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "floppy.img";
    create();
    vm.cleanup();
    ASSERT_FALSE(recorded_waits().empty());
    // Only the last wait is checked, which pins the five-second pause to the very end of cleanup.
    EXPECT_EQ(5.0, recorded_waits().back());
    EXPECT_FALSE(has(list(vm, "vms"), kName));
    EXPECT_FALSE(has(list(vm, "hdds"), home.slot));
    EXPECT_FALSE(slot_has("vm_image.vdi"));
    EXPECT_FALSE(slot_has("floppy.img"));
    EXPECT_FALSE(slot_has(kName + "/" + kName + ".vbox"));
}

TEST_F(Teardown, CleanupWaitsEvenWhenEveryCommandFails) {
    create();
    // The registration queries fail as well, and a failed query does not count as something left,
    // so cleanup has no reason to start another round.
    home.faults("* | * | fail 0x80004005 everything fails\n");
    vm.cleanup();
    ASSERT_FALSE(recorded_waits().empty());
    EXPECT_EQ(5.0, recorded_waits().back());
}

// What the ending's teardown does when a removal fails, or VirtualBox
// answers it without doing it: the job's VM or disk must not stay behind,
// yet the extra rounds are bounded and each waits a little first.
struct LeftBehindCase {
    const char* name;
    const char* faults;
    // One more than notes in each case, because every round runs the whole of deregister_vm, even
    // when only the disk was left and the VM is already gone.
    int unregisters;   // "unregistervm" calls made
    int notes;         // removal rounds repeated
    bool left_behind;  // the VM is still registered at the end
};

TEST_F(Teardown, CleanupRemovesAgainWhatAFailedStepLeftRegisteredAFewTimesAtMost) {
    // Take "the disk close fails once": the first round removes the VM but not the image, so
    // is_registered finds nothing while is_hdd_registered says yes. After one note and a 3 s wait
    // the second round closes the disk, and its unregistervm fails quietly, which makes two
    // unregisters and one note.
    const LeftBehindCase cases[] = {
        {"nothing fails", "", 1, 0, false},
        {"unregistervm fails once", "unregistervm * | 1 | fail 0x80004005 broken\n", 2, 1, false},
        {"unregistervm answers without doing it", "unregistervm * | 1 | silent\n", 2, 1, false},
        {"the disk close fails once", "closemedium disk * --delete | 1 | fail 0x80004005 x\n", 2, 1,
         false},
        {"the disk close exits without doing it", "closemedium disk * --delete | 1 | exit 1\n", 2,
         1, false},
        {"unregistervm fails twice", "unregistervm * | 2 | fail 0x80004005 broken\n", 3, 2, false},
        {"unregistervm always fails", "unregistervm * | * | fail 0x80004005 broken\n", 3, 2, true},
    };
    for (const LeftBehindCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The faults of the previous case must be gone before the list and create commands below
        // run.
        std::filesystem::remove(home.home + "/vboxsim-faults");
        if (!has(list(vm, "vms"), kName)) {
            // The previous teardown deleted the image file, so it has to exist again before a VM
            // can be created with it.
            home.write_image("cpu 0\n", vm.image_filename);
            create();
        }
        // Set only after creation, so that a fault limited to one or two calls is spent on the
        // teardown.
        home.faults(c.faults);
        recorded_waits().clear();
        testing::internal::CaptureStderr();
        vm.cleanup();
        std::string log = testing::internal::GetCapturedStderr();

        Argv unregister = {"unregistervm", kName, "--delete"};
        auto calls = home.call_args();
        EXPECT_EQ(c.unregisters, std::count(calls.begin(), calls.end(), unregister));
        const std::string note =
            "NOTE: the VM or its disk is still registered after the removal; removing it again.\n";
        int notes = 0;
        for (size_t p = log.find(note); p != std::string::npos; p = log.find(note, p + 1)) ++notes;
        EXPECT_EQ(c.notes, notes) << log;
        // One 3 s wait before each repeated round, then the closing 5 s: two notes give 3, 3, 5.
        std::vector<double> waits(c.notes, 3.0);
        waits.push_back(5.0);
        EXPECT_EQ(waits, recorded_waits());
        EXPECT_EQ(c.left_behind, has(list(vm, "vms"), kName));
        // The loop counter reaches 3, exceeds the two extra rounds allowed, and is printed as the
        // number of removals: the first one plus two repeats.
        EXPECT_EQ(c.left_behind, has(log,
                                     "WARNING: the VM or its disk is still registered after 3 "
                                     "removals; it is left behind.\n"))
            << log;
        // Holds even when the VM is left behind: its controllers were removed first, so the disk
        // is detached and its close succeeds.
        EXPECT_FALSE(has(list(vm, "hdds"), home.slot));
        EXPECT_FALSE(slot_has("vm_image.vdi"));
        EXPECT_FALSE(has(log, "Error in")) << log;  // the removals stay quiet
        // create() is skipped when a VM is still there, and its clearing of the log with it, so
        // the log is emptied here for the next case.
        home.clear_calls();
    }
}

TEST_F(Teardown, CleanupOfAnIsoJobNeverAsksAboutTheDiskImageItDoesNotClose) {
    configure_iso_job(vm, home, "cache.vdi");
    create();
    vm.cleanup();
    for (const Argv& a : home.call_args()) {
        if (a.at(0) == "showhdinfo") {
            // Asking would register the existing image as a side effect, and no step of an ISO
            // job's teardown would close it again.
            EXPECT_NE(home.slot + "/vm_image.vdi", a.at(1));
        }
    }
    EXPECT_FALSE(has(list(vm, "vms"), kName));
    EXPECT_FALSE(has(list(vm, "hdds"), home.slot + "/vm_image.vdi"));
    EXPECT_EQ(std::vector<double>{5.0}, recorded_waits());
}

TEST_F(Teardown, CleanupWithNothingRegisteredIsQuietAndDoesNotRepeat) {
    // With no image file the disk query cannot succeed, so neither registration query gives a
    // positive answer and the only wait is the closing one.
    std::filesystem::remove(home.slot + "/vm_image.vdi");
    testing::internal::CaptureStderr();
    vm.cleanup();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(has(log, "Error in")) << log;
    EXPECT_FALSE(has(log, "still registered")) << log;
    EXPECT_EQ(std::vector<double>{5.0}, recorded_waits());
}

}  // namespace
