// Finding the emulator on a PATH of test folders, its version from fake
// emulators (scripts), and the accelerator probe: the real QEMU under TCG
// where it is installed, and fakes that hang, fail with KVM's texts, or
// exit without running the BIOS.
#include "qemu_discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "error.h"
#include "test_dir.h"

namespace {

// An executable script `name` in `dir` with `body` after "#!/bin/sh".
std::string script(const TestDir& dir, const std::string& name, const std::string& body) {
    dir.write(name, "#!/bin/sh\n" + body + "\n");
    // Without the execute bit the PATH search would pass over the script and it could not be run.
    chmod(dir.file(name).c_str(), 0755);
    return dir.file(name);
}

TEST(QemuDiscovery, EmulatorFromTheOverrideOrTheFirstExecutableOnPath) {
    TestDir t;
    for (const char* d : {"a", "b", "c", "d"}) std::filesystem::create_directories(t.file(d));
    // Each folder tests one rule: a holds a plain file without the execute bit, b a folder of the
    // right name, c the first valid match, and d a second one that must lose to it.
    t.write("a/qemu-system-x86_64", "not executable");
    std::filesystem::create_directories(t.file("b/qemu-system-x86_64"));  // a folder
    script(t, "c/qemu-system-x86_64", "exit 0");
    script(t, "d/qemu-system-x86_64", "exit 0");
    // The leading "::" makes two empty entries, which the search must skip and not take for the
    // current or the root folder.
    std::string path =
        "::" + t.file("a") + ":" + t.file("b") + ":" + t.file("c") + ":" + t.file("d");
    EXPECT_EQ(find_qemu_emulator(nullptr, path.c_str()), t.file("c/qemu-system-x86_64"));
    EXPECT_EQ(find_qemu_emulator("", path.c_str()), t.file("c/qemu-system-x86_64"));
    // No such file is created here: the override comes back unchecked and wins over the match in
    // c.
    EXPECT_EQ(find_qemu_emulator("/opt/fake/qemu", path.c_str()), "/opt/fake/qemu");
    EXPECT_EQ(find_qemu_emulator(nullptr, (t.file("a") + ":" + t.file("b")).c_str()), "");
    EXPECT_EQ(find_qemu_emulator(nullptr, ""), "");
    EXPECT_EQ(find_qemu_emulator(nullptr, nullptr), "");
}

TEST(QemuDiscovery, VersionOfTheEmulator) {
    TestDir t;
    // `version` is compared only when `rc` is 0. The second case prints a good version but exits
    // 1, so the exit status must outweigh the text.
    struct CASE {
        const char* body;
        int rc;
        const char* version;
    } cases[] = {
        {"echo 'QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18)'; echo 'Copyright'", 0,
         "7.2.22"},
        {"echo 'QEMU emulator version 7.2.22'; exit 1", ERR_BAD_FORMAT, ""},
        {"echo 'something else'", ERR_BAD_FORMAT, ""},
    };
    int n = 0;
    for (const CASE& c : cases) {
        std::string emulator = script(t, "qemu" + std::to_string(++n), c.body);
        QEMU_VERSION v;
        EXPECT_EQ(qemu_emulator_version(emulator, v), c.rc) << c.body;
        if (c.rc == 0) {
            EXPECT_EQ(qemu_version_text(v), c.version);
        }
    }
    QEMU_VERSION v;
    // A program that does not exist is told apart from one that runs and prints nonsense.
    EXPECT_EQ(qemu_emulator_version(t.file("missing"), v), ERR_FORK);
}

TEST(QemuDiscovery, ProbeWithTheRealEmulatorUnderTcg) {
    // The same lookup as QEMU_VM::initialize, so an override in the environment is tested in place
    // of the installed emulator.
    std::string emulator = find_qemu_emulator(getenv("GUESTWARDEN_QEMU"), getenv("PATH"));
    QEMU_VERSION v;
    if (emulator.empty() || qemu_emulator_version(emulator, v) != 0) {
        GTEST_SKIP() << "no qemu-system-x86_64 (tools/setup.sh --qemu installs it)";
    }
    TestDir t;
    QEMU_PROBE probe;
    // An assertion, since the fields of `probe` keep their defaults when the emulator could not be
    // started.
    ASSERT_EQ(run_qemu_probe(emulator, "tcg", t.path, 30, probe), 0);
    EXPECT_TRUE(probe.passed) << probe.output;
    EXPECT_FALSE(probe.timed_out);
    EXPECT_FALSE(t.exists("qemu_probe.log"));
}

TEST(QemuDiscovery, ProbeFailuresOfFakeEmulators) {
    TestDir t;
    // The scripts ignore the probe's arguments. They run in the test folder, so the last one's
    // relative "qemu_probe.log" is the very file the probe reads; it holds the banner but not "No
    // bootable device", and so must not pass. "exec" makes sleep take the shell's place, leaving
    // one process to end at the deadline.
    struct CASE {
        const char* what;
        std::string body;
        bool timed_out;
        QEMU_FAILURE failure;
    } cases[] = {
        {"KVM opens and hangs", "exec sleep 30", true, QEMU_FAILURE::none},
        {"no KVM",
         "echo 'Could not access KVM kernel module: No such file or directory' >&2\n"
         "echo 'qemu-system-x86_64: -accel kvm: failed to initialize kvm: No such file or "
         "directory' >&2\nexit 1",
         false, QEMU_FAILURE::kvm_missing},
        {"KVM held by VirtualBox",
         "echo 'ioctl(KVM_CREATE_VM) failed: 16 Device or resource busy' >&2\nexit 1", false,
         QEMU_FAILURE::kvm_in_use},
        // Exit 0 without the BIOS having run to its end is no pass either.
        {"exits at once", "echo 'SeaBIOS (version x)' > qemu_probe.log\nexit 0", false,
         QEMU_FAILURE::none},
    };
    int n = 0;
    for (const CASE& c : cases) {
        std::string emulator = script(t, "fake" + std::to_string(++n), c.body);
        QEMU_PROBE probe;
        auto t0 = std::chrono::steady_clock::now();
        // Every fake counts as a probe that ran, so the call returns 0 and the failure is found in
        // `probe`. The deadline of 0.5 s is meant for the sleeping script.
        ASSERT_EQ(run_qemu_probe(emulator, "kvm", t.path, 0.5, probe), 0) << c.what;
        // Well under the 30 s sleep: a probe that waited for the script to finish by itself would
        // fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << c.what;
        EXPECT_FALSE(probe.passed) << c.what;
        EXPECT_EQ(probe.timed_out, c.timed_out) << c.what;
        EXPECT_EQ(probe.failure, c.failure) << c.what << ": " << probe.output;
        // Matters most for the last case, where the script did write the file.
        EXPECT_FALSE(t.exists("qemu_probe.log")) << c.what;
    }
    QEMU_PROBE probe;
    // The one outcome reported by the return value: nothing ran, so there is no finding to put in
    // `probe`.
    EXPECT_EQ(run_qemu_probe(t.file("missing"), "kvm", t.path, 1, probe), ERR_FORK);
}

}  // namespace
