// Tests of "--check-job": a table of small packages, each with one fault,
// against the clean package of the sample job, checked with the VirtualBox
// stand-in on PATH; the pure judgements (nearest name, media signatures)
// and the program's command line on top.
#include "job_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "in_child.h"
#include "test_dir.h"

namespace {

// The sample job's description (tools/run_sample_job.sh) with `extra`
// elements before its end tag.
std::string sample_job(const std::string& extra = "") {
    return "<vbox_job>\n"
           "  <os_name>Linux26</os_name>\n"
           "  <memory_size_mb>64</memory_size_mb>\n"
           "  <minimum_checkpoint_interval>8</minimum_checkpoint_interval>\n"
           "  <enable_shared_directory/>\n"
           "  <fraction_done_filename>shared/fraction_done.txt</fraction_done_filename>\n"
           "  <trickle_trigger_file>sample_result.xml</trickle_trigger_file>\n" +
           extra + "</vbox_job>\n";
}

std::string sample_image() {
    // Read from the source tree on every call, so a test can use the size of this text to predict
    // the byte count the report prints.
    return read_text_file(gw_e2e::source_dir() + "/tools/vboxmanage/guests/sample_job.vdi");
}

// A package in a fresh folder, checked with the stand-in on PATH (or, with
// `no_vboxmanage`, with an empty search path).
struct PACKAGE {
    // The package under test. A test may write more files into it after construction and before
    // check().
    TestDir dir;
    TestDir home;
    PACKAGE(const std::string& job, const std::string& image) {
        // Empty text means the file is not created at all, which differs from a file of 0 bytes. A
        // test that needs an empty file has to write it itself after construction.
        if (!job.empty()) dir.write("vbox_job.xml", job);
        if (!image.empty()) dir.write("vm_image.vdi", image);
    }
    // Gathers and judges in the test's own process, without starting the program. Each call begins
    // with fresh JOB_FACTS, so the same package can be checked again with another vmimage or
    // search path.
    HOST_CHECK_REPORT check(bool no_vboxmanage = false, int vmimage = 0) const {
        ScopedEnv path("PATH", no_vboxmanage ? home.path : gw_e2e::bin_dir());
        ScopedEnv vbox_home("VBOX_USER_HOME", home.path);
        ScopedChdir back(".");  // the check enters the package
        JOB_FACTS facts;
        // Changes the working directory of the whole process, and evaluate_job runs while it is
        // still changed. The scoped objects above are destroyed on return in reverse order, after
        // the report has been built.
        gather_job_facts(dir.path, vmimage, facts);
        return evaluate_job(facts);
    }
};

// The finding of `name` whose detail holds `text`, or null.
const HOST_CHECK_ITEM* finding(const HOST_CHECK_REPORT& r, const std::string& name,
                               const std::string& text) {
    // Several items can share a name, as each unknown element yields one called "element", so the
    // detail text picks the one meant and the first match wins. An empty text matches every
    // detail, which tests use to ask whether any item of that name exists. The result points into
    // r.items, so the report must outlive it.
    for (const auto& i : r.items) {
        if (i.name == name && i.detail.find(text) != std::string::npos) return &i;
    }
    return nullptr;
}

// Streamed into the assertions so that a failure shows the whole report. Some tests also use it as
// the text to examine.
std::string dump(const HOST_CHECK_REPORT& r) {
    return job_report_text(r);
}

// The baseline for the fault table: the unmodified sample must give a ready report, otherwise a
// fault case could not be blamed on the one thing it adds.
TEST(JobCheck, TheSamplePackageWouldRun) {
    PACKAGE p(sample_job(), sample_image());
    HOST_CHECK_REPORT r = p.check();
    EXPECT_TRUE(r.ready) << dump(r);
    ASSERT_NE(finding(r, "job_file", "read by the program's reader"), nullptr) << dump(r);
    // The stand-in's guest is a text file standing for a disk image.
    const HOST_CHECK_ITEM* image = finding(r, "disk_image", "does not start like a VDI");
    // An ASSERT, not an EXPECT, since the next lines dereference the pointer. The same pattern
    // guards the other lookups below.
    ASSERT_NE(image, nullptr) << dump(r);
    EXPECT_EQ(image->status, CHECK_STATUS::warning);
    EXPECT_NE(image->detail.find(std::to_string(sample_image().size()) + " bytes"),
              std::string::npos);
    const HOST_CHECK_ITEM* os = finding(r, "os_type", "'Linux26' is a guest OS type");
    ASSERT_NE(os, nullptr) << dump(r);
    EXPECT_EQ(os->status, CHECK_STATUS::ok);
    // The 64 comes from memory_size_mb in sample_job. The host's own figure is left out of the
    // expected text.
    const HOST_CHECK_ITEM* memory = finding(r, "memory", "64 MB of this host's");
    ASSERT_NE(memory, nullptr) << dump(r);
    EXPECT_EQ(memory->status, CHECK_STATUS::ok);
    // Offline and read-only: the package holds what it held, the stand-in
    // registered nothing.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(p.dir.path)) {
        files.push_back(e.path().filename().string());
    }
    // directory_iterator gives entries in an unspecified order, so the names are sorted before
    // they are compared with the list.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"vbox_job.xml", "vm_image.vdi"}));
    EXPECT_FALSE(std::filesystem::exists(p.home.path + "/VirtualBox.xml"));
}

