// Tests of the built VBoxManage stand-in's commands that need no running VM:
// the texts the controller relies on, error shapes and exit codes, and the
// media and registration life cycle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "os_util.h"
#include "vboxsim_testing.h"

namespace vboxsim {
namespace {

using simtest::has;
using simtest::Result;
using simtest::TempHome;

// One TempHome serves the whole test, so each config text is read by the next command started,
// with no restart in between. The default 7.0.14r161095 is compared with its newline, because the
// controller parses this output and one extra line such as the logo would spoil it.
TEST(VBoxManageCli, VersionIsConfigurable) {
    TempHome h;
    Result r = h.vbm({"-q", "--version"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "7.0.14r161095\n");
    h.config("version = 6.1.38r153438\n");
    EXPECT_EQ(h.vbm({"-q", "--version"}).out, "6.1.38r153438\n");
    // A version that carries a suffix but no "r" and revision is printed as given; nothing is
    // added to 6.1.16_Ubuntu. Here -q is left out too, which shows that --version prints no logo
    // even without it.
    h.config("version = 6.1.16_Ubuntu\n");
    EXPECT_EQ(h.vbm({"--version"}).out, "6.1.16_Ubuntu\n");
    for (const char* spelling : {"-v", "-V", "-version", "-Version"})
        EXPECT_EQ(h.vbm({"-q", spelling}).out, "6.1.16_Ubuntu\n") << spelling;
    Result build = h.vbm({"-q", "--dump-build-type"});
    EXPECT_EQ(build.exit, 0);
    EXPECT_EQ(build.out, "release\n");
}

TEST(VBoxManageCli, HelpAndNoArgumentsPrintUsage) {
    TempHome h;
    // The first case has no arguments at all, the second only --help. Both count as a request for
    // help, so the usage goes to standard output with exit code 0, unlike the usage that follows a
    // syntax error. Neither passes -q, hence the logo with the version number is expected.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
        Result r = h.vbm(args);
        EXPECT_EQ(r.exit, 0);
        EXPECT_TRUE(has(r.out, "Usage:")) << r.out;
        EXPECT_TRUE(has(r.out, "VBoxManage showvminfo <uuid|vmname>"));
        EXPECT_TRUE(has(r.out, "Command Line Management Interface Version 7.0.14"));
    }
    EXPECT_FALSE(has(h.vbm({"-q", "--help"}).out, "Management Interface"));
    // An unknown command is a syntax error and exits with 2. The tests below keep this apart from
    // exit code 1, which stands for a well-formed command that failed.
    Result bad = h.vbm({"-q", "frobnicate"});
    EXPECT_EQ(bad.exit, 2);
    EXPECT_TRUE(has(bad.err, "VBoxManage: error: Invalid command 'frobnicate'"));
    EXPECT_FALSE(has(bad.err, "Management Interface"));
    // Without -q a syntax error starts with the logo, on standard error.
    Result loud = h.vbm({"showvminfo"});
    EXPECT_EQ(loud.exit, 2);
    EXPECT_EQ(loud.out, "");
    // Searching backwards from position 0 can match at position 0 alone, so rfind(text, 0) == 0
    // means "starts with text". This form is used throughout the file where the beginning of an
    // output is fixed and the rest varies or does not matter.
    EXPECT_EQ(loud.err.rfind("Oracle VM VirtualBox Command Line Management Interface Version "
                             "7.0.14\nCopyright (C) 2005-2024 Oracle and/or its affiliates\n\n"
                             "Usage:\n\nVBoxManage showvminfo <uuid|vmname>",
                             0),
              0u)
        << loud.err;
}

TEST(VBoxManageCli, HostDiscoveryTexts) {
    TempHome h;
    // The service starts (and writes its log) for commands, not for the
    // version.
    h.must({"-q", "--version"});
    // This has to be checked before the first list command. That command starts the service and
    // writes the log, and from then on the file exists whatever --version does.
    EXPECT_FALSE(path_exists(h.home + "/VBoxSVC.log"));
    Result sp = h.vbm({"-q", "list", "systemproperties"});
    EXPECT_EQ(sp.exit, 0);
    std::string iso = h.home + "/VBoxGuestAdditions.iso";
    EXPECT_TRUE(has(sp.out, "\nDefault Guest Additions ISO:     " + iso + "\n")) << sp.out;
    EXPECT_TRUE(path_exists(iso));
    // A log that cannot be read becomes an empty string, which fails the prefix check instead of
    // ending the test with an exception. The version 7.0.14r161095 appears here in two parts,
    // "7.0.14 r161095", and the text stops at the bracket because what follows is not fixed.
    EXPECT_EQ(read_file(h.home + "/VBoxSVC.log")
                  .value_or("")
                  .rfind("00:00:00.000000 main     VirtualBox XPCOM Server 7.0.14 r161095 "
                         "linux.amd64 (",
                         0),
              0u);
    Result hi = h.vbm({"-q", "list", "hostinfo"});
    EXPECT_TRUE(has(hi.out, "\nProcessor count: ")) << hi.out;
    // The two lines are matched as one string, so their order and adjacency count as well. The
    // vmsave/vmload line belongs to the 7.0 text; the 6.1 check below expects it to be absent.
    EXPECT_TRUE(has(hi.out,
                    "Processor supports nested HW virtualization: no\n"
                    "Processor supports virt. vmsave/vmload: no\n"));
    EXPECT_TRUE(has(hi.out, "\nOperating system: Linux\nOperating system version: "));
    EXPECT_FALSE(has(hi.out, "WARNING"));
    Result ep = h.vbm({"-q", "list", "extpacks"});
    EXPECT_TRUE(
        has(ep.out, "Extension Packs: 1\nPack no. 0:     Oracle VM VirtualBox Extension Pack\n"))
        << ep.out;
    EXPECT_TRUE(has(ep.out, "VRDE Module:    VBoxVRDP\n"));
    EXPECT_TRUE(has(ep.out, "Crypto Module:  VBoxPuelCrypto\n"));

    // With 7.1 the pack name loses the "VM" that 7.0 printed, so a reader must not look for one
    // fixed name. The same config sets the processor count, which makes the hostinfo line
    // predictable on whatever host runs the test.
    h.config("version = 7.1.4r165100\nprocessor_count = 3\n");
    EXPECT_TRUE(has(h.vbm({"-q", "list", "extpacks"}).out,
                    "Pack no. 0:     Oracle VirtualBox Extension Pack\n"));
    EXPECT_TRUE(has(h.vbm({"-q", "list", "hostinfo"}).out, "\nProcessor count: 3\n"));
    h.config("version = 6.1.38r153438\n");
    // The padding differs by version: two spaces after the label in 6.1, four in 7.0. A parser has
    // to trim the value and not cut at a fixed column.
    EXPECT_TRUE(has(h.vbm({"-q", "list", "extpacks"}).out, "VRDE Module:  VBoxVRDP\n"));
    Result hi61 = h.vbm({"-q", "list", "hostinfo"});
    // The hostinfo lines grow with the version. 5.2 has neither the unrestricted guest line nor
    // the vmsave/vmload line, 6.1 has the first, and 7.0 also has the second.
    EXPECT_TRUE(has(hi61.out, "Processor supports unrestricted guest: yes\n"));
    EXPECT_FALSE(has(hi61.out, "vmsave/vmload"));
    h.config("version = 5.2.44r139111\n");
    EXPECT_FALSE(has(h.vbm({"-q", "list", "hostinfo"}).out, "unrestricted guest"));
    // No pack and no image are valid states, not errors. The pack list shrinks to its count line,
    // and the image label stays with an empty value, so a reader still finds the line and must
    // accept nothing after it.
    h.config("extpack = none\nguest_additions =\n");
    EXPECT_EQ(h.vbm({"-q", "list", "extpacks"}).out, "Extension Packs: 0\n");
    EXPECT_TRUE(has(h.vbm({"-q", "list", "systemproperties"}).out,
                    "\nDefault Guest Additions ISO:     \n"));
    h.config("driver_missing = 1\n");
    // The wrapper's warning goes to standard output ahead of the command's own text, and the
    // command still runs. A reader that takes the first line for data would therefore read the
    // warning, which is why both the start of the output and the later processor count are
    // checked.
    Result dw = h.vbm({"-q", "list", "hostinfo"});
    EXPECT_EQ(
        dw.out.rfind(
            "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n", 0),
        0u);
    EXPECT_TRUE(has(dw.out, "           sudo /sbin/vboxconfig\n"));
    EXPECT_TRUE(has(dw.out, "Processor count: "));
    // Before 5.1 the wrapper named another fix command.
    h.config("driver_missing = 1\nversion = 4.3.40r117173\n");
    // Even --version carries the warning, with the version as the line after it. The string runs
    // from the fix command to the version, so it also pins that nothing comes between the two.
    EXPECT_TRUE(has(h.vbm({"-q", "--version"}).out,
                    "         load. Please recompile the kernel module and install it by\n\n"
                    "           sudo /etc/init.d/vboxdrv setup\n\n"
                    "         You will not be able to start VMs until this problem is fixed.\n"
                    "4.3.40r117173\n"));
    // 5.0.40 is the middle range: 4.3.40 names /etc/init.d/vboxdrv, 5.0.40 names /sbin/rcvboxdrv,
    // and the configuration without a version above names /sbin/vboxconfig.
    h.config("driver_missing = 1\nversion = 5.0.40r115130\n");
    EXPECT_TRUE(
        has(h.vbm({"-q", "list", "hostinfo"}).out, "\n           sudo /sbin/rcvboxdrv setup\n\n"));
}

TEST(VBoxManageCli, DistributionPackagePersonality) {
    TempHome h;
    h.config("package = distribution\nversion = 6.1.26r145957\n");
    // The distribution package puts its own suffix in front of the revision: 6.1.26r145957 becomes
    // 6.1.26_Ubuntur145957. Code that splits the version at the first letter or underscore has to
    // cope with this form.
    EXPECT_EQ(h.vbm({"-q", "--version"}).out, "6.1.26_Ubuntur145957\n");
    // No image: the line with an empty value, and no file made.
    EXPECT_TRUE(has(h.vbm({"-q", "list", "systemproperties"}).out,
                    "\nDefault Guest Additions ISO:     \n"));
    // The same list command creates the image with the default package, so this check shows that
    // the package setting suppresses the file as well as the path.
    EXPECT_FALSE(path_exists(h.home + "/VBoxGuestAdditions.iso"));
    // A suffix given is kept; an image given is named.
    h.config(
        "package = distribution\nversion = 6.1.4_RPMFusionr136177\nguest_additions = /x.iso\n");
    EXPECT_EQ(h.vbm({"-q", "--version"}).out, "6.1.4_RPMFusionr136177\n");
    EXPECT_TRUE(has(h.vbm({"-q", "list", "systemproperties"}).out,
                    "\nDefault Guest Additions ISO:     /x.iso\n"));
    // Its wrapper's warning, before every command's output.
    h.config("package = distribution\ndriver_missing = 1\nversion = 6.1.26r145957\n");
    // The whole output is compared, which proves that the version is the last line and that this
    // warning replaces the other wrapper's text and does not add to it.
    EXPECT_EQ(h.vbm({"-q", "--version"}).out,
              "WARNING: The character device /dev/vboxdrv does not exist.\n"
              "         Please install the virtualbox-dkms package and the appropriate\n"
              "         headers, most likely linux-headers-generic.\n\n"
              "         You will not be able to start VMs until this problem is fixed.\n"
              "6.1.26_Ubuntur145957\n");
    EXPECT_EQ(h.vbm({"-q", "list", "hostinfo"})
                  .out.rfind("WARNING: The character device /dev/vboxdrv does not exist.\n", 0),
              0u);
}

TEST(VBoxManageCli, ExtensionPackOf72) {
    TempHome h;
    h.config("version = 7.2.4r170995\n");
    // 7.2.4 is the last version tested on the old side of the change, and 7.2.6 below is the first
    // on the new side. Together they hold the limit to the patch number.
    EXPECT_TRUE(has(h.vbm({"-q", "list", "extpacks"}).out, "VRDE Module:    VBoxVRDP\n"));
    // From 7.2.6 the server is VirtualBox's own: the pack names no module.
    h.config("version = 7.2.6r172322\n");
    Result ep = h.vbm({"-q", "list", "extpacks"});
    EXPECT_TRUE(has(ep.out, "Pack no. 0:     Oracle VirtualBox Extension Pack\n")) << ep.out;
    // The labels stay although their values are empty, so a pack without a VRDE module differs
    // from 7.2.4 only in what follows the colon. The pack is still reported as usable.
    EXPECT_TRUE(has(ep.out,
                    "Description:    Oracle Cloud Infrastructure integration, PXE ROM.\n"
                    "VRDE Module:    \nCrypto Module:  \nUsable:         true\n"))
        << ep.out;
    // 7.3.0 has a lower patch number than 7.2.6 but is the later version. It guards against
    // comparing the patch number alone: major and minor have to be compared first.
    h.config("version = 7.3.0r180000\n");
    EXPECT_TRUE(has(h.vbm({"-q", "list", "extpacks"}).out, "VRDE Module:    \n"));
    // Without raw mode hostinfo says what a host without VT-x lacks.
    h.config("hw_virtualization = 0\n");
    Result hi = h.vbm({"-q", "list", "hostinfo"});
    // Both lines are expected to say "no": nested paging is an extension of hardware
    // virtualization, so a host without the latter cannot report the former.
    EXPECT_TRUE(has(hi.out, "Processor supports HW virtualization: no\n")) << hi.out;
    EXPECT_TRUE(has(hi.out, "Processor supports nested paging: no\n")) << hi.out;
}

// "list ostypes": one block per type the stand-in accepts, fields aligned
// after the colon, blocks separated by a blank line.
TEST(VBoxManageCli, ListOstypesNamesTheTypesCreateVmAccepts) {
    TempHome h;
    // The first block is checked at the very start of the output and a later one behind "\n\n",
    // which pins both the missing heading and the blank line between blocks.
    Result r = h.vbm({"-q", "list", "ostypes"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(
        r.out.rfind("ID:          Other\nDescription: Other/Unknown\nFamily ID:   Other\n", 0), 0u)
        << r.out;
    EXPECT_TRUE(has(r.out,
                    "\n\nID:          Linux26_64\nDescription: Linux 2.6 / 3.x / 4.x / "
                    "5.x (64-bit)\nFamily ID:   Linux\nFamily Desc: Linux\n64 bit:      "
                    "true\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\nID:          Windows10_64\n")) << r.out;
    // An ID taken from the list is passed back to createvm, so the list and the accepted types
    // cannot drift apart for this entry. The machine is not registered, since acceptance of the
    // type is all that matters here.
    Result created =
        h.vbm({"-q", "createvm", "--name", "t", "--basefolder", h.home, "--ostype", "Linux26_64"});
    EXPECT_EQ(created.exit, 0) << created.out;
}

TEST(VBoxManageCli, CreateVmWritesSettingsAndLogsFolder) {
    TempHome h;
    Result r = h.vbm({"-q", "createvm", "--name", "kelvo_0123456789abcdef", "--basefolder", h.slot,
                      "--ostype", "Linux26_64", "--register"});
    // The remaining checks all need this machine, so a failure here ends the test instead of
    // producing a trail of follow-up errors.
    ASSERT_EQ(r.exit, 0) << r.err;
    // The name is used twice in the path: the base folder gets a folder of that name, and in it a
    // settings file with the extension .vbox. The controller can thus work out the path without
    // asking, and the texts below confirm it.
    std::string cfg = h.slot + "/kelvo_0123456789abcdef/kelvo_0123456789abcdef.vbox";
    EXPECT_TRUE(
        has(r.out, "Virtual machine 'kelvo_0123456789abcdef' is created and registered.\nUUID: "));
    EXPECT_TRUE(has(r.out, "Settings file: '" + cfg + "'\n"));
    EXPECT_TRUE(path_exists(cfg));
    EXPECT_TRUE(is_directory(h.slot + "/kelvo_0123456789abcdef/Logs"));
    Result info = h.vbm({"-q", "showvminfo", "kelvo_0123456789abcdef", "--machinereadable"});
    EXPECT_EQ(info.out.rfind("name=\"kelvo_0123456789abcdef\"\n", 0), 0u) << info.out;
    // Only the start of VMStateChangeTime is matched because its value is the current time. The
    // fixed part shows that the line comes directly after VMState.
    EXPECT_TRUE(has(info.out, "\nVMState=\"poweroff\"\nVMStateChangeTime=\""));
    EXPECT_TRUE(has(info.out, "\nCfgFile=\"" + cfg + "\"\n"));
    EXPECT_TRUE(has(info.out, "\nostype=\"Linux 2.6 / 3.x / 4.x / 5.x (64-bit)\"\n"));
    EXPECT_TRUE(has(info.out, "\nEncryption:     disabled\n"));  // 7.0's stray line
    EXPECT_FALSE(has(info.out, "platformArchitecture"));
    // The machine made under 7.0 is now shown as 7.1 would show it. The configured version changes
    // the output format, while the registry and the settings file stay as they are.
    h.config("version = 7.1.4r165100\n");
    Result info71 = h.vbm({"-q", "showvminfo", "kelvo_0123456789abcdef", "--machinereadable"});
    // In 7.1 platformArchitecture stands between groups and ostype. The prefix covers all of these
    // lines, so it checks the position and not just the presence.
    EXPECT_EQ(info71.out.rfind("name=\"kelvo_0123456789abcdef\"\ngroups=\"/\"\n"
                               "platformArchitecture=\"x86\"\nostype=\"",
                               0),
              0u)
        << info71.out;
    h.config("");
    Result human = h.vbm({"-q", "showvminfo", "kelvo_0123456789abcdef"});
    EXPECT_TRUE(has(human.out, "Name:                        kelvo_0123456789abcdef\n"))
        << human.out;
    EXPECT_TRUE(has(human.out, "\nState:                       powered off (since "));
    // The same name again: the settings file exists.
    Result again = h.vbm({"-q", "createvm", "--name", "kelvo_0123456789abcdef", "--basefolder",
                          h.slot, "--register"});
    // The name is well formed and the command line is valid, so the clash is an operation failure
    // with exit code 1. The message names the settings file, not the machine, and a second line
    // carries the result code.
    EXPECT_EQ(again.exit, 1);
    EXPECT_TRUE(
        has(again.err, "VBoxManage: error: Machine settings file '" + cfg + "' already exists\n"));
    EXPECT_TRUE(
        has(again.err, "Details: code VBOX_E_FILE_ERROR (0x80bb0004), component MachineWrap"));
    // A missing --name is found while the arguments are parsed and gives 2. The unknown type below
    // passes the parser and is refused afterwards as an invalid argument, 0x80070057, which gives
    // 1.
    Result noname = h.vbm({"-q", "createvm", "--basefolder", h.slot});
    EXPECT_EQ(noname.exit, 2);
    EXPECT_TRUE(has(noname.err, "VBoxManage: error: Parameter --name is required"));
    Result badtype =
        h.vbm({"-q", "createvm", "--name", "x", "--basefolder", h.slot, "--ostype", "Plan9"});
    EXPECT_EQ(badtype.exit, 1);
    EXPECT_TRUE(has(badtype.err, "(0x80070057)"));
}

TEST(VBoxManageCli, UnknownVmIsObjectNotFound) {
    TempHome h;
    struct Case {
        std::vector<std::string> args;
    };
    // The six commands differ in what they would do, but each looks up the machine first and must
    // report its absence in the same words. The arguments after the name are valid, so nothing
    // else can be the cause of the error.
    const Case cases[] = {{{"-q", "showvminfo", "ghost", "--machinereadable"}},
                          {{"-q", "modifyvm", "ghost", "--cpus", "2"}},
                          {{"-q", "startvm", "ghost", "--type", "headless"}},
                          {{"-q", "controlvm", "ghost", "pause"}},
                          {{"-q", "snapshot", "ghost", "list"}},
                          {{"-q", "unregistervm", "ghost", "--delete"}}};
    for (const auto& c : cases) {
        Result r = h.vbm(c.args);
        EXPECT_EQ(r.exit, 1) << c.args[1];
        // Errors belong on standard error. A message on standard output could be mistaken for data
        // by a caller that reads just that stream.
        EXPECT_EQ(r.out.find("VBoxManage"), std::string::npos);
        // The prefix ends inside the context line, right after "FindMachine(", so the common part
        // is pinned while the remainder of the line is left open.
        EXPECT_EQ(
            r.err.rfind(
                "VBoxManage: error: Could not find a registered machine named 'ghost'\n"
                "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
                "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n"
                "VBoxManage: error: Context: \"FindMachine(",
                0),
            0u)
            << c.args[1] << ": " << r.err;
    }
}

TEST(VBoxManageCli, ModifyVmValidatesOptionsAndValues) {
    TempHome h;
    h.must({"-q", "createvm", "--name", "m", "--basefolder", h.slot, "--register"});
    struct Case {
        std::vector<std::string> opts;
        int exit;
        const char* text;
    };
    // The exit code tells where a value was refused. "--cpus many" is no number and fails in the
    // parser with 2, while "--cpus 0" parses and is then found to be outside [1, 32], which gives
    // 1. 101 for the execution cap is likewise a readable number, one above 100 percent.
    const Case cases[] = {
        {{"--synthcpu", "on"}, 2, "VBoxManage: error: Unknown option: --synthcpu"},
        {{"--acpi", "maybe"}, 2, "VBoxManage: error: Invalid --acpi argument 'maybe'"},
        {{"--audio", "loud"}, 2, "Invalid --audio argument 'loud'"},
        {{"--cpus", "many"}, 2, "Invalid number 'many'"},
        {{"--memory"}, 2, "Missing argument to '--memory'"},
        {{"--nic1", "teleport"}, 2, "Invalid --nic1 argument 'teleport'"},
        {{"--natpf1", "bad"}, 2, "Invalid --natpf1 argument 'bad'"},
        {{"--cpus", "0"}, 1, "Invalid virtual CPU count: 0 (must be in range [1, 32])"},
        {{"--cpuexecutioncap", "101"}, 1, "(0x80070057)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-q", "modifyvm", "m"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        Result r = h.vbm(args);
        EXPECT_EQ(r.exit, c.exit) << c.opts[0];
        EXPECT_TRUE(has(r.err, c.text)) << c.opts[0] << ": " << r.err;
    }
    // Every option the controller uses is accepted and shows up.
    for (const auto& opts : std::vector<std::vector<std::string>>{
             {"--description", "result_7"},
             {"--cpus", "2"},
             {"--memory", "512"},
             {"--acpi", "on", "--ioapic", "on"},
             {"--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"},
             {"--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
             {"--usb", "off"},
             {"--uart1", "off", "--uart2", "off"},
             {"--lpt1", "off", "--lpt2", "off"},
             {"--audio", "none"},
             {"--clipboard", "disabled"},
             {"--draganddrop", "disabled"},
             {"--hwvirtex", "off"},
             {"--natpf1", ",tcp,127.0.0.1,2222,,22"},
             {"--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default",
              "--vrdeauthtype", "null", "--vrdeport", "3390"},
             {"--nicspeed1", "512"},
             {"--cableconnected1", "on"}}) {
        std::vector<std::string> args = {"-q", "modifyvm", "m"};
        args.insert(args.end(), opts.begin(), opts.end());
        Result r = h.vbm(args);
        EXPECT_EQ(r.exit, 0) << opts[0] << ": " << r.err;
    }
    Result info = h.vbm({"-q", "showvminfo", "m", "--machinereadable"});
    // Each text begins and ends with a newline, so it matches a whole line: "cpus=2" cannot be
    // satisfied by "cpus=20". The port rule was given without a name, and its name is built from
    // protocol, host port and guest port: tcp, 2222 and 22 give tcp_2222_22.
    for (const char* line : {"\ncpus=2\n", "\nmemory=512\n", "\nboot1=\"disk\"\n",
                             "\nhwvirtex=\"off\"\n", "\ndescription=\"result_7\"\n",
                             "\nForwarding(0)=\"tcp_2222_22,tcp,127.0.0.1,2222,,22\"\n",
                             "\nvrde=\"on\"\n", "\nvrdeports=\"3390\"\n", "\nnicspeed1=\"512\"\n",
                             "\ncableconnected1=\"on\"\n", "\naudio=\"none\"\n"})
        EXPECT_TRUE(has(info.out, line)) << line;
    // Spellings follow the version: 7.0 added the dashed names, 7.1 the
    // "--x86-" group, 6.1.0 renamed --clipboard to --clipboard-mode (the old
    // name came back in 6.1.4).
    struct Spelling {
        const char* version;
        std::vector<std::string> opts;
        bool known;
    };
    // Each row is run against the same machine "m", so accepted rows leave their settings behind.
    // That is why the 7.0 row adds its port rule as "web2" on port 8081: the 6.1 row before it
    // already stored "web" on 8080, and rule names must be unique. The refused rows store nothing.
    const Spelling spellings[] = {
        {"6.1.38r153438", {"--cable-connected1", "on"}, false},
        {"6.1.38r153438", {"--nat-pf1", "web,tcp,,8080,,80"}, false},
        {"6.1.38r153438", {"--nic-type1", "82540EM"}, false},
        {"6.1.38r153438", {"--audio-driver", "none"}, false},
        {"6.1.38r153438", {"--nic-speed1", "100"}, false},
        {"6.1.38r153438", {"--x86-hwvirtex", "on"}, false},
        {"5.2.44r139111", {"--clipboard-mode", "disabled"}, false},
        {"6.1.2r135662", {"--clipboard", "disabled"}, false},
        {"7.0.14r161095", {"--x86-hwvirtex", "on"}, false},
        {"6.1.38r153438", {"--cableconnected1", "on"}, true},
        {"6.1.38r153438", {"--natpf1", "web,tcp,,8080,,80"}, true},
        {"6.1.38r153438", {"--audio", "none"}, true},
        {"6.1.2r135662", {"--clipboard-mode", "disabled"}, true},
        {"6.1.10r138449", {"--clipboard", "disabled"}, true},
        {"5.2.44r139111", {"--clipboard", "disabled"}, true},
        {"7.0.14r161095", {"--cable-connected1", "on"}, true},
        {"7.0.14r161095", {"--nat-pf1", "web2,tcp,,8081,,80"}, true},
        {"7.0.14r161095", {"--nic-type1", "82540EM"}, true},
        {"7.0.14r161095", {"--audio-driver", "none"}, true},
        {"7.0.14r161095", {"--clipboard-mode", "disabled"}, true},
        {"7.0.14r161095", {"--hwvirtex", "on"}, true},
        {"7.1.4r165100", {"--x86-hwvirtex", "on"}, true},
        {"7.1.4r165100", {"--cableconnected1", "on"}, true},
    };
    for (const auto& c : spellings) {
        // The version is set before each command, since it decides which spellings the parser
        // knows. The rows can jump between versions, as no state depends on the version that was
        // set before.
        h.config(std::string("version = ") + c.version + "\n");
        std::vector<std::string> args = {"-q", "modifyvm", "m"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        Result r = h.vbm(args);
        if (c.known) {
            EXPECT_EQ(r.exit, 0) << c.version << " " << c.opts[0] << ": " << r.err;
        } else {
            EXPECT_EQ(r.exit, 2) << c.version << " " << c.opts[0];
            EXPECT_TRUE(has(r.err, "\nVBoxManage: error: Unknown option: " + c.opts[0] + "\n"))
                << c.version << ": " << r.err;
            // An unknown option is refused before the machine is touched, so the error must not
            // carry the result code lines that accompany a failed operation.
            EXPECT_FALSE(has(r.err, "Details: code")) << r.err;
        }
    }
    h.config("");
    // The name clashes with the one generated earlier for the rule without a name, although both
    // ports differ (2223 and 23 against 2222 and 22). The name alone decides, and the refusal is
    // an operation failure with exit code 1.
    Result dup = h.vbm({"-q", "modifyvm", "m", "--natpf1", "tcp_2222_22,tcp,,2223,,23"});
    EXPECT_EQ(dup.exit, 1);
    EXPECT_TRUE(has(dup.err, "A NAT rule of this name already exists"));
}

TEST(VBoxManageCli, MediaErrorsAndInUseReport) {
    TempHome h;
    std::string missing = h.slot + "/absent.vdi";
    Result r = h.vbm({"-q", "showhdinfo", missing});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err.rfind(
                  "VBoxManage: error: Could not find file for the medium '" + missing +
                      "' (VERR_FILE_NOT_FOUND)\nVBoxManage: error: Details: code VBOX_E_FILE_ERROR "
                      "(0x80bb0004), component MediumWrap, interface IMedium, callee nsISupports\n",
                  0),
              0u)
        << r.err;
    // The two codes distinguish what is missing. The slot folder exists and just the file is
    // absent, which gives VERR_FILE_NOT_FOUND; for /nowhere/x.vdi the folder is absent as well,
    // which gives VERR_PATH_NOT_FOUND.
    EXPECT_TRUE(has(h.vbm({"-q", "showhdinfo", "/nowhere/x.vdi"}).err, "(VERR_PATH_NOT_FOUND)"));
    // An argument in UUID form is looked up among the registered media and not treated as a path.
    // A miss is therefore "object not found", not a file error.
    Result unknown = h.vbm({"-q", "showhdinfo", "6f7e0000-1111-4222-8333-444455556666"});
    EXPECT_EQ(unknown.exit, 1);
    EXPECT_TRUE(
        has(unknown.err,
            "Could not find an open hard disk with UUID {6f7e0000-1111-4222-8333-444455556666}"));
    EXPECT_TRUE(has(unknown.err, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"));

    // An existing file is registered as a side effect; a changed UUID inside
    // the image then no longer matches the registry.
    std::string img =
        h.write_image("uuid 11111111-2222-4333-8444-555555555555\ncpu 0\n", "disk.vdi");
    Result first = h.vbm({"-q", "showhdinfo", img});
    EXPECT_EQ(first.exit, 0) << first.err;
    EXPECT_TRUE(has(first.out, "UUID:           11111111-2222-4333-8444-555555555555\n"));
    EXPECT_TRUE(has(first.out, "Location:       " + img + "\n"));
    // The image is registered now but attached to no machine, and in that state the line is left
    // out entirely instead of being printed with an empty value.
    EXPECT_FALSE(has(first.out, "In use by VMs:"));
    // The file is rewritten in place with another UUID while the registry keeps the first one. The
    // same path now leads to two identities, 9999... in the file and 1111... in the registry, and
    // the command must refuse to choose between them.
    h.write_image("uuid 99999999-2222-4333-8444-555555555555\ncpu 0\n", "disk.vdi");
    Result mismatch = h.vbm({"-q", "showhdinfo", img});
    EXPECT_EQ(mismatch.exit, 1);
    EXPECT_TRUE(
        has(mismatch.err,
            "UUID {99999999-2222-4333-8444-555555555555} of the medium '" + img +
                "' does not match the value {11111111-2222-4333-8444-555555555555} stored in "
                "the media registry"))
        << mismatch.err;
    EXPECT_TRUE(has(mismatch.err, "(0x80004005)"));

    // Attaching with --setuuid "" gives a fresh UUID and clears the clash.
    h.create_vm("vm1", "cpu 0\n");
    // Port 1 is used because create_vm has already put the machine's own disk on port 0, device 0
    // of this controller. Without the empty --setuuid the image would still carry the UUID that
    // clashes with the registry.
    h.must({"-q", "storageattach", "vm1", "--storagectl", "Hard Disk Controller", "--port", "1",
            "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", img});
    Result used = h.vbm({"-q", "showhdinfo", img});
    ASSERT_EQ(used.exit, 0) << used.err;
    Result info = h.vbm({"-q", "showvminfo", "vm1", "--machinereadable"});
    // The text searched for is seven characters long, so the value starts at p + 7 and a UUID
    // takes 36 characters. The leading newline keeps the search from stopping at a longer key that
    // ends in UUID.
    size_t p = info.out.find("\nUUID=\"");
    ASSERT_NE(p, std::string::npos);
    std::string vm_uuid = info.out.substr(p + 7, 36);
    EXPECT_TRUE(has(used.out, "In use by VMs:  vm1 (UUID: " + vm_uuid + ")\n")) << used.out;
    // A medium cannot be closed while a machine uses it. The refusal keeps the attachment from
    // pointing at a medium the registry no longer knows, so callers have to detach first.
    Result busy = h.vbm({"-q", "closemedium", "disk", img});
    EXPECT_EQ(busy.exit, 1);
    EXPECT_TRUE(has(busy.err, "VBOX_E_OBJECT_IN_USE (0x80bb000c)"));
    // Device 1 on this port is still free, so the missing file is the one reason for the failure
    // and an occupied slot cannot hide it.
    Result attach_missing =
        h.vbm({"-q", "storageattach", "vm1", "--storagectl", "Hard Disk Controller", "--port", "1",
               "--device", "1", "--type", "hdd", "--medium", missing});
    EXPECT_EQ(attach_missing.exit, 1);
    EXPECT_TRUE(has(attach_missing.err, "VBOX_E_FILE_ERROR (0x80bb0004)"));
}

TEST(VBoxManageCli, StorageAttachNeedsATypeUnlessTheSlotHasOne) {
    TempHome h;
    h.must({"-q", "createvm", "--name", "vm1", "--basefolder", h.slot, "--register"});
    h.must({"-q", "storagectl", "vm1", "--name", "IDE", "--add", "ide"});
    h.must({"-q", "storagectl", "vm1", "--name", "SATA", "--add", "sata"});
    h.must({"-q", "storagectl", "vm1", "--name", "Floppy", "--add", "floppy"});
    std::string disk = h.write_image("cpu 0\n", "disk.vdi");
    std::string other = h.write_image("cpu 0\n", "other.vdi");
    std::string iso = h.write_image("iso\n", "data.iso");
    std::string floppy = h.write_image(std::string(28672, '\0'), "floppy.img");
    // An empty type leaves the --type option out altogether, which is the case under test; passing
    // it with an empty value would be another command line.
    auto attach = [&](const std::string& ctl, const std::string& port, const std::string& medium,
                      const std::string& type) {
        std::vector<std::string> args = {
            "-q", "storageattach", "vm1", "--storagectl", ctl, "--port", port, "--device", "0"};
        if (!type.empty()) args.insert(args.end(), {"--type", type});
        args.insert(args.end(), {"--medium", medium});
        return h.vbm(args);
    };
    // Returns what the listing shows for one slot, or "?" if the key is absent, so that a missing
    // slot cannot be confused with an empty one, shown as "none". The search text adds five
    // characters to the key: for "IDE-0-0", seven long, the value starts 12 characters after p and
    // runs to the next quote.
    auto slot = [&](const std::string& key) {
        std::string out = h.vbm({"-q", "showvminfo", "vm1", "--machinereadable"}).out;
        size_t p = out.find("\n\"" + key + "\"=\"");
        return p == std::string::npos
                   ? std::string("?")
                   : out.substr(p + key.size() + 5,
                                out.find('"', p + key.size() + 5) - (p + key.size() + 5));
    };
    struct Case {
        const char* ctl;
        const char* port;
        std::string medium;
        const char* type;
        bool ok;
        const char* slot;  // the showvminfo key of the slot
        std::string after;
    };
    // The rows build on each other and must stay in this order. IDE port 0 is first refused
    // without a type, then filled with one, then changed to the other disk and finally emptied,
    // the last two without a type because the slot has one by then.
    const Case cases[] = {
        // An empty slot: nothing tells the device type, not even the name.
        {"IDE", "0", disk, "", false, "IDE-0-0", "none"},
        {"IDE", "1", iso, "", false, "IDE-1-0", "none"},
        {"SATA", "0", disk, "", false, "SATA-0-0", "none"},
        {"IDE", "0", disk, "hdd", true, "IDE-0-0", disk},
        // A slot that holds an attachment keeps its type.
        {"IDE", "0", other, "", true, "IDE-0-0", other},
        {"IDE", "0", "none", "", true, "IDE-0-0", "none"},
        // A floppy controller has but one kind of drive.
        {"Floppy", "0", floppy, "", true, "Floppy-0-0", floppy},
    };
    for (const auto& c : cases) {
        Result r = attach(c.ctl, c.port, c.medium, c.type);
        if (c.ok) {
            EXPECT_EQ(r.exit, 0) << c.slot << " " << c.medium << ": " << r.err;
            EXPECT_EQ(r.all(), "");
        } else {
            EXPECT_EQ(r.exit, 1) << c.slot << " " << c.medium;
            // The whole error is compared, so it must be this single line. It has no result code
            // lines although the exit code is 1, which sets it apart from the other failures in
            // this file.
            EXPECT_EQ(r.err, "VBoxManage: error: Argument --type must be specified\n");
        }
        // The slot is read back after refused commands too. This shows that a failed attach leaves
        // the slot as it was and not half changed.
        EXPECT_EQ(slot(c.slot), c.after) << c.slot << " " << c.medium;
    }
}

TEST(VBoxManageCli, RegisteredDiskWhoseFileVanishedIsStillKnown) {
    TempHome h;
    std::string img =
        h.write_image("uuid 11111111-2222-4333-8444-555555555555\ncpu 0\n", "disk.vdi");
    h.must({"-q", "showhdinfo", img});  // registers it
    // The file is deleted behind the registry's back, so the entry for it remains. The test then
    // goes through what each command makes of such an entry.
    remove_path(img);
    // Still registered: shown as inaccessible, no error, so the controller's
    // registration check sees it and can close it.
    Result shown = h.vbm({"-q", "showhdinfo", img});
    EXPECT_EQ(shown.exit, 0) << shown.err;
    // For a registered medium the missing file is part of the report on standard output, under
    // "Access Error", and not an error of the command. Standard error stays empty, and no result
    // code may appear in either stream.
    EXPECT_EQ(shown.err, "");
    EXPECT_TRUE(has(shown.out,
                    "UUID:           11111111-2222-4333-8444-555555555555\n"
                    "Parent UUID:    base\n"
                    "State:          inaccessible\n"
                    "Access Error:   Could not find file for the medium '" +
                        img + "' (VERR_FILE_NOT_FOUND)\n"))
        << shown.out;
    EXPECT_FALSE(has(shown.all(), "(0x"));
    // Attaching it needs the file.
    h.must({"-q", "createvm", "--name", "vm1", "--basefolder", h.slot, "--register"});
    h.must({"-q", "storagectl", "vm1", "--name", "Hard Disk Controller", "--add", "ide"});
    Result attach = h.vbm({"-q", "storageattach", "vm1", "--storagectl", "Hard Disk Controller",
                           "--port", "0", "--device", "0", "--type", "hdd", "--medium", img});
    EXPECT_EQ(attach.exit, 1);
    EXPECT_TRUE(has(attach.err, "VBoxManage: error: Could not find file for the medium '" + img +
                                    "' (VERR_FILE_NOT_FOUND)\n"))
        << attach.err;
    EXPECT_TRUE(has(attach.err, "VBOX_E_FILE_ERROR (0x80bb0004)"));
    // Closing works on the registry entry and does not need the file. If it did, an entry whose
    // file has vanished could not be removed through this command.
    Result close = h.vbm({"-q", "closemedium", "disk", img});
    EXPECT_EQ(close.exit, 0) << close.err;
    EXPECT_EQ(close.all(), "");
    // Closed: now the path is just a missing file.
    Result gone = h.vbm({"-q", "showhdinfo", img});
    EXPECT_EQ(gone.exit, 1);
    EXPECT_TRUE(has(gone.err, "VBOX_E_FILE_ERROR (0x80bb0004)"));
}

TEST(VBoxManageCli, TeardownRemovesMachineAndMedia) {
    TempHome h;
    h.create_vm("vm1", "cpu 0\n");
    // The disk image lies next to the machine's folder, not in it. Deleting the folder therefore
    // does not by itself remove the image, and the checks below can tell the two apart.
    std::string image = h.slot + "/vm1.vdi";
    std::string floppy = h.write_image(std::string(28672, '\0'), "floppy.img");
    h.must({"-q", "storagectl", "vm1", "--name", "Floppy Controller", "--add", "floppy"});
    h.must({"-q", "storageattach", "vm1", "--storagectl", "Floppy Controller", "--port", "0",
            "--device", "0", "--medium", floppy});
    h.must(
        {"-q", "bandwidthctl", "vm1", "add", "vm1_net", "--type", "network", "--limit", "1024G"});
    // The new limit replaces the first one. It is listed in bytes: 512K is 512 * 1024 = 524288.
    h.must({"-q", "bandwidthctl", "vm1", "set", "vm1_net", "--limit", "512K"});
    EXPECT_TRUE(has(h.vbm({"-q", "showvminfo", "vm1", "--machinereadable"}).out,
                    "\nBandwidthGroup0=\"vm1_net\",Network,524288\n"));
    // The controller's teardown order.
    h.must({"-q", "bandwidthctl", "vm1", "remove", "vm1_net"});
    // Removing a controller detaches what is attached to it. This has to happen before the machine
    // is unregistered with --delete, which would otherwise take the attached hard disk along, as
    // the next test shows.
    h.must({"-q", "storagectl", "vm1", "--name", "Hard Disk Controller", "--remove"});
    h.must({"-q", "storagectl", "vm1", "--name", "Floppy Controller", "--remove"});
    Result un = h.vbm({"-q", "unregistervm", "vm1", "--delete"});
    EXPECT_EQ(un.exit, 0) << un.err;
    // The progress display goes to standard error even when the command succeeds, so text on that
    // stream alone is no sign of failure; the exit code decides.
    EXPECT_TRUE(has(un.err, "100%"));
    EXPECT_FALSE(path_exists(h.slot + "/vm1/vm1.vbox"));
    EXPECT_FALSE(path_exists(h.slot + "/vm1"));
    EXPECT_TRUE(path_exists(image));  // detached before, so not deleted with the machine
    // After the detaching above the image is free and can be closed. With --delete this removes
    // the registry entry and the file, for hard disks and floppies alike.
    Result close = h.vbm({"-q", "closemedium", "disk", image, "--delete"});
    EXPECT_EQ(close.exit, 0) << close.err;
    EXPECT_FALSE(path_exists(image));
    EXPECT_EQ(h.vbm({"-q", "closemedium", "floppy", floppy, "--delete"}).exit, 0);
    EXPECT_FALSE(path_exists(floppy));
    // The empty list confirms that the machine has left the registry along with its files, and the
    // failing showvminfo confirms that it cannot be found by name either.
    EXPECT_EQ(h.vbm({"-q", "list", "vms"}).out, "");
    EXPECT_EQ(h.vbm({"-q", "showvminfo", "vm1"}).exit, 1);
}

TEST(VBoxManageCli, UnregisterDeleteTakesAttachedDisksAndRegisterRestores) {
    TempHome h;
    h.create_vm("vm1", "cpu 0\n");
    std::string cfg = h.slot + "/vm1/vm1.vbox";
    // Unregistered without --delete: the settings file stays and can be
    // registered again, with its media.
    h.must({"-q", "unregistervm", "vm1"});
    EXPECT_TRUE(path_exists(cfg));
    EXPECT_EQ(h.vbm({"-q", "showvminfo", "vm1"}).exit, 1);
    Result reg = h.vbm({"-q", "registervm", cfg});
    EXPECT_EQ(reg.exit, 0) << reg.err;
    EXPECT_EQ(reg.out, "");
    // The attachment is back after registering, so the settings file keeps the media together with
    // the machine and the caller does not have to attach the disk again.
    EXPECT_TRUE(has(h.vbm({"-q", "showvminfo", "vm1", "--machinereadable"}).out,
                    "\"Hard Disk Controller-0-0\"=\"" + h.slot + "/vm1.vdi\"\n"));
    // Registering the same settings file a second time fails; otherwise one machine could appear
    // twice in the registry.
    EXPECT_EQ(h.vbm({"-q", "registervm", cfg}).exit, 1);  // twice
    Result missing = h.vbm({"-q", "registervm", h.slot + "/none/none.vbox"});
    EXPECT_EQ(missing.exit, 1);
    EXPECT_TRUE(has(missing.err, "(0x80004005)"));
    // --delete takes the attached hard disk with it.
    h.must({"-q", "unregistervm", "vm1", "--delete"});
    EXPECT_FALSE(path_exists(h.slot + "/vm1.vdi"));
    EXPECT_FALSE(path_exists(cfg));
    EXPECT_TRUE(path_exists(h.home + "/VBoxSVC.log"));
}

TEST(VBoxManageCli, SnapshotsOfAStoppedMachine) {
    TempHome h;
    h.create_vm("vm1", "cpu 0\n");
    Result none = h.vbm({"-q", "snapshot", "vm1", "list"});
    EXPECT_EQ(none.exit, 1);
    // The sentence goes to standard output although the exit code is 1. A caller that treats each
    // failure here as an error with a message on standard error would misread a machine that
    // merely has no snapshots.
    EXPECT_EQ(none.out, "This machine does not have any snapshots\n");
    EXPECT_EQ(h.vbm({"-q", "snapshot", "vm1", "restorecurrent"}).exit, 1);
    Result t1 = h.vbm({"-q", "snapshot", "vm1", "take", "kelvo_60"});
    EXPECT_EQ(t1.exit, 0) << t1.err;
    EXPECT_EQ(t1.out.rfind("Snapshot taken. UUID: ", 0), 0u);
    EXPECT_TRUE(has(t1.err, "0%...10%"));
    h.must({"-q", "snapshot", "vm1", "take", "kelvo_120", "--description", "second"});
    Result list = h.vbm({"-q", "snapshot", "vm1", "list"});
    EXPECT_EQ(list.exit, 0);
    // "Snapshot taken. UUID: " is 22 characters long, so the UUID is the 36 characters from offset
    // 22. It is used below to name the snapshot without relying on its name.
    std::string u1 = t1.out.substr(22, 36);
    // The indentation shows the tree: the first snapshot is indented by three spaces and its child
    // by six. The second one is a child because it was taken while the first was current.
    EXPECT_EQ(
        list.out.rfind("   Name: kelvo_60 (UUID: " + u1 + ")\n      Name: kelvo_120 (UUID: ", 0),
        0u)
        << list.out;
    // The asterisk marks the current snapshot, which is the one taken last. The description
    // follows on a line of its own, indented three spaces deeper than the name it belongs to.
    EXPECT_TRUE(has(list.out, ") *\n         Description: second\n"));
    Result del = h.vbm({"-q", "snapshot", "vm1", "delete", u1});
    EXPECT_EQ(del.exit, 0) << del.err;
    EXPECT_EQ(del.out, "Deleting snapshot 'kelvo_60' (" + u1 + ")\n");
    Result after = h.vbm({"-q", "snapshot", "vm1", "list"});
    // When the parent is deleted, its child moves up and becomes the root, so kelvo_120 is now
    // indented by three spaces instead of six. It also remains current, as the restore below finds
    // it without a name.
    EXPECT_EQ(after.out.rfind("   Name: kelvo_120 (UUID: ", 0), 0u) << after.out;
    Result gone = h.vbm({"-q", "snapshot", "vm1", "delete", "nosuch"});
    EXPECT_EQ(gone.exit, 1);
    EXPECT_TRUE(has(gone.err, "Could not find a snapshot named 'nosuch'"));
    EXPECT_TRUE(has(h.vbm({"-q", "snapshot", "vm1", "restorecurrent"}).out,
                    "Restoring snapshot 'kelvo_120' ("));
    EXPECT_EQ(h.state("vm1"), "poweroff");
}

TEST(VBoxManageCli, RegistryChangesFromManyProcessesAreNotLost) {
    TempHome h;
    h.must({"-q", "createvm", "--name", "base", "--basefolder", h.slot, "--register"});
    std::vector<pid_t> kids;
    // Eight processes work on one registry at the same time. Each one adds a machine of its own
    // and also changes the shared machine "base". If a process read the registry, changed its copy
    // and wrote it back without excluding the others, it would wipe out a machine added in the
    // meantime.
    for (int i = 0; i < 8; ++i) {
        pid_t p = fork();
        if (p == 0) {
            Result r = h.vbm({"-q", "createvm", "--name", "vm" + std::to_string(i), "--basefolder",
                              h.slot, "--register"});
            Result s =
                h.vbm({"-q", "modifyvm", "base", "--description", "by " + std::to_string(i)});
            // _exit ends the child without running destructors or exit handlers, so the temporary
            // home and the test runner's state are left to the parent. The child's checks cannot
            // reach the parent's test result, hence both outcomes are folded into the exit status.
            _exit(r.exit == 0 && s.exit == 0 ? 0 : 1);
        }
        kids.push_back(p);
    }
    // All children must have ended before the list is read, or a machine could be missing just
    // because its process was still at work. A child killed by a signal counts as failed too,
    // since WIFEXITED is false for it.
    for (pid_t p : kids) {
        int st = 0;
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    Result list = h.vbm({"-q", "list", "vms"});
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(has(list.out, "\"vm" + std::to_string(i) + "\" {")) << list.out;
}

// Names of the entries of a directory (empty if it cannot be listed).
std::set<std::string> entries(const std::string& dir) {
    // A set makes the comparison independent of the order in which the file system lists the
    // entries, so two listings can be compared directly.
    std::set<std::string> names;
    std::error_code ec;
    // With the error code passed in, a directory that cannot be opened gives an end iterator and
    // not an exception, and the loop body does not run. An empty result can thus mean an empty or
    // a missing directory.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        names.insert(e.path().filename().string());
    return names;
}

// A registry that is there but cannot be read must not pass for an empty
// one: the service does not start, every command fails, and nothing
// replaces the file (which would lose every machine in it).
TEST(VBoxManageCli, UnreadableRegistryIsNeitherEmptyNorReplaced) {
    TempHome h;
    h.must({"-q", "createvm", "--name", "keep", "--basefolder", h.slot, "--register"});
    const std::string reg = h.home + "/vboxsim-registry";
    const std::string aside = reg + ".aside";
    const std::string saved = read_file(reg).value_or("");
    // The saved content is the yardstick for the checks below. If it were empty or did not name
    // the machine, comparing against it later would prove nothing, so the test stops here.
    ASSERT_TRUE(has(saved, "keep"));
    // The same text is expected for all commands in the loop below, because they fail before any
    // of them gets to its own work. It is compared in full, which leaves no room for a second
    // message.
    const std::string report =
        "VBoxManage: error: Failed to create the VirtualBox object!\n"
        "VBoxManage: error: Code NS_ERROR_FAILURE (0x80004005) - Operation failed (extended "
        "info not available)\n"
        "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
        "start.\n";
    auto link_target = [](const std::string& p) {
        char buf[512] = {0};
        // readlink does not end its result with a zero byte and returns the length, so the string
        // is built from that length. It reads the link itself without following it; a path that is
        // no link gives an empty string.
        ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    // One way of making the registry unreadable. The loop below calls make, runs the commands,
    // checks intact and the log text why, and then calls undo, which has to bring back the
    // original registry for the next case.
    struct Case {
        const char* what;
        std::function<void()> make;    // puts the unreadable thing in place
        std::function<bool()> intact;  // it is still there, unchanged
        const char* why;               // what the service log says
        std::function<void()> undo;
    };
    // The registry is moved and not copied, so the original file itself returns at the end.
    // ASSERT_EQ may be used since the lambda returns nothing; when it fails it leaves just this
    // lambda.
    auto move_aside = [&] { ASSERT_EQ(rename(reg.c_str(), aside.c_str()), 0); };
    // What stands in for the registry has to go first, because rename cannot put a file in the
    // place of a directory.
    auto move_back = [&] {
        remove_tree(reg);
        ASSERT_EQ(rename(aside.c_str(), reg.c_str()), 0);
    };
    std::vector<Case> cases = {
        {"a directory",
         [&] {
             move_aside();
             make_dirs(reg);
             // The file inside makes tampering visible: had the service removed the directory and
             // made a new one, the entry would be a directory again but "inside" would be gone.
             write_file_atomic(reg + "/inside", "x");
         },
         [&] { return is_directory(reg) && read_file(reg + "/inside") == "x"; }, "Is a directory",
         move_back},
        {"a symbolic link to itself",
         [&] {
             move_aside();
             // Following this link never reaches a file, so opening it fails. An existence test
             // that follows links fails as well, and that must not be taken for "there is no
             // registry yet".
             ASSERT_EQ(symlink(reg.c_str(), reg.c_str()), 0);
         },
         [&] { return link_target(reg) == reg; }, "Too many levels of symbolic links", move_back},
        {"a file whose read fails",
         [&] {
             move_aside();
             // This file can be opened, but reading from its start fails because nothing is mapped
             // at address 0. It covers an error that appears only after a successful open, where a
             // careless reader would see a file with no content.
             ASSERT_EQ(symlink("/proc/self/mem", reg.c_str()), 0);
         },
         [&] { return link_target(reg) == "/proc/self/mem"; }, "Input/output error", move_back},
        {"a FIFO",
         [&] {
             move_aside();
             // Opening a FIFO for reading normally blocks until a writer appears. The kind of the
             // file therefore has to be found out first, and the log gives that as the reason
             // instead of a system error text.
             ASSERT_EQ(mkfifo(reg.c_str(), 0600), 0);
         },
         [&] {
             struct stat st;
             // lstat looks at the entry itself, so the check holds only while the FIFO is still in
             // place under the registry's name.
             return lstat(reg.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
         },
         "not a regular file", move_back},
    };
    if (geteuid() != 0)  // the owner's own permissions do not bind root
        cases.push_back({"a file without read permission", [&] { chmod(reg.c_str(), 0); },
                         [&] {
                             // The permission is given back just long enough to compare the
                             // content and is then removed again, so the check leaves the case as
                             // make set it up. This case needs no move aside, since the registry
                             // file itself is the unreadable thing.
                             chmod(reg.c_str(), 0600);
                             bool same = read_file(reg) == saved;
                             chmod(reg.c_str(), 0);
                             return same;
                         },
                         "Permission denied", [&] { chmod(reg.c_str(), 0600); }});
    for (const auto& c : cases) {
        c.make();
        // The list mixes commands that read with commands that change the registry. The last two
        // matter most: on a registry wrongly taken for empty, createvm would write a new file
        // holding one machine and lose "keep".
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"list", "vms"},
                 {"list", "systemproperties"},
                 {"showvminfo", "keep"},
                 {"modifyvm", "keep", "--description", "changed"},
                 {"createvm", "--name", "new", "--basefolder", h.slot, "--register"}}) {
            std::vector<std::string> q = {"-q"};
            q.insert(q.end(), args.begin(), args.end());
            Result r = h.vbm(q, 10);
            EXPECT_EQ(r.exit, 1) << c.what << ": " << args[0];
            EXPECT_EQ(r.out, "") << c.what;
            EXPECT_EQ(r.err, report) << c.what << ": " << args[0];
        }
        EXPECT_TRUE(c.intact()) << c.what;
        // createvm must fail before it touches the base folder, not just before it registers the
        // machine.
        EXPECT_FALSE(path_exists(h.slot + "/new")) << c.what;
        // The user sees one general message for every cause, so the log is the place where the
        // path and the actual reason are found. It is written even though the service does not
        // start.
        EXPECT_TRUE(has(read_file(h.home + "/VBoxSVC.log").value_or(""),
                        " main     Cannot read the settings file '" + reg + "': " + c.why +
                            "; the service does not start\n"))
            << c.what;
        c.undo();
        // The comparison is with the content saved before the first case, so damage done in one
        // case shows up here and is not carried into the next unnoticed.
        EXPECT_EQ(read_file(reg), saved) << c.what;
        EXPECT_TRUE(has(h.vbm({"-q", "list", "vms"}).out, "\"keep\" {")) << c.what;
    }
}

// A name is the machine's own, but its folder and settings file get a plain
// file name: "..", "a/b" and the like neither write nor delete outside the
// base folder (without --basefolder: "VirtualBox VMs" in the user's home).
TEST(VBoxManageCli, MachineNamesThatAreNoFileNamesStayInTheBaseFolder) {
    TempHome h;
    const std::string user = h.root + "/user";
    make_dirs(user);
    const std::string base = h.slot + "/vms";
    struct Case {
        std::string name, file;
        bool default_folder;
    };
    // The slash becomes an underscore, and so does a leading dot: "../escape" gives "_._escape",
    // where the second dot may stay because "_." no longer leads upwards. Dots further inside are
    // harmless and are kept, as in "a_.._.._b". The name ".." is replaced in full and gives "__".
    const Case cases[] = {
        {"..", "__", false},
        {".", "_", false},
        {"../escape", "_._escape", false},
        {"a/../../b", "a_.._.._b", false},
        {"..", "__", true},
        {"/", "_", true},
    };
    // Both listings are taken before the first command, with the user folder already made.
    // Anything that escapes upwards from a base folder would show as an extra entry in the slot or
    // the root, and anything wrongly deleted as a missing one.
    const auto slot_before = entries(h.slot), root_before = entries(h.root);
    {
        // HOME points into the temporary tree while the rows run, so the default folder is made
        // there and not in the real home of whoever runs the tests. The braces end its lifetime
        // before the final checks.
        ScopedEnv home("HOME", user);
        for (const auto& c : cases) {
            std::string folder =
                (c.default_folder ? user + "/VirtualBox VMs" : base) + "/" + c.file;
            std::vector<std::string> args = {"-q", "createvm", "--name", c.name, "--register"};
            if (!c.default_folder) args.insert(args.end(), {"--basefolder", base});
            Result r = h.vbm(args);
            ASSERT_EQ(r.exit, 0) << c.name << ": " << r.err;
            EXPECT_TRUE(has(r.out, "Virtual machine '" + c.name + "' is created and registered.\n"))
                << r.out;
            // The two texts differ on purpose: the first names the machine by its real name, this
            // one shows the replaced form, used for the folder and again for the file in it.
            EXPECT_TRUE(has(r.out, "Settings file: '" + folder + "/" + c.file + ".vbox'\n"))
                << r.out;
            EXPECT_TRUE(is_directory(folder + "/Logs")) << folder;
            // The lookup uses the real name, so the replacement has not leaked into the registry.
            // The expected line is quoted with mr_quote to match the machine-readable format.
            Result info = h.vbm({"-q", "showvminfo", c.name, "--machinereadable"});
            EXPECT_EQ(info.out.rfind("name=" + mr_quote(c.name) + "\n", 0), 0u) << info.out;
            // Each machine is removed before the next row runs. The name ".." occurs twice in the
            // table, once per base folder, so the first one must be gone by then. It also puts the
            // deletion itself to the test with names that could lead outside.
            Result gone = h.vbm({"-q", "unregistervm", c.name, "--delete"});
            EXPECT_EQ(gone.exit, 0) << c.name << ": " << gone.err;
            EXPECT_FALSE(path_exists(folder)) << folder;
        }
    }
    auto slot_after = entries(h.slot);
    // The base folder is the single new entry allowed in the slot. It is taken out of the set, and
    // erase returning 1 proves that it was there; what remains must equal the listing from before.
    EXPECT_EQ(slot_after.erase("vms"), 1u);
    EXPECT_EQ(slot_after, slot_before);
    EXPECT_EQ(entries(h.root), root_before);
    EXPECT_EQ(entries(base), std::set<std::string>{});
    EXPECT_EQ(entries(user), std::set<std::string>{"VirtualBox VMs"});
    EXPECT_EQ(entries(user + "/VirtualBox VMs"), std::set<std::string>{});
}

// A createvm that fails after it made folders takes them away again, and
// leaves alone what was there before it.
TEST(VBoxManageCli, FailedCreateVmLeavesNothingBehind) {
    TempHome h;
    // A 245-byte name: its folder and settings file fit a file name, the
    // settings file's temporary twin does not, so writing it fails.
    const std::string name(245, 'k');
    // Neither "new" nor "base" exists yet, so createvm has to make both above the machine's
    // folder. The check that "new" is gone shows that the cleanup climbs as far as the first
    // folder the command made.
    const std::string fresh = h.slot + "/new/base";
    Result r = h.vbm({"-q", "createvm", "--name", name, "--basefolder", fresh, "--register"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.err, "VBoxManage: error: Could not write the settings file '" + fresh + "/" +
                               name + "/" + name + ".vbox' (File name too long)\n"))
        << r.err;
    EXPECT_TRUE(has(r.err, "VBOX_E_FILE_ERROR (0x80bb0004)"));
    EXPECT_FALSE(path_exists(h.slot + "/new"));
    // The machine's folder was there already, with a file of its own.
    const std::string folder = h.slot + "/" + name;
    make_dirs(folder);
    write_file_atomic(folder + "/mine.txt", "mine");
    Result again = h.vbm({"-q", "createvm", "--name", name, "--basefolder", h.slot, "--register"});
    EXPECT_EQ(again.exit, 1);
    // Here the machine's folder was not made by the command, so it has to stay, along with the
    // user's file. The exact set also shows that a Logs folder made on the way is removed.
    EXPECT_EQ(entries(folder), std::set<std::string>{"mine.txt"});
    EXPECT_EQ(read_file(folder + "/mine.txt"), "mine");
    EXPECT_EQ(h.vbm({"-q", "list", "vms"}).out, "");
}

// Every replaced file (the registry, a settings file) reaches the disk
// before its name points at it, and the rename is synced by its directory.
// Seen through strace; skipped where the system cannot trace.
TEST(VBoxManageCli, ReplacedFilesAreSyncedBeforeTheRename) {
    // The probe traces a trivial program. It fails both when strace is not installed and when
    // tracing is forbidden, as in some containers, and in either case the test is skipped and not
    // failed.
    if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is missing or cannot trace here";
    TempHome h;
    const std::string trace = h.root + "/trace.txt";
    // The command is built by hand because strace has to start VBoxManage. -f also follows child
    // processes, and -y prints the path behind each descriptor, which the checks below need to
    // tell whose fsync it was. Leak detection is turned off because LeakSanitizer does not work
    // under ptrace; options already set are kept in front of it.
    const std::string cmd = "cd '" + h.slot + "' && VBOX_USER_HOME='" + h.home +
                            "' ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                            "strace -f -qq -y -e trace=fsync,fdatasync,rename,renameat,renameat2 "
                            "-o '" +
                            trace + "' '" + simtest::bin_dir() +
                            "/VBoxManage' -q createvm --name vm1 --basefolder '" + h.slot +
                            "' --register >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto lines = split(read_file(trace).value_or(""), '\n');
    for (const std::string& target : {h.home + "/vboxsim-registry", h.slot + "/vm1/vm1.vbox"}) {
        // The number of lines stands for "not found", since no line has that index. The search
        // stops at the first rename whose last argument is the target.
        size_t renamed = lines.size();
        std::string tmp;
        for (size_t i = 0; i < lines.size() && renamed == lines.size(); ++i) {
            size_t q = lines[i].find("rename");
            size_t t = lines[i].find(", \"" + target + "\")");
            if (q == std::string::npos || t == std::string::npos) continue;
            // The first quote after the call's name opens the source path, which is the temporary
            // file. For rename("/h/r.tmp", "/h/r") this yields /h/r.tmp.
            size_t a = lines[i].find('"', q);
            tmp = lines[i].substr(a + 1, lines[i].find('"', a + 1) - a - 1);
            renamed = i;
        }
        ASSERT_LT(renamed, lines.size()) << target << " is never renamed into place";
        bool synced_before = false, dir_after = false;
        // Only lines before the rename count. If the name were switched first, a crash could leave
        // it pointing at a file whose content never reached the disk. The closing ">)" makes the
        // path match in full.
        for (size_t i = 0; i < renamed; ++i)
            synced_before =
                synced_before || (has(lines[i], "fsync(") && has(lines[i], "<" + tmp + ">)"));
        // The rename changes the directory, so it is the directory that must be synced, and this
        // can only count after the rename. Without it a crash could bring back the old file
        // although the command had reported success.
        for (size_t i = renamed + 1; i < lines.size(); ++i)
            dir_after = dir_after ||
                        (has(lines[i], "fsync(") && has(lines[i], "<" + dirname_of(target) + ">)"));
        EXPECT_TRUE(synced_before) << target;
        EXPECT_TRUE(dir_after) << target;
    }
}

}  // namespace
}  // namespace vboxsim
