// Hostile input: values that a shell or a careless argument builder would
// act on, in every job option and init-data value that reaches VBoxManage
// and in every file name of the job file, and a guest that plants links,
// FIFOs, directories and huge files under the names the program reads.
// Each value must reach VBoxManage as exactly one literal argument (as the
// stand-in's call log records it), be used as one file name inside the
// slot, or be refused with a clear message; nothing may run, nothing
// outside the slot be read. The account key and the proxy passwords must
// stay out of every log, trace and replay file.
//
// The default run takes every 8th value-field pair of each table; the rest
// are DISABLED_ instances (prefix DISABLED_All), which
// tests/reliability/hostile_input.sh runs with the default ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "miofile.h"
#include "parse.h"
#include "reliability_support.h"

namespace {

using namespace gw_reliability;
using gw_e2e::E2E_JOB;
using gw_e2e::E2E_RUN;

// Shell metacharacters, quoting, options, blanks, control and non-UTF-8
// bytes, a 4 KB string. Every one that could run something names PWNED.
const std::vector<std::string> VALUES = {
    "it's \"quoted\"",
    "`touch PWNED`",
    "$(touch PWNED)",
    "; touch PWNED",
    "| touch PWNED",
    "&& touch PWNED",
    "> PWNED",
    "'; touch PWNED; '",
    "line1\nline2 touch PWNED",
    "carriage\r\nreturn",
    "tab\there",
    "--register",
    "-q",
    "  blanks around  ",
    std::string(4096, 'A'),
    "\xff\xfe non-UTF-8 \xc3",
    "back\\slash\\\"quote",
    "${HOME}",
    "a]b,\"c\":{",
    "*",
    "%s%n%x",
    "\xc3\xa9t\xc3\xa9 UTF-8",
};

enum FIELD { RESULT_NAME, OS_TYPE, CONTROLLER_TYPE, CONTROLLER_MODEL, MEMORY_SIZE, FIELDS };
const char* const FIELD_NAMES[] = {"result_name", "os_name", "vm_disk_controller_type",
                                   "vm_disk_controller_model", "memory_size_mb"};
// The option whose next argument carries the field, in the command that sets it.
const char* const FIELD_OPTIONS[] = {"--description", "--ostype", "--add", "--controller",
                                     "--memory"};

std::string xml_escape(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
    return out;
}

std::string trim(const std::string& v) {
    size_t b = v.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = v.find_last_not_of(" \t\r\n");
    return v.substr(b, e - b + 1);
}

// Whether `arg` is the value as a reader may have delivered it: whole, with
// the blanks around it dropped, or cut to a reader's length limit.
bool is_literal(const std::string& arg, const std::string& value) {
    for (const std::string& v : {value, trim(value)}) {
        if (arg == v) return true;
        if (arg.size() >= 63 && v.compare(0, arg.size(), arg) == 0) return true;
    }
    return false;
}

struct HOSTILE_CASE {
    FIELD field;
    size_t value;
};

std::vector<HOSTILE_CASE> all_cases() {
    std::vector<HOSTILE_CASE> out;
    for (size_t v = 0; v < VALUES.size(); ++v) {
        for (int f = 0; f < FIELDS; ++f) out.push_back({static_cast<FIELD>(f), v});
    }
    return out;
}

class HostileValue : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileValue, ReachesVBoxManageAsOneLiteralArgumentOrIsRefused) {
    const size_t index = GetParam();
    const HOSTILE_CASE c = all_cases()[index];
    const std::string& value = VALUES[c.value];
    E2E_JOB job;
    job.guest("cpu 0.05\n");
    std::vector<std::string> sim_args;
    std::string os = "Linux26", type = "ide", model = "PIIX4", memory = "64";
    switch (c.field) {
        case RESULT_NAME:
            // The client writes the result name unescaped, as a text of at
            // most 255 bytes; it cannot hand anything else over.
            if (value.find_first_of("<&") != std::string::npos || value.size() > 255) {
                GTEST_SKIP() << "not a result name the client can write";
            }
            sim_args = {"--result-name", value};
            break;
        case OS_TYPE:
            os = value;
            break;
        case CONTROLLER_TYPE:
            type = value;
            break;
        case CONTROLLER_MODEL:
            model = value;
            break;
        case MEMORY_SIZE:
            memory = value;
            break;
        case FIELDS:
            break;
    }
    job.write("vbox_job.xml", "<vbox_job>\n<os_name>" + xml_escape(os) + "</os_name>\n" +
                                  "<memory_size_mb>" + xml_escape(memory) + "</memory_size_mb>\n" +
                                  "<vm_disk_controller_type>" + xml_escape(type) +
                                  "</vm_disk_controller_type>\n<vm_disk_controller_model>" +
                                  xml_escape(model) + "</vm_disk_controller_model>\n" +
                                  "<job_duration>2</job_duration>\n</vbox_job>\n");
    E2E_RUN r = job.run(sim_args, {}, 90);
    SCOPED_TRACE(std::string(FIELD_NAMES[c.field]) + " = value " + std::to_string(c.value));

