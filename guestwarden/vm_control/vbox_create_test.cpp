// VM creation and registration against the VBoxManage stand-in: the exact
// argument vector of every command for given job records, compared with
// what the stand-in's call log says each run received; the acceleration
// decision; failures at a step; registration from a settings file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "error.h"
#include "floppyio.h"
#include "port_reservation.h"
#include "vbox.h"
#include "vbox_vm_fixture.h"

using namespace vbox_test;

namespace {

// The name every fixture here hands to configure_job as it prepares the record. The expected
// vectors repeat it as the machine argument, so a test that configured another name would mismatch
// from the first run on.
const std::string kName = "kelvo_0123456789abcdef";

// The commands every job starts with, up to the drag-and-drop row; the
// audio and clipboard options as VirtualBox 7.0 spells them unless given.
std::vector<Argv> head_commands(const std::string& slot, const std::string& description,
                                const Argv& network, const char* audio = "--audio-driver",
                                const char* clipboard = "--clipboard-mode") {
    // Thirteen runs in all: these six, then the network row and the six after it. The position of
    // a row is part of what is tested, since expect_same_calls compares run by run.
    std::vector<Argv> c = {
        {"createvm", "--name", kName, "--basefolder", slot, "--ostype", "Linux26_64", "--register"},
        {"modifyvm", kName, "--description", description},
        {"modifyvm", kName, "--cpus", "2"},
        {"modifyvm", kName, "--memory", "512"},
        {"modifyvm", kName, "--acpi", "on", "--ioapic", "on"},
        {"modifyvm", kName, "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4",
         "none"},
    };
    // The network options are spliced in behind the common prefix, so NAT and bridged jobs both
    // yield a single modifyvm run at the seventh place. With kNat that run has eight arguments.
    Argv net = {"modifyvm", kName};
    net.insert(net.end(), network.begin(), network.end());
    c.push_back(net);
    c.push_back({"modifyvm", kName, "--usb", "off"});
    c.push_back({"modifyvm", kName, "--uart1", "off", "--uart2", "off"});
    c.push_back({"modifyvm", kName, "--lpt1", "off", "--lpt2", "off"});
    c.push_back({"modifyvm", kName, audio, "none"});
    c.push_back({"modifyvm", kName, clipboard, "disabled"});
    c.push_back({"modifyvm", kName, "--draganddrop", "disabled"});
    return c;
}

// The cable starts unplugged. A job with networking plugs it in through a separate modifyvm run
// after the storage is set up, which the NetworkWithForwarding case expects.
const Argv kNat = {"--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"};

// The controller of a job that boots from its disk image. The ISO jobs expect a SATA controller
// with an explicit port count instead and spell that row out themselves.
Argv ide_controller() {
    return {"storagectl", kName,          "--name", "Hard Disk Controller", "--add",
            "ide",        "--controller", "PIIX4",  "--hostiocache",        "off"};
}

// Must come after the row that creates "Hard Disk Controller", because storageattach refers to the
// controller by that name.
Argv disk_attach(const std::string& slot) {
    return {"storageattach", kName,
            "--storagectl",  "Hard Disk Controller",
            "--port",        "0",
            "--device",      "0",
            "--type",        "hdd",
            "--setuuid",     "",
            "--medium",      slot + "/vm_image.vdi"};
}

// The context ISO on port 0, the guest additions on port 2.
std::vector<Argv> iso_attach(const std::string& slot, const std::string& additions) {
    // Port 1 stays free between the two. The cache-disk case fills it with a storageattach of its
    // own that runs after both of these.
    return {{"storageattach", kName, "--storagectl", "Hard Disk Controller", "--port", "0",
             "--device", "0", "--type", "dvddrive", "--medium", slot + "/context.iso"},
            {"storageattach", kName, "--storagectl", "Hard Disk Controller", "--port", "2",
             "--device", "0", "--type", "dvddrive", "--medium", additions}};
}

std::vector<Argv> bandwidth_group() {
    // The group has to exist before the network card can be assigned to it, so the order of the
    // two runs matters. Both rows derive the group's name from the machine name, which gives
    // "kelvo_0123456789abcdef_net".
    return {{"bandwidthctl", kName, "add", kName + "_net", "--type", "network", "--limit", "1024G"},
            {"modifyvm", kName, "--nicbandwidthgroup1", kName + "_net"}};
}

void append(std::vector<Argv>& to, const std::vector<Argv>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// What follows the head for a job with only its disk image, VirtualBox 7.0.
std::vector<Argv> disk_and_bandwidth(const std::string& slot) {
    // Controller, disk, then bandwidth group. Cases that put something between these steps, such
    // as the floppy controller, build the list from the single pieces instead.
    std::vector<Argv> c = {ide_controller(), disk_attach(slot)};
    append(c, bandwidth_group());
    return c;
}

// A failed ASSERT_EQ leaves this helper but not the calling test. It keeps the loop from indexing
// past the shorter list; the caller's later checks still run.
void expect_same_calls(const std::vector<Argv>& expected, const std::vector<Argv>& got) {
    ASSERT_EQ(expected.size(), got.size()) << "number of VBoxManage runs";
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], got[i]) << "run #" << i;
}