// A 64-bit guest type is worth a warning: it needs VT-x/AMD-V on the
// volunteer's host. A 32-bit one, or one that only holds "_64" inside, is not.
TEST(JobCheck, A64BitGuestTypeWarnsOfWhatItNeedsOnTheHost) {
    std::string job = sample_job();
    // The search includes the "<" that opens the end tag, so all 8 characters of "Linux26<" are
    // replaced and the bracket is put back: the value becomes Linux26_64 and the element stays
    // well formed.
    job.replace(job.find("Linux26<"), 8, "Linux26_64<");
    PACKAGE p(job, sample_image());
    HOST_CHECK_REPORT r = p.check();
    EXPECT_TRUE(r.ready) << dump(r);
    const HOST_CHECK_ITEM* w = finding(r, "os_64bit", "'Linux26_64' is a 64-bit guest type");
    ASSERT_NE(w, nullptr) << dump(r);
    EXPECT_EQ(w->status, CHECK_STATUS::warning);
    EXPECT_NE(w->detail.find("hardware virtualisation (VT-x or AMD-V)"), std::string::npos);
    PACKAGE p32(sample_job(), sample_image());
    // The report is a temporary here, which is fine only because the pointer is compared with null
    // and never followed.
    EXPECT_EQ(finding(p32.check(), "os_64bit", ""), nullptr);
    // Only a "_64" at the very end counts. The last case, "_6", is shorter than that suffix, so it
    // covers a comparison that would reach before the start of the name.
    EXPECT_FALSE(is_64bit_os_type("Linux_64_custom"));
    EXPECT_TRUE(is_64bit_os_type("Windows10_64"));
    EXPECT_FALSE(is_64bit_os_type("_6"));
}

// A disk image with a VDI header and an ISO with its signature are ok.
TEST(JobCheck, MediaOfTheirKindAreOk) {
    // Zero bytes everywhere except the signature, so the signature alone has to identify the file
    // as a VDI image.
    std::string vdi(512, '\0');
    const unsigned char magic[] = {0x7f, 0x10, 0xda, 0xbe};
    // Four bytes at offset 64 are replaced by four others. The length is passed explicitly, and
    // the size stays 512, the number expected in the cache disk's finding.
    vdi.replace(64, 4, reinterpret_cast<const char*>(magic), 4);
    std::string iso(40000, '\0');
    // The ISO 9660 descriptors start at sector 16, that is at byte 16 * 2048 = 32768. The
    // identifier follows a one-byte type, hence 32769. The 40000 bytes are enough to hold it.
    iso.replace(32769, 5, "CD001");
    // Both options are needed: a cache disk without the context ISO has no effect and would bring
    // a warning of its own.
    PACKAGE p(sample_job("<enable_isocontextualization/>\n<enable_cache_disk/>\n"), vdi);
    p.dir.write("vm_isocontext.iso", iso);
    p.dir.write("vm_cache.vdi", vdi);
    HOST_CHECK_REPORT r = p.check();
    EXPECT_TRUE(r.ready) << dump(r);
    const HOST_CHECK_ITEM* i = finding(r, "iso_image", "40000 bytes, a ISO 9660 image");
    ASSERT_NE(i, nullptr) << dump(r);
    EXPECT_EQ(i->status, CHECK_STATUS::ok);
    const HOST_CHECK_ITEM* c = finding(r, "cache_disk", "512 bytes, a VDI disk image");
    ASSERT_NE(c, nullptr) << dump(r);
    EXPECT_EQ(c->status, CHECK_STATUS::ok);
}

