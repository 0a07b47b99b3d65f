// Tests of the shared test helpers: ScopedChdir, and the VirtualBox
// stand-in's test home used from outside the stand-in (as the program's tests
// use it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_dir.h"
#include "vbox_home.h"

namespace {

std::string cwd() {
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
}

TEST(ScopedChdir, ChangesForTheScopeAndRestores) {
    const std::string before = cwd();
    TestDir dir;
    {
        ScopedChdir in_dir(dir.path);
        ASSERT_TRUE(in_dir.ok);
        EXPECT_EQ(cwd(), dir.path);
        {
            ScopedChdir nested(dir.path + "/..");
            ASSERT_TRUE(nested.ok);
            EXPECT_EQ(cwd(), "/tmp");
        }
        EXPECT_EQ(cwd(), dir.path);
    }
    EXPECT_EQ(cwd(), before);
}

// The previous directory is restored even when the test removed the one it
// changed to, and a change that fails leaves the directory as it was.
TEST(ScopedChdir, RemovedDirectoryAndFailedChange) {
    const std::string before = cwd();
    TestDir dir;
    ASSERT_EQ(mkdir(dir.file("gone").c_str(), 0755), 0);
    {
        ScopedChdir in_gone(dir.file("gone"));
        ASSERT_TRUE(in_gone.ok);
        ASSERT_EQ(rmdir(dir.file("gone").c_str()), 0);
    }
    EXPECT_EQ(cwd(), before);
    {
        ScopedChdir missing(dir.file("missing"));
        EXPECT_FALSE(missing.ok);
        EXPECT_EQ(cwd(), before);
    }
    EXPECT_EQ(cwd(), before);
}

using vboxsim::simtest::Result;
using vboxsim::simtest::TempHome;

// Standard output and error stay apart, no file of the runs is left in the
// home, and the end of the home ends its VM and removes its folder.
TEST(VBoxTestHome, RunsTheStandInAndCleansUp) {
    std::string root;
    int vm = 0;
    {
        TempHome h;
        root = h.root;
        Result list = h.vbm({"-q", "list", "vms"});
        EXPECT_EQ(list.exit, 0) << list.err;
        EXPECT_EQ(list.out, "");
        EXPECT_EQ(list.err, "");
        Result missing = h.vbm({"-q", "showvminfo", "nope"});
        EXPECT_EQ(missing.exit, 1);
        EXPECT_EQ(missing.out, "");
        EXPECT_EQ(missing.err.rfind(
                      "VBoxManage: error: Could not find a registered machine named 'nope'\n", 0),
                  0u)
            << missing.err;
        h.create_vm("vm1", "cpu 0\n");
        Result start = h.vbm({"-q", "startvm", "vm1", "--type", "headless"});
        ASSERT_EQ(start.exit, 0) << start.err;
        EXPECT_EQ(h.state("vm1"), "running");
        vm = h.vm_pid("vm1");
        ASSERT_GT(vm, 0);
        EXPECT_TRUE(vboxsim::process_alive(vm, 0));
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(h.root, ec)) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "owner" || name == "home" || name == "slot") << name;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_TRUE(wait_for([&] { return !vboxsim::process_alive(vm, 0); }));
}

}  // namespace