// One row of the creation table. The test applies `conf` first, then `setup`, runs create_vm, and
// calls `expected` last, so `expected` may read values that creation stored in the record.
struct CreateCase {
    const char* name;
    std::string conf;  // added to the stand-in's vboxsim.conf
    // Changes the default job that the fixture has already configured, so a row names just its
    // differences. The home is passed along because ISO jobs also need files in the slot
    // directory.
    std::function<void(VBOX_VM&, VBoxTestHome&)> setup;
    // The expected runs; `vm` is the record after create_vm (for the ports
    // it allocated).
    std::function<std::vector<Argv>(const VBOX_VM&, const std::string& slot)> expected;
};

// A description from the client's result name holding every character a
// shell or a naive splitter would act on.
const std::string kHostileDescription =
    "wu \"1\" $(touch pwned) `touch pwned2`; rm -rf x \\ 'q'\nline two";

// Test names (and failure messages) from the cases' `name`.
struct CaseName {
    template <class T>
    std::string operator()(const testing::TestParamInfo<T>& i) const {
        // googletest appends this to the test's name, so within a table each `name` must be unique
        // and made of letters, digits and underscores.
        return i.param.name;
    }
};

// Cases print as their names in failure messages.
void PrintTo(const CreateCase& c, std::ostream* os) {
    *os << c.name;
}

// One case of type Case in a fresh home holding the default job.
template <class Case>
class JobCase : public testing::TestWithParam<Case>, public VmUnderTest {
  protected:
    // Runs before the test body, so a case's own settings are laid over a complete default job.
    // googletest builds a new fixture object per case, and with it a new `vm` and `home`.
    void SetUp() override { configure_job(vm, home, kName); }
};