// One row of the fault table: a package and the single finding it must produce. The row is matched
// by name and by a part of the detail, so wording outside that part may change without touching
// the table.
struct FAULT {
    // Labels the case in failure output and, with its punctuation replaced, forms the test's name,
    // so it must stay unique. The "empty disk image" label is also compared in the test body.
    const char* what;
    std::string job;    // the whole vbox_job.xml; empty: none
    std::string image;  // vm_image.vdi; empty: none
    std::string name;   // the finding expected
    std::string text;   // ... and a part of its detail
    CHECK_STATUS status;
    // In this table it is false for every problem and true for every warning, the rule that a
    // warning alone does not stop a package.
    bool ready;  // whether the package would still run
};

std::vector<FAULT> faults() {
    // Every row but the ones about the disk image uses the sample image, which by itself brings
    // only a warning, so it adds no second problem to a case.
    std::string img = sample_image();
    // Short names to keep the rows readable. A problem row must also carry an advised action,
    // which the test checks.
    const CHECK_STATUS P = CHECK_STATUS::problem, W = CHECK_STATUS::warning;
    // Rows that need an option absent, such as the shared folder, the memory or the OS type, spell
    // out the whole file, because sample_job already sets these. Each row must cause one problem
    // only: the input file case without the shared folder names vm_image.vdi, which exists, so no
    // missing file is reported as well. The negative interval repeats an element the sample sets
    // to 8, and the finding must come from the added -1.
    return {
        {"unknown element", sample_job("  <memory_size>2048</memory_size>\n"), img, "element",
         "line 8, column 15: <memory_size> is not an element of vbox_job.xml; the program "
         "ignores it (did you mean <memory_size_mb>?)",
         P, false},
        {"unknown element far from any", sample_job("<colour>red</colour>\n"), img, "element",
         "<colour> is not an element of vbox_job.xml; the program ignores it", P, false},
        {"stray end tag", sample_job("</enable_network>\n"), img, "element",
         "the end tag </enable_network> closes no element", P, false},
        {"malformed: file ends early", "<vbox_job>\n  <os_name>Linux26</os_name>\n", img,
         "job_file", "line 2, column 29: the file ends before </vbox_job>", P, false},
        {"malformed: wrong root", "<vbox_jobs>\n</vbox_jobs>\n", img, "job_file",
         "line 1, column 11: the file does not start with the root element <vbox_job>", P, false},
        {"malformed: end tag of another element",
         sample_job("<job_duration>3600</job_durration>\n"), img, "value",
         "the value of <job_duration> could not be read as real, or its end tag is not "
         "</job_duration>",
         P, false},
        {"boolean as a word", sample_job("<enable_network>yes</enable_network>\n"), img, "value",
         "could not be read as boolean", P, false},
        {"text inside the root", sample_job("stray words\n"), img, "text",
         "text 'stray words' directly inside <vbox_job> is ignored", W, true},
        {"memory 0",
         "<vbox_job><os_name>Linux26</os_name><memory_size_mb>0</memory_size_mb></vbox_job>", img,
         "memory_size_mb", "'0' is not a number of megabytes above 0", P, false},
        {"memory not a number",
         "<vbox_job><os_name>Linux26</os_name><memory_size_mb>2 GB</memory_size_mb></vbox_job>",
         img, "memory_size_mb", "'2 GB' is not a number of megabytes", P, false},
        {"no memory", "<vbox_job><os_name>Linux26</os_name></vbox_job>", img, "memory_size_mb",
         "no guest memory", P, false},
        {"no OS type", "<vbox_job><memory_size_mb>64</memory_size_mb></vbox_job>", img, "os_name",
         "no guest OS type", P, false},
        {"OS type unknown to VirtualBox",
         "<vbox_job><os_name>Linux26_46</os_name><memory_size_mb>64</memory_size_mb></vbox_job>",
         img, "os_type", "'Linux26_46' is not among \"VBoxManage list ostypes\"", P, false},
        {"memory beyond the host's",
         "<vbox_job><os_name>Linux26</os_name><memory_size_mb>999999999</memory_size_mb>"
         "</vbox_job>",
         img, "memory", "the job asks for 999999999 MB, this host has", P, false},
        {"negative duration", sample_job("<job_duration>-5</job_duration>\n"), img, "job_duration",
         "is not a number of seconds of 0 or more", P, false},
        {"negative interval",
         sample_job("<minimum_checkpoint_interval>-1</minimum_checkpoint_interval>\n"), img,
         "minimum_checkpoint_interval", "is not a number of seconds of 0 or more", P, false},
        {"duration not finite", sample_job("<job_duration>inf</job_duration>\n"), img,
         "job_duration", "is not a number of seconds", P, false},
        {"guest port out of range",
         sample_job("<enable_network/><pf_guest_port>70000</pf_guest_port>\n"), img,
         "pf_guest_port", "70000 is not a port", P, false},
        {"host port given", sample_job("<enable_network/><pf_host_port>8080</pf_host_port>\n"), img,
         "pf_host_port", "has no effect: the program chooses the host port", W, true},
        {"rule beyond 65535",
         sample_job("<enable_network/><port_forward><host_port>65530</host_port>"
                    "<guest_port>80</guest_port><nports>10</nports></port_forward>\n"),
         img, "port_forward", "the rule adds no port forwarding: host port range 65530 (+10)", P,
         false},
        {"rule without host port",
         sample_job("<enable_network/><port_forward><guest_port>80</guest_port>"
                    "</port_forward>\n"),
         img, "port_forward", "unspecified host port", P, false},
        {"rule without the network",
         sample_job("<port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
                    "</port_forward>\n"),
         img, "port_forward", "has no effect without <enable_network/>", P, false},
        {"graphics port without the network", sample_job("<pf_guest_port>80</pf_guest_port>\n"),
         img, "pf_guest_port", "has no effect without <enable_network/>", P, false},
        {"completion trigger without the shared folder",
         "<vbox_job><os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>"
         "<completion_trigger_file>done</completion_trigger_file></vbox_job>",
         img, "completion_trigger_file", "has no effect without <enable_shared_directory/>", P,
         false},
        {"trickle trigger without the shared folder",
         "<vbox_job><os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>"
         "<trickle_trigger_file>t.xml</trickle_trigger_file></vbox_job>",
         img, "trickle_trigger_file", "has no effect without <enable_shared_directory/>", P, false},
        {"input file not in the package",
         sample_job("<copy_to_shared>input.dat</copy_to_shared>\n"), img, "copy_to_shared",
         "'input.dat' is not a file of the package: the copy into shared fails at start-up", P,
         false},
        {"input file without the shared folder",
         "<vbox_job><os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>"
         "<copy_to_shared>vm_image.vdi</copy_to_shared></vbox_job>",
         img, "copy_to_shared", "has no effect without <enable_shared_directory/>", P, false},
        {"rule left open at the end of the file",
         "<vbox_job>\n  <os_name>Linux26</os_name>\n  <memory_size_mb>64</memory_size_mb>\n"
         "  <enable_network/>\n  <!-- <ignored> -->\n  <port_forward>\n"
         "    <host_port>8080</host_port>\n    <guest_port>80</guest_port>\n</vbox_job>\n",
         img, "job_file", "<port_forward> opened at line 6 is never closed; the program ends", P,
         false},
        {"value left open", sample_job("  <job_duration>3600\n  <enable_network/>\n"), img, "value",
         "<job_duration> opened at line 8 is never closed; the program keeps the default", P,
         false},
        {"cache disk without the context ISO", sample_job("<enable_cache_disk/>\n"), img,
         "enable_cache_disk", "has no effect without <enable_isocontextualization/>", W, true},
        {"file name leaving the slot", sample_job("<copy_to_shared>../secret</copy_to_shared>\n"),
         img, "copy_to_shared", "'../secret' is not the name of a file inside the slot", P, false},
        {"absolute trigger name",
         sample_job("<completion_trigger_file>/etc/passwd</completion_trigger_file>\n"), img,
         "completion_trigger_file", "'/etc/passwd' is not the name of a file inside the slot", P,
         false},
        {"hypervisor misspelt", sample_job("<hypervisor>kvm</hypervisor>\n"), img, "hypervisor",
         "'kvm' is not virtualbox, qemu or auto: the program notes it in the log and runs the "
         "job under VirtualBox",
         P, false},
        {"no job file", "", img, "job_file", "not in the package", P, false},
        {"no disk image", sample_job(), "", "disk_image",
         "the disk image 'vm_image.vdi' is not in the slot", P, false},
        {"empty disk image", sample_job(), "", "disk_image", "is empty (0 bytes)", P, false},
        {"disk image a client link file", sample_job(),
         "<soft_link>../../projects/example/vm_image.vdi</soft_link>\n", "disk_image",
         "is a client link file (<soft_link>), not the disk image: the disk image has to be "
         "copied into the slot, not linked",
         P, false},
        {"no context ISO", sample_job("<enable_isocontextualization/>\n"), img, "iso_image",
         "the context ISO image 'vm_isocontext.iso' (asked for by "
         "<enable_isocontextualization>) is not in the slot",
         P, false},
    };
}

