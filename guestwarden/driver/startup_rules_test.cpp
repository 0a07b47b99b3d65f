/*
 * Calls the start-up decisions directly with fixed inputs and compares what they return, so no VM
 * is started. The larger sets of cases sit in local tables walked by a loop; a new case is a new
 * row, and the row's input or label is streamed into the failure message to show which one broke.
 * The failure table also fixes the precedence between causes, by giving rows several causes at
 * once. The tests share no state of their own, though one reseeds the C library's random
 * generator.
 */
#include "startup_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "app_init_data.h"
#include "driver.h"

namespace {

TEST(StartupRules, OffsetSeedMultipliesTimesIn32Bits) {
    // Without an image time the third argument is ignored; multiplying by its 0 would give every
    // such start the same seed.
    EXPECT_EQ(checkpoint_offset_seed(1700000000, false, 0), 1700000000u);
    EXPECT_EQ(checkpoint_offset_seed(3, true, 5), 15u);
    // 0x10000 * 0x10000 wraps to 0; a 64-bit time keeps only its low word.
    EXPECT_EQ(checkpoint_offset_seed(0x10000, true, 0x10000), 0u);
    // The low word of 0x100000002 is 2, and 2 * 7 = 14.
    EXPECT_EQ(checkpoint_offset_seed(0x100000002LL, true, 7), 14u);
}

TEST(StartupRules, OffsetFromOneDrawLiesIn0To599) {
    // The expected values follow from scaling the draw to 0..100000 and taking the remainder by
    // 600: the largest draw gives 100000, which is 166 * 600 + 400. The last row scales to just
    // above 599, the largest offset allowed.
    const struct {
        int draw;
        int offset;
    } cases[] = {
        {0, 0},
        {2147483647, 100000 % 600},  // 400
        {1073741824, 50000 % 600},   // half way: 200
        {12884902, 0},               // 599.99...: 600 % 600
        {12863428, 599},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkpoint_offset_from_draw(c.draw), c.offset) << c.draw;
    }
    // A fixed seed makes the draws the same on each run with the same C library, so a failure can
    // be repeated.
    srand(checkpoint_offset_seed(1700000000, false, 0));
    for (int i = 0; i < 1000; ++i) {
        int off = checkpoint_offset_from_draw(rand());
        // ASSERT leaves the test at the first offset out of range instead of reporting up to 1000
        // of them.
        ASSERT_GE(off, 0);
        ASSERT_LE(off, 599);
    }
}

TEST(StartupRules, VersionBlacklistIsASubstringSearch) {
    // A build suffix such as r91027 does not hide a match, and "14.2.6" counts as bad because it
    // contains "4.2.6". "4.3.10" passes because "4.3.1" already differs from "4.3.0".
    const struct {
        const char* version;
        bool bad;
    } cases[] = {
        {"4.3.0r91027", true},    {"4.2.18r88780", true},
        {"4.2.6", true},          {"14.2.6", true},
        {"4.3.10r93012", false},  {"4.3.12r93733", false},
        {"7.0.14r161095", false}, {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_blacklisted_virtualbox_version(c.version), c.bad) << c.version;
    }
}

TEST(StartupRules, CpuCountFromTheClientAndTheCommandLine) {
    const double inf = std::numeric_limits<double>::infinity();
    // One value above 1 opens the choice, then a non-zero nthreads wins even if it is the smaller:
    // with 8 and 0.5 the result is 0.5 rounded up, "1". An infinite nthreads counts as 0, so 2 and
    // infinity fall back to the client's 2.
    const struct {
        double ncpus, nthreads;
        const char* count;
    } cases[] = {
        {2.5, 0, "3"},
        {1, 1, "1"},
        {4, 2, "2"},
        {0.5, 0.5, "1"},
        {1, 4, "4"},
        {1, 0, "1"},
        {0, 0, "1"},
        {8, 0.5, "1"},  // nthreads wins when set
        {std::nan(""), 0, "1"},
        {inf, 0, "1"},
        {2, inf, "2"},
        {1e300, 0, "2147483647"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vm_cpu_count_text(c.ncpus, c.nthreads), c.count) << c.ncpus << " " << c.nthreads;
    }
}