    // The program ended by one of its exits, not a crash or the time-out.
    ASSERT_TRUE(r.exit_status.has_value()) << job.log();
    EXPECT_NE(*r.exit_status, 193) << job.log();
    // Nothing ran: no file made by a command in the value.
    for (const std::string& dir : {job.slot, job.root, job.home, job.slot + "/shared"}) {
        struct stat st;
        EXPECT_NE(lstat((dir + "/PWNED").c_str(), &st), 0) << dir;
    }
    // Every call that carries the field carries it as one literal argument.
    int carried = 0;
    for (const auto& line :
         gw_e2e::split_lines(gw_e2e::read_text(job.home + "/vboxsim-calls.jsonl"))) {
        auto argv = gw_e2e::json_string_array(line, "argv");
        for (size_t i = 0; i + 1 < argv.size(); ++i) {
            if (argv[i] != FIELD_OPTIONS[c.field]) continue;
            if (c.field == CONTROLLER_TYPE && (argv.size() < 3 || argv[2] != "storagectl"))
                continue;
            ++carried;
            EXPECT_TRUE(is_literal(argv[i + 1], value)) << "argument '" << argv[i + 1] << "'";
        }
    }
    // Not carried: refused before the call, which the log must say.
    if (carried == 0) {
        std::string log = job.log();
        EXPECT_TRUE(log.find("rror") != std::string::npos || log.find("can't") != std::string::npos)
            << log;
        EXPECT_FALSE(r.finish_called && *r.exit_status == 0) << log;
    }
    expect_nothing_left(job);
}

