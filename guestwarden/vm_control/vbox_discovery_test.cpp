// Tests of the installation discovery against the stand-in in several of
// its configurations: home directory choice, version, guest additions,
// extension pack and host readiness.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "error.h"
#include "kelvo_api.h"
#include "vbox.h"
#include "vbox_test_support.h"

namespace {

using vbox_test::ScopedEnv;
using vbox_test::VBoxTestHome;

// Replaces the runner's sleep in the fixture, so a wait that goes through it returns at once.
void no_wait(double) {}

struct Discovery : testing::Test {
    Discovery() { vm.runner_sleep = no_wait; }
    ~Discovery() override {
        // Later tests of this process see the runtime's default init data.
        std::filesystem::remove(home.slot + "/init_data.xml");
        // The parse now runs with the file gone; what it prints is captured and dropped to keep it
        // out of the test output.
        testing::internal::CaptureStderr();
        kelvo_parse_init_data_file();
        testing::internal::GetCapturedStderr();
    }
    // Writes the file and parses it at once, so it has to be called before initialize() for the
    // values to count. The closing tag follows the body directly, so a body ends with its own
    // newline.
    void init_data(const std::string& body) {
        vbox_test::write_file(home.slot + "/init_data.xml",
                              "<app_init_data>\n" + body + "</app_init_data>\n");
        testing::internal::CaptureStderr();
        kelvo_parse_init_data_file();
        testing::internal::GetCapturedStderr();
    }
    // Keeps the stderr text of the latest run in `log` for failure messages. GoogleTest allows one
    // stderr capture at a time, so a test must not call this, or init_data, while its own capture
    // is open.
    int initialize() {
        testing::internal::CaptureStderr();
        int r = vm.initialize();
        log = testing::internal::GetCapturedStderr();
        return r;
    }
    VBoxTestHome home;
    VBOX_VM vm;
    std::string log;
};

// The choice takes its inputs as arguments, so no environment has to be set up. The cases fix the
// precedence: the sandbox wins over both variables, then a missing HOME leads to the client's
// folder even with "/v" given, then VBOX_USER_HOME counts, and last HOME with "/.VirtualBox"
// added. A null project directory gives the same path as an empty one.
TEST(VirtualBoxHome, TheRuleOfTheEnvironmentAndTheSandbox) {
    struct Case {
        const char *vbox_user_home, *home;
        bool sandbox;
        const char* project_dir;
        std::string path;
        bool client_folder;
    } cases[] = {
        {"/v", "/h", false, "/p", "/v", false},
        {nullptr, "/h", false, "/p", "/h/.VirtualBox", false},
        {"", "/h", false, "/p", "", false},  // set but empty: taken as it is
        {"/v", "/h", true, "/c/projects/p", "/c/projects/p/../virtualbox", true},
        {nullptr, nullptr, false, "/c/projects/p", "/c/projects/p/../virtualbox", true},
        {"/v", nullptr, false, "/p", "/p/../virtualbox", true},
        {nullptr, nullptr, false, "", "/../virtualbox", true},
        {nullptr, nullptr, false, nullptr, "/../virtualbox", true},
    };
    for (const auto& c : cases) {
        VBOX_HOME_CHOICE h =
            choose_virtualbox_home(c.vbox_user_home, c.home, c.sandbox, c.project_dir);
        EXPECT_EQ(h.path, c.path) << c.path;
        EXPECT_EQ(h.client_folder, c.client_folder) << c.path;
    }
}

TEST_F(Discovery, HomeFromVboxUserHome) {
    // HOME has to be present for VBOX_USER_HOME to count: by the table above, a null HOME selects
    // the client's folder.
    ScopedEnv h("HOME", home.root);
    EXPECT_EQ(initialize(), 0) << log;
    EXPECT_EQ(vm.virtualbox_home_directory, home.home);
    EXPECT_EQ(getenv("VBOX_USER_HOME"), home.home);
    EXPECT_EQ(vm.virtualbox_install_directory, "");
    EXPECT_EQ(vm.virtualbox_version, "7.0.14r161095");
    EXPECT_EQ(vm.virtualbox_guest_additions, home.home + "/VBoxGuestAdditions.iso");
}

TEST_F(Discovery, HomeFromHome) {
    std::string user = home.root + "/user";
    std::filesystem::create_directories(user + "/.VirtualBox");
    std::filesystem::copy_file(home.home + "/vboxsim.conf", user + "/.VirtualBox/vboxsim.conf");
    ScopedEnv h("HOME", user);
    // With true as the third argument the variable is removed, not set to "", as the null from
    // getenv below confirms. Set but empty would be taken as the path "".
    ScopedEnv v("VBOX_USER_HOME", "", true);
    EXPECT_EQ(initialize(), 0) << log;
    EXPECT_EQ(vm.virtualbox_home_directory, user + "/.VirtualBox");
    // A home derived from HOME is not exported, unlike the client's folder in the sandbox test.
    EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr);
    // The tool ran with that home.
    EXPECT_TRUE(std::filesystem::exists(user + "/.VirtualBox/vboxsim-calls.jsonl"));
}

