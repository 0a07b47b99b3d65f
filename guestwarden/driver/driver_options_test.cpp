/*
 * Tests the command line parser and its texts without starting the program: each case hands a list
 * of words to parse(), which builds an argv and returns the filled DRIVER_OPTIONS. The checks look
 * at the fields set, at the fields that must keep their defaults, and at the split between `notes`
 * (a known option with a bad or absent value) and `unknown` (words that aren't options). The argc
 * limit is tested with a hand-made argv, since parse() always passes a matching count. Some checks
 * compare exact wording, so changing a note or the usage text can fail them.
 */
#include "driver_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// argv as the program gets it: program name first, a null entry after the
// last argument (never read), built from `args`.
DRIVER_OPTIONS parse(std::vector<std::string> args) {
    // The pointers lead into `program` and `args`, which both live until the function returns; the
    // options keep their texts as std::string, so the result doesn't depend on them.
    std::vector<char*> argv;
    std::string program = "guestwarden";
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    DRIVER_OPTIONS opts;
    // The count leaves out the closing null, as argc does for main.
    parse_driver_options(static_cast<int>(argv.size()) - 1, argv.data(), opts);
    return opts;
}

TEST(DriverOptions, NoArgumentsLeaveTheDefaults) {
    DRIVER_OPTIONS o = parse({});
    EXPECT_EQ(o.trickle_period, 0);
    EXPECT_EQ(o.nthreads, 0);
    EXPECT_EQ(o.vmimage, 0);
    EXPECT_FALSE(o.register_only);
    EXPECT_FALSE(o.help);
    EXPECT_FALSE(o.check_host);
    EXPECT_FALSE(o.json);
    EXPECT_FALSE(o.checkpoint_offset_set);
    EXPECT_TRUE(o.notes.empty());
}

// All the options stand in one command line, so this also shows that each value is consumed by its
// own option and that parsing goes on after it. 2.5 is exact in binary, which allows the plain
// equality.
TEST(DriverOptions, EachOptionSetsItsValue) {
    DRIVER_OPTIONS o = parse({"--trickle", "3600", "--nthreads", "2.5", "--vmimage", "3",
                              "--register_only", "--checkpoint_offset", "45", "--help",
                              "--check-host", "--json", "--hypervisor", "auto"});
    EXPECT_EQ(o.trickle_period, 3600);
    EXPECT_EQ(o.nthreads, 2.5);
    EXPECT_EQ(o.vmimage, 3);
    EXPECT_TRUE(o.register_only);
    EXPECT_TRUE(o.help);
    EXPECT_TRUE(o.check_host);
    EXPECT_TRUE(o.json);
    EXPECT_TRUE(o.checkpoint_offset_set);
    EXPECT_EQ(o.checkpoint_offset, 45);
    EXPECT_EQ(o.hypervisor, HYPERVISOR_REQUEST::automatic);
    EXPECT_TRUE(o.notes.empty());
}

// Near misses in case, dash or underscore, number of dashes, and the "=" form must not match. The
// "5" and "4" are listed as well, because the misspelt options before them claim no value.
TEST(DriverOptions, UnknownArgumentsAndInexactNamesAreIgnored) {
    DRIVER_OPTIONS o = parse({"--foo", "--Trickle", "5", "--register-only", "-nthreads", "4",
                              "--vmimage=2", "--check_host", "--checkhost", "-json"});
    EXPECT_EQ(o.trickle_period, 0);
    EXPECT_EQ(o.nthreads, 0);
    EXPECT_EQ(o.vmimage, 0);
    EXPECT_FALSE(o.register_only);
    EXPECT_FALSE(o.check_host);
    EXPECT_FALSE(o.json);
    EXPECT_TRUE(o.notes.empty());
    EXPECT_EQ(o.unknown, (std::vector<std::string>{"--foo", "--Trickle", "5", "--register-only",
                                                   "-nthreads", "4", "--vmimage=2", "--check_host",
                                                   "--checkhost", "-json"}));
}

// The names offered for a slip of the keyboard are the parser's own.
TEST(DriverOptions, EveryNameOfTheListIsKnownToTheParser) {
    for (const std::string& name : driver_option_names()) {
        DRIVER_OPTIONS o = parse({name, "1"});  // a value for those that take one
        // An option with a value, or with an optional path, takes the "1" and leaves `unknown`
        // empty; a plain flag leaves the "1" there. A name the parser doesn't know would appear in
        // the list itself and fail both. Whether "1" is a good value doesn't matter, as a bad one
        // goes to `notes`.
        EXPECT_TRUE(o.unknown.empty() || o.unknown == std::vector<std::string>{"1"}) << name;
    }
}

