// Tests of the job description reader: a table of "vbox_job.xml" files with
// the record and log lines each must give.
#include "job_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "driver_options.h"
#include "error.h"
#include "in_child.h"
#include "miofile.h"
#include "test_dir.h"
#include "vbox.h"
#include "vbox_test_support.h"

namespace {

using vbox_test::ScopedChdir;

// One run of the reader as the tests see it: the return code and everything written to stderr. The
// record itself goes into the caller's VBOX_VM, so a test can also look at what was stored before
// a file was refused.
struct Parsed {
    int result = 0;
    std::string log;
};

// Writes `text` as the slot's vbox_job.xml and reads it into `vm`.
Parsed parse_file(const std::string& text, VBOX_VM& vm) {
    // The reader takes no path and opens vbox_job.xml in the working directory, so the file is
    // written first and the directory entered after. Since cd is declared after dir, it is
    // destroyed first, while dir still exists.
    TestDir dir;
    dir.write("vbox_job.xml", text);
    ScopedChdir cd(dir.path);
    // gtest allows one stderr capture at a time, so each CaptureStderr needs its GetCapturedStderr
    // before the next one starts. The capture encloses the read alone, which keeps other output
    // out of the log that is compared.
    testing::internal::CaptureStderr();
    Parsed p;
    p.result = parse_job_file(vm);
    p.log = testing::internal::GetCapturedStderr();
    return p;
}

// Flattens the stored forwards into (host, guest) pairs in their stored order, so that one
// EXPECT_EQ compares both the ports and their order.
std::vector<std::pair<int, int>> ports(const VBOX_VM& vm) {
    std::vector<std::pair<int, int>> out;
    for (const auto& pf : vm.port_forwards) out.emplace_back(pf.host_port, pf.guest_port);
    return out;
}

std::string job(const std::string& body) {
    return "<vbox_job>\n" + body + "\n</vbox_job>\n";
}

// A root with nothing in it is a valid job: the read succeeds without a log line, and the record
// holds the values below.
TEST(JobFile, DefaultsOfAnEmptyJob) {
    VBOX_VM vm;
    // The XML declaration before the root must be passed over silently, or the check for an empty
    // log fails.
    Parsed p = parse_file("<?xml version=\"1.0\"?>\n<vbox_job>\n</vbox_job>\n", vm);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.log, "");
    EXPECT_EQ(vm.vm_disk_controller_type, "ide");
    EXPECT_EQ(vm.vm_disk_controller_model, "PIIX4");
    EXPECT_EQ(vm.minimum_checkpoint_interval, 600);
    EXPECT_EQ(vm.job_duration, 0);
    EXPECT_FALSE(vm.enable_network);
    EXPECT_TRUE(vm.port_forwards.empty());
}

// Gives many elements in one file and expects no complaint. The values sata, IntelAHCI, 3600 and
// 120.5 differ from the defaults in the test above, so an element that was passed over would show.
TEST(JobFile, EveryElement) {
    VBOX_VM vm;
    Parsed p = parse_file(job("<vm_disk_controller_type>sata</vm_disk_controller_type>"
                              "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>"
                              "<os_name>Linux26_64</os_name><memory_size_mb>2048</memory_size_mb>"
                              "<job_duration>3600</job_duration>"
                              "<minimum_checkpoint_interval>120.5</minimum_checkpoint_interval>"
                              "<fraction_done_filename>progress</fraction_done_filename>"
                              "<enable_tarn_dataformat/><enable_network>1</enable_network>"
                              "<network_bridged_mode/><enable_shared_directory/>"
                              "<enable_floppyio/><enable_cache_disk/>"
                              "<enable_isocontextualization/><enable_remotedesktop/>"
                              "<pf_guest_port>80</pf_guest_port><pf_host_port>8080</pf_host_port>"
                              "<copy_to_shared>a.txt</copy_to_shared>"
                              "<copy_to_shared>b &amp; c.txt</copy_to_shared>"
                              "<trickle_trigger_file>t1</trickle_trigger_file>"
                              "<trickle_trigger_file>t2</trickle_trigger_file>"
                              "<completion_trigger_file>first</completion_trigger_file>"
                              "<completion_trigger_file>done</completion_trigger_file>"
                              "<port_forward><host_port>900</host_port><guest_port>80</guest_port>"
                              "<nports>3</nports><is_remote/></port_forward>"),
                          vm);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.log, "");
    EXPECT_EQ(vm.vm_disk_controller_type, "sata");
    EXPECT_EQ(vm.vm_disk_controller_model, "IntelAHCI");
    EXPECT_EQ(vm.os_name, "Linux26_64");
    // The memory size is kept as the text of the element, while the duration and the interval
    // below are numbers.
    EXPECT_EQ(vm.memory_size_mb, "2048");
    EXPECT_EQ(vm.job_duration, 3600.0);
    EXPECT_EQ(vm.minimum_checkpoint_interval, 120.5);
    EXPECT_EQ(vm.fraction_done_filename, "progress");
    // Both ways to turn a flag on are covered: enable_network is written with the value 1, the
    // other seven as empty elements.
    for (bool b : {vm.enable_tarn_dataformat, vm.enable_network, vm.network_bridged_mode,
                   vm.enable_shared_directory, vm.enable_floppyio, vm.enable_cache_disk,
                   vm.enable_isocontextualization, vm.enable_remotedesktop})
        EXPECT_TRUE(b);
    // These two members are separate from the port_forward rules: the pair 8080 and 80 does not
    // turn up in vm.port_forwards, whose full content is compared below.
    EXPECT_EQ(vm.pf_guest_port, 80);
    EXPECT_EQ(vm.pf_host_port, 8080);
    // Repeated elements are appended in file order, and the entity &amp; arrives decoded as a
    // plain ampersand.
    EXPECT_EQ(vm.copy_to_shared, (std::vector<std::string>{"a.txt", "b & c.txt"}));
    EXPECT_EQ(vm.trickle_trigger_files, (std::vector<std::string>{"t1", "t2"}));
    // This element is not a list: given twice, the later value replaces the earlier one.
    EXPECT_EQ(vm.completion_trigger_file, "done");
    // A rule with nports is stored as one entry per port, with host and guest counted up together:
    // 900, 80 and a count of 3 give 900 to 80, 901 to 81 and 902 to 82.
    EXPECT_EQ(ports(vm), (std::vector<std::pair<int, int>>{{900, 80}, {901, 81}, {902, 82}}));
    // is_remote is given once for the rule, and each entry made from it must carry it.
    for (const auto& pf : vm.port_forwards) EXPECT_TRUE(pf.is_remote);
}