// Google Test finds this by argument-dependent lookup, so it has to stay in the same namespace as
// FAULT. Without it a failing case would be printed as raw bytes.
void PrintTo(const FAULT& f, std::ostream* os) {
    *os << f.what;
}

// The fixture holds no state: each case builds its own package, so cases can run alone or in any
// order.
class JobCheckFault : public testing::TestWithParam<FAULT> {};

TEST_P(JobCheckFault, IsFoundAlone) {
    const FAULT& f = GetParam();
    PACKAGE p(f.job, f.image);
    // The constructor takes an empty image to mean no file, so the file of 0 bytes is created
    // here. The case is recognised by its label: renaming it in the table without changing this
    // line would test a missing image instead.
    if (std::string(f.what) == "empty disk image") p.dir.write("vm_image.vdi", "");
    HOST_CHECK_REPORT r = p.check();
    const HOST_CHECK_ITEM* i = finding(r, f.name, f.text);
    ASSERT_NE(i, nullptr) << dump(r);
    EXPECT_EQ(i->status, f.status) << dump(r);
    // A problem has to tell the project what to do about it. Warnings are not held to this.
    if (f.status == CHECK_STATUS::problem) {
        EXPECT_FALSE(i->action.empty());
    }
    EXPECT_EQ(r.ready, f.ready) << dump(r);
    // The fault alone: no other problem than the one the case is about.
    for (const auto& other : r.items) {
        // The expected item is skipped by address, not by name, so a second problem with the same
        // name still fails the case. Warnings are passed over, since the sample image causes one.
        if (&other == i || other.status != CHECK_STATUS::problem) continue;
        ADD_FAILURE() << "another problem: " << other.name << ": " << other.detail;
    }
}

