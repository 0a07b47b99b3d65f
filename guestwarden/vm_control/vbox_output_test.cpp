// Tests of the readers of VirtualBox's texts: tables of real and hostile
// outputs with the answers written out.
#include "vbox_output.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Command lines

TEST(CommandLine, SplitTable) {
    // Double quotes group blanks into one argument, and a backslash escapes only a quote or
    // another backslash, and only inside quotes. So "C:\dir\x" keeps its backslashes, while "a\\"
    // in quotes yields one. Quoted text joins the bare text beside it, which makes --name"a b"c
    // the single argument --namea bc. An empty pair of quotes is still an argument, whereas a run
    // of blanks gives none. Shell characters are plain text here. An unclosed quote runs to the
    // end of the line.
    struct Case {
        std::string line;
        Args args;
    } cases[] = {
        {"VBoxManage -q list hostinfo ", {"VBoxManage", "-q", "list", "hostinfo"}},
        {"showvminfo \"kelvo_1\" --machinereadable ",
         {"showvminfo", "kelvo_1", "--machinereadable"}},
        {"createvm --name \"a b  c\" x", {"createvm", "--name", "a b  c", "x"}},
        {"storageattach --setuuid \"\" --medium m",
         {"storageattach", "--setuuid", "", "--medium", "m"}},
        {"a  b", {"a", "b"}},
        {"", {}},
        {"   ", {}},
        {"\"\"", {""}},
        {"x$(rm -rf /)`id`;y", {"x$(rm", "-rf", "/)`id`;y"}},
        {"\"$(rm -rf /)`id`;y\"", {"$(rm -rf /)`id`;y"}},
        {"--name\"a b\"c",
         {"--name"
          "a bc"}},
        {"\"a\\\"b\"", {"a\"b"}},
        {"\"a\\\\\"", {"a\\"}},
        {"\"C:\\dir\\x\"", {"C:\\dir\\x"}},
        {"back\\slash", {"back\\slash"}},
        {"\"line1\nline2\"", {"line1\nline2"}},
        {"\"unclosed value", {"unclosed value"}},
        {"\"trailing\\", {"trailing\\"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.args) << c.line;
}

// A replay line holds no control character, and the value's own
// backslashes stay apart from the escapes.
TEST(CommandLine, ReplayLineTable) {
    // Control characters turn into \n, \r, \t or \xNN. A value's own backslash is doubled where it
    // would otherwise read as the start of such an escape: a\nb with a real backslash becomes
    // a\\nb, but d\q and C:\dir stay, since q and d start no escape. An already escaped pair is
    // passed through as a pair, so three backslashes before t become four. The row with a NUL
    // gives its length, 9, because the string would otherwise end at that byte.
    struct Case {
        std::string line, replay;
    } cases[] = {
        {"VBoxManage -q list hostinfo ", "VBoxManage -q list hostinfo "},
        {"x \"a\\\"b\" \"C:\\dir\" \"end\\\\\"", "x \"a\\\"b\" \"C:\\dir\" \"end\\\\\""},
        {"x \"a\nb\"", "x \"a\\nb\""},
        {"x \"a\r\nb\tc\"", "x \"a\\r\\nb\\tc\""},
        {std::string("x \"a\0b\x1b\x7f\"", 9), "x \"a\\x00b\\x1b\\x7f\""},
        // A backslash before a control character or an escape letter is doubled.
        {"x \"z\\\nq\"", "x \"z\\\\\\nq\""},
        {"x \"a\\nb\" \"c\\x\" \"d\\q\"", "x \"a\\\\nb\" \"c\\\\x\" \"d\\q\""},
        {"x \"\\\\\\t\"", "x \"\\\\\\\\t\""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string got = render_replay_line(c.line);
        EXPECT_EQ(got, c.replay) << c.line;
        // The cast matters where char is signed: a byte from 0x80 up would be negative there,
        // compare below 0x20 and fail the check wrongly.
        for (char ch : got) EXPECT_FALSE((unsigned char)ch < 0x20 || ch == 0x7f) << got;
    }
}

TEST(CommandLine, RenderTable) {
    // Quotes are added when forced, or when the argument is empty or holds a blank, a newline, a
    // quote or a backslash; shell characters alone do not cause them. Inside quotes a backslash is
    // doubled only before another backslash or at the end, where it would otherwise escape the
    // closing quote. For two\\x the first backslash is doubled and the second, before x, is not,
    // which gives three; splitting turns them back into two.
    struct Case {
        std::string arg;
        bool force;
        std::string text;
    } cases[] = {
        {"showvminfo", false, "showvminfo"},
        {"kelvo_1", true, "\"kelvo_1\""},
        {"", false, "\"\""},
        {"a b", false, "\"a b\""},
        {"a\"b", false, "\"a\\\"b\""},
        {"C:\\dir", false, "\"C:\\dir\""},
        {"end\\", false, "\"end\\\\\""},
        {"two\\\\x", false, "\"two\\\\\\x\""},
        {"$(id)`x`;", false, "$(id)`x`;"},
        {"a\nb", false, "\"a\nb\""},
    };
    for (const auto& c : cases) EXPECT_EQ(render_command_arg(c.arg, c.force), c.text) << c.arg;
    // The flag list is one shorter than the argument list on purpose: an argument without a flag
    // counts as not forced. The arguments are joined by single blanks with none after the last.
    EXPECT_EQ(
        render_command_line({"VBoxManage", "-q", "showvminfo", "kelvo_1", "--machinereadable"},
                            {false, false, false, true}),
        "VBoxManage -q showvminfo \"kelvo_1\" --machinereadable");
}

TEST(CommandLine, BuilderKeepsQuotingPerArgument) {
    // Both calls append to args, and they differ only in the flag kept beside each argument in
    // quoted. A value is therefore shown in quotes even when, like kelvo_1, nothing in it needs
    // them.
    VBM_COMMAND c;
    c.word("modifyvm").value("kelvo_1").word("--description").value("result \"7\"");
    // The arguments stay raw, with the inner quotes unescaped; escaping happens only when the line
    // is rendered for reading.
    EXPECT_EQ(c.args, (Args{"modifyvm", "kelvo_1", "--description", "result \"7\""}));
    EXPECT_EQ(render_command_line(c.args, c.quoted),
              "modifyvm \"kelvo_1\" --description \"result \\\"7\\\"\"");
}

// Rendering then splitting gives back every argument exactly, whatever bytes
// it holds.
TEST(CommandLine, RoundTripOfHostileArguments) {
    // The entries mix the characters that the splitter treats specially with ones that only a
    // shell would. Again the NUL entry needs its explicit length of 8 to keep the bytes after the
    // NUL.
    const Args hostile = {"",          " ",
                          "\"",        "\\",
                          "\\\"",      "\"\\",
                          "a\\",       "\\\\",
                          "$(reboot)", "`id`",
                          "; rm x",    "new\nline",
                          "tab\tx",    "quote \" and \\ both\\",
                          "'single'",  std::string("nul\0byte", 8)};
    // No flags are passed here, so each argument has to get its quotes from its own content. An
    // empty one or a single blank would vanish from the line without them.
    EXPECT_EQ(split_command_line(render_command_line(hostile)), hostile);
    // The fixed seed makes a failing round come up again on the next run.
    std::mt19937 rng(7);
    // A small alphabet made mostly of quotes, backslashes, blanks and shell characters makes
    // awkward neighbours, such as a backslash right before a quote, frequent within a few
    // characters.
    const std::string alphabet = "ab \"\\$`;\n\t'";
    for (int round = 0; round < 2000; ++round) {
        Args args(1 + rng() % 4);
        for (auto& a : args) {
            // Lengths run from 0 to 5, so empty arguments turn up among the others.
            int n = rng() % 6;
            for (int i = 0; i < n; ++i) a += alphabet[rng() % alphabet.size()];
        }
        // Quoting is forced at random because it may change only how the line looks, never what it
        // splits into.
        std::vector<bool> q;
        for (size_t i = 0; i < args.size(); ++i) q.push_back(rng() % 2);
        // The assertion ends the test at the first bad round, and the rendered line in the message
        // shows which quoting went wrong.
        ASSERT_EQ(split_command_line(render_command_line(args, q)), args)
            << render_command_line(args, q);
    }
}

// ---------------------------------------------------------------------------
// Result codes

TEST(ResultCode, Table) {
    // The code is the first hexadecimal number after "(0x", read as 32 bits and returned signed:
    // 0x80BB0007 is 2159738887, and less 2^32 that is -2135228409. Longer numbers keep their low
    // 32 bits, so 0x800706ba123 leaves 0x706ba123. A missing closing parenthesis is accepted, but
    // no digits at all gives 0. The name RPC_S_SERVER_UNAVAILABLE takes precedence even over a
    // code that stands before it.
    struct Case {
        std::string output;
        int code;
    } cases[] = {
        {"", 0},
        {"Waiting for VM \"x\" to power on...\n", 0},
        {"VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component X\n",
         (int)0x80bb0001u},
        {"code VBOX_E_INVALID_OBJECT_STATE (0x80BB0007)", -2135228409},
        {"(0x80004005) then (0x80bb0001)", -2147467259},
        {"no close paren (0x8008", 0x8008},
        {"(0x)", 0},
        {"(0xzz)", 0},
        {"(0x800706ba123)", (int)0x706ba123u},
        {"(0x80bb0007) RPC_S_SERVER_UNAVAILABLE", RPC_S_SERVER_UNAVAILABLE},
        {"RPC_S_SERVER_UNAVAILABLE", -2147023174},
        {"(1234)", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_result_code(c.output), c.code) << c.output;
}

TEST(ResultCode, SyntaxErrorWithoutCodeFailsAsInvalidArg) {
    const std::string syntax = "VBoxManage: error: Unknown option: --synthcpu\n";
    // Text without a code would parse as 0, which looks like success. Exit status 2 together with
    // a true second argument turns that 0 into a failure.
    EXPECT_EQ(attempt_result(syntax, true, 2), E_INVALIDARG);
    // Pins the constant to its numeric value, so a definition that differs on some platform is
    // noticed here.
    EXPECT_EQ(E_INVALIDARG, (int)0x80070057u);
    // Other statuses are not read; a code in the output wins.
    EXPECT_EQ(attempt_result(syntax, true, 1), 0);
    // With the second argument false the status is ignored, and the result is that of the output
    // alone.
    EXPECT_EQ(attempt_result(syntax, false, 2), 0);
    EXPECT_EQ(attempt_result("x (0x80bb0001)", true, 2), (int)0x80bb0001u);
    EXPECT_EQ(attempt_result("", true, 0), 0);
}

// ---------------------------------------------------------------------------
// Discovery

TEST(Version, CleanTable) {
    // The version is taken from the last line that is not blank, because VBoxManage can print a
    // kernel module warning of several lines before it. Line ends of both kinds are removed, and
    // output made only of line ends gives an empty text.
    struct Case {
        std::string output, text;
    } cases[] = {
        {"7.1.4r165100\n", "7.1.4r165100"},
        {"6.1.38r153438\r\n", "6.1.38r153438"},
        {"7.0.14r161095", "7.0.14r161095"},
        {"", ""},
        {"\n\r\n", ""},
        {"WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
         "         load. Please recompile the kernel module and install it by\n\n"
         "           sudo /sbin/vboxconfig\n\n"
         "         You will not be able to start VMs until this problem is fixed.\n"
         "7.0.14r161095\n",
         "7.0.14r161095"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_version_text(c.output), c.text) << c.output;
}

TEST(Version, NewerTable) {
    // The comparison is strict and goes from major to minor to release, so 5.0.0 is newer than
    // 4.9.99 and an equal version is not newer. What follows the release number, such as r161095
    // or _Ubuntur1, is ignored. A text without three readable numbers is never newer, and neither
    // is one whose number overflows, as 99999999999.0.0 shows against 4.2.0. Blanks before a
    // number and a minus sign are accepted.
    struct Case {
        std::string version;
        int major, minor, release;
        bool newer;
    } cases[] = {
        {"4.3.0", 4, 3, 0, false},         {"4.3.12", 4, 3, 0, true},
        {"5.0.0", 4, 9, 99, true},         {"4.2.0r1", 4, 2, 0, false},
        {"4.2.1_Ubuntur1", 4, 2, 0, true}, {"7.0.14r161095", 4, 2, 0, true},
        {"3.9.9", 4, 2, 0, false},         {"", 0, 0, 0, false},
        {"7.1", 0, 0, 0, false},           {"seven", 0, 0, 0, false},
        {"7..1.2", 0, 0, 0, false},        {"99999999999.0.0", 4, 2, 0, false},
        {" 7. 1. 4", 7, 1, 3, true},       {"-1.0.0", -2, 0, 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_version_newer(c.version, c.major, c.minor, c.release), c.newer) << c.version;
    // Starting from -1 shows that all three numbers are written.
    int a = -1, b = -1, r = -1;
    ASSERT_TRUE(parse_version_numbers("6.1.10_Ubuntur138449", a, b, r));
    // One sum checks the three parts together: 6 * 10000 + 1 * 100 + 10 = 60110. A release cut to
    // its first digit would give 60101.
    EXPECT_EQ(a * 10000 + b * 100 + r, 60110);
}

TEST(GuestAdditions, Table) {
    // Finding the line and finding a path are separate answers: a label with nothing after it is
    // found, with an empty path. Blanks inside the path stay, while those around it and a CR go.
    // The line may also end with the output instead of a newline.
    struct Case {
        std::string output;
        bool found;
        std::string path;
    } cases[] = {
        {"API version:                     7_1\n"
         "Default Guest Additions ISO:     /usr/share/virtualbox/VBoxGuestAdditions.iso\n"
         "Logging Level:                   all\n",
         true, "/usr/share/virtualbox/VBoxGuestAdditions.iso"},
        {"Default Guest Additions ISO:     /x/with blank.iso   \r\n", true, "/x/with blank.iso"},
        {"Default Guest Additions ISO:/at/end", true, "/at/end"},
        {"Default Guest Additions ISO:        \nLogging Level: x\n", true, ""},
        {"Default Guest Additions ISO:", true, ""},
        {"no such line\n", false, "unchanged"},
    };
    for (const auto& c : cases) {
        // The marker text shows that the path is left alone when the label is missing, and is
        // overwritten, even by an empty path, when it is there.
        std::string path = "unchanged";
        EXPECT_EQ(parse_guest_additions_path(c.output, path), c.found) << c.output;
        EXPECT_EQ(path, c.path) << c.output;
    }
}

TEST(HostInfo, Table) {
    // The warning comes before the normal listing rather than in place of it, so a missing driver
    // has to be reported without hiding the processor count that follows.
    const std::string warning =
        "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
        "         available for the current kernel (6.1) or it failed to\n";
    // "Processor online count" must not pass for "Processor count": output holding only the first
    // has no processor count. Output that lacks the count is still not empty, so the three answers
    // are checked separately.
    struct Case {
        std::string output;
        bool empty, processors, driver_missing;
    } cases[] = {
        {"", true, false, false},
        {"Host Information:\n\nProcessor online count: 8\nProcessor count: 8\n", false, true,
         false},
        {"Host Information:\n\nProcessor online count: 8\n", false, false, false},
        {warning + "Host Information:\nProcessor count: 2\n", false, true, true},
    };
    for (const auto& c : cases) {
        HOSTINFO_CHECK h = check_hostinfo(c.output);
        EXPECT_EQ(h.empty, c.empty) << c.output;
        EXPECT_EQ(h.has_processor_count, c.processors) << c.output;
        EXPECT_EQ(h.driver_missing, c.driver_missing) << c.output;
    }
}

TEST(ExtPacks, BothNamesWithTheVrdeModule) {
    // The pack's name alone is not enough. An Oracle pack whose VRDE Module line is empty does not
    // count, and neither does the VNC pack, which names a module of its own. The spacing after the
    // labels differs between the rows and must not matter.
    struct Case {
        std::string output;
        bool installed;
    } cases[] = {
        {"Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\nVersion:      "
         "6.1.38\nVRDE Module:  VBoxVRDP\nUsable:       true\n",
         true},
        {"Extension Packs: 1\nPack no. 0:     Oracle VirtualBox Extension Pack\nVersion:        "
         "7.1.4\nVRDE Module:    VBoxVRDP\nCrypto Module:  VBoxPuelCrypto\n",
         true},
        {"Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:\n",
         false},
        {"Extension Packs: 1\nPack no. 0:   VNC\nVRDE Module:  VBoxVNC\n", false},
        {"Extension Packs: 0\n", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extpack_output_has_vrde(c.output), c.installed) << c.output;
}

// ---------------------------------------------------------------------------
// Machine state

TEST(VmState, WordTable) {
    // Each row sets exactly one of online, crashed and other; suspended, saving and restoring only
    // refine online. Thus paused is both online and suspended, whereas saved, with no machine
    // running, is other. Words must match exactly: a capital letter, a trailing blank or an empty
    // word falls to other. The word deletingsnapshotlivepaused is online but, despite its ending,
    // not suspended.
    struct Case {
        std::string word;
        bool online, suspended, saving, restoring, crashed, other;
    } cases[] = {
        {"running", true, false, false, false, false, false},
        {"paused", true, true, false, false, false, false},
        {"starting", true, false, false, false, false, false},
        {"stopping", true, false, false, false, false, false},
        {"saving", true, false, true, false, false, false},
        {"restoring", true, false, false, true, false, false},
        {"livesnapshotting", true, false, false, false, false, false},
        {"onlinesnapshotting", true, false, false, false, false, false},
        {"deletingsnapshotlive", true, false, false, false, false, false},
        {"deletingsnapshotlivepaused", true, false, false, false, false, false},
        {"aborted", false, false, false, false, true, false},
        {"aborted-saved", false, false, false, false, true, false},
        {"gurumeditation", false, false, false, false, true, false},
        {"poweroff", false, false, false, false, false, true},
        {"saved", false, false, false, false, false, true},
        {"Running", false, false, false, false, false, true},
        {"running ", false, false, false, false, false, true},
        {"", false, false, false, false, false, true},
    };
    for (const auto& c : cases) {
        VM_STATE_FLAGS f = vm_state_flags(c.word);
        EXPECT_EQ(f.online, c.online) << c.word;
        EXPECT_EQ(f.suspended, c.suspended) << c.word;
        EXPECT_EQ(f.saving, c.saving) << c.word;
        EXPECT_EQ(f.restoring, c.restoring) << c.word;
        EXPECT_EQ(f.crashed, c.crashed) << c.word;
        EXPECT_EQ(f.other, c.other) << c.word;
    }
}

TEST(VmState, ParseTable) {
    // The key counts only at the start of a line and with its opening quote directly after the
    // equals sign. That keeps out VMStateChangeTime, a VM name that contains the key, and a
    // description of several lines: there the quotes are escaped, so a backslash follows the
    // equals sign and the search goes on to the real line with poweroff. A value without a closing
    // quote is taken up to the end.
    struct Case {
        std::string output;
        bool found;
        std::string state;
    } cases[] = {
        {"name=\"kelvo_1\"\nmemory=512\nVMState=\"running\"\nVMStateChangeTime=\"2026\"\n", true,
         "running"},
        {"VMState=\"paused\"", true, "paused"},
        {"VMState=\"unterminated", true, "unterminated"},
        {"VMState=\"\"\n", true, ""},
        {"description=\"x\nVMState=\\\"running\\\"\"\nVMState=\"poweroff\"\n", true, "poweroff"},
        {"name=\"a VMState=\"running\"\"\n", false, ""},
        {"VMState=running\n", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string state;
        EXPECT_EQ(parse_vm_state(c.output, state), c.found) << c.output;
        // The state is compared only for rows where one is found, so its content after a failed
        // search is left open.
        if (c.found) {
            EXPECT_EQ(state, c.state) << c.output;
        }
    }
}

TEST(VmState, NameLine) {
    // The name must match as a whole, which is why kelvo_ and kelvo_12 are both tried against
    // kelvo_1: a prefix match in either direction would pick the wrong VM. The CR checks output
    // with Windows line ends.
    const std::string out = "name=\"kelvo_1\"\r\ngroups=\"/\"\n";
    EXPECT_TRUE(showvminfo_names_vm(out, "kelvo_1"));
    EXPECT_FALSE(showvminfo_names_vm(out, "kelvo_"));
    EXPECT_FALSE(showvminfo_names_vm("name=\"kelvo_12\"\n", "kelvo_1"));
    EXPECT_FALSE(showvminfo_names_vm("x name=\"kelvo_1\"\n", "kelvo_1"));
    // The name line need not be the first one, and escaped quotes in the output have to match the
    // plain quotes of the name.
    EXPECT_TRUE(showvminfo_names_vm("Encryption: off\nname=\"a\\\"b\"", "a\"b"));
    EXPECT_FALSE(showvminfo_names_vm("", "kelvo_1"));
}

// ---------------------------------------------------------------------------
// Media

TEST(HdInfo, Table) {
    EXPECT_TRUE(hdinfo_output_ok("UUID:           6f7e\nState:          created\n"));
    // These failures are recognised by the wording of the output alone, as no exit status is
    // passed in. The mismatch message holds no result code, and it mentions a UUID too, so the
    // word UUID is no proof of success.
    EXPECT_FALSE(hdinfo_output_ok("code VBOX_E_FILE_ERROR (0x80bb0004)"));
    EXPECT_FALSE(hdinfo_output_ok("code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"));
    EXPECT_FALSE(hdinfo_output_ok("UUID {d} of the medium 'x' does not match the value {e}"));

    // The value runs from "(UUID: " to the next closing parenthesis, and the first match wins:
    // with a snapshot listed behind the VM, the VM's own UUID is returned. Without a closing
    // parenthesis the whole rest is taken, line ends included. The medium's own UUID line has no
    // parenthesis and is not matched.
    struct Case {
        std::string text;
        bool found;
        std::string uuid;
    } cases[] = {
        {"UUID:           6f7e\nIn use by VMs:  win7x86 (UUID: 3338-aa)\n", true, "3338-aa"},
        {"In use by VMs:  vm (UUID: 1) [snap (UUID: 2)]\n", true, "1"},
        {"(UUID: no-close\nnext", true, "no-close\nnext"},
        {"(UUID: )", true, ""},
        {"UUID: 6f7e\n", false, ""},
    };
    for (const auto& c : cases) {
        std::string uuid;
        EXPECT_EQ(find_uuid_in_parens(c.text, uuid), c.found) << c.text;
        // Compared for every row, so a failed search has to leave the text empty.
        EXPECT_EQ(uuid, c.uuid) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Snapshots

TEST(SnapshotList, WalkTable) {
    // Each snapshot is nested under its parent, and the star marks the current one.
    const std::string three =
        "   Name: kelvo_600 (UUID: u1)\n"
        "      Name: kelvo_1200 (UUID: u2)\n"
        "         Name: kelvo_1800 (UUID: u3) *\n";
    // The UUIDs come back in reverse order of the listing, so a child stands before its parent.
    // The starred snapshot is included only on request. A line counts only once its newline is
    // there, which drops u2 in the fifth row and the notice in the fourth. The notice that there
    // are no snapshots also discards what was collected before it, so only u2 is left in the row
    // where it stands between two names.
    struct Case {
        std::string output;
        bool include_current;
        std::vector<std::string> uuids;
        bool none;
    } cases[] = {
        {three, false, {"u2", "u1"}, false},
        {three, true, {"u3", "u2", "u1"}, false},
        {"This machine does not have any snapshots\n", true, {}, true},
        {"This machine does not have any snapshots", true, {}, false},
        {"   Name: a (UUID: u1)\n   Name: b (UUID: u2)", false, {"u1"}, false},
        {"   Name: a (UUID: u1)\r\n   Description: d\r\n", false, {"u1"}, false},
        {"   Name: a (UUID: u1\n", false, {"u1"}, false},
        {"   Name: a (UUID: u1)\nThis machine does not have any snapshots\n   Name: b (UUID: u2)\n",
         false,
         {"u2"},
         true},
        {"", false, {}, false},
        {"\n\n\n", true, {}, false},
    };
    for (const auto& c : cases) {
        // Starting from the opposite of the expected answer makes the test fail if the function
        // does not set the flag.
        bool none = !c.none;
        EXPECT_EQ(snapshot_uuids_to_delete(c.output, c.include_current, none), c.uuids) << c.output;
        EXPECT_EQ(none, c.none) << c.output;
    }
}

// ---------------------------------------------------------------------------
// Statistics

TEST(Statistics, CounterTable) {
    // The heading has a quoted number of its own, the XML version 1.0, which must not enter the
    // sum.
    const std::string head = "<?xml version=\"1.0\"?>\n<Statistics>\n";
    // The sum takes the c attribute of each counter and skips a field that is negative, not
    // finite, hexadecimal or out of range, without losing the counters after it. In the row with
    // desc="5" the letters c=" also end the longer attribute name, so the match must start at the
    // attribute itself. Two fields of 1e308 are valid alone, but their sum exceeds the range of a
    // double, and the result is then 0 rather than infinity.
    struct Case {
        std::string output;
        double sum;
    } cases[] = {
        {head + "<Counter c=\"397229\" unit=\"bytes\" name=\"/Devices/PCNet0/TransmitBytes\"/>\n",
         397229},
        {head + "<Counter c=\"10\" name=\"a\"/>\n<Counter c=\"32\" name=\"b\"/>\n", 42},
        {"<Counter c=\"1.5e3\"/>", 1500},
        {"<Counter c=\"abc\"/><Counter c=\"5\"/>", 5},
        {"<Counter c=\"-7\"/><Counter c=\"5\"/>", 5},
        {"<Counter c=\"inf\"/><Counter c=\"nan\"/><Counter c=\"1e999\"/>", 0},
        {"<Counter c=\"0x10\"/>", 0},
        {"<Counter c=\"\"/>", 0},
        {"<Counter c=\"12", 12},
        // Only a field that is one number as a whole counts.
        {"<Counter c=\"1.2.3\"/><Counter c=\"4\"/>", 4},
        {"<Counter c=\"12e\"/><Counter c=\"4\"/>", 4},
        {"<Counter c=\"1e+\"/>", 0},
        {"<Counter c=\"7-\"/>", 0},
        {"<Counter c=\"1e2\"/><Counter c=\"2.5\"/><Counter c=\".5\"/><Counter c=\"3.\"/>", 106},
        {"<Counter c=\"1e-1\"/>", 0.1},
        {"<Counter desc=\"5\" c=\"3\"/>", 3},
        {"<Counter c=\"1e308\"/><Counter c=\"1e308\"/>", 0},
        {"", 0},
        {"<Statistics>\n</Statistics>\n", 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(sum_statistics_counters(c.output), c.sum) << c.output;
}

// ---------------------------------------------------------------------------
// VM log

TEST(ProcessId, Table) {
    // The whole value must be a positive number that fits an int: 2147483648 is one too large, and
    // 12abc is refused rather than read as 12. Blanks and a CR after the number are fine, but the
    // blank after the colon is required. The first label decides: in the last row an unreadable
    // value ends the search, although a good line follows.
    struct Case {
        std::string log;
        bool found;
        int pid;
    } cases[] = {
        {"00:00:00.1 Log opened\n00:00:03.178123 Process ID: 1182909\n00:00:03 Package type:\n",
         true, 1182909},
        {"Process ID: 42\r\n", true, 42},
        {"Process ID:   7  \n", true, 7},
        {"Process ID: 42", true, 42},
        {"Process ID: 0\n", false, 0},
        {"Process ID: -5\n", false, 0},
        {"Process ID: 12abc\n", false, 0},
        {"Process ID: 99999999999\n", false, 0},
        {"Process ID: 2147483648\n", false, 0},
        {"Process ID: \n", false, 0},
        {"Process ID:42\n", false, 0},
        {"", false, 0},
        {"Process ID: x\nProcess ID: 9\n", false, 0},
    };
    for (const auto& c : cases) {
        int pid = 0;
        EXPECT_EQ(parse_process_id(c.log, pid), c.found) << c.log;
        EXPECT_EQ(pid, c.pid) << c.log;
    }
}

TEST(LogTimestamp, ParseAndOrder) {
    // The same variable is used for all the parses below, so what one leaves behind would show in
    // the next.
    VM_LOG_TIMESTAMP t;
    EXPECT_TRUE(parse_log_timestamp("00:00:14.521032 VMMDev: Guest Log: x", t));
    EXPECT_EQ(t, (VM_LOG_TIMESTAMP{0, 0, 14, 521032}));
    // The part after the point is kept as the plain number read, not scaled to its place: .4 gives
    // 4, not 400000.
    EXPECT_TRUE(parse_log_timestamp("1:2:3.4", t));
    EXPECT_EQ(t, (VM_LOG_TIMESTAMP{1, 2, 3, 4}));
    // A stamp without a fraction fails but still leaves the parts that were read. Callers have to
    // go by the return value, not by the fields.
    EXPECT_FALSE(parse_log_timestamp("00:00:14 Guest Log: x", t));
    EXPECT_EQ(t, (VM_LOG_TIMESTAMP{0, 0, 14, 0}));
    // The seconds left at 14 by the parse before must be gone, so a failed parse also clears old
    // values.
    EXPECT_FALSE(parse_log_timestamp("Guest Log: x", t));
    EXPECT_EQ(t, (VM_LOG_TIMESTAMP{}));
    EXPECT_FALSE(parse_log_timestamp("99999999999:0:0.0", t));

    // Hours outweigh all the later fields together, and equal stamps are not less than each other,
    // which the "strictly later" rule for guest lines depends on.
    EXPECT_LT((VM_LOG_TIMESTAMP{0, 59, 59, 999999}), (VM_LOG_TIMESTAMP{1, 0, 0, 0}));
    EXPECT_LT((VM_LOG_TIMESTAMP{0, 0, 3, 5}), (VM_LOG_TIMESTAMP{0, 0, 3, 6}));
    EXPECT_FALSE((VM_LOG_TIMESTAMP{0, 0, 3, 6}) < (VM_LOG_TIMESTAMP{0, 0, 3, 6}));
}

TEST(GuestLog, EchoesEachLineOnce) {
    // The log holds one line for each reason to skip: not a guest line, a stamp equal to the last
    // one taken, an older stamp, and a missing newline at the end.
    const std::string log =
        "00:00:01.000100 Process ID: 5\n"
        "00:00:02.000000 VMMDev: Guest Log: BIOS: VirtualBox 7.0.14\n"
        "00:00:02.000000 VMMDev: Guest Log: same stamp, skipped\n"
        "00:00:01.999999 Guest Log: older, skipped\n"
        "00:00:03.500000 Guest Log: third\r\n"
        "00:00:04.000000 Guest Log: unterminated";
    // Relies on a new stamp being zero, so that the first stamped guest line counts as later.
    VM_LOG_TIMESTAMP last;
    auto lines = new_guest_log_lines(log, last);
    // An assertion rather than an expectation, since the lines below index the list and would read
    // past its end if it were shorter.
    ASSERT_EQ(lines.size(), 2u);
    // The text starts at "Guest Log:", without the stamp and the VMMDev prefix, and the CR of the
    // third line is cut off as well.
    EXPECT_EQ(lines[0].text, "Guest Log: BIOS: VirtualBox 7.0.14");
    EXPECT_EQ(lines[0].stamp, (VM_LOG_TIMESTAMP{0, 0, 2, 0}));
    EXPECT_EQ(lines[1].text, "Guest Log: third");
    // The mark stops at the last complete line. If the unfinished one moved it to 4 seconds, that
    // line would be skipped as not later once its newline came.
    EXPECT_EQ(last, (VM_LOG_TIMESTAMP{0, 0, 3, 500000}));
    // The same tail read again echoes nothing; a grown one only the new line.
    EXPECT_TRUE(new_guest_log_lines(log, last).empty());
    lines = new_guest_log_lines(log + "\n", last);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Guest Log: unterminated");
    // A line without a readable stamp is never later than the start.
    VM_LOG_TIMESTAMP zero;
    EXPECT_TRUE(new_guest_log_lines("Guest Log: no stamp\n", zero).empty());
}

// Which VM-log lines can mean a state change: VirtualBox's own, as the
// stand-in writes them and as real hosts of 4.x to 7.x do (4.x ends the
// state line with a period, Windows hosts end lines with CR LF), never a
// guest's, whatever it says.
TEST(StateLines, WhichLinesCount) {
    // The guest marker has to outweigh every other phrase in the line, because a guest can write
    // whatever it likes after it. A stamp is needed too: the bare words "Changing the VM state" do
    // not count.
    struct Case {
        const char* line;
        bool counts;
    } cases[] = {
        {"00:00:01.250000 Changing the VM state from 'POWERING_ON' to 'RUNNING'", true},
        {"00:00:01.250 Changing the VM state from 'RUNNING' to 'SUSPENDED'.", true},
        {"00:00:01.250000 Changing the VM state from 'RUNNING' to 'SUSPENDED'\r", true},
        {"00:00:01.250000 Console: Machine state changed to 'Paused'", true},
        {"00:12:33.020011 Console: Machine state changed to 'PoweredOff'\r", true},
        {"00:00:00.731 Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))",
         true},
        {"00:00:00.731 ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={...}", true},
        {"00:10:00.1 Console::powerDown(): A request to power off the VM has been issued", true},
        {"00:10:00.1 !! VCPU0: Guru Meditation -2701 (VERR_TRPM_DONT_PANIC)", true},
        {"00:10:00.1 VM: Raising runtime error 'HostMemoryLow' (fFlags=0x6)", true},
        {"00:10:00.1 Console: VM runtime error: fatal=false, errorID=HostMemoryLow", true},
        {"00:10:00.1 VMSetError: /build/src/VMM.cpp(123) int VMR3PowerOn; rc=VERR_NO_MEMORY", true},
        // The guest's lines, also when they repeat VirtualBox's words.
        {"00:00:02.000000 VMMDev: Guest Log: BIOS: VirtualBox 7.0.14", false},
        {"00:00:02.000000 VMMDev: Guest Log: Changing the VM state from 'RUNNING' to 'OFF'", false},
        {"00:00:02.000 Guest Log: Console: Machine state changed to 'PoweredOff'.\r", false},
        {"00:00:14.5 VMMDev: Guest Log: 06:10:33.08 main     Power up failed ERROR [COM]:", false},
        // VirtualBox's lines that change nothing.
        {"00:00:00.100000 Process ID: 1182909", false},
        {"00:00:05.000000 NAT: Link up", false},
        {"00:00:05.000000 CPUM: execution cap set to 50%", false},
        {"00:00:05.000000 QEMU: process ID 4242", false},
        {"00:00:05.000000 VD: guest description '/x' is unusable", false},
        {"", false},
        {"\r", false},
        {"Changing the VM state", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_state_change_line(c.line), c.counts) << c.line;
}

// What a log gains comes in pieces that end anywhere: a line is judged
// once, when its end arrives, from its start, however it was cut.
TEST(StateLines, ScanAcrossRefreshes) {
    // The guest line ahead of the state line makes some cuts fall before the state line begins,
    // and the one after it checks that a later line does not report the change again.
    const std::string guest = "00:00:02.000000 VMMDev: Guest Log: tick 41\n";
    const std::string state =
        "00:00:02.500000 Changing the VM state from 'RUNNING' to "
        "'SUSPENDED'\r\n";
    const std::string text = guest + state + guest;
    // Both ends are included, so each piece is also tried empty.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        // A new scan for each cut, because it carries the unfinished line from one call to the
        // next.
        LOG_LINE_SCAN scan;
        bool first = scan_state_lines(scan, std::string_view(text).substr(0, cut));
        bool second = scan_state_lines(scan, std::string_view(text).substr(cut));
        // Found in the piece that ends the state line, and only there.
        bool ends_in_first = cut >= guest.size() + state.size();
        EXPECT_EQ(first, ends_in_first) << cut;
        EXPECT_EQ(second, !ends_in_first) << cut;
    }
    // Only guest lines, cut anywhere: a cut-off rest that repeats VirtualBox's
    // words is still the guest's line.
    const std::string chatty =
        "00:00:03.000000 VMMDev: Guest Log: Changing the VM state from 'RUNNING' to 'OFF'\n";
    // After a cut behind "Guest Log: " the second piece starts with VirtualBox's own words, so the
    // result is right only if the start of the line was kept from the first piece.
    for (size_t cut = 0; cut <= chatty.size(); ++cut) {
        LOG_LINE_SCAN scan;
        EXPECT_FALSE(scan_state_lines(scan, std::string_view(chatty).substr(0, cut)));
        EXPECT_FALSE(scan_state_lines(scan, std::string_view(chatty).substr(cut))) << cut;
    }
    // A guest's endless line: its head is kept, bounded; its far end does
    // not become a line of its own.
    LOG_LINE_SCAN scan;
    // Three times the kept size and no newline, so most of the line has to be dropped while the
    // scan still knows that it is inside a guest's line.
    EXPECT_FALSE(scan_state_lines(
        scan, "00:00:04.0 VMMDev: Guest Log: " + std::string(3 * LOG_LINE_HEAD_BYTES, 'x')));
    EXPECT_LE(scan.head.size(), LOG_LINE_HEAD_BYTES);
    // This newline ends the endless line, so the words before it are judged as its tail. The next
    // call then starts a fresh line and must count again.
    EXPECT_FALSE(scan_state_lines(scan, "Console: Machine state changed to 'Paused'\n"));
    EXPECT_TRUE(scan_state_lines(scan, "00:00:05.0 Console: Machine state changed to 'Paused'\n"));
    // Skipped bytes (a log copied whole) carry the line they end in, so a
    // state line cut there still counts when its end comes; its start alone
    // is not judged.
    for (const char* skipped :
         {"00:00:06.0 Changing the VM st", "x\n00:00:06.0 Changing the VM st"}) {
        // One skipped piece is only the start of a line, the other ends a line first; in both
        // cases the unfinished part has to be carried over.
        LOG_LINE_SCAN s;
        skip_state_lines(s, "00:00:05.9 Console: Machine state changed to 'Paused'\n");
        skip_state_lines(s, skipped);
        EXPECT_TRUE(scan_state_lines(s, "ate from 'RUNNING' to 'SUSPENDED'\n")) << skipped;
    }
    LOG_LINE_SCAN s;
    // Skipping must keep the head of an overlong line as well. Otherwise the words that arrive
    // next would lose their guest marker.
    skip_state_lines(s,
                     "00:00:05.0 VMMDev: Guest Log: " + std::string(2 * LOG_LINE_HEAD_BYTES, 'x'));
    EXPECT_FALSE(scan_state_lines(s, " Changing the VM state from 'A' to 'B'\n"));
}

TEST(LogTail, TrimTable) {
    // Trimming starts when the text reaches the limit, 8000 bytes by default, and not only beyond
    // it. It then drops everything up to and including the first newline, so the tail starts with
    // a whole line: the 8 bytes of the partial line go and 7992 stay. At the limit without any
    // newline nothing is left.
    struct Case {
        std::string text, trimmed;
    } cases[] = {
        {std::string(7999, 'a'), std::string(7999, 'a')},
        {"partial\n" + std::string(7992, 'b'), std::string(7992, 'b')},
        {std::string(8000, 'c'), ""},
        {"", ""},
    };
    for (auto& c : cases) {
        // The text is trimmed in place, so a copy keeps the row intact for the failure message.
        std::string t = c.text;
        trim_log_tail(t);
        EXPECT_EQ(t, c.trimmed) << c.text.size();
    }
    std::string small = "x\ny";
    // Three bytes against a limit of 3 again meet the limit exactly, and "x" goes with its
    // newline.
    trim_log_tail(small, 3);
    EXPECT_EQ(small, "y");
}

}  // namespace

TEST(HostinfoMemory, ReadsTheMemorySizeLineOnly) {
    // The label must start the line, the unit must be MByte and the newline must have arrived; a
    // number cut off at the end of the output could otherwise pass for a smaller one. "Memory
    // available" is a different figure and is not used in its place.
    const struct {
        const char* output;
        bool found;
        long long mb;
    } cases[] = {
        {"Processor count: 8\nMemory size: 15928 MByte\nMemory available: 9876 MByte\n", true,
         15928},
        {"Memory size: 64 MByte\r\n", true, 64},
        {"Memory available: 9876 MByte\n", false, 0},
        {"Memory size: lots MByte\n", false, 0},
        {"Memory size: 12 GByte\n", false, 0},
        {"Memory size: 15928 MByte", false, 0},  // not a complete line
        {" Memory size: 10 MByte\n", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // The result starts at 0, and the rows without a match expect it to be 0 still.
        long long mb = 0;
        EXPECT_EQ(parse_host_memory_mb(c.output, mb), c.found) << c.output;
        EXPECT_EQ(mb, c.mb) << c.output;
    }
}

TEST(OstypeIds, ReadsEveryIdLine) {
    // "Family ID:" contains the label but does not start with it, so Other is listed once. An ID
    // line without a value is skipped, and so is Windows10, whose line has no newline yet. The CR
    // after Linux26_64 must not end up in the ID.
    std::string out =
        "ID:          Other\nDescription: Other/Unknown\nFamily ID:   Other\n\n"
        "ID:          Linux26_64\r\nDescription: Linux 2.6 (64-bit)\n64 bit:      true\n\n"
        "ID:\nID:          Windows10";
    EXPECT_EQ(parse_ostype_ids(out), (std::vector<std::string>{"Other", "Linux26_64"}));
    EXPECT_TRUE(parse_ostype_ids("").empty());
}

namespace {

TEST(VmChangingCommand, Table) {
    // The first word after the program's name, with the option -q passed over if present, is the
    // command, and it is compared exactly, including case. Only that word decides, so every
    // controlvm or snapshot call counts as changing whatever its subcommand is, while modifyvm
    // does not count. Lists too short to hold a command, down to an empty one, give false.
    struct Case {
        std::vector<std::string> argv;
        bool changing;
    } cases[] = {
        {{"VBoxManage", "-q", "startvm", "vm", "--type", "headless"}, true},
        {{"VBoxManage", "-q", "controlvm", "vm", "pause"}, true},
        {{"VBoxManage", "-q", "controlvm", "vm", "cpuexecutioncap", "50"}, true},
        {{"VBoxManage", "-q", "snapshot", "vm", "take", "kelvo_1"}, true},
        {{"VBoxManage", "-q", "bandwidthctl", "vm", "set", "kelvo_limit", "--limit", "1k"}, true},
        {{"VBoxManage", "-q", "discardstate", "vm"}, true},
        {{"VBoxManage", "startvm", "vm"}, true},
        {{"VBoxManage", "-q", "showvminfo", "vm", "--machinereadable"}, false},
        {{"VBoxManage", "-q", "list", "runningvms"}, false},
        {{"VBoxManage", "-q", "modifyvm", "vm", "--memory", "512"}, false},
        {{"VBoxManage", "-q", "debugvm", "vm", "statistics"}, false},
        // The words are taken as they are: a VM named like a command is none.
        {{"VBoxManage", "-q", "showvminfo", "startvm"}, false},
        {{"VBoxManage", "-q", "StartVM", "vm"}, false},
        {{"VBoxManage", "-q"}, false},
        {{"startvm"}, false},  // the program's name, not a command
        {{}, false},
    };
    for (const Case& c : cases) {
        // Joined only for the failure message; the check itself gets the separate arguments.
        std::string line;
        for (const auto& a : c.argv) line += a + " ";
        EXPECT_EQ(is_vm_changing_command(c.argv), c.changing) << line;
    }
}

}  // namespace