// To add a case, append its rows in the exact order in which create_vm issues them. The pieces
// head_commands, disk_and_bandwidth and iso_attach cover the common stretches; anything special to
// the job is pushed between or after them.
std::vector<CreateCase> create_cases() {
    return {
        {"DefaultJob", "",
         [](VBOX_VM& vm, VBoxTestHome&) { vm.vm_master_description = kHostileDescription; },
         [](const VBOX_VM&, const std::string& slot) {
             // The whole description, with its quotes, backslash and line break, has to arrive as
             // the one argument after --description. A split or an altered character would show up
             // as a different vector.
             auto c = head_commands(slot, kHostileDescription, kNat);
             append(c, disk_and_bandwidth(slot));
             return c;
         }},
        {"IsoContextualisationWithCacheDisk", "",
         [](VBOX_VM& vm, VBoxTestHome& home) { configure_iso_job(vm, home, "cache disk.vdi"); },
         [](const VBOX_VM& vm, const std::string& slot) {
             // "result_0" is the description expected whenever a case leaves vm_master_description
             // as configured.
             auto c = head_commands(slot, "result_0", kNat);
             // Three ports because port 0 takes the context ISO, port 1 the cache disk and port 2
             // the guest additions.
             c.push_back({"storagectl", kName, "--name", "Hard Disk Controller", "--add", "sata",
                          "--controller", "IntelAHCI", "--hostiocache", "off", "--portcount", "3"});
             append(c, iso_attach(slot, vm.virtualbox_guest_additions));
             // The file name contains a space on purpose of the check: the path must stay a single
             // argument.
             c.push_back({"storageattach", kName, "--storagectl", "Hard Disk Controller", "--port",
                          "1", "--device", "0", "--type", "hdd", "--setuuid", "", "--medium",
                          slot + "/cache disk.vdi"});
             append(c, bandwidth_group());
             return c;
         }},
        {"Floppy", "",
         [](VBOX_VM& vm, VBoxTestHome&) {
             // Floppy support needs both the switch and a file name; the image itself is made by
             // create_vm, so the case writes none.
             vm.enable_floppyio = true;
             vm.floppy_image_filename = "floppy.img";
         },
         [](const VBOX_VM&, const std::string& slot) {
             auto c = head_commands(slot, "result_0", kNat);
             // The floppy controller is created next to the disk controller, ahead of any
             // attachment, while the floppy image is attached at the very end, after the bandwidth
             // group.
             c.push_back(ide_controller());
             c.push_back({"storagectl", kName, "--name", "Floppy Controller", "--add", "floppy"});
             c.push_back(disk_attach(slot));
             append(c, bandwidth_group());
             c.push_back({"storageattach", kName, "--storagectl", "Floppy Controller", "--port",
                          "0", "--device", "0", "--medium", slot + "/floppy.img"});
             return c;
         }},
        {"NetworkWithForwarding", "",
         [](VBOX_VM& vm, VBoxTestHome&) {
             vm.enable_network = true;
             vm.port_forwards = {{8080, 80, false}, {2222, 22, true}};
             vm.pf_guest_port = 443;
             // Zero asks create_vm to choose a free host port and store it back in this field.
             vm.pf_host_port = 0;
         },
         [](const VBOX_VM& vm, const std::string& slot) {
             auto c = head_commands(slot, "result_0", kNat);
             append(c, disk_and_bandwidth(slot));
             c.push_back({"modifyvm", kName, "--cableconnected1", "on"});
             c.push_back({"modifyvm", kName, "--natpf1", ",tcp,127.0.0.1,8080,,80"});
             c.push_back({"modifyvm", kName, "--natpf1", ",tcp,,2222,,22"});
             // The pf_ pair comes after the job's own rules. Its host port differs from run to
             // run, so it is read from the record after creation.
             c.push_back({"modifyvm", kName, "--natpf1",
                          ",tcp,127.0.0.1," + std::to_string(vm.pf_host_port) + ",,443"});
             return c;
         }},
        {"RemoteDesktop", "", [](VBOX_VM& vm, VBoxTestHome&) { vm.enable_remotedesktop = true; },
         [](const VBOX_VM& vm, const std::string& slot) {
             auto c = head_commands(slot, "result_0", kNat);
             append(c, disk_and_bandwidth(slot));
             // The extension packs are queried first, as the answer decides whether the --vrde row
             // follows. The port in that row is the one create_vm stored in rd_host_port.
             c.push_back({"list", "extpacks"});
             c.push_back({"modifyvm", kName, "--vrde", "on", "--vrdeextpack", "default",
                          "--vrdeauthlibrary", "default", "--vrdeauthtype", "null", "--vrdeport",
                          std::to_string(vm.rd_host_port), "--vrdeaddress", "127.0.0.1"});
             return c;
         }},
        {"RemoteDesktopWithoutExtensionPack", "extpack = none\n",
         [](VBOX_VM& vm, VBoxTestHome&) { vm.enable_remotedesktop = true; },
         [](const VBOX_VM&, const std::string& slot) {
             auto c = head_commands(slot, "result_0", kNat);
             append(c, disk_and_bandwidth(slot));
             // The query still runs but no --vrde row follows it, and creation is nevertheless
             // expected to succeed.
             c.push_back({"list", "extpacks"});
             return c;
         }},
        {"BridgedWithSharedDirectory", "",
         [](VBOX_VM& vm, VBoxTestHome&) {
             vm.network_bridged_mode = true;
             vm.enable_shared_directory = true;
         },
         [](const VBOX_VM&, const std::string& slot) {
             // Bridged networking takes no NAT options, so --natdnsproxy1 is absent from this row;
             // the cable still starts unplugged.
             auto c =
                 head_commands(slot, "result_0", {"--nic1", "bridged", "--cableconnected1", "off"});
             append(c, disk_and_bandwidth(slot));
             c.push_back({"sharedfolder", "add", kName, "--name", "shared", "--hostpath",
                          slot + "/shared"});
             return c;
         }},
        {"VirtualBox61UsesTheRenamedClipboardOption", "version = 6.1.2r151790\n",
         [](VBOX_VM& vm, VBoxTestHome&) { vm.virtualbox_version = "6.1.2r151790"; },
         [](const VBOX_VM&, const std::string& slot) {
             // Between the two naming schemes: the audio option keeps its old spelling here, while
             // the clipboard option already has the new one.
             auto c = head_commands(slot, "result_0", kNat, "--audio");
             append(c, disk_and_bandwidth(slot));
             return c;
         }},
        {"VirtualBox42IsoUsesSataPortCountAndOldSpellings", "version = 4.2.16r86992\n",
         [](VBOX_VM& vm, VBoxTestHome& home) {
             vm.virtualbox_version = "4.2.16r86992";
             vm.enable_isocontextualization = true;
             vm.iso_image_filename = "context.iso";
             vm.cache_disk_filename = "cache.vdi";  // no cache disk option: not attached
             write_file(home.slot + "/context.iso", "iso\n");
         },
         [](const VBOX_VM& vm, const std::string& slot) {
             auto c = head_commands(slot, "result_0", kNat, "--audio", "--clipboard");
             // This release spells the option --sataportcount. The count stays 3 although port 1
             // remains unused, because the guest additions still sit on port 2.
             c.push_back({"storagectl", kName, "--name", "Hard Disk Controller", "--add", "sata",
                          "--controller", "IntelAHCI", "--hostiocache", "off", "--sataportcount",
                          "3"});
             append(c, iso_attach(slot, vm.virtualbox_guest_additions));
             append(c, bandwidth_group());
             return c;
         }},
        // Bandwidth groups came with 4.2.0: a release before it has none.
        {"VirtualBoxBefore42HasNoNetworkBandwidthGroup", "version = 4.1.18r78361\n",
         [](VBOX_VM& vm, VBoxTestHome&) { vm.virtualbox_version = "4.1.18r78361"; },
         [](const VBOX_VM&, const std::string& slot) {
             auto c = head_commands(slot, "result_0", kNat, "--audio", "--clipboard");
             // Added piece by piece, since disk_and_bandwidth would bring in the two group rows.
             // The disk attachment is therefore the final run.
             c.push_back(ide_controller());
             c.push_back(disk_attach(slot));
             return c;
         }},
    };
}