// faults() is called while the tests are being registered, before any of them runs, so the sample
// image must be readable by then.
INSTANTIATE_TEST_SUITE_P(Packages, JobCheckFault, testing::ValuesIn(faults()),
                         [](const testing::TestParamInfo<FAULT>& info) {
                             // Google Test accepts only letters, digits and underscores in these
                             // names, so "memory 0" becomes memory_0. Two labels that differ only
                             // in punctuation would collide.
                             std::string n;
                             for (char c : std::string(info.param.what)) {
                                 // The cast matters: isalnum has undefined behaviour for a
                                 // negative char.
                                 n += isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return n;
                         });

// Under QEMU the image has to do more, the slot holds the disk twice, and
// some options have no effect: said as warnings, since only the project can
// look inside its image. Asked for by name, VirtualBox adds nothing.
TEST(JobCheck, QemuOrAutoSayWhatTheImageNeedsAndWhatQemuCannotDo) {
    // The two flags are independent because auto may end up with either hypervisor and so gets
    // both sets of lines. The spaces around virtualbox check that the value is recognised with
    // blanks around it.
    struct Case {
        const char* setting;
        bool qemu_lines;
        bool virtualbox_lines;  // the OS type and memory checked against VBoxManage
    } cases[] = {{"qemu", true, false}, {"auto", true, true}, {" virtualbox ", false, true}};
    for (const Case& c : cases) {
        // The floppy, the sata controller and the bridged network are asked for so that each QEMU
        // finding has something to name. The options stay accepted under all three settings, so
        // every report must still be ready.
        std::string job = sample_job(std::string("<hypervisor>") + c.setting +
                                     "</hypervisor>\n<enable_floppyio/>\n"
                                     "<vm_disk_controller_type>sata</vm_disk_controller_type>\n"
                                     "<enable_network/>\n<network_bridged_mode/>\n");
        // 3 << 20 is 3145728 bytes, exactly 3 MB, so the disk finding can be compared with round
        // numbers: 3 MB of VDI and, held twice, about 6 MB.
        PACKAGE p(job, std::string(3 << 20, 'x'));  // 3 MB of disk image
        HOST_CHECK_REPORT r = p.check();
        EXPECT_TRUE(r.ready) << c.setting << "\n" << dump(r);
        // Looked up before the branch on qemu_lines, since the same five pointers must all be null
        // in one case and all be set in the others.
        const HOST_CHECK_ITEM* h = finding(r, "hypervisor", "");
        const HOST_CHECK_ITEM* image = finding(r, "qemu_image", "");
        const HOST_CHECK_ITEM* disk = finding(r, "qemu_disk", "");
        const HOST_CHECK_ITEM* bridged = finding(r, "network_bridged_mode", "");
        const HOST_CHECK_ITEM* limits = finding(r, "qemu_limits", "");
        // VirtualBox's own checks (the stand-in is on PATH) only where
        // VirtualBox may run the job.
        EXPECT_EQ(finding(r, "os_type", "") != nullptr, c.virtualbox_lines) << c.setting;
        EXPECT_EQ(finding(r, "memory", "") != nullptr, c.virtualbox_lines) << c.setting;
        if (!c.qemu_lines) {
            for (const HOST_CHECK_ITEM* i : {h, image, disk, bridged, limits}) {
                // The streamed i->name is evaluated only when the expectation fails, that is when
                // i is not null, so the passing case does not dereference a null pointer.
                EXPECT_EQ(i, nullptr) << c.setting << ": " << i->name;
            }
            continue;
        }
        ASSERT_TRUE(h && image && disk && bridged && limits) << c.setting << "\n" << dump(r);
        EXPECT_EQ(h->status, CHECK_STATUS::ok);
        // Each part follows from an element of the job: the controller type, the floppy and the
        // shared folder of the sample. The check is for substrings, so the order in the message is
        // free.
        for (const char* part :
             {"log lines, and EXIT_OUT_OF_MEMORY when it runs out, to the serial console ttyS0",
              "the sata controller (AHCI: ahci)", "the floppy driver",
              "the 9p export with the tag 'shared'", "only while it writes there"}) {
            EXPECT_NE(image->detail.find(part), std::string::npos) << c.setting << ": " << part;
        }
        EXPECT_NE(disk->detail.find("here 3 MB of VDI: about 6 MB"), std::string::npos)
            << disk->detail;
        EXPECT_NE(disk->detail.find("up to 64 MB"), std::string::npos) << disk->detail;
        EXPECT_NE(bridged->detail.find("NAT"), std::string::npos);
        for (const char* part : {"CPU-use limit", "bandwidth", "network bytes", "window"}) {
            EXPECT_NE(limits->detail.find(part), std::string::npos) << part;
        }
        for (const HOST_CHECK_ITEM* i : {image, disk, bridged, limits}) {
            EXPECT_EQ(i->status, CHECK_STATUS::warning) << i->name;
        }
    }
    // QEMU alone needs no OS type, and without a shared folder the image
    // mounts nothing; auto still needs the OS type for VirtualBox.
    const std::string bare = "<vbox_job><memory_size_mb>64</memory_size_mb>";
    // The string bare is left without its end tag so that each package can add its own hypervisor
    // element and then close the root.
    PACKAGE q(bare + "<hypervisor>qemu</hypervisor></vbox_job>", sample_image());
    HOST_CHECK_REPORT r = q.check();
    EXPECT_TRUE(r.ready) << dump(r);
    EXPECT_EQ(finding(r, "os_name", ""), nullptr) << dump(r);
    EXPECT_EQ(finding(r, "os_type", ""), nullptr) << dump(r);
    // No controller type is given here, so the advice must name the ide one, in contrast to the
    // sata job above.
    ASSERT_NE(finding(r, "qemu_image", "the ide controller (PIIX IDE: ata_piix)"), nullptr);
    EXPECT_EQ(finding(r, "qemu_image", "9p"), nullptr);
    EXPECT_EQ(finding(r, "network_bridged_mode", ""), nullptr);
    PACKAGE a(bare + "<hypervisor>auto</hypervisor></vbox_job>", sample_image());
    r = a.check();
    // The same job that was ready under qemu is not under auto: the missing OS type becomes a
    // problem as soon as VirtualBox may run it.
    EXPECT_FALSE(r.ready);
    EXPECT_NE(finding(r, "os_name", "no guest OS type"), nullptr) << dump(r);
}

TEST(JobCheck, WithoutVBoxManageTheOsTypeAndMemoryAreNotChecked) {
    PACKAGE p(sample_job(), sample_image());
    // True puts the empty home folder on PATH, so the search for VBoxManage finds nothing.
    HOST_CHECK_REPORT r = p.check(true);
    EXPECT_TRUE(r.ready) << dump(r);
    for (const char* name : {"os_type", "memory"}) {
        const HOST_CHECK_ITEM* i = finding(r, name, "not checked: VBoxManage is not on the search");
        ASSERT_NE(i, nullptr) << name << "\n" << dump(r);
        // What could not be checked is only a warning: a project without VirtualBox on its machine
        // can still get a ready report.
        EXPECT_EQ(i->status, CHECK_STATUS::warning);
    }
}

TEST(JobCheck, VmimageSelectsTheNumberedImage) {
    PACKAGE p(sample_job(), "");
    // Only the numbered image exists. With vmimage 0 the check wants vm_image.vdi and fails; with
    // 3 it wants vm_image_3.vdi and passes, so the two calls together show that the number decides
    // the name.
    p.dir.write("vm_image_3.vdi", sample_image());
    EXPECT_FALSE(p.check(false, 0).ready);
    HOST_CHECK_REPORT r = p.check(false, 3);
    EXPECT_TRUE(r.ready) << dump(r);
    EXPECT_NE(finding(r, "disk_image", "bytes"), nullptr) << dump(r);
}

TEST(JobCheck, AFolderThatCannotBeEnteredIsAProblem) {
    // This test calls gather_job_facts directly, without PACKAGE::check, so it has to guard the
    // working directory itself.
    ScopedChdir back(".");
    JOB_FACTS facts;
    gather_job_facts("/nonexistent/package", 0, facts);
    HOST_CHECK_REPORT r = evaluate_job(facts);
    EXPECT_FALSE(r.ready);
    // Judging stops at the folder: there must be no further items about a missing job file or disk
    // image, which would only repeat the same cause.
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].name, "package");
    EXPECT_NE(r.items[0].detail.find("cannot be entered"), std::string::npos);
}