// One element per case: the record member it must set and the lines logged.
TEST(JobFile, ValueTable) {
    // The first cases fix how values are read. For a flag, an empty element means on, 0 off and
    // 0x1 on; "yes" is not understood, so the flag stays off and both the opening and the closing
    // tag are logged. A number that does not read in full, such as 36x, or does not fit, such as
    // 99999999999, leaves the member at 0.
    struct Case {
        std::string body;
        // Zero in each case of this table: an unknown element, an unreadable value or a dropped
        // forwarding rule is logged but does not make the file fail.
        int result;
        // A function rather than an expected value, because the cases look at different members.
        // Cases that are only about the log return true.
        std::function<bool(const VBOX_VM&)> check;
        std::vector<std::string> log;  // substrings, in order
        // Text that must not occur in the log; an empty string means that nothing is checked.
        // Cases that must stay silent name a word the expected complaints have in common, such as
        // "unexpected".
        std::string not_logged;
    } cases[] = {
        {"<enable_network/>",
         0,
         [](const VBOX_VM& v) { return v.enable_network; },
         {},
         "unexpected"},
        {"<enable_network>0</enable_network>",
         0,
         [](const VBOX_VM& v) { return !v.enable_network; },
         {},
         "unexpected"},
        {"<enable_network>0x1</enable_network>",
         0,
         [](const VBOX_VM& v) { return v.enable_network; },
         {},
         "unexpected"},
        {"<enable_network>yes</enable_network>",
         0,
         [](const VBOX_VM& v) { return !v.enable_network; },
         {"parse_job_file(): unexpected tag enable_network\n",
          "parse_job_file(): unexpected tag /enable_network\n"},
         ""},
        {"<poll_every_second/>",
         0,
         [](const VBOX_VM& v) { return v.poll_every_second; },
         {},
         "unexpected"},
        {"<poll_every_second>0</poll_every_second>",
         0,
         [](const VBOX_VM& v) { return !v.poll_every_second; },
         {},
         "unexpected"},
        {"", 0, [](const VBOX_VM& v) { return !v.poll_every_second; }, {}, "unexpected"},
        {"<job_duration/>", 0, [](const VBOX_VM& v) { return v.job_duration == 0; }, {}, ""},
        {"<job_duration>3600</job_duration>",
         0,
         [](const VBOX_VM& v) { return v.job_duration == 3600.0; },
         {},
         "unexpected"},
        {"<job_duration>36x</job_duration>",
         0,
         [](const VBOX_VM& v) { return v.job_duration == 0; },
         {"unexpected tag job_duration\n", "unexpected tag /job_duration\n"},
         ""},
        {"<copy_to_shared/>",
         0,
         [](const VBOX_VM& v) { return v.copy_to_shared == std::vector<std::string>{""}; },
         {},
         "unexpected"},
        {"stray words",
         0,
         [](const VBOX_VM&) { return true; },
         {"parse_job_file(): unexpected text stray words\n"},
         ""},
        {"<unknown><child>1</child></unknown>",
         0,
         [](const VBOX_VM&) { return true; },
         {"unexpected tag unknown\n", "unexpected tag child\n", "unexpected text 1\n",
          "unexpected tag /child\n", "unexpected tag /unknown\n"},
         ""},
        {"<pf_host_port>99999999999</pf_host_port>",
         0,
         [](const VBOX_VM& v) { return v.pf_host_port == 0; },
         {"unexpected tag pf_host_port\n"},
         ""},
        // Port forwarding: missing ports and ranges outside 1..65535 add nothing.
        {"<port_forward><guest_port>80</guest_port></port_forward>",
         0,
         [](const VBOX_VM& v) { return v.port_forwards.empty(); },
         {"parse_port_forward: unspecified host port\n"},
         ""},
        {"<port_forward><host_port>80</host_port></port_forward>",
         0,
         [](const VBOX_VM& v) { return v.port_forwards.empty(); },
         {"parse_port_forward: unspecified guest port\n"},
         ""},
        {"<port_forward><host_port>-5</host_port><guest_port>80</guest_port></port_forward>",
         0,
         [](const VBOX_VM& v) { return v.port_forwards.empty(); },
         {"parse_port_forward: host port range -5 (+1) outside 1-65535\n"},
         ""},
        {"<port_forward><host_port>65535</host_port><guest_port>80</guest_port><nports>2</nports>"
         "</port_forward>",
         0,
         [](const VBOX_VM& v) { return v.port_forwards.empty(); },
         {"host port range 65535 (+2)"},
         ""},
        {"<port_forward><host_port>1000</host_port><guest_port>1</guest_port>"
         "<nports>2000000000</nports></port_forward>",
         0,
         [](const VBOX_VM& v) { return v.port_forwards.empty(); },
         {"host port range"},
         ""},
        {"<port_forward><host_port>1</host_port><guest_port>65436</guest_port>"
         "<nports>100</nports></port_forward>",
         0,
         [](const VBOX_VM& v) {
             // The highest range that fits: 100 guest ports from 65436 end at 65436 + 99 = 65535.
             // The next case starts one port higher, would end at 65536, and must add nothing at
             // all rather than the part that fits.
             return v.port_forwards.size() == 100 && v.port_forwards.front().host_port == 1 &&
                    v.port_forwards.back().guest_port == 65535;
         },
         {},
         "parse_port_forward"},
        {"<port_forward><host_port>1000</host_port><guest_port>65437</guest_port>"
         "<nports>100</nports></port_forward>",
         0,
         [](const VBOX_VM& v) { return v.port_forwards.empty(); },
         {"guest port range 65437 (+100)"},
         ""},
        {"<port_forward><host_port>1000</host_port><guest_port>65436</guest_port>"
         "<nports>100</nports><nports>99</nports></port_forward>",
         0,
         [](const VBOX_VM& v) {
             // The second nports wins: with 99 ports the last pair is 1000 + 98 = 1098 and 65436 +
             // 98 = 65534. A count of 100 would be in range too, so the size and the last ports
             // are what tell the two values apart.
             return v.port_forwards.size() == 99 && v.port_forwards.back().guest_port == 65534 &&
                    v.port_forwards.back().host_port == 1098;
         },
         {},
         "range"},
        {"<port_forward><host_port>70000</host_port><guest_port>22</guest_port><nports>0</nports>"
         "</port_forward>",
         0,
         [](const VBOX_VM& v) { return v.port_forwards.empty(); },
         {"host port range 70000"},
         ""},
        {"<port_forward><host_port>2222</host_port><guest_port>22</guest_port><nports>-3</nports>"
         "</port_forward>",
         0,
         [](const VBOX_VM& v) { return v.port_forwards.empty(); },
         {},
         "parse_port_forward"},
        {"<port_forward><host_port>2222</host_port><guest_port>22</guest_port><bogus/>"
         "</port_forward><port_forward><host_port>2222</host_port><guest_port>22</guest_port>"
         "</port_forward>",
         0,
         [](const VBOX_VM& v) {
             // An unknown child is logged but does not cost the rule, and two equal rules are both
             // stored, not merged. Without the is_remote element the entry is not remote.
             return v.port_forwards.size() == 2 && !v.port_forwards[0].is_remote;
         },
         {"parse_port_forward: unparsed bogus/\n"},
         ""},
    };
    // Among the port cases, a count of 0 still has its host port judged, so 70000 is reported,
    // while a count of -3 on ports in range adds nothing and says nothing. A count of 2000000000
    // is dropped as a range problem with result 0, so the range is judged before the bound on the
    // total, which would refuse the file.
    for (const auto& c : cases) {
        // The reader appends to the lists of the record it is given, so each case needs a new one.
        VBOX_VM vm;
        Parsed p = parse_file(job(c.body), vm);
        EXPECT_EQ(p.result, c.result) << c.body;
        EXPECT_TRUE(c.check(vm)) << c.body;
        // Each search starts behind the previous match, which is how the order is enforced:
        // "unexpected text 1" counts only when it follows the line about the tag child. When a
        // line is missing, the position stays, so the remaining lines are still looked for and
        // reported.
        size_t at = 0;
        for (const auto& line : c.log) {
            size_t found = p.log.find(line, at);
            EXPECT_NE(found, std::string::npos)
                << c.body << "\nmissing: " << line << "\nin: " << p.log;
            if (found != std::string::npos) at = found + line.size();
        }
        // An empty string is found at position 0 of any log, so without this condition the cases
        // that leave not_logged empty would fail.
        if (!c.not_logged.empty()) {
            EXPECT_EQ(p.log.find(c.not_logged), std::string::npos) << p.log;
        }
    }
}