TEST(StartupRules, JobFileNamesMustStayInsideTheSlot) {
    // Only a whole component equal to ".." is refused, so "..data" and "a..b/c" pass. A doubled
    // slash must not hide one, as in "a//../b", and "a/../b" is refused although it would resolve
    // to a place inside. The empty name passes.
    const struct {
        const char* name;
        bool inside;
    } cases[] = {
        {"input.dat", true}, {"sub/input.dat", true}, {"..data", true},       {"a..b/c", true},
        {"", true},          {"./x", true},           {"/etc/passwd", false}, {"..", false},
        {"../x", false},     {"a/../b", false},       {"a/..", false},        {"a//../b", false},
        {"//x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_name_inside_slot(c.name), c.inside) << c.name;
    }
}

TEST(StartupRules, NamesUnderTheClient) {
    // Image number 0 means no suffix, and slot 4 leaves no trace while the floppy channel is off.
    VM_NAMES n = vm_names(false, "test_wu_0", 0, false, 4);
    // md5("test_wu_0") begins with these 16 digits.
    EXPECT_EQ(n.master_name, "kelvo_a42fd5712f0c36a1");
    EXPECT_EQ(n.description, "test_wu_0");
    EXPECT_EQ(n.image_filename, "vm_image.vdi");
    EXPECT_EQ(n.floppy_filename, "");

    // The two numbers go to different names: 3 is the image number, 4 the slot.
    n = vm_names(false, "test_wu_0", 3, true, 4);
    EXPECT_EQ(n.image_filename, "vm_image_3.vdi");
    EXPECT_EQ(n.floppy_filename, "vm_floppy_4.img");
}

TEST(StartupRules, NamesStandaloneIgnoreTheImageNumber) {
    // The same arguments as the numbered case above, so the missing _3 and _4 come from the
    // standalone flag alone.
    VM_NAMES n = vm_names(true, "test_wu_0", 3, true, 4);
    EXPECT_EQ(n.master_name, "kelvo_standalone");
    EXPECT_EQ(n.description, "standalone");
    EXPECT_EQ(n.image_filename, "vm_image.vdi");
    EXPECT_EQ(n.floppy_filename, "vm_floppy.img");
}

// Only the first 16 of the digest's 32 digits go into the name.
TEST(StartupRules, Md5OfTheResultNameIsLowerCaseHex) {
    // RFC 1321 test vector: md5("abc") = 900150983cd24fb0d6963f7d28e17f72.
    EXPECT_EQ(vm_names(false, "abc", 0, false, 0).master_name, "kelvo_900150983cd24fb0");
}

// One row of the failure table. The fields for the kind of ending that does not apply are filler
// and are not compared.
struct FailureCase {
    const char* what;
    int r;
    // Rows fill this by position, so reordering the flags in RUN_FAILURE_FACTS would still compile
    // and silently change what the rows mean.
    RUN_FAILURE_FACTS facts;
    bool temporary;
    int status;          // fatal only
    bool cleanup;        // fatal only
    bool dump_logs;      // fatal only
    const char* reason;  // temporary only
    const char* note_start;
};

TEST(StartupRules, RunFailureTableInItsOrder) {
    // The code does not fit a positive int; as a signed 32-bit value it is -2135228409. The "VT-x
    // disabled" row uses the value one above it, so there the flag decides and not this code.
    const int session_lock = static_cast<int>(0x80BB0007u);
    // RUN_FAILURE_FACTS{disabled, not_supported, in_use, host_oom, recoverable}
    const RUN_FAILURE_FACTS all{true, true, true, true, true, true};
    // Three copies that keep the six flags set and differ only in the cause, which must pick the
    // reason and note for -178.
    RUN_FAILURE_FACTS legacy = all, no_cpu = all, nested = all;
    legacy.no_acceleration = NO_ACCELERATION::legacy_client;
    no_cpu.no_acceleration = NO_ACCELERATION::no_cpu_extensions;
    nested.no_acceleration = NO_ACCELERATION::under_hypervisor;
    // Rows given all flags with a special result code show that the code is tested before the
    // flags. The later rows clear the leading flags one by one and leave lower ones set, so each
    // proves that its cause wins over those after it. The last two have no flag set and must
    // return r itself as the status.
    const FailureCase cases[] = {
        {"service crashed restoring the snapshot", -2147023174, all, false, -148, false, false, "",
         "    VboxSvc crashed"},
        {"registration check timed out", -1000, all, true, 0, false, false,
         "VM environment needed to be cleaned up.", "    KELVO will be notified"},
        {"64-bit guest, an old client's one-CPU fallback", -178, legacy, true, 0, false, false,
         "Please upgrade KELVO to the latest version.",
         "   NOTE: This job's VM is a 64-bit guest and"},
        {"64-bit guest, no VT-x/AMD-V", -178, no_cpu, true, 0, false, false,
         "This host cannot run 64-bit VMs: no hardware virtualisation (VT-x/AMD-V) is available.",
         "   NOTE: This job's VM is a 64-bit guest, and 64-bit guests need hardware"},
        {"64-bit guest, a VM without nested virtualisation", -178, nested, true, 0, false, false,
         NO_64BIT_REASON, "   NOTE: This job's VM is a 64-bit guest, and 64-bit guests need"},
        {"already running", -149, all, true, 0, false, false,
         "VM environment needed to be cleaned up.", "   NOTE: VM was already running.\n"},
        {"VT-x disabled", -2135228409 + 1, all, false, -148, true, false, "",
         "   NOTE: KELVO has detected"},
        {"not supported",
         -5,
         {false, true, true, true, true},
         false,
         -5,
         true,
         false,
         "",
         "   NOTE: VirtualBox has reported an improperly"},
        {"in use",
         -5,
         {false, false, true, true, true},
         true,
         0,
         false,
         false,
         "Forign VM Hypervisor locked hardware acceleration features.",
         "   NOTE: VirtualBox hypervisor reports"},
        {"host memory",
         -5,
         {false, false, false, true, true},
         true,
         0,
         false,
         false,
         "VM Hypervisor was unable to allocate enough memory to start VM.",
         "   NOTE: VirtualBox has failed to allocate"},
        {"kernel driver missing at the start",
         -2147467259,
         {false, false, false, false, true, true},
         true,
         0,
         false,
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         "   NOTE: VirtualBox's kernel driver is not loaded"},
        {"session lock",
         session_lock,
         {false, false, false, false, true},
         true,
         0,
         false,
         false,
         "VM environment needed to be cleaned up.",
         "   NOTE: VM session lock error encountered.\n"},
        {"register only", -108, {}, false, -108, true, true, "", ""},
        {"anything else", -2147467259, {}, false, -2147467259, true, true, "", ""},
    };
    for (const auto& c : cases) {
        RUN_FAILURE_ENDING e = run_failure_ending(c.r, c.facts);
        EXPECT_EQ(e.temporary, c.temporary) << c.what;
        // Only the fields that belong to the row's kind of ending are compared.
        if (c.temporary) {
            EXPECT_STREQ(e.reason, c.reason) << c.what;
        } else {
            EXPECT_EQ(e.status, c.status) << c.what;
            EXPECT_EQ(e.cleanup, c.cleanup) << c.what;
            EXPECT_EQ(e.dump_logs, c.dump_logs) << c.what;
        }
        // rfind with position 0 can match only at the start, so this is a prefix test that leaves
        // the rest of the note free to change.
        EXPECT_EQ(std::string(e.note).rfind(c.note_start, 0), 0u) << c.what << ": " << e.note;
        // An empty prefix matches any note, so rows that expect no note need this exact
        // comparison.
        if (!*c.note_start) {
            EXPECT_STREQ(e.note, "") << c.what;
        }
    }
}

TEST(StartupRules, NotesNameTheHypervisorThatRunsTheJob) {
    // The possessive "VirtualBox's" changes too, since the word is replaced wherever it occurs,
    // not just where it stands alone.
    EXPECT_EQ(hypervisor_named("NOTE: VirtualBox has failed; VirtualBox's log", "QEMU"),
              "NOTE: QEMU has failed; QEMU's log");
    // Replacing the word by itself must end and leave the text unchanged.
    EXPECT_EQ(hypervisor_named("NOTE: VirtualBox has failed", "VirtualBox"),
              "NOTE: VirtualBox has failed");
    EXPECT_EQ(hypervisor_named("", "QEMU"), "");
    // A name holding the word it replaces is not replaced again.
    EXPECT_EQ(hypervisor_named("VirtualBox, VirtualBox", "VirtualBox 7"),
              "VirtualBox 7, VirtualBox 7");
}

TEST(StartupRules, ExtensionsDisabledNoteNamesThePageAndTheCode) {
    // Only this flag is set, and -1 is none of the codes with a row of their own, so the note
    // comes from the flag.
    RUN_FAILURE_FACTS facts;
    facts.vm_extensions_disabled = true;
    std::string note = run_failure_ending(-1, facts).note;
    // The searched text runs across the line break, so the page's address must end its line and
    // the error code must follow on the next one.
    EXPECT_NE(
        note.find("More information can be found here: " + std::string(VM_EXTENSIONS_HELP_URL) +
                  "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"),
        std::string::npos)
        << note;
}

}  // namespace