using CreateCommands = JobCase<CreateCase>;

// Compares whole argument vectors rather than a joined command line, so an argument that was
// split, merged or dropped cannot go unnoticed.
TEST_P(CreateCommands, EachCommandReachesTheToolAsTheExpectedArgumentVector) {
    const CreateCase& tc = GetParam();
    home.config(tc.conf);
    tc.setup(vm, home);

    // Must precede the call to tc.expected, which reads the ports from the record. If creation
    // fails, the test ends here, because the comparison would only add noise.
    ASSERT_EQ(0, vm.create_vm());
    expect_same_calls(tc.expected(vm, home.slot), home.call_args());
    // create_vm passes over the failure of some steps, so its zero result does not prove that each
    // command was accepted. The exit codes in the call log do.
    for (const auto& c : home.calls()) EXPECT_EQ(0, c.exit) << c.err;
    EXPECT_EQ(kName, vm.vm_name);
    // Nothing reached a shell.
    EXPECT_FALSE(std::filesystem::exists(home.slot + "/pwned"));
    // Only the DefaultJob row carries the touch commands, so for the other rows these two checks
    // hold trivially.
    EXPECT_FALSE(std::filesystem::exists(home.slot + "/pwned2"));
}

INSTANTIATE_TEST_SUITE_P(Jobs, CreateCommands, testing::ValuesIn(create_cases()), CaseName());

// ---------------------------------------------------------------------------
// What creation leaves behind

// The default job in a fresh home; the call log and the waits start empty.
class CreateVm : public testing::Test, public VmUnderTest {
  protected:
    void SetUp() override { configure_job(vm, home, kName); }
};
using RegisterVm = CreateVm;

TEST_F(CreateVm, DefaultJobLeavesARegisteredVmWithItsSettingsFile) {
    ASSERT_EQ(0, vm.create_vm());
    EXPECT_TRUE(std::filesystem::exists(home.slot + "/" + kName + "/" + kName + ".vbox"));
    // is_registered answers with an error code: 0 means registered, ERR_NOT_FOUND that the machine
    // is unknown.
    EXPECT_EQ(0, vm.is_registered());
    EXPECT_TRUE(vm.is_hdd_registered());
    // Without networking, a forwarding rule or remote desktop no port is chosen, so both fields
    // stay 0.
    EXPECT_EQ(0, vm.pf_host_port);
    EXPECT_EQ(0, vm.rd_host_port);
    EXPECT_EQ(nullptr, vm.floppy_io);
    // A wait is recorded for each retry, so an empty list shows that every step went through at
    // the first attempt.
    EXPECT_TRUE(recorded_waits().empty());
}

TEST_F(CreateVm, FloppyJobOwnsAFreshEmptyExchangeImage) {
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "floppy.img";
    // Old content of a different size: if creation reused the file, the 100 bytes would still be
    // there instead of the 28672 zero bytes expected below.
    write_file(home.slot + "/floppy.img", std::string(100, 'x'));  // left by an earlier run
    ASSERT_EQ(0, vm.create_vm());
    ASSERT_NE(nullptr, vm.floppy_io);
    EXPECT_TRUE(vm.floppy_io->ready());
    EXPECT_EQ(std::string(28672, '\0'), read_file(home.slot + "/floppy.img"));
}

TEST_F(CreateVm, UnwritableFloppyImageIsAWriteFailureAfterTheController) {
    vm.enable_floppyio = true;
    // The folder does not exist, so the image file cannot be created.
    vm.floppy_image_filename = "no such folder/floppy.img";
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_FWRITE, vm.create_vm());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(log, " Creating virtual floppy image failed.\n")) << log;
    EXPECT_TRUE(has(log,
                    " Error Code '-3' Error Message 'Error while creating floppy I/O "
                    "file!'\n"))
        << log;
    EXPECT_NE(nullptr, vm.floppy_io);  // kept by the record
    // The last run is the one that assigns the bandwidth group. So the image is made after that
    // step, and on failure the floppy's storageattach is never issued.
    Argv last = home.call_args().back();
    EXPECT_EQ("modifyvm", last[0]);
    EXPECT_EQ("--nicbandwidthgroup1", last[2]);
}