// The repeatable elements are bounded: up to the bound the file reads as
// usual; past it the file is refused with one line, and nothing past the
// bound is stored, whatever the file holds.
TEST(JobFile, RepeatableElementsAreBounded) {
    auto repeat = [](const std::string& element, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += element;
        return out;
    };
    // Writes nports in each rule, also when it is 0, so that a case states exactly how many ports
    // it asks for.
    auto rule = [](int host, int guest, int nports) {
        return "<port_forward><host_port>" + std::to_string(host) + "</host_port><guest_port>" +
               std::to_string(guest) + "</guest_port><nports>" + std::to_string(nports) +
               "</nports></port_forward>";
    };
    // The whole message up to its newline, because the test below uses its length to show that the
    // log ends with it.
    const std::string ports_line =
        "ERROR: the job file asks for more than 100 forwarded ports (the nports of all "
        "port_forward elements together), the most a job may have; the project must change its "
        "job file. The job cannot run.\n";
    // An element is refused as a whole: 60 ports followed by 41 leave 60 stored, not 100, and 101
    // ports in a single element leave none. With 101 elements of one port the first 100 stay. The
    // rules with 65535 ports starting at 1 are in range, so it is the bound on the total that
    // stops them, at the first of the 500 elements.
    struct Case {
        const char* what;
        std::string body;
        int result;
        // The sizes expected after the read, also for refused files, where they show that nothing
        // was added beyond the bound.
        size_t ports, copies, trickles;
        std::string line;  // the refusal, "" for none
    } cases[] = {
        {"100 ports in one element", rule(2000, 20, 100), 0, 100, 0, 0, ""},
        {"101 ports in one element", rule(2000, 20, 101), ERR_XML_PARSE, 0, 0, 0, ports_line},
        {"60 and 40 ports", rule(2000, 20, 60) + rule(3000, 30, 40), 0, 100, 0, 0, ""},
        {"60 and 41 ports", rule(2000, 20, 60) + rule(3000, 30, 41), ERR_XML_PARSE, 60, 0, 0,
         ports_line},
        {"101 elements of one port", repeat(rule(2000, 20, 1), 101), ERR_XML_PARSE, 100, 0, 0,
         ports_line},
        {"500 elements of 65535 ports", repeat(rule(1, 1, 65535), 500), ERR_XML_PARSE, 0, 0, 0,
         ports_line},
        {"elements of no port do not count", rule(2000, 20, 100) + repeat(rule(9, 9, 0), 200), 0,
         100, 0, 0, ""},
        {"100 copies", repeat("<copy_to_shared>in.dat</copy_to_shared>", 100), 0, 0, 100, 0, ""},
        {"101 copies", repeat("<copy_to_shared>in.dat</copy_to_shared>", 101), ERR_XML_PARSE, 0,
         100, 0,
         "ERROR: the job file asks for more than 100 copy_to_shared elements, the most a job may "
         "have; the project must change its job file. The job cannot run.\n"},
        {"32 trickle triggers", repeat("<trickle_trigger_file>t.xml</trickle_trigger_file>", 32), 0,
         0, 0, 32, ""},
        {"33 trickle triggers", repeat("<trickle_trigger_file>t.xml</trickle_trigger_file>", 33),
         ERR_XML_PARSE, 0, 0, 32,
         "ERROR: the job file asks for more than 32 trickle_trigger_file elements, the most a job "
         "may have; the project must change its job file. The job cannot run.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VBOX_VM vm;
        Parsed p = parse_file(job(c.body), vm);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(vm.port_forwards.size(), c.ports);
        EXPECT_EQ(vm.copy_to_shared.size(), c.copies);
        EXPECT_EQ(vm.trickle_trigger_files.size(), c.trickles);
        // Files within the bounds may log nothing that contains ERROR. That includes the 200 rules
        // with no ports that follow a full 100, since rules of 0 ports add nothing to the total.
        if (c.line.empty()) {
            EXPECT_EQ(p.log.find("ERROR"), std::string::npos) << p.log;
        } else {
            // One line, logged once, with the time-stamped prefix.
            size_t at = p.log.find(c.line);
            // An assertion that ends the test, because the position found here is used in the
            // comparisons below.
            ASSERT_NE(at, std::string::npos) << p.log;
            // The first and the last occurrence being the same place means that the line was
            // written once.
            EXPECT_EQ(p.log.rfind(c.line), at) << p.log;
            EXPECT_EQ(p.log.find("ERROR"), p.log.rfind("ERROR")) << p.log;
            // The refusal must be the end of the log. Had the reader gone on, the elements behind
            // the bound could have added more lines.
            EXPECT_EQ(at + c.line.size(), p.log.size()) << "nothing read after the refusal";
        }
    }
}

// The file has one problem inside a rule and one outside, so a single log shows both styles. An
// empty rule lacks both ports, and the host port is the one named.
TEST(JobFile, PortForwardLinesHaveNoPrefixButJobLinesDo) {
    VBOX_VM vm;
    Parsed p = parse_file(job("<port_forward></port_forward>x"), vm);
    // With a start position of 0, rfind can match only at the beginning, which makes this a test
    // that the log starts with the line and thus that nothing stands before it.
    EXPECT_EQ(p.log.rfind("parse_port_forward: unspecified host port\n", 0), 0u) << p.log;
    // gw_log's prefix: "YYYY-MM-DD HH:MM:SS (pid): ".
    size_t t = p.log.find("parse_job_file(): unexpected text x");
    ASSERT_NE(t, std::string::npos);
    // The line about the rule that comes earlier holds no closing bracket, so this text can come
    // only from the prefix of the job line.
    EXPECT_NE(p.log.substr(0, t).find("): "), std::string::npos);
}

// Files that are refused as a whole: empty, with another root element (vbox_jobs shows that a name
// which merely begins alike is not accepted), with no element at all, cut off at the top level or
// inside a rule, and with a tag name of 5000 letters.
TEST(JobFile, Failures) {
    struct Case {
        std::string text;
        int result;
    } cases[] = {
        {"", ERR_XML_PARSE},
        {"<vbox_jobs></vbox_jobs>", ERR_XML_PARSE},
        {"<job></job>", ERR_XML_PARSE},
        {"just text", ERR_XML_PARSE},
        {"<vbox_job><os_name>Linux</os_name>", ERR_XML_PARSE},
        {"<vbox_job><port_forward><host_port>1</host_port>", ERR_XML_PARSE},
        {"<vbox_job><" + std::string(5000, 'x') + "></vbox_job>", ERR_XML_PARSE},
    };
    for (const auto& c : cases) {
        VBOX_VM vm;
        // Only the first 60 characters go into the failure message, which keeps the case with the
        // 5000 letters readable.
        EXPECT_EQ(parse_file(c.text, vm).result, c.result) << c.text.substr(0, 60);
    }
    // Values read before the end stay in the record.
    VBOX_VM vm;
    // That the closing tag is missing shows only at the end of the text, when the elements before
    // it are already stored. A caller therefore has to go by the return code; a filled record does
    // not mean that the file was good.
    EXPECT_EQ(parse_file("<vbox_job><os_name>Linux</os_name><enable_network/>", vm).result,
              ERR_XML_PARSE);
    EXPECT_EQ(vm.os_name, "Linux");
    EXPECT_TRUE(vm.enable_network);
}

// Does not go through parse_file, which would create the file. The error code differs from the one
// for bad XML, so callers can tell an absent file from a broken one.
TEST(JobFile, MissingFile) {
    TestDir dir;
    ScopedChdir cd(dir.path);
    VBOX_VM vm;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_job_file(vm), ERR_FOPEN);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("can't open job file vbox_job.xml\n"),
              std::string::npos);
}