TEST(DriverOptions, UnknownArgumentsAreNamedInTheirNote) {
    EXPECT_EQ(unknown_option_note("--foo"), "NOTE: ignoring unknown option '--foo'");
    EXPECT_EQ(unknown_option_note("-x"), "NOTE: ignoring unknown option '-x'");
    EXPECT_EQ(unknown_option_note("slot7"), "NOTE: ignoring unknown argument 'slot7'");
}

TEST(DriverOptions, VersionAndCheckJobWithItsFolder) {
    const struct {
        std::vector<std::string> args;
        bool check_job;
        const char* dir;
        bool json;
    } cases[] = {
        {{"--check-job"}, true, ".", false},
        {{"--check-job", "pkg"}, true, "pkg", false},
        {{"--check-job", "--json"}, true, ".", true},
        {{"--check-job", "pkg", "--json"}, true, "pkg", true},
        {{"--json", "--check-job", "/abs/pkg"}, true, "/abs/pkg", true},
        {{"--version"}, false, ".", false},
    };
    // The rows cover the folder given, left out at the end, and left out before another option: in
    // "--check-job --json" the second word must stay an option and the folder must stay ".".
    for (const auto& c : cases) {
        DRIVER_OPTIONS o = parse(c.args);
        EXPECT_EQ(o.check_job, c.check_job) << c.args[0];
        EXPECT_EQ(o.check_job_dir, c.dir) << c.args[0];
        EXPECT_EQ(o.json, c.json) << c.args[0];
        EXPECT_TRUE(o.unknown.empty());
    }
    // The table has no column for `version`, so it is checked here in both directions.
    EXPECT_TRUE(parse({"--version"}).version);
    EXPECT_FALSE(parse({"--check-job"}).version);
    // No folder of references is passed, so the text must fall back to "docs/job-file.md".
    std::string usage = driver_usage("guestwarden");
    for (const char* o : {"--check-job [DIR]", "--version", "stderr.txt", "docs/job-file.md"}) {
        EXPECT_NE(usage.find(o), std::string::npos) << o;
    }
}

TEST(DriverOptions, AValueIsConsumedWhateverItIs) {
    // "--register_only" after "--vmimage" is its value, not an option.
    DRIVER_OPTIONS o = parse({"--vmimage", "--register_only"});
    EXPECT_FALSE(o.register_only);
    EXPECT_EQ(o.vmimage, 0);
    // ASSERT rather than EXPECT, because the next line indexes the first note.
    ASSERT_EQ(o.notes.size(), 1u);
    EXPECT_EQ(o.notes[0], "Ignoring --vmimage '--register_only': not a whole number");
}

TEST(DriverOptions, ValuesThatDoNotReadAsNumbersAreIgnoredWithANote) {
    const struct {
        const char* option;
        const char* value;
    } cases[] = {
        {"--nthreads", "four"},
        {"--nthreads", ""},
        {"--nthreads", "2x"},
        {"--nthreads", "nan"},
        {"--nthreads", "inf"},
        {"--nthreads", "1e999"},
        {"--vmimage", "x"},
        {"--vmimage", "2.5"},
        {"--vmimage", "99999999999"},
        {"--vmimage", ""},
        {"--trickle", "often"},
        {"--trickle", "-inf"},
        {"--checkpoint_offset", "600"},
        {"--checkpoint_offset", "-1"},
        {"--checkpoint_offset", "12s"},
        {"--hypervisor", "kvm"},
        {"--hypervisor", ""},
        {"--hypervisor", "QEMU"},
    };
    // Each row breaks one rule of the readers: no digits, trailing text, not finite, out of range,
    // empty, or a name with the wrong case. All five fields are checked for every row, so a value
    // that lands in another option's field is caught too.
    for (const auto& c : cases) {
        DRIVER_OPTIONS o = parse({c.option, c.value});
        EXPECT_EQ(o.nthreads, 0) << c.option << " " << c.value;
        EXPECT_EQ(o.vmimage, 0) << c.option << " " << c.value;
        EXPECT_EQ(o.trickle_period, 0) << c.option << " " << c.value;
        EXPECT_FALSE(o.checkpoint_offset_set) << c.option << " " << c.value;
        EXPECT_EQ(o.hypervisor, HYPERVISOR_REQUEST::unset) << c.option << " " << c.value;
        ASSERT_EQ(o.notes.size(), 1u) << c.option << " " << c.value;
        // Only the start of the note is compared; the reason after it differs from option to
        // option.
        EXPECT_NE(o.notes[0].find(std::string("Ignoring ") + c.option + " '" + c.value + "'"),
                  std::string::npos)
            << o.notes[0];
    }
}