TEST_F(CreateVm, NetworkRulesFromTheJobAreNotAddedWithoutNetwork) {
    // Both sources of rules are filled in, the list and the pf_ pair, while enable_network keeps
    // the value of the default job.
    vm.port_forwards = {{8080, 80, false}};
    vm.pf_guest_port = 22;
    ASSERT_EQ(0, vm.create_vm());
    for (const auto& a : home.call_args())
        for (const auto& arg : a) EXPECT_NE("--natpf1", arg);
    EXPECT_EQ(0, vm.pf_host_port);
    // The list keeps its one rule. With networking on, the pf_ pair would have been appended as a
    // second.
    EXPECT_EQ(1u, vm.port_forwards.size());
}

TEST_F(CreateVm, ForwardingRuleWithAGivenHostPortKeepsIt) {
    vm.enable_network = true;
    vm.pf_guest_port = 22;
    vm.pf_host_port = 40022;
    ASSERT_EQ(0, vm.create_vm());
    EXPECT_EQ(40022, vm.pf_host_port);
    // create_vm turns the pf_ pair into an ordinary rule in port_forwards: host 40022, guest 22,
    // not remote. That is why the resulting argument has the form of a local rule.
    ASSERT_EQ(1u, vm.port_forwards.size());
    EXPECT_EQ(40022, vm.port_forwards[0].host_port);
    EXPECT_EQ(22, vm.port_forwards[0].guest_port);
    EXPECT_FALSE(vm.port_forwards[0].is_remote);
    Argv expected = {"modifyvm", kName, "--natpf1", ",tcp,127.0.0.1,40022,,22"};
    EXPECT_EQ(expected, home.call_args().back());
}

TEST_F(CreateVm, ChosenPortsAreReservedInTheHomeUntilTheCleanUp) {
    // The reservations are lock files in this directory, so the record has to point at the test's
    // own home.
    vm.virtualbox_home_directory = home.home;
    vm.enable_network = true;
    vm.pf_guest_port = 22;
    vm.enable_remotedesktop = true;
    ASSERT_EQ(0, vm.create_vm());
    ASSERT_GT(vm.pf_host_port, 0);
    ASSERT_GT(vm.rd_host_port, 0);
    // The two ports are picked within the same creation; the reservation of the first has to keep
    // the second from getting the same number.
    EXPECT_NE(vm.pf_host_port, vm.rd_host_port);
    // Each port is checked twice: as a reservation this process holds, and as a lock file on disk.
    for (int port : {vm.pf_host_port, vm.rd_host_port}) {
        EXPECT_TRUE(kelvo_port_reserved_here(home.home, port)) << port;
        EXPECT_TRUE(std::filesystem::exists(home.home + "/guestwarden-port-" +
                                            std::to_string(port) + ".lock"));
    }
    // Clean-up has to undo both sides, the reservation held in the process and its file.
    vm.cleanup();
    for (int port : {vm.pf_host_port, vm.rd_host_port}) {
        EXPECT_FALSE(kelvo_port_reserved_here(home.home, port)) << port;
        EXPECT_FALSE(std::filesystem::exists(home.home + "/guestwarden-port-" +
                                             std::to_string(port) + ".lock"));
    }
}

TEST(CreateVmPortForwarding, PortsOutsideTheRangeAreRefusedBeforeAnyRuleIsAdded) {
    // The pf_ pair and the rule list are separate inputs, and each row spoils just one value. A
    // guest port of 0 in the pair means there is no such rule, which leaves the list alone under
    // test.
    struct Case {
        int pf_guest, pf_host;
        std::vector<PORT_FORWARD> rules;
    };
    // In the rows with 65536 and -22 the host port is 0, which by itself is a valid request for a
    // free port, so the refusal comes from the guest port. In the last two rows the first rule is
    // valid and the second is not.
    const Case cases[] = {
        {22, 70000, {}},                                    // host port from a damaged checkpoint
        {22, -5, {}},                                       //
        {65536, 0, {}},                                     // guest port past the range
        {-22, 0, {}},                                       //
        {0, 0, {{8080, 80, false}, {0, 22, false}}},        // a rule without a host port
        {0, 0, {{8080, 80, false}, {2222, 65536, false}}},  // a guest port past the range
    };
    for (const Case& c : cases) {
        // Built anew for each row, so that the call log and the record of one row cannot influence
        // the next.
        VmUnderTest t;
        configure_job(t.vm, t.home);
        t.vm.enable_network = true;
        t.vm.pf_guest_port = c.pf_guest;
        t.vm.pf_host_port = c.pf_host;
        t.vm.port_forwards = c.rules;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ERR_INVALID_PARAM, t.vm.create_vm());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(has(log, "ERROR: Port forwarding rule outside the port range")) << log;
        // Also holds for the rows whose first rule is valid: the full list must be checked before
        // the first --natpf1 run, or 8080 to 80 would already be in place at the refusal.
        for (const auto& a : t.home.call_args())
            for (const auto& arg : a) EXPECT_NE("--natpf1", arg);
        // The pf_ pair must not have been appended either. For {22, 70000} the list still has 0
        // entries, and the host port below still reads 70000.
        EXPECT_EQ(c.rules.size(), t.vm.port_forwards.size());
        EXPECT_EQ(c.pf_host, t.vm.pf_host_port);
    }
}