TEST_F(Discovery, SandboxUsesTheClientsFolderWhateverTheEnvironmentSays) {
    std::string project = home.root + "/client/projects/p";
    // The expected path goes through "p/..", which resolves on disk only when p itself exists.
    std::filesystem::create_directories(project);
    init_data("<project_dir>" + project + "</project_dir>\n<using_sandbox>1</using_sandbox>\n");
    ScopedEnv h("HOME", home.root);
    initialize();
    // The path keeps its ".." as text, while on disk it is client/projects/virtualbox. Nothing in
    // the test creates that directory, so finding it shows that the run did.
    EXPECT_EQ(vm.virtualbox_home_directory, project + "/../virtualbox");
    EXPECT_TRUE(std::filesystem::is_directory(home.root + "/client/projects/virtualbox"));
    EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), project + "/../virtualbox");
    EXPECT_EQ(vm.virtualbox_version, "7.0.14r161095");
}

TEST_F(Discovery, NoHomeAtAllFallsBackToTheClientsFolder) {
    std::string project = home.root + "/client/projects/p";
    std::filesystem::create_directories(project);
    // using_sandbox is left out, so the missing HOME alone has to lead to the client's folder.
    init_data("<project_dir>" + project + "</project_dir>\n");
    ScopedEnv h("HOME", "", true);
    ScopedEnv v("VBOX_USER_HOME", "", true);
    initialize();
    EXPECT_EQ(vm.virtualbox_home_directory, project + "/../virtualbox");
    EXPECT_TRUE(std::filesystem::is_directory(home.root + "/client/projects/virtualbox"));
}

TEST_F(Discovery, VersionsOfTheInstallation) {
    struct Case {
        std::string version;
        int major, minor, release;
        bool newer;
    } cases[] = {
        {"4.3.0r93012", 4, 3, 0, false},         {"4.3.12r93733", 4, 3, 0, true},
        {"5.0.0r101573", 4, 9, 99, true},        {"4.2.0r1", 4, 2, 0, false},
        {"6.1.10_Ubuntur138449", 6, 1, 9, true}, {"7.1.4r165100", 7, 1, 4, false},
    };
    for (const auto& c : cases) {
        home.config("version = " + c.version + "\n");
        std::string version;
        EXPECT_EQ(vm.get_version_information(version), 0);
        EXPECT_EQ(version, c.version);
        // The comparison takes no version text as an argument; it works from this member, so the
        // text just read is stored first.
        vm.virtualbox_version = version;
        EXPECT_EQ(vm.is_virtualbox_version_newer(c.major, c.minor, c.release), c.newer)
            << c.version;
    }
}

TEST_F(Discovery, VersionBehindTheDriverWarning) {
    home.config("driver_missing = 1\n");
    std::string version;
    EXPECT_EQ(vm.get_version_information(version), 0);
    // The result has to be the version alone, although the tool's output begins with the warning.
    EXPECT_EQ(version, "7.0.14r161095");
    // The tool did print the warning first.
    EXPECT_EQ(home.calls().back().out.rfind("WARNING: The vboxdrv kernel module is not loaded.", 0),
              0u);
}

TEST_F(Discovery, NoGuestAdditionsImageIsANormalHost) {
    // VirtualBox names no image (an empty value): distributions package it
    // apart. The installation is found all the same.
    for (const char* conf : {"guest_additions =\n", "package = distribution\n"}) {
        SCOPED_TRACE(conf);
        home.config(conf);
        // A leftover value shows that initialize() clears the member when there is no image,
        // instead of leaving it as it was.
        vm.virtualbox_guest_additions = "old";
        EXPECT_EQ(initialize(), 0);
        EXPECT_EQ(vm.virtualbox_guest_additions, "");
        // The label is there with nothing after its padding, which is what separates this case
        // from the missing line tested below.
        EXPECT_NE(home.calls().back().out.find("Default Guest Additions ISO:     \n"),
                  std::string::npos);
    }
    EXPECT_EQ(vm.virtualbox_version, "7.0.14_Ubuntur161095");
    // An output without the line at all is no answer.
    home.config("");
    // With the query silent there is no line to read, and initialize() fails, where the empty
    // value gave 0.
    home.faults("list systemproperties | * | silent\n");
    EXPECT_EQ(initialize(), ERR_NOT_FOUND);
}