// A job file that is a FIFO (directly or through the client's link file) is
// one clear problem, found without blocking on the FIFO's open.
TEST(JobCheck, AFifoAsTheJobFileIsAProblemFoundAtOnce) {
    for (bool through_link_file : {false, true}) {
        SCOPED_TRACE(through_link_file ? "link file naming a FIFO" : "FIFO");
        PACKAGE p("", sample_image());
        // In the link case the FIFO sits under another name and vbox_job.xml is an ordinary file
        // pointing to it, so the kind of file has to be judged after the link is resolved.
        std::string fifo = p.dir.file(through_link_file ? "elsewhere.xml" : "vbox_job.xml");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        if (through_link_file) p.dir.write("vbox_job.xml", "<soft_link>" + fifo + "</soft_link>\n");
        const std::string report_file = p.home.file("report");
        // Run in a child process because opening a FIFO for reading waits for a writer: if the
        // check did that, only the child would hang, and the test would see -1. Assertions in a
        // child would not reach this process, so the verdict comes back as the exit code and the
        // report through a file.
        int rc = in_child([&] {
            HOST_CHECK_REPORT r = p.check();
            const HOST_CHECK_ITEM* i = finding(r, "job_file", "a FIFO, not a regular file");
            // The stream is a temporary, closed at the end of this statement, so the text is on
            // disk before the child ends.
            std::ofstream(report_file) << dump(r);
            return i && i->status == CHECK_STATUS::problem && !r.ready ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << "-1: the check blocked\n" << read_text_file(report_file);
    }
}

// Many alike mistakes make a report of a few lines: the first few in full,
// then one count per kind.
TEST(JobCheck, RepeatedFindingsAreCounted) {
    std::string extra;
    // 20000 elements with three notes each make 60000 notes. The first 1000 are kept, which leaves
    // the 59000 expected below.
    for (int i = 0; i < 20000; ++i) extra += "<colour>red</colour>\n";
    PACKAGE p(sample_job(extra), sample_image());
    HOST_CHECK_REPORT r = p.check();
    std::string text = dump(r);
    // A bound, not an exact count, so other findings may come and go as long as the report does
    // not grow with the number of mistakes.
    EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 40) << text;
    size_t shown = 0;
    for (const auto& i : r.items)
        shown += i.detail.find("<colour> is not an element") != std::string::npos;
    EXPECT_EQ(shown, 5u) << text;
    // Three notes an element (start tag, value, end tag): 334 elements in
    // the first 1000 notes, 5 of them shown.
    const HOST_CHECK_ITEM* more = finding(r, "element", "and 329 more like the above");
    ASSERT_NE(more, nullptr) << text;
    EXPECT_EQ(more->status, CHECK_STATUS::problem);
    EXPECT_NE(finding(r, "notes", "and 59000 more things the reader passed over"), nullptr) << text;
    EXPECT_FALSE(r.ready);
}

TEST(NearestName, SuggestsOnlyNearNames) {
    // The limit grows with the name. "memory_size" has 11 bytes, so a distance of 3 is allowed,
    // just what the missing "_mb" costs. "os_nam" has 6, limit 2, distance 1. For "os" the limit
    // is 1, its length less one, while os_name is 5 away, so nothing is suggested.
    std::vector<std::string> names = {"memory_size_mb", "os_name", "enable_network",
                                      "job_duration"};
    struct CASE {
        const char* name;
        const char* nearest;
    } cases[] = {
        {"memory_size", "memory_size_mb"},
        {"memory_sise_mb", "memory_size_mb"},
        {"os_nam", "os_name"},
        {"enable_networks", "enable_network"},
        {"job_durration", "job_duration"},
        {"colour", ""},
        {"x", ""},
        {"", ""},
        {"os", ""},
    };
    for (const CASE& c : cases) EXPECT_EQ(nearest_name(c.name, names), c.nearest) << c.name;
    // Three edits: k to s, e to i, and a g added at the end.
    EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
    EXPECT_EQ(edit_distance("", "abc"), 3u);
}

TEST(JobCheck, TheProgramPrintsTheReportAndItsStatus) {
    PACKAGE good(sample_job(), sample_image());
    PACKAGE bad(sample_job("<memory_size>1</memory_size>\n"), sample_image());
    // Supplies the slot to run in and the record of VBoxManage calls. The packages lie elsewhere
    // and are passed by path, so the first runs do not depend on the working directory.
    gw_e2e::E2E_JOB job;
    std::string program = gw_e2e::bin_dir() + "/guestwarden";
    auto ok = job.command({program, "--check-job", good.dir.path}, job.slot);
    EXPECT_EQ(ok.exit, 0) << ok.out;
    EXPECT_NE(ok.out.find("result: the package would run"), std::string::npos) << ok.out;
    auto no = job.command({program, "--check-job", bad.dir.path}, job.slot);
    EXPECT_EQ(no.exit, 1) << no.out;
    EXPECT_NE(no.out.find("problem vbox_job.xml element: line 8"), std::string::npos) << no.out;
    // The reader's log lines are not shown beside the report.
    EXPECT_EQ(no.out.find("parse_job_file()"), std::string::npos) << no.out;
    auto json = job.command({program, "--check-job", bad.dir.path, "--json"}, job.slot);
    EXPECT_EQ(json.exit, 1);
    // rfind with position 0 can only match at the very start, so this demands that the output
    // begins with the JSON object and that no other text comes before it.
    EXPECT_EQ(json.out.rfind("{\"ready\":false,\"checks\":[", 0), 0u) << json.out;
    EXPECT_NE(json.out.find("did you mean <memory_size_mb>?"), std::string::npos) << json.out;
    // The default folder is the working directory.
    auto here = job.command({program, "--check-job"}, good.dir.path);
    EXPECT_EQ(here.exit, 0) << here.out;
    EXPECT_FALSE(job.exists("stderr.txt"));
    // Only the two queries ran.
    for (const std::string& call : job.vbox_commands()) {
        EXPECT_TRUE(call == "list ostypes" || call == "list hostinfo") << call;
    }
    // One query for each of the four runs, the two on the faulty package included: a problem in
    // the job file does not cut the later checks short, and no run asks twice.
    EXPECT_EQ(job.vbox_calls_with("list ostypes"), 4);
}

}  // namespace