// ---------------------------------------------------------------------------
// Hardware acceleration

struct AccelCase {
    // One host, client and guest combination with the outcome expected from create_vm. The feature
    // string, the client version and the flag for failed extensions go to set_init_data; the
    // processor count and the guest type go into the record.
    const char* name;
    const char* features;
    int major, minor, release;
    bool extensions_disabled;
    const char* cpus;
    const char* os;
    int result;            // of create_vm
    bool hwvirtex_off;     // "--hwvirtex off" was run
    const char* messages;  // each line logged, in order ('|' separates them)
};

// Without usable extensions a 64-bit guest is refused, while a 32-bit one runs with "--hwvirtex
// off". The version rows pin a boundary: client 7.2.16 with one processor falls back, whereas
// 7.2.17 with one, or 7.2.16 with two, keeps acceleration.
const AccelCase kAccelCases[] = {
    {"NoExtensions64BitGuestIsRefused", "fpu sse2", 7, 4, 0, false, "2", "Linux26_64",
     ERR_INVALID_PARAM, false,
     "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
     "acceleration support.\n|ERROR: Invalid configuration.  VM type requires acceleration but "
     "the current configuration cannot support it.\n"},
    {"NoExtensions32BitGuestRunsWithout", "fpu sse2", 7, 4, 0, false, "2", "Linux26", 0, true,
     "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
     "acceleration support.\n|Disabling hardware acceleration support for virtualization.\n"},
    {"AmdExtensionsKeepAcceleration", "fpu svm", 7, 4, 0, false, "2", "Linux26_64", 0, false, ""},
    // A hypervisor that passes VT-x through runs VMs nested, with it.
    {"UnderAHypervisorWithNestedVirtualisation", "vmx hypervisor", 7, 4, 0, false, "2",
     "Linux26_64", 0, false, ""},
    {"UnderAHypervisorWithoutNestedVirtualisation", "hypervisor sse2", 7, 4, 0, false, "2",
     "Linux26", 0, true,
     "Running under Hypervisor without nested virtualisation. Disabling VirtualBox hardware "
     "acceleration support.\n"},
    {"UnderAHypervisorWithoutNestedVirtualisation64BitGuestIsRefused", "hypervisor sse2", 7, 4, 0,
     false, "2", "Linux26_64", ERR_INVALID_PARAM, false,
     "Running under Hypervisor without nested virtualisation.|ERROR: Invalid configuration."},
    {"OldClientWithOneCpuIsTheLegacyFallback", "vmx", 7, 2, 16, false, "1", "Linux26", 0, true,
     "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
     "support.\n| NOTE: Upgrading to KELVO 7.2.16 or better may re-enable hardware "
     "acceleration.\n"},
    {"OldClientWithTwoCpus", "vmx", 7, 2, 16, false, "2", "Linux26_64", 0, false, ""},
    {"NewClientReportsFailedExtensions", "vmx", 7, 2, 17, true, "1", "Linux26", 0, true,
     "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
     "acceleration support.\n"},
    {"NewClientWithOneCpuKeepsAcceleration", "vmx", 7, 2, 17, false, "1", "Linux26_64", 0, false,
     ""},
};

void PrintTo(const AccelCase& c, std::ostream* os) {
    *os << c.name;
}
using Acceleration = JobCase<AccelCase>;