// A job file that is no regular file is refused at once with one line: a
// FIFO without a writer would block its open (and with it the whole job),
// also when the client's link file names it.
TEST(JobFile, AFifoOrADeviceIsRefusedWithoutBlocking) {
    struct Case {
        const char* what;
        // Used twice: it selects what is created below, and it is the wording expected in the log
        // line.
        const char* kind;
        bool through_link_file;
    } cases[] = {
        {"FIFO", "a FIFO", false},
        {"link file naming a FIFO", "a FIFO", true},
        {"device", "a character device", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        // With a link file the special file gets a name of its own, and vbox_job.xml becomes an
        // ordinary file that points to it.
        std::string target = dir.file(c.through_link_file ? "real_job.xml" : "vbox_job.xml");
        if (std::string(c.kind) == "a FIFO") {
            ASSERT_EQ(mkfifo(target.c_str(), 0644), 0);
        } else {
            // Creating a device node takes privileges, so a symbolic link to an existing device
            // stands in for one. The reader has to judge what the link leads to, not the link.
            ASSERT_EQ(symlink("/dev/zero", target.c_str()), 0);
        }
        if (c.through_link_file)
            dir.write("vbox_job.xml", "<soft_link>" + target + "</soft_link>\n");
        const std::string log_file = dir.file("log");
        // The read runs through in_child so that a blocked open comes back as -1 instead of
        // hanging the test program. The child's stderr goes to a file that the parent reads
        // afterwards.
        int rc = in_child([&] {
            ScopedChdir cd(dir.path);
            // 2 marks a failed redirection, apart from 1 for a wrong result of the read.
            if (!freopen(log_file.c_str(), "w", stderr)) return 2;
            VBOX_VM vm;
            return parse_job_file(vm) == ERR_FOPEN ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << "-1: the read blocked";
        std::string log = read_text_file(log_file);
        // For a link file the message names the target and not vbox_job.xml, so the reader of the
        // log learns which file is at fault.
        EXPECT_NE(log.find(std::string("ERROR: job file ") +
                           (c.through_link_file ? target : "vbox_job.xml") + " is " + c.kind +
                           ", not a regular file: refused\n"),
                  std::string::npos)
            << log;
        // One newline in the log means one line: the refusal is not followed by a second, general
        // message about the failed open.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}

// A file of many alike mistakes writes a few lines, not one per mistake,
// and keeps a bounded number of notes.
TEST(JobFile, RepeatedProblemsAreLoggedOnceWithACount) {
    // Three kinds of problem in one file: 100000 unknown tags, 7 rules with an unknown child and
    // no ports, and one stray text. Each kind is counted for itself, so the flood of tags must not
    // hide the other two.
    std::string body;
    for (int i = 0; i < 100000; ++i) body += "<u/>";
    for (int i = 0; i < 7; ++i) body += "<port_forward><x/></port_forward>";
    body += "stray";
    VBOX_VM vm;
    Parsed p = parse_file(job(body), vm);
    EXPECT_EQ(p.result, 0);
    // The sum in order: 5 tag lines and their count line, the one stray text, then 5 lines about
    // rules and their count line, 13 in all.
    EXPECT_EQ(std::count(p.log.begin(), p.log.end(), '\n'), 5 + 1 + 1 + 5 + 1) << p.log;
    EXPECT_NE(p.log.find("parse_job_file(): unexpected tag u/\n"), std::string::npos) << p.log;
    // The 100000 tags less the 5 that were written out. Likewise 7 rules with 2 problems each make
    // 14, and less 5 leave the 9 looked for below.
    EXPECT_NE(p.log.find("parse_job_file(): and 99995 more unexpected tags\n"), std::string::npos)
        << p.log;
    EXPECT_NE(p.log.find("parse_job_file(): unexpected text stray\n"), std::string::npos);
    EXPECT_EQ(p.log.find("more unexpected texts"), std::string::npos) << "only one text";
    // Each of the 7 rules logs a child it did not read and why it added nothing.
    EXPECT_NE(p.log.find("parse_port_forward: and 9 more problems\n"), std::string::npos) << p.log;

    // Reads the same text again through parse_job_xml, because parse_job_file has no parameter
    // that would hand the notes back.
    MIOFILE in;
    const std::string text = job(body);
    in.init_buf_read(text.c_str());
    JOB_FILE_READING reading;
    // The offsets in the notes count from this address, so it must be the start of the buffer that
    // was given to the MIOFILE. It is a plain pointer into text, which has to stay alive and
    // unchanged during the reading.
    reading.text_start = text.c_str();
    testing::internal::CaptureStderr();
    VBOX_VM again;
    EXPECT_EQ(parse_job_xml(again, in, &reading), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(reading.notes.size(), MAX_JOB_NOTES);
    // Each problem is either kept or counted: 100000 tags, 7 dropped rules and 1 text. The unknown
    // child in each rule has a log line but no note, so a rule counts once here and twice in the
    // log.
    EXPECT_EQ(reading.notes_not_kept, 100000 + 7 + 1 - static_cast<long>(MAX_JOB_NOTES));
}

// The third argument can be left out: the record is filled from a buffer in memory without a file,
// a change of directory or notes.
TEST(JobFile, ReadsFromText) {
    VBOX_VM vm;
    MIOFILE in;
    std::string text = job("<os_name>Windows10_64</os_name>");
    in.init_buf_read(text.c_str());
    EXPECT_EQ(parse_job_xml(vm, in), 0);
    EXPECT_EQ(vm.os_name, "Windows10_64");
}

// The usage lists the job file's elements; each listed one is read by the
// parser (an element it does not know is logged as unexpected).
TEST(JobFile, UsageListsEveryElementTheParserReads) {
    // Checks two things for each name: that the usage mentions it and that the parser knows it.
    // The list is kept by hand, so a new element is covered only once it is added here.
    std::string usage = driver_usage("gw");
    for (const char* element : {"os_name",
                                "memory_size_mb",
                                "vm_disk_controller_type",
                                "vm_disk_controller_model",
                                "job_duration",
                                "minimum_checkpoint_interval",
                                "fraction_done_filename",
                                "pf_guest_port",
                                "pf_host_port",
                                "port_forward",
                                "copy_to_shared",
                                "trickle_trigger_file",
                                "completion_trigger_file",
                                "enable_network",
                                "network_bridged_mode",
                                "enable_shared_directory",
                                "enable_floppyio",
                                "enable_cache_disk",
                                "enable_isocontextualization",
                                "enable_remotedesktop",
                                "enable_tarn_dataformat",
                                "poll_every_second"}) {
        SCOPED_TRACE(element);
        // The leading space asks for the name at the start of a word, so that the tail of a longer
        // name does not count.
        EXPECT_NE(usage.find(std::string(" ") + element), std::string::npos);
        VBOX_VM vm;
        std::string e = element;
        // The value 1 will do for texts, numbers and flags alike. Only port_forward needs
        // children, because its content is a rule and not a value.
        std::string body =
            e == "port_forward"
                ? "<port_forward><host_port>900</host_port><guest_port>80</guest_port>"
                  "</port_forward>"
                : "<" + e + ">1</" + e + ">";
        Parsed p = parse_file(job(body), vm);
        // The newline behind the name makes the match exact, so a complaint about a longer name
        // with the same beginning is not mistaken for one about this element.
        EXPECT_EQ(p.log.find(std::string("unexpected tag ") + element + "\n"), std::string::npos)
            << p.log;
    }
}

}  // namespace

namespace {

TEST(JobFile, TextPositionIsTheLastByteBeforeTheOffset) {
    const std::string text = "ab\ncd\n\nef";
    const struct {
        long offset;
        int line, column;
    } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 2}, {3, 1, 3},  {4, 2, 1},
                 {6, 2, 3}, {7, 3, 1}, {9, 4, 2}, {99, 4, 2}, {-5, 1, 1}};
    for (const auto& c : cases) {
        TEXT_POSITION at = text_position(text, c.offset);
        EXPECT_EQ(at.line, c.line) << c.offset;
        EXPECT_EQ(at.column, c.column) << c.offset;
    }
}

// What the reader passes over is recorded with where it was; the log lines
// stay those of the reader without a record.
TEST(JobFile, TheReadingRecordsWhatItPassedOver) {
    // The misspelt element, the unreadable value, the rule without a host port and the stray text
    // each have a line of their own, so the line number alone shows whether a note points to the
    // right place.
    const std::string text =
        "<vbox_job>\n<memory_sise_mb>1</memory_sise_mb>\n<enable_network>yes</enable_network>\n"
        "<port_forward><guest_port>80</guest_port></port_forward>\nwords\n</vbox_job>\n";
    VBOX_VM vm;
    MIOFILE in;
    in.init_buf_read(text.c_str());
    JOB_FILE_READING reading;
    reading.text_start = text.c_str();
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_job_xml(vm, in, &reading), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("parse_job_file(): unexpected tag memory_sise_mb\n"), std::string::npos);
    EXPECT_NE(log.find("parse_port_forward: unspecified host port\n"), std::string::npos);
    // The notes in file order. An unknown element leaves three: its opening tag, its text and its
    // closing tag. A known element with an unreadable value leaves two, one under its own kind and
    // one for the closing tag, and the value itself is not noted.
    const struct {
        JOB_FILE_NOTE::KIND kind;
        const char* item;
        int line;
    } want[] = {
        {JOB_FILE_NOTE::unknown_tag, "memory_sise_mb", 2},
        {JOB_FILE_NOTE::unexpected_text, "1", 2},
        {JOB_FILE_NOTE::unknown_tag, "/memory_sise_mb", 2},
        {JOB_FILE_NOTE::unreadable_value, "enable_network", 3},
        {JOB_FILE_NOTE::unknown_tag, "/enable_network", 3},
        {JOB_FILE_NOTE::dropped_rule, "port_forward", 4},
        {JOB_FILE_NOTE::unexpected_text, "words", 5},
    };
    // Has to end the test on a mismatch, because the loop below indexes both lists by the size of
    // one.
    ASSERT_EQ(reading.notes.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(reading.notes[i].kind, want[i].kind) << i;
        EXPECT_EQ(reading.notes[i].item, want[i].item) << i;
        EXPECT_EQ(text_position(text, reading.notes[i].offset).line, want[i].line) << i;
    }
    // Index 5 is the dropped rule. The detail holds the bare reason, without the function name
    // that stands before it in the log.
    EXPECT_EQ(reading.notes[5].detail, "unspecified host port");
    // The error text is for files that are refused. Things passed over do not set it, however many
    // there are.
    EXPECT_TRUE(reading.error.empty());
    EXPECT_FALSE(vm.enable_network);
}

// In the two cases that end too early the line is 2 and 3, the last line with content. A place at
// the very end of the text counts as the newline that closes this line, not as a new line after
// it.
TEST(JobFile, AFailedReadingSaysWhyAndWhere) {
    const struct {
        const char* text;
        const char* error;
        int line;
    } cases[] = {
        {"<vbox_jobs/>\n", "the file does not start with the root element <vbox_job>", 1},
        {"<vbox_job>\n<os_name>x</os_name>\n", "the file ends before </vbox_job>", 2},
        {"<vbox_job>\n\n<port_forward>\n", "the file ends before </vbox_job>", 3},
    };
    for (const auto& c : cases) {
        VBOX_VM vm;
        MIOFILE in;
        in.init_buf_read(c.text);
        JOB_FILE_READING reading;
        reading.text_start = c.text;
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_job_xml(vm, in, &reading), ERR_XML_PARSE) << c.text;
        testing::internal::GetCapturedStderr();
        // Compares only the beginning, so the reader may add more to the message.
        EXPECT_EQ(reading.error.rfind(c.error, 0), 0u) << reading.error;
        EXPECT_EQ(text_position(c.text, reading.error_offset).line, c.line) << c.text;
    }
}

}  // namespace

namespace {

// The read of <hypervisor> alone, before the hypervisor is chosen, gives
// what the full reading gives, says nothing, and gives nothing for a file
// the full reading refuses.
TEST(JobFile, TheHypervisorAloneReadsAsTheWholeFileDoes) {
    struct CASE {
        const char* text;
        // Holds for both functions: reading the hypervisor alone must accept and refuse the same
        // files as the full reading.
        int result;
        const char* value;
    } cases[] = {
        {"<vbox_job><hypervisor>qemu</hypervisor></vbox_job>", 0, "qemu"},
        {"<vbox_job><os_name>Linux26</os_name>\n<hypervisor> auto </hypervisor>\n"
         "<job_duration>3</job_duration></vbox_job>",
         0, "auto"},
        {"<vbox_job><job_duration>3</job_duration></vbox_job>", 0, ""},
        {"<vbox_job><hypervisor/></vbox_job>", 0, ""},
        // The last one wins, as in the full reading; one inside a rule is
        // not the job's.
        {"<vbox_job><hypervisor>qemu</hypervisor><hypervisor>virtualbox</hypervisor></vbox_job>", 0,
         "virtualbox"},
        {"<vbox_job><hypervisor>auto</hypervisor><port_forward><hypervisor>qemu</hypervisor>"
         "<host_port>80</host_port><guest_port>80</guest_port></port_forward></vbox_job>",
         0, "auto"},
        {"<vbox_job><unknown>x</unknown>stray<hypervisor>qemu</hypervisor></vbox_job>", 0, "qemu"},
        // Files the full reading refuses ask for nothing.
        {"<vbox_job><hypervisor>qemu</hypervisor>", ERR_XML_PARSE, ""},
        {"<job><hypervisor>qemu</hypervisor></job>", ERR_XML_PARSE, ""},
        {"", ERR_XML_PARSE, ""},
    };
    for (const CASE& c : cases) {
        TestDir dir;
        dir.write("vbox_job.xml", c.text);
        ScopedChdir cd(dir.path);
        // Filled beforehand to show that the function sets the string on each path, and empties it
        // when the file names no hypervisor or is refused.
        std::string value = "left over";
        testing::internal::CaptureStderr();
        int rc = read_job_hypervisor(value);
        // Holds also for the file with an unknown element and stray text, which the full reading
        // logs. As both functions read the same file, its problems would otherwise be logged
        // twice.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.text;
        EXPECT_EQ(rc, c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        VBOX_VM vm;
        testing::internal::CaptureStderr();
        int full = parse_job_file(vm);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(full, c.result) << c.text;
        // Compared only on success: a refused file can leave a value in the record that was read
        // before the error, while the single read gives an empty string.
        if (full == 0) {
            EXPECT_EQ(vm.hypervisor, value) << c.text;
        }
    }
    // With no file at all the string is emptied as well, and the error is the one parse_job_file
    // gives.
    TestDir empty;
    ScopedChdir cd(empty.path);
    std::string value = "left over";
    EXPECT_EQ(read_job_hypervisor(value), ERR_FOPEN);
    EXPECT_EQ(value, "");
}

}  // namespace