// The second value is rejected before anything is stored, so the 3 stays and just one note is
// left.
TEST(DriverOptions, AnIgnoredValueKeepsAnEarlierGoodOne) {
    DRIVER_OPTIONS o = parse({"--nthreads", "3", "--nthreads", "lots"});
    EXPECT_EQ(o.nthreads, 3);
    EXPECT_EQ(o.notes.size(), 1u);
}

// The two ends of the accepted range; 600 and -1, just outside it, are among the rejected values
// above. For "0" the flag is the telling check, as the offset would be 0 without the option too.
TEST(DriverOptions, CheckpointOffsetBounds) {
    for (const char* v : {"0", "599"}) {
        DRIVER_OPTIONS o = parse({"--checkpoint_offset", v});
        EXPECT_TRUE(o.checkpoint_offset_set) << v;
        EXPECT_EQ(o.checkpoint_offset, atoi(v));
    }
}

TEST(DriverOptions, ATrailingOptionWithoutItsValueIsIgnored) {
    for (const char* option : {"--trickle", "--nthreads", "--vmimage", "--checkpoint_offset"}) {
        // The flag in front shows that what was read before the incomplete option is kept.
        DRIVER_OPTIONS o = parse({"--register_only", option});
        EXPECT_TRUE(o.register_only) << option;
        EXPECT_EQ(o.trickle_period, 0);
        EXPECT_EQ(o.nthreads, 0);
        EXPECT_EQ(o.vmimage, 0);
        EXPECT_FALSE(o.checkpoint_offset_set);
        ASSERT_EQ(o.notes.size(), 1u) << option;
        EXPECT_EQ(o.notes[0], std::string("Ignoring ") + option + ": it has no value");
    }
}

TEST(DriverOptions, ArgcBoundsTheArgumentsRead) {
    // argc says one argument: the value after it must not be read even though
    // the array holds one.
    std::string program = "guestwarden", opt = "--vmimage", value = "7";
    char* argv[] = {program.data(), opt.data(), value.data(), nullptr};
    DRIVER_OPTIONS o;
    // With argc 2 the option is at index 1 and its value would be at index 2, which is already
    // outside, so the option counts as having no value.
    parse_driver_options(2, argv, o);
    EXPECT_EQ(o.vmimage, 0);
    EXPECT_EQ(o.notes.size(), 1u);

    DRIVER_OPTIONS none;
    // An argc of 0 never enters the loop, and a null argv returns before it, whatever argc says;
    // neither leaves a note.
    parse_driver_options(0, argv, none);
    parse_driver_options(3, nullptr, none);
    EXPECT_EQ(none.vmimage, 0);
    EXPECT_TRUE(none.notes.empty());
}

TEST(DriverOptions, UsageNamesEveryOption) {
    std::string usage = driver_usage("gw");
    // Position 0 makes this a test of how the text begins, with the given name in place of the
    // default.
    EXPECT_EQ(usage.rfind("Usage: gw ", 0), 0u);
    for (const char* option : {"--trickle", "--nthreads", "--vmimage", "--register_only",
                               "--checkpoint_offset", "--check-host", "--json", "--help"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    // The environment the program reads, each on a line of its own.
    for (const char* variable :
         {"\n  VBOX_USER_HOME ", "\n  GUESTWARDEN_QEMU ", "\n  GUESTWARDEN_QEMU_ACCEL "}) {
        // The line break and indent in front and the space behind make each match a whole entry:
        // without that space, GUESTWARDEN_QEMU would also be found inside GUESTWARDEN_QEMU_ACCEL.
        EXPECT_NE(usage.find(variable), std::string::npos) << variable;
    }
    // The searched text runs across a line break and the next line's indent, so wrapping that
    // paragraph of the usage differently fails here even with the same words.
    EXPECT_NE(usage.find("tcg is for tests\n                             only, never for "
                         "volunteers"),
              std::string::npos);
}

}  // namespace