TEST_P(Acceleration, DecisionFollowsHostClientAndGuestType) {
    const AccelCase& tc = GetParam();
    // Has to be in place before create_vm, which takes its decision from this data.
    set_init_data(tc.features, tc.major, tc.minor, tc.release, tc.extensions_disabled);
    vm.vm_cpu_count = tc.cpus;
    vm.os_name = tc.os;

    testing::internal::CaptureStderr();
    EXPECT_EQ(tc.result, vm.create_vm());
    std::string log = testing::internal::GetCapturedStderr();

    // The positions are collected along with the flag, because the place of the --hwvirtex run is
    // checked too.
    bool hwvirtex = false;
    size_t draganddrop_at = 0, hwvirtex_at = 0;
    auto calls = home.call_args();
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] == Argv{"modifyvm", kName, "--hwvirtex", "off"}) {
            hwvirtex = true;
            hwvirtex_at = i;
        }
        if (calls[i] == Argv{"modifyvm", kName, "--draganddrop", "disabled"}) draganddrop_at = i;
    }
    EXPECT_EQ(tc.hwvirtex_off, hwvirtex);
    if (hwvirtex) {
        // The run belongs directly between the head and the storage steps. With thirteen head
        // commands, drag-and-drop is at index 12, --hwvirtex at 13 and storagectl at 14.
        EXPECT_EQ(draganddrop_at + 1, hwvirtex_at);
        EXPECT_EQ("storagectl", calls.at(hwvirtex_at + 1)[0]);
    }
    if (tc.result != 0) {
        // Refused before anything is registered: nothing is left for a
        // later run to start.
        EXPECT_EQ(calls.size(), 0u) << "ran commands before the refusal";
    }
    // The record must read `none` exactly when acceleration is kept. The result is part of the
    // condition because a refused job has hwvirtex_off false as well, without having acceleration.
    EXPECT_EQ(vm.no_acceleration == NO_ACCELERATION::none, !tc.hwvirtex_off && tc.result == 0);

    // `from` moves behind each message found, so the next one must appear later in the log; this
    // is what enforces the order.
    size_t from = 0;
    std::string messages = tc.messages;
    for (size_t start = 0; start < messages.size();) {
        size_t bar = messages.find('|', start);
        // Without a further bar, substr receives npos and takes the rest. For "A|B" the first pass
        // yields "A" and sets start to 2; the second yields "B" and sets it to 3, the length,
        // which ends the loop.
        std::string line = messages.substr(start, bar == std::string::npos ? bar : bar - start);
        size_t at = log.find(line, from);
        EXPECT_NE(std::string::npos, at) << "missing in order: " << line << "\nlog:\n" << log;
        // A message that was not found leaves `from` alone, so the remaining ones are still looked
        // for from the last match.
        if (at != std::string::npos) from = at + line.size();
        start = bar == std::string::npos ? messages.size() : bar + 1;
    }
    // A row that lists no messages demands more than an empty check: the log must not mention
    // acceleration at all.
    if (!*tc.messages) {
        EXPECT_FALSE(has(log, "acceleration")) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, Acceleration, testing::ValuesIn(kAccelCases), CaseName());

// ---------------------------------------------------------------------------
// Failures at a step

struct FailureCase {
    const char* name;
    const char* fault;  // vboxsim-faults rule
    int result;
    // Compared as a prefix: {"createvm"} matches a createvm run with whatever arguments follow,
    // while the modifyvm rows give enough words to tell one modifyvm step from another.
    Argv last;     // the last command run (its attempts included)
    int attempts;  // runs of the last command
};

// The result codes have their top bit set, so the casts turn them into negative ints, as create_vm
// returns them: 0x80004005 becomes -2147467259. In the last row the tool exits with 2, and the
// expected result is 0x80070057 rather than that 2.
std::vector<FailureCase> failure_cases() {
    return {
        {"CreateFails",
         "createvm * | * | fail 0x80004005 creation refused\n",
         (int)0x80004005u,
         {"createvm"},
         6},
        {"MemoryFailsAndNothingLaterRuns",
         "modifyvm * --memory * | * | fail 0x80004005 bad memory\n",
         (int)0x80004005u,
         {"modifyvm", kName, "--memory", "512"},
         6},
        {"LockedSessionRetriesWithGrowingWaits",
         "modifyvm * --acpi * | * | fail 0x80bb0007 The machine is already locked\n",
         (int)0x80bb0007u,
         {"modifyvm", kName, "--acpi", "on", "--ioapic", "on"},
         6},
        {"StorageControllerFails",
         "storagectl * | * | fail 0x80004005 no controller\n",
         (int)0x80004005u,
         {"storagectl"},
         6},
        {"DiskAttachFails",
         "storageattach * | * | fail 0x80bb0001 no medium\n",
         (int)0x80bb0001u,
         {"storageattach"},
         6},
        {"BandwidthGroupFails",
         "bandwidthctl * | * | fail 0x80004005 no group\n",
         (int)0x80004005u,
         {"bandwidthctl"},
         6},
        {"NicAssignmentFails",
         "modifyvm * --nicbandwidthgroup1 * | * | fail 0x80004005 no\n",
         (int)0x80004005u,
         {"modifyvm", kName, "--nicbandwidthgroup1", kName + "_net"},
         6},
        {"SyntaxErrorIsAFailureToo",
         "modifyvm * --cpus * | * | exit 2\n",
         (int)0x80070057u,
         {"modifyvm", kName, "--cpus", "2"},
         6},
    };
}

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}
using CreateFailure = JobCase<FailureCase>;