TEST_F(Discovery, KernelDriverWarningOfEitherPackage) {
    struct Case {
        const char* conf;
        DRIVER_WARNING warning;
        const char* advice;  // a part of VirtualBox's own advice
    } cases[] = {
        {"driver_missing = 1\n", DRIVER_WARNING::module_not_loaded, "sudo /sbin/vboxconfig"},
        {"driver_missing = 1\nversion = 5.0.40r115130\n", DRIVER_WARNING::module_not_loaded,
         "sudo /sbin/rcvboxdrv setup"},
        {"driver_missing = 1\npackage = distribution\nversion = 6.1.26r145957\n",
         DRIVER_WARNING::device_missing,
         "Please install the virtualbox-dkms package and the appropriate headers, most likely "
         "linux-headers-generic."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        home.config(c.conf);
        std::string message;
        testing::internal::CaptureStderr();
        // The caller gets the same message in all three cases; the kind of warning and
        // VirtualBox's advice go to host_info.
        EXPECT_FALSE(vm.is_system_ready(message));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(message, "Please update/recompile VirtualBox kernel drivers.");
        EXPECT_EQ(vm.host_info.driver_warning, c.warning);
        EXPECT_NE(vm.host_info.driver_advice.find(c.advice), std::string::npos)
            << vm.host_info.driver_advice;
        // The advice is cut out of the warning: the sentence about what will not work must not
        // come along.
        EXPECT_EQ(vm.host_info.driver_advice.find("You will not"), std::string::npos);
        EXPECT_NE(log.find(std::string("VirtualBox says: ")), std::string::npos) << log;
    }
    // The version behind the distribution's warning keeps its suffix.
    std::string version;
    // The last case's configuration still applies: version 6.1.26r145957 from the distribution
    // package reads as 6.1.26_Ubuntur145957.
    EXPECT_EQ(vm.get_version_information(version), 0);
    EXPECT_EQ(version, "6.1.26_Ubuntur145957");
}

// The name decides, not the mere presence of a pack: one called VNC counts as not installed.
TEST_F(Discovery, ExtensionPackUnderBothNames) {
    struct Case {
        std::string conf;
        bool installed;
    } cases[] = {
        {"", true},
        {"version = 6.1.38r153438\n", true},
        {"version = 7.1.4r165100\n", true},
        {"extpack_name = Oracle VirtualBox Extension Pack\n", true},
        {"extpack = none\n", false},
        {"extpack_name = VNC\n", false},
    };
    for (const auto& c : cases) {
        home.config(c.conf);
        EXPECT_EQ(vm.is_extpack_installed(), c.installed) << c.conf;
    }
    // A failing query is "not installed", never logged.
    home.faults("list extpacks | * | fail 0x80004005 broken\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vm.is_extpack_installed());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Discovery, SystemReadiness) {
    // The marker text shows which outcomes write the message; a ready host leaves it alone.
    std::string message = "untouched";
    EXPECT_TRUE(vm.is_system_ready(message));
    EXPECT_EQ(message, "untouched");

    home.config("driver_missing = 1\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vm.is_system_ready(message));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "Please update/recompile VirtualBox kernel drivers.");
    size_t first = log.find("WARNING: The vboxdrv kernel module is not loaded.\n");
    ASSERT_NE(first, std::string::npos) << log;
    // Searching from `first` also checks the order: the tool's own warning has to come before the
    // program's line.
    EXPECT_NE(log.find("): WARNING: Please update/recompile VirtualBox kernel drivers.\n", first),
              std::string::npos)
        << log;

    // Drops the driver warning, so that the silent query alone causes the next failure.
    home.config("");
    home.faults("list hostinfo | * | silent\n");
    message = "untouched";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vm.is_system_ready(message));
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "Communication with VM Hypervisor failed.");
    EXPECT_NE(log.find("WARNING: Communication with VM Hypervisor failed. (Possibly Out of "
                       "Memory).\n"),
              std::string::npos);
    // The newline right after "failed." keeps this search from matching the longer line with
    // "(Possibly Out of Memory)", so both lines must be present.
    EXPECT_NE(log.find("WARNING: Communication with VM Hypervisor failed.\n"), std::string::npos);

    // A failing query with a normal-looking output: not ready, message kept.
    home.faults("list hostinfo | * | fail 0x80004005 Processor count: 2\n");
    message = "untouched";
    testing::internal::CaptureStderr();
    // False does not imply a new message, so a caller needs a sensible value in it beforehand.
    EXPECT_FALSE(vm.is_system_ready(message));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "untouched");
}

TEST_F(Discovery, SlotDirectoryHasNoLengthLimit) {
    // Each round adds 51 characters until the path has at least 600; the single names stay short,
    // so only the total length is tested.
    std::string deep = home.slot;
    while (deep.size() < 600) deep += "/" + std::string(50, 'd');
    std::filesystem::create_directories(deep);
    // The slot is the working directory, so entering the deep directory makes it the slot to
    // report.
    vbox_test::ScopedChdir cd(deep);
    std::string dir;
    EXPECT_TRUE(vm.get_slot_directory(dir));
    EXPECT_EQ(dir, deep);
}

TEST_F(Discovery, InstallDirectoryIsEmpty) {
    // The preset "x" shows that the call empties the text and still reports success.
    std::string dir = "x";
    EXPECT_EQ(vm.get_install_directory(dir), 0);
    EXPECT_EQ(dir, "");
}

}  // namespace