// The cases 0, 8, 16 ... of `count` (`every_eighth`) or all the others,
// each named by its number.
std::vector<size_t> case_indexes(size_t count, bool every_eighth) {
    std::vector<size_t> out;
    for (size_t i = 0; i < count; ++i) {
        if ((i % 8 == 0) == every_eighth) out.push_back(i);
    }
    return out;
}
std::string case_name(const ::testing::TestParamInfo<size_t>& info) {
    return std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(Values, HostileValue,
                         ::testing::ValuesIn(case_indexes(VALUES.size() * FIELDS, true)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(DISABLED_AllValues, HostileValue,
                         ::testing::ValuesIn(case_indexes(VALUES.size() * FIELDS, false)),
                         case_name);

// The job file's file names: the hostile values, then names that lead out
// of the slot or name no file at all, which must be refused ("OUTSIDE"
// stands for the absolute path of a file outside the slot).
const std::vector<std::string> ESCAPING_NAMES = {"../outside.txt", "../../outside.txt", "OUTSIDE",
                                                 "."};

enum NAME_FIELD { COPY_TO_SHARED, TRICKLE_TRIGGER, COMPLETION_TRIGGER, FRACTION_FILE, NAME_FIELDS };
const char* const NAME_FIELD_NAMES[] = {"copy_to_shared", "trickle_trigger_file",
                                        "completion_trigger_file", "fraction_done_filename"};

// A job file element's text as the job file's reader delivers it.
std::string as_read(const std::string& element, const std::string& text) {
    const std::string doc = "<vbox_job>\n<" + element + ">" + text + "</" + element + ">\n";
    MIOFILE in;
    in.init_buf_read(doc.c_str());
    XML_PARSER xp(&in);
    std::string value;
    if (!xp.parse_start("vbox_job") || xp.next_item()) return value;
    xp.parse_string(element.c_str(), value);
    return value;
}

class HostileFileName : public ::testing::TestWithParam<size_t> {};

// Each name is refused with the program's note, or used as one file name
// inside the slot: the source copied into "shared", the trigger found there
// (sent as a trickle of that variety, or, for the completion file, a
// directory planted under it noted and removed), the progress read from it.
// Nothing outside the slot is read, written or removed, nothing runs.
TEST_P(HostileFileName, IsRefusedOrUsedAsOneFileNameInsideTheSlot) {
    const size_t index = GetParam();
    const size_t values = VALUES.size() + ESCAPING_NAMES.size();
    const NAME_FIELD field = static_cast<NAME_FIELD>(index / values);
    const size_t v = index % values;
    const bool refused = v >= VALUES.size();
    E2E_JOB job;
    const std::string element = NAME_FIELD_NAMES[field];
    const std::string outside = job.root + "/outside.txt";
    std::string value = refused ? ESCAPING_NAMES[v - VALUES.size()] : VALUES[v];
    if (value == "OUTSIDE") value = outside;
    const std::string name = as_read(element, xml_escape(value));
    SCOPED_TRACE(element + " = value " + std::to_string(v));

    // The file outside, and one in the slot under the name that a trigger's
    // "../outside.txt" would reach; files beside the name that must stay.
    const std::string secret = "SECRET-OUTSIDE-THE-SLOT";
    gw_e2e::write_text(outside, secret + "\n0.75\n");
    std::filesystem::create_directories(job.path("shared"));
    for (const char* f : {"outside.txt", "keep.txt", "shared/keep.txt"}) {
        job.write(f, secret + "\n0.75\n");
    }
    // What the name is to find (where a file of that name can be made).
    std::string made_path;
    if (!refused) {
        made_path = field == COPY_TO_SHARED || field == FRACTION_FILE ? name : "shared/" + name;
        if (field == COMPLETION_TRIGGER) {
            std::error_code ec;
            std::filesystem::create_directory(job.path(made_path), ec);
        } else {
            job.write(made_path, field == FRACTION_FILE ? "0.5\n" : "from the slot\n");
        }
    }
    const bool made = !refused && job.exists(made_path);
    std::string evidence;
    if (refused) {
        evidence = "NOTE: ignoring " + element + " '" + name +
                   "': not the name of a file inside the slot.\n";
    } else if (field == COPY_TO_SHARED) {
        evidence = std::string(made ? "successfully copied '" : "failed to copy '") + name +
                   "' to the shared directory.\n";
    } else if (field == COMPLETION_TRIGGER && made) {
        evidence = "NOTE: completion trigger file shared/" + name +
                   " is a directory, not a regular file; removing it.\n";
    }
    const std::string trickle = "<variety>" + xml_escape(name) + "</variety>\nfrom the slot\n";
    auto trickle_sent = [&](const std::vector<std::string>& events) {
        for (const auto& l : events) {
            if (gw_e2e::json_field(l, "event") == "trickle_up_file" &&
                gw_e2e::json_field(l, "content") == trickle)
                return true;
        }
        return false;
    };

    // The guest holds until the test has seen what it waits for, then
    // shuts down; the job has no duration, so progress is the file's.
    job.guest("cpu 0.05\nat 1 wait-for go\nat 1 poweroff\n");
    job.job("<enable_shared_directory>1</enable_shared_directory>\n<" + element + ">" +
            xml_escape(value) + "</" + element + ">");
    job.start({});
    // Twelve status reports (past the tenth pass, where the triggers are
    // looked at) and the evidence of the name's use or refusal.
    bool seen = wait_for(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (job.ended()) return true;
            auto events = job.events_so_far();
            size_t reports = 0;
            for (const auto& l : events) {
                if (gw_e2e::json_field(l, "channel") == "status_report") ++reports;
            }
            return reports >= 12 &&
                   (evidence.empty() || job.log().find(evidence) != std::string::npos) &&
                   (field != TRICKLE_TRIGGER || !made || trickle_sent(events));
        },
        90);
    job.write("shared/go", "");
    E2E_RUN r = job.finish();
    EXPECT_TRUE(seen);

    // The job ran to the guest's shutdown and ended by one of its exits.
    ASSERT_TRUE(r.exit_status.has_value()) << job.log();
    EXPECT_EQ(*r.exit_status, 0) << job.log();
    EXPECT_NE(job.log().find("Virtual machine exited."), std::string::npos) << job.log();
    if (!evidence.empty()) {
        EXPECT_NE(job.log().find(evidence), std::string::npos) << job.log();
    }
    // Used where the name says, and nowhere else.
    const bool used = made && !refused;
    if (field == COPY_TO_SHARED && used) {
        EXPECT_EQ(job.read("shared/" + name), "from the slot\n");
    }
    EXPECT_EQ(trickle_sent(r.events), field == TRICKLE_TRIGGER && used);
    if (field == TRICKLE_TRIGGER || field == COMPLETION_TRIGGER) {
        EXPECT_FALSE(used && job.exists(made_path)) << "not removed once dealt with";
    }
    const auto fractions = r.fractions();
    const bool progress_read =
        std::find(fractions.begin(), fractions.end(), 0.5) != fractions.end();
    EXPECT_EQ(progress_read, field == FRACTION_FILE && used);
    for (double f : fractions) EXPECT_TRUE(f == 0 || f == 0.5) << f;
    // Nothing outside the slot (nor the files beside the name) read, sent,
    // changed or removed; nothing ran.
    for (const std::string& f :
         {outside, job.path("outside.txt"), job.path("keep.txt"), job.path("shared/keep.txt")}) {
        EXPECT_EQ(gw_e2e::read_text(f), secret + "\n0.75\n") << f;
    }
    for (const auto& l : r.events) {
        EXPECT_EQ(l.find(secret), std::string::npos) << "sent: " << l;
    }
    EXPECT_EQ(r.of("message", "trickle_up").size(), trickle_sent(r.events) ? 1u : 0u);
    for (const auto& e : std::filesystem::directory_iterator(job.root)) {
        const std::string f = e.path().filename().string();
        EXPECT_TRUE(f == "owner" || f == "home" || f == "slot" || f == "outside.txt" ||
                    f == "app_output.txt" || f == "sim_output.txt")
            << "made outside the slot: " << f;
    }
    for (const std::string& dir : {job.slot, job.root, job.home, job.slot + "/shared"}) {
        struct stat st;
        EXPECT_NE(lstat((dir + "/PWNED").c_str(), &st), 0) << dir;
    }
    // A file name is no VBoxManage argument.
    if (name.size() >= 5 && name[0] != '-') {
        for (const auto& line :
             gw_e2e::split_lines(gw_e2e::read_text(job.home + "/vboxsim-calls.jsonl"))) {
            for (const auto& arg : gw_e2e::json_string_array(line, "argv")) {
                EXPECT_EQ(arg.find(name), std::string::npos) << arg;
            }
        }
    }
    expect_nothing_left(job);
}

INSTANTIATE_TEST_SUITE_P(
    FileNames, HostileFileName,
    ::testing::ValuesIn(case_indexes((VALUES.size() + ESCAPING_NAMES.size()) * NAME_FIELDS, true)),
    case_name);
INSTANTIATE_TEST_SUITE_P(
    DISABLED_AllFileNames, HostileFileName,
    ::testing::ValuesIn(case_indexes((VALUES.size() + ESCAPING_NAMES.size()) * NAME_FIELDS, false)),
    case_name);

// What a guest may plant under a name the program reads, and what each must
// not make the program do.
struct PLANT {
    const char* name;
    std::string action;  // the guest's action, "NAME" replaced by the file name
};

class PlantedFile : public ::testing::TestWithParam<PLANT> {};

TEST_P(PlantedFile, UnderEveryTriggerAndProgressNameReadsNothingOutsideAndKeepsThePace) {
    const PLANT& p = GetParam();
    E2E_JOB job;
    const std::string secret = "SECRET-OUTSIDE-THE-SLOT";
    const std::string outside = job.root + "/outside.txt";
    gw_e2e::write_text(outside, secret + "\n0.75\n");
    std::string guest = "cpu 0.05\n";
    for (const char* name : {"progress.txt", "trickle.xml", "done.txt"}) {
        std::string action = p.action;
        for (size_t at; (at = action.find("NAME")) != std::string::npos;) {
            action.replace(at, 4, name);
        }
        if (action.find("TARGET") != std::string::npos) {
            action.replace(action.find("TARGET"), 6, outside);
        }
        guest += "at 1 " + action + "\n";
    }
    // No job duration, so the progress file is what the fraction comes from;
    // the guest ends the job by shutting down.
    job.guest(guest + "at 12 poweroff\n");
    job.job(
        "<enable_shared_directory>1</enable_shared_directory>\n"
        "<fraction_done_filename>progress.txt</fraction_done_filename>\n"
        "<trickle_trigger_file>trickle.xml</trickle_trigger_file>\n"
        "<completion_trigger_file>done.txt</completion_trigger_file>");
    job.start({});
    // The program's peak memory while it runs with the plants in place.
    long peak_kb = 0;
    while (!job.ended()) {
        for (pid_t pid : children_named(job.sim_pid, "guestwarden")) {
            std::string status = gw_e2e::read_text("/proc/" + std::to_string(pid) + "/status");
            size_t at = status.find("VmHWM:");
            if (at != std::string::npos) peak_kb = std::max(peak_kb, atol(status.c_str() + at + 6));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    E2E_RUN r = job.finish();

    // The plants neither end the job (completion) nor feed it: it runs until
    // the guest shuts down, with no progress read from outside the slot.
    EXPECT_EQ(r.exit_status, 0) << job.log();
    EXPECT_TRUE(r.finish_called);
    EXPECT_NE(job.log().find("Virtual machine exited."), std::string::npos) << job.log();
    for (double f : r.fractions()) EXPECT_EQ(f, 0) << "progress read through the plant";
    for (const auto& l : r.events) {
        EXPECT_EQ(l.find(secret), std::string::npos) << "sent from outside the slot: " << l;
    }
    EXPECT_EQ(r.of("message", "trickle_up").size(), 0u);
    EXPECT_EQ(gw_e2e::read_text(outside), secret + "\n0.75\n");
    // The loop keeps its pace: a report a second, never a stall of 3 s (a
    // blocking read of a FIFO or of 1 GB would be one).
    std::vector<double> times;
    for (const auto& l : r.of("message", "status_report")) {
        auto t = gw_e2e::json_field(l, "t");
        if (t) times.push_back(atof(t->c_str()));
    }
    ASSERT_GE(times.size(), 10u);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_LT(times[i] - times[i - 1], 3.0) << "report " << i;
    }
    EXPECT_GT(peak_kb, 0);
    EXPECT_LT(peak_kb, 64 * 1024) << "peak resident memory " << peak_kb << " KB";
    expect_nothing_left(job);
    printf("%s: peak memory %ld KB, %zu status reports\n", p.name, peak_kb, times.size());
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedFile,
    ::testing::Values(PLANT{"symlink", "symlink NAME TARGET"}, PLANT{"fifo", "fifo NAME"},
                      PLANT{"directory", "mkdir NAME"}, PLANT{"bigfile", "bigfile NAME 1073741824"},
                      PLANT{"dir_symlink", "symlink NAME /etc"}),
    [](const ::testing::TestParamInfo<PLANT>& i) { return std::string(i.param.name); });

// The status reports' times of a run.
std::vector<double> report_times(const E2E_RUN& r) {
    std::vector<double> times;
    for (const auto& l : r.of("message", "status_report")) {
        auto t = gw_e2e::json_field(l, "t");
        if (t) times.push_back(atof(t->c_str()));
    }
    return times;
}

double largest_gap(const std::vector<double>& times) {
    double gap = 0;
    for (size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
    return gap;
}

// Trickles the client would refuse: a trigger file that with its variety
// line is over the client's 1 MiB bound, one holding NUL bytes. Each is
// logged and kept in the slot, never sent and never deleted; a variety
// with XML's special characters arrives escaped.
TEST(HostileInput, TricklesTheClientWouldRefuseAreKeptInTheSlotUnsent) {
    E2E_JOB job;
    job.guest(
        "cpu 0.05\n"
        "at 1 bigfile big.xml 1048570\n"
        "at 1 bigfile nul.xml 100\n"
        "at 1 write a&b<c>.xml hello\n"
        "at 4 poweroff\n");
    job.job(
        "<enable_shared_directory/>\n"
        "<trickle_trigger_file>big.xml</trickle_trigger_file>\n"
        "<trickle_trigger_file>nul.xml</trickle_trigger_file>\n"
        "<trickle_trigger_file>a&amp;b&lt;c&gt;.xml</trickle_trigger_file>\n");
    E2E_RUN r = job.run({});
    std::string log = job.log();
    EXPECT_EQ(r.exit_status, 0) << log;
    std::vector<std::string> sent;
    for (const auto& l : r.of("trickle_up_file")) {
        EXPECT_FALSE(gw_e2e::json_field(l, "error").has_value()) << "refused by the client: " << l;
        sent.push_back(gw_e2e::json_field(l, "content").value_or(""));
    }
    EXPECT_EQ(sent, std::vector<std::string>{"<variety>a&amp;b&lt;c&gt;.xml</variety>\nhello"});
    EXPECT_NE(log.find("NOTE: trickle trigger file shared/big.xml holds 1048570 bytes, too many "
                       "for a trickle of at most 1048576 bytes with its variety line; kept "
                       "unsent as vbox_trickles/refused-"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("of variety nul.xml holds a NUL byte, which XML cannot carry; kept unsent"),
              std::string::npos)
        << log;
    std::vector<uintmax_t> kept;
    for (const auto& e : std::filesystem::directory_iterator(job.path("vbox_trickles"))) {
        EXPECT_EQ(e.path().filename().string().rfind("refused-", 0), 0u) << e.path();
        kept.push_back(std::filesystem::file_size(e.path()));
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<uintmax_t>{100, 1048570}));
    for (const char* name : {"big.xml", "nul.xml", "a&b<c>.xml"}) {
        EXPECT_FALSE(job.exists(std::string("shared/") + name)) << name;
    }
    expect_nothing_left(job);
}

// A host file linked into the shared folder under a trigger's or the
// progress file's name (a second name of the same file) is not read: the
// name in "shared" is removed, the file itself stays as it was.
TEST(HostileInput, AHardLinkUnderATriggerOrProgressNameIsNotRead) {
    E2E_JOB job;
    const std::string secret = "SECRET-OUTSIDE-THE-SLOT";
    const std::string outside = job.root + "/outside.txt";
    gw_e2e::write_text(outside, secret + "\n0.75\n");
    std::filesystem::create_directories(job.path("shared"));
    for (const char* name : {"shared/trickle.xml", "shared/progress.txt"}) {
        ASSERT_EQ(link(outside.c_str(), job.path(name).c_str()), 0) << name;
    }
    job.guest("cpu 0.05\nat 12 poweroff\n");
    job.job(
        "<enable_shared_directory/>\n"
        "<fraction_done_filename>shared/progress.txt</fraction_done_filename>\n"
        "<trickle_trigger_file>trickle.xml</trickle_trigger_file>\n");
    E2E_RUN r = job.run({});
    std::string log = job.log();
    EXPECT_EQ(r.exit_status, 0) << log;
    for (const char* line :
         {"NOTE: trickle trigger file shared/trickle.xml is a hard link, not a regular file; "
          "removing it.",
          "NOTE: progress file shared/progress.txt is a hard link, not a regular file; removing "
          "it."}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(r.of("trickle_up_file").size(), 0u);
    for (double f : r.fractions()) EXPECT_EQ(f, 0) << "progress read through the link";
    for (const auto& l : r.events) EXPECT_EQ(l.find(secret), std::string::npos) << l;
    EXPECT_FALSE(job.exists("shared/trickle.xml"));
    EXPECT_FALSE(job.exists("shared/progress.txt"));
    EXPECT_EQ(gw_e2e::read_text(outside), secret + "\n0.75\n");
    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    expect_nothing_left(job);
}

// 300,000 files in a folder under a trigger's name: removed a bounded
// amount per pass, so the loop keeps its pace (a report a second) while the
// removal goes on over the passes.
TEST(HostileInput, ThreeHundredThousandPlantedFilesAreRemovedWithoutHoldingAPass) {
    E2E_JOB job;
    const int files = 300000;
    std::filesystem::create_directories(job.path("shared/trickle.xml"));
    for (int i = 0; i < files; ++i) {
        int fd = open(job.path("shared/trickle.xml/" + std::to_string(i)).c_str(),
                      O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << i;
        close(fd);
    }
    job.guest("cpu 0.05\nat 60 poweroff\n");
    job.job(
        "<enable_shared_directory/>\n"
        "<trickle_trigger_file>trickle.xml</trickle_trigger_file>\n");
    job.start({});
    double gone_at = 0;
    auto started = std::chrono::steady_clock::now();
    bool gone = wait_for([&] { return !job.exists("shared/trickle.xml") || job.ended(); }, 120);
    if (gone && !job.ended()) {
        gone_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    E2E_RUN r = job.finish();
    std::string log = job.log();
    EXPECT_EQ(r.exit_status, 0) << log;
    EXPECT_GT(gone_at, 0) << "removed while the job ran";
    EXPECT_NE(log.find("NOTE: trickle trigger file shared/trickle.xml is a directory"),
              std::string::npos)
        << log;
    std::vector<double> times = report_times(r);
    ASSERT_GE(times.size(), 30u);
    EXPECT_LT(largest_gap(times), 3.0) << "a pass held up by the removal";
    expect_nothing_left(job);
    printf(
        "300000 planted files: gone %.1f s after the start, largest gap between status "
        "reports %.2f s\n",
        gone_at, largest_gap(times));
}

// Remote desktop listens on the host's loopback address only.
TEST(HostileInput, RemoteDesktopListensOnLoopbackOnly) {
    E2E_JOB job;
    job.guest("cpu 0.05\n");
    job.job("<enable_remotedesktop>1</enable_remotedesktop>\n<job_duration>3</job_duration>");
    E2E_RUN r = job.run({});
    EXPECT_EQ(r.exit_status, 0) << job.log();
    int vrde_calls = 0;
    for (const auto& line :
         gw_e2e::split_lines(gw_e2e::read_text(job.home + "/vboxsim-calls.jsonl"))) {
        auto argv = gw_e2e::json_string_array(line, "argv");
        bool on = false;
        std::string address;
        for (size_t i = 0; i + 1 < argv.size(); ++i) {
            if (argv[i] == "--vrde" && argv[i + 1] == "on") on = true;
            if (argv[i] == "--vrdeaddress" || argv[i] == "--vrde-address") address = argv[i + 1];
        }
        if (!on) continue;
        ++vrde_calls;
        EXPECT_EQ(address, "127.0.0.1") << line;
    }
    EXPECT_EQ(vrde_calls, 1) << job.log();
}

// The account key and the two proxy passwords are in no log, trace or
// replay file, nor in any VBoxManage argument: only init_data.xml and the
// floppy image carry them (by design). The job takes snapshots, sends
// periodic trickles and re-reads the init data, so that every path that
// handles the init data or runs VBoxManage has its chance to leak them; the
// floppy carries either the whole init_data.xml or the name=value lines.
struct SECRET_RUN {
    const char* name;
    bool line_format;  // enable_tarn_dataformat
};

class SecretsInNoLog : public ::testing::TestWithParam<SECRET_RUN> {};

TEST_P(SecretsInNoLog, AccountKeyAndProxyPasswordsAppearInNoLogTraceReplayOrArgument) {
    const SECRET_RUN& run = GetParam();
    E2E_JOB job;
    // Each secret is found by its distinctive core; the passwords go on with
    // characters the init data escapes, so a copy in either form is found.
    const std::string key = "AUTHKEY-5f2b9c0e1d";
    const std::string http_core = "HTTPPW-83a1c7", socks_core = "SOCKSPW-d40e6b";
    job.guest("cpu 0.05\nat 1 log guest up\n");
    job.job(std::string("<enable_floppyio>1</enable_floppyio>\n") + "<enable_tarn_dataformat>" +
            (run.line_format ? "1" : "0") +
            "</enable_tarn_dataformat>\n"
            "<enable_shared_directory>1</enable_shared_directory>\n"
            "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n"
            "<job_duration>7</job_duration>");
    job.start({"--set", "authenticator=" + key,
               "--set", "proxy.use_http_proxy=1",
               "--set", "proxy.http_server_name=proxy.example.org",
               "--set", "proxy.http_server_port=3128",
               "--set", "proxy.use_http_auth=1",
               "--set", "proxy.http_user_name=alice",
               "--set", "proxy.http_user_passwd=" + http_core + "<&>'\"",
               "--set", "proxy.use_socks_proxy=1",
               "--set", "proxy.socks_server_name=socks.example.org",
               "--set", "proxy.socks_server_port=1080",
               "--set", "proxy.socks5_user_name=bob",
               "--set", "proxy.socks5_user_passwd=" + socks_core + " &amp;",
               "--at",  "3 reread checkpoint_period=1"},
              {"--trickle", "2", "--checkpoint_offset", "0"});
    // The floppy carries them as the job asked: the key always, the proxy
    // record only inside the whole init_data.xml. Teardown deletes the
    // image, so it is read while the job runs.
    std::string floppy;
    EXPECT_TRUE(wait_for(
        [&] {
            floppy = job.read("vm_floppy_0.img");
            return floppy.find(key) != std::string::npos || job.ended();
        },
        60));
    E2E_RUN r = job.finish();
    EXPECT_NE(floppy.find(key), std::string::npos);
    EXPECT_EQ(floppy.find(http_core) != std::string::npos, !run.line_format);
    EXPECT_EQ(floppy.find(socks_core) != std::string::npos, !run.line_format);
    EXPECT_EQ(r.exit_status, 0) << job.log();
    EXPECT_EQ(r.of("init_data_rewritten").size(), 1u);
    EXPECT_FALSE(r.of("message", "trickle_up").empty()) << "no periodic trickle";
    const std::string init_data = job.read("init_data.xml");
    for (const std::string& secret : {key, http_core, socks_core}) {
        ASSERT_NE(init_data.find(secret), std::string::npos) << secret << " was not given";
    }
    int files = 0;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(job.root)) {
        if (!e.is_regular_file()) continue;
        std::string name = e.path().filename().string();
        if (e.path() == job.path("init_data.xml") || e.path() == job.path("vm_floppy_0.img"))
            continue;
        ++files;
        names.push_back(name);
        const std::string text = gw_e2e::read_text(e.path().string());
        for (const std::string& secret : {key, http_core, socks_core}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << e.path();
        }
    }
    // What was looked through: the program's log, trace and replay list,
    // VBoxManage's call log, the VM's log, the client's event log ...
    for (const char* expected :
         {"stderr.txt", "vbox_trace.txt", "vbox_replay.txt", "vboxsim-calls.jsonl", "VBox.log",
          "client_sim_events.jsonl", "vbox_checkpoint.txt"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    }
    EXPECT_GE(files, 8);
    // The run did take snapshots (each one a run of VBoxManage commands).
    EXPECT_NE(gw_e2e::read_text(job.path("vbox_replay.txt")).find("snapshot"), std::string::npos);
    expect_nothing_left(job);
}

INSTANTIATE_TEST_SUITE_P(Floppy, SecretsInNoLog,
                         ::testing::Values(SECRET_RUN{"init_data", false},
                                           SECRET_RUN{"name_value_lines", true}),
                         [](const ::testing::TestParamInfo<SECRET_RUN>& i) {
                             return std::string(i.param.name);
                         });

// The guest's own log lines are not VirtualBox's: a guest that logs one of
// VirtualBox's error names (a retried allocation of its own) and then
// powers off completes, whether the line comes seconds before the power-off
// or in its very last second.
TEST(HostileInput, GuestLoggingAHostErrorNameCompletesTheJob) {
    const std::string words = "worker: malloc failed, retrying (VERR_NO_MEMORY)";
    struct Case {
        const char* what;
        std::string guest;
    } cases[] = {
        {"seconds before", "cpu 0.05\nat 1 log " + words + "\nat 4 poweroff\n"},
        {"in the last second", "cpu 0.05\nat 4 log " + words + "\nat 4 poweroff\n"},
        {"VT-x and AMD-V names",
         "cpu 0.05\nat 1 log VT-x is not available (VERR_VMX_NO_VMX) VERR_SVM_IN_USE "
         "VERR_SVM_DISABLED VERR_EM_NO_MEMORY\nat 3 poweroff\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        E2E_JOB job;
        job.guest(c.guest);
        job.job("");
        E2E_RUN r = job.run({});
        EXPECT_EQ(r.exit_status, 0) << job.log();
        EXPECT_TRUE(r.finish_called) << job.log();
        EXPECT_FALSE(r.temporary_exit) << r.temporary_exit_text;
        EXPECT_NE(job.log().find("Virtual machine exited."), std::string::npos) << job.log();
        EXPECT_EQ(job.log().find("unable to allocate enough memory"), std::string::npos)
            << job.log();
        // The guest's line was there to be read.
        EXPECT_NE(gw_e2e::read_text(job.path("VBox.log")).find("Guest Log: "), std::string::npos);
        expect_nothing_left(job);
        printf("%s: status %d, %s\n", c.what, r.exit_status.value_or(-1),
               r.temporary_exit ? "temporary exit" : "completed");
    }
}

// A job file that asks for more than a job may have is refused with one
// line before any VM command: no VM is created, nothing is stored past the
// bound (500 elements of 65535 ports would be 32 million rules), and the
// start-up does not run one command a port.
TEST(HostileInput, JobFileBeyondItsBoundsIsRefusedBeforeAnyVmCommand) {
    auto repeat = [](const std::string& element, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += element + "\n";
        return out;
    };
    const std::string wide_rule =
        "<port_forward><host_port>1</host_port><guest_port>1</guest_port><nports>65535</nports>"
        "</port_forward>";
    struct Case {
        const char* what;
        std::string elements;
        const char* refusal;
    } cases[] = {
        {"500 elements of 65535 ports", repeat(wide_rule, 500), "100 forwarded ports"},
        {"65535 ports with the network on", "<enable_network/>\n" + wide_rule,
         "100 forwarded ports"},
        {"101 copies", repeat("<copy_to_shared>in.dat</copy_to_shared>", 101),
         "100 copy_to_shared elements"},
        {"33 trickle triggers",
         "<enable_shared_directory/>\n" +
             repeat("<trickle_trigger_file>t.xml</trickle_trigger_file>", 33),
         "32 trickle_trigger_file elements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        E2E_JOB job;
        job.guest("cpu 0.05\n");
        job.write("in.dat", "input\n");
        job.job(c.elements);
        const auto started = std::chrono::steady_clock::now();
        E2E_RUN r = job.run({});
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // kelvo_finish(-112): a permanent error, as a byte.
        EXPECT_EQ(r.exit_status, 144) << job.log();
        EXPECT_FALSE(r.temporary_exit);
        const std::string log = job.log();
        const std::string line = std::string("ERROR: the job file asks for more than ") + c.refusal;
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find("ERROR:"), log.rfind("ERROR:")) << log;
        for (const std::string& command : job.vbox_commands()) {
            EXPECT_EQ(command.find(E2E_JOB::vm_name()), std::string::npos) << command;
            EXPECT_EQ(command.rfind("createvm", 0), std::string::npos) << command;
        }
        expect_nothing_left(job);
        printf("%s: refused after %.1f s, %zu VBoxManage calls (none of the VM)\n", c.what, seconds,
               job.vbox_commands().size());
    }
}

}  // namespace