TEST_P(CreateFailure, StopsWithThatStepsResult) {
    const FailureCase& tc = GetParam();
    home.faults(tc.fault);

    EXPECT_EQ(tc.result, vm.create_vm());
    auto calls = home.call_args();
    // Also guards the subtraction in the loop below, which would wrap around if fewer runs had
    // been logged.
    ASSERT_GE(calls.size(), size_t(tc.attempts));
    // The tail of the log must consist of nothing but attempts at the failing command, which shows
    // that no later step was started. Each run is cut to the length of `last` before the
    // comparison.
    for (size_t i = calls.size() - tc.attempts; i < calls.size(); ++i) {
        Argv head(calls[i].begin(),
                  calls[i].begin() + long(std::min(calls[i].size(), tc.last.size())));
        EXPECT_EQ(tc.last, head) << "run #" << i;
    }
    // The run before the tail must be a different command, so the number of attempts is exact. For
    // the memory row there are 9 runs: 0 to 2 are earlier steps, 3 to 8 the attempts, and run 2
    // sets the processors. createvm has no run before it, hence the condition.
    if (calls.size() > size_t(tc.attempts)) {
        const Argv& before = calls[calls.size() - tc.attempts - 1];
        Argv head(before.begin(), before.begin() + long(std::min(before.size(), tc.last.size())));
        EXPECT_NE(tc.last, head) << "the failing command ran more than " << tc.attempts << " times";
    }
    // The session lock doubles the wait; other failures retry a second apart.
    std::vector<double> waits = tc.result == VBOX_E_INVALID_OBJECT_STATE
                                    ? std::vector<double>{1, 2, 4, 8, 16}
                                    : std::vector<double>{1, 1, 1, 1, 1};
    // Six attempts leave five waits, 31 seconds in total for the locked session and 5 otherwise.
    // The list covers the whole creation, so a retry in an earlier step would break the match as
    // well.
    EXPECT_EQ(waits, recorded_waits());
}

INSTANTIATE_TEST_SUITE_P(Steps, CreateFailure, testing::ValuesIn(failure_cases()), CaseName());

TEST_F(CreateVm, IgnoredStepsFailQuietlyAndCreationGoesOn) {
    // Three head steps that creation can do without. One of them fails with a syntax exit rather
    // than a result code, and that must be passed over in the same way.
    home.faults(
        "modifyvm * --usb off | * | fail 0x80004005 no usb\n"
        "modifyvm * --description * | * | fail 0x80004005 no description\n"
        "modifyvm * --clipboard-mode * | * | exit 2\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.create_vm());
    std::string log = testing::internal::GetCapturedStderr();
    // Ignored means silent too: no error line may reach the log for these steps.
    EXPECT_FALSE(has(log, "Error in")) << log;
    int usb = 0;
    for (const auto& a : home.call_args())
        if (a == Argv{"modifyvm", kName, "--usb", "off"}) ++usb;
    EXPECT_EQ(1, usb);  // not retried
    EXPECT_TRUE(recorded_waits().empty());
    EXPECT_EQ(0, vm.is_registered());
}

// ---------------------------------------------------------------------------
// Registration from a settings file

TEST_F(RegisterVm, BringsBackTheVmFromItsSettingsFile) {
    // Creation writes the settings file that the second half of the test registers again.
    ASSERT_EQ(0, vm.create_vm());
    {
        VBM_COMMAND cmd;
        // Without --delete, unregistervm removes the machine from VirtualBox's list and leaves its
        // settings file on disk, which is the state register_vm is meant for.
        cmd.word("unregistervm").value(kName);
        std::string command, output;
        ASSERT_EQ(0, vm.vbm_popen(cmd, command, output, "test", true, false, 45, false));
    }
    VBOX_VM again;
    configure_job(again, home);
    // A wrong name on purpose, so that the check for kName below proves that register_vm sets
    // vm_name itself.
    again.vm_name = "something else";
    // These two preconditions make the test meaningful: the machine is really unknown, yet its
    // settings file is there.
    ASSERT_EQ(ERR_NOT_FOUND, again.is_registered());
    ASSERT_TRUE(again.is_vm_machine_configuration_available());
    // Drops the runs made so far, including the query by is_registered, so that the log holds just
    // what register_vm does.
    home.clear_calls();

    testing::internal::CaptureStderr();
    EXPECT_EQ(0, again.register_vm());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(log, " Register VM. (" + kName + ", slot#3) \n")) << log;
    EXPECT_EQ(kName, again.vm_name);
    // A single run is expected: registration takes the settings file's path and repeats none of
    // the modifyvm or storage steps.
    expect_same_calls({{"registervm", home.slot + "/" + kName + "/" + kName + ".vbox"}},
                      home.call_args());
    EXPECT_EQ(0, again.is_registered());
}

TEST_F(RegisterVm, MissingSettingsFileIsTheToolsFailure) {
    testing::internal::CaptureStderr();
    // create_vm was never called, so there is no settings file for registervm to open.
    int rc = vm.register_vm();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(0, rc);
    // The code in the log line must be the one returned to the caller.
    EXPECT_TRUE(has(log, " Error in register for VM: " + std::to_string(rc) + "\n")) << log;
    EXPECT_EQ(6u, home.call_args().size());  // logged and retried
}

}  // namespace
