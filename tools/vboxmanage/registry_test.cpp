// Tests of the stand-in's state model: its text form, snapshot order, the
// fault rules and the JSON of the call log.
#include "registry.h"

#include <gtest/gtest.h>

#include "faults.h"
#include "text_util.h"

namespace vboxsim {
namespace {

// Fills each record list of Machine with at least one entry and picks values that strain the text
// form: a tab, quotes and a backslash in the name, a newline in the description, a space in the
// medium path. The snapshot tests build on it too, so the root uuid starting with "bbbb" and its
// child starting with "cccc" have to stay as they are.
Machine sample_machine() {
    Machine m = new_machine("odd\tname \"q\" \\ x", "11111111-2222-4333-8444-555555555555",
                            "/slot/odd/odd.vbox", "Linux26_64");
    m.settings["description"] = "line one\nline two";
    // The guest address is empty, so the text form has to carry a blank field between two filled
    // ones.
    m.nics[0].forwards.push_back({"tcp_2222_22", "tcp", "127.0.0.1", 2222, "", 22});
    m.nics[1].attachment = "bridged";
    m.nics[1].bridge_adapter = "eth0";
    // Host I/O cache is false here while the struct defaults to true, so the round trip shows the
    // stored value was read and not just left at its default.
    m.controllers.push_back({"Hard Disk Controller", "IDE", "PIIX4", 2, false, true});
    m.attachments.push_back({"Hard Disk Controller", 0, 0, "hdd",
                             "aaaaaaaa-2222-4333-8444-555555555555", "/slot/vm image.vdi", ""});
    // 1099511627776 is 2 to the power 40, too large for a 32-bit integer, so a narrower type
    // anywhere on the way would change it.
    m.bandwidth_groups.push_back({"odd_net", "Network", 1099511627776LL});
    m.shared_folders.push_back({"shared", "/slot/shared", false, true, false});
    m.snapshots.push_back(
        {"bbbbbbbb-2222-4333-8444-555555555555", "base", "", "", 12.5, true, "t"});
    m.snapshots.push_back({"cccccccc-2222-4333-8444-555555555555", "kid", "d",
                           "bbbbbbbb-2222-4333-8444-555555555555", 30.25, false, "t2"});
    m.current_snapshot = "cccccccc-2222-4333-8444-555555555555";
    m.state = "saved";
    m.guest_time = 42.125;
    m.pid = 1234;
    m.pid_start = 99;
    return m;
}

TEST(RegistryText, RoundTripsEveryRecordKind) {
    Registry r;
    r.machines.push_back(sample_machine());
    r.media.push_back({"aaaaaaaa-2222-4333-8444-555555555555", "HardDisk", "/slot/vm image.vdi"});
    r.svc_log_epoch = 1700000000.5;
    std::string err;
    auto back = parse_registry(serialize_registry(r), err);
    // Asserted, not just expected, because the lines below dereference the result; the size checks
    // guard the indexing in the same way.
    ASSERT_TRUE(back) << err;
    ASSERT_EQ(back->machines.size(), 1u);
    const Machine& m = back->machines[0];
    EXPECT_EQ(m.name, "odd\tname \"q\" \\ x");
    EXPECT_EQ(m.setting("description"), "line one\nline two");
    // The sample sets only the description, so this value is a default and not something written
    // by sample_machine.
    EXPECT_EQ(m.setting("memory"), "128");
    EXPECT_EQ(m.nics[0].forwards.size(), 1u);
    EXPECT_EQ(m.nics[0].forwards[0].host_port, 2222);
    EXPECT_EQ(m.nics[1].bridge_adapter, "eth0");
    EXPECT_FALSE(m.controllers[0].host_io_cache);
    EXPECT_EQ(m.attachments[0].medium_path, "/slot/vm image.vdi");
    EXPECT_EQ(m.bandwidth_groups[0].limit_bytes, 1099511627776LL);
    EXPECT_TRUE(m.shared_folders[0].automount);
    ASSERT_EQ(m.snapshots.size(), 2u);
    EXPECT_DOUBLE_EQ(m.snapshots[1].guest_time, 30.25);
    EXPECT_TRUE(m.snapshots[0].online);
    EXPECT_EQ(m.state, "saved");
    EXPECT_DOUBLE_EQ(m.guest_time, 42.125);
    EXPECT_EQ(m.pid_start, 99);
    EXPECT_EQ(back->media[0].location, "/slot/vm image.vdi");
    // The half second needs eleven significant digits, more than the six a stream prints by
    // default, so a rounded epoch would fail here.
    EXPECT_DOUBLE_EQ(back->svc_log_epoch, 1700000000.5);
    // The settings file form holds the same machine.
    auto single = parse_machine(serialize_machine(m), err);
    ASSERT_TRUE(single) << err;
    // Machine declares no operator==, so the two are compared through their text, which covers
    // each field serialize_machine writes, including those without an expectation above.
    EXPECT_EQ(serialize_machine(*single), serialize_machine(m));
}

TEST(RegistryText, RejectsDamagedFiles) {
    std::string err;
    EXPECT_FALSE(parse_registry("not a registry\n", err));
    EXPECT_FALSE(parse_registry("vboxsim-registry\t1\nmachine\tx\nf\tname\tx\n", err));  // no end
    EXPECT_EQ(err, "machine block without end");
    // This block is properly closed by "end", so the missing terminator cannot be the reason for
    // refusal. NIC index 99 lies outside the eight slots a Machine starts with.
    EXPECT_FALSE(parse_registry(
        "vboxsim-registry\t1\nmachine\tx\nnic\t99\ta\tb\t1\t0\t0\t\t\t\nend\n", err));
    // A bare header is a valid registry with no machines, but a settings file has to hold a
    // machine.
    EXPECT_FALSE(parse_machine("vboxsim-registry\t1\n", err));
    EXPECT_TRUE(parse_registry("", err));  // a missing or empty file is an empty registry
}

// The tree under test is base with children kid and kid2, and grandkid below kid. kid2 is stored
// before grandkid yet listed after it, because a child's whole subtree comes before its next
// sibling. Suffixes count siblings from 1 and extend the parent's, so grandkid gets "-1-1" and
// depth 2, while the single root has an empty suffix.
TEST(RegistryModel, SnapshotTreeOrderAndKeys) {
    Machine m = sample_machine();
    m.snapshots.push_back({"dddddddd-2222-4333-8444-555555555555", "kid2", "",
                           "bbbbbbbb-2222-4333-8444-555555555555", 40, false, ""});
    m.snapshots.push_back({"eeeeeeee-2222-4333-8444-555555555555", "grandkid", "",
                           "cccccccc-2222-4333-8444-555555555555", 50, false, ""});
    // Nodes refer to snapshots by bare pointer, so the additions to the vector are finished before
    // the tree is built.
    auto tree = snapshot_tree(m);
    ASSERT_EQ(tree.size(), 4u);
    EXPECT_EQ(tree[0].snap->name, "base");
    EXPECT_EQ(tree[0].suffix, "");
    EXPECT_EQ(tree[1].snap->name, "kid");
    EXPECT_EQ(tree[1].suffix, "-1");
    EXPECT_EQ(tree[2].snap->name, "grandkid");
    EXPECT_EQ(tree[2].suffix, "-1-1");
    EXPECT_EQ(tree[2].depth, 2);
    EXPECT_EQ(tree[3].snap->name, "kid2");
    EXPECT_EQ(tree[3].suffix, "-2");
}

TEST(RegistryModel, SnapshotTreeOfADamagedFileListsEachSnapshotOnce) {
    // A repeated uuid: the child of that uuid is listed under the first one.
    Machine m = sample_machine();
    // The twin has base's uuid and no parent, which makes it a second root. The parent of kid now
    // matches two snapshots, and a plain lookup by uuid would list kid twice and give four nodes
    // instead of three.
    m.snapshots.push_back({"bbbbbbbb-2222-4333-8444-555555555555", "twin", "", "", 60, false, ""});
    auto tree = snapshot_tree(m);
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_EQ(tree[0].snap->name, "base");
    EXPECT_EQ(tree[1].snap->name, "kid");
    EXPECT_EQ(tree[1].suffix, "-1");
    EXPECT_EQ(tree[2].snap->name, "twin");
    EXPECT_EQ(tree[2].depth, 0);

    // A root without a uuid is its own child; the walk still ends.
    Machine lone = sample_machine();
    lone.snapshots = {{"", "nameless", "", "", 1, false, ""}};
    tree = snapshot_tree(lone);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].snap->name, "nameless");

    // A cycle out of reach of any root shows at the top.
    Machine loop = sample_machine();
    // Each snapshot names the other as parent, so neither is a root and a walk from the roots
    // alone would list nothing. Both must still appear, in stored order, with suffixes that keep
    // their keys apart.
    loop.snapshots = {{"x", "a", "", "y", 1, false, ""}, {"y", "b", "", "x", 2, false, ""}};
    tree = snapshot_tree(loop);
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].suffix, "-1");
    EXPECT_EQ(tree[1].suffix, "-2");
}

TEST(RegistryModel, FindsMachinesByNameOrBracedUuid) {
    Registry r;
    r.machines.push_back(sample_machine());
    EXPECT_NE(r.find_machine("{11111111-2222-4333-8444-555555555555}"), nullptr);
    EXPECT_NE(r.find_machine("odd\tname \"q\" \\ x"), nullptr);
    // A name has to match as a whole; "odd" is only the beginning of the sample's name.
    EXPECT_EQ(r.find_machine("odd"), nullptr);
}

// A rule has three parts divided by bars: a pattern, a count and an action with its arguments. A
// count of "*" is held as -1, which is why a literal -1 is refused below. Free text after the
// action keeps its inner spacing, as the double space in the vmlog rule shows.
TEST(FaultRules, ParsesActionsAndRejectsMalformedRules) {
    auto f = parse_fault_rule("controlvm * pause | 2 | fail 0x80bb0007 The machine is locked");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pattern, "controlvm * pause");
    EXPECT_EQ(f->count, 2);
    EXPECT_EQ(f->fault.kind, FaultKind::Fail);
    EXPECT_EQ(f->fault.code, 0x80bb0007u);
    EXPECT_EQ(f->fault.text, "The machine is locked");
    auto always = parse_fault_rule("* | * | hang 1.5");
    ASSERT_TRUE(always);
    EXPECT_EQ(always->count, -1);
    EXPECT_DOUBLE_EQ(always->fault.seconds, 1.5);
    auto vmlog = parse_fault_rule("showvminfo* | 1 | vmlog VERR_NO_MEMORY seen  here");
    ASSERT_TRUE(vmlog);
    EXPECT_EQ(vmlog->fault.text, "VERR_NO_MEMORY seen  here");
    EXPECT_EQ(parse_fault_rule("list* | 1 | exit 3")->fault.exit_code, 3);
    // Some of these look almost valid: 999 does not fit the 0 to 255 range of a process exit
    // status, and "nan" is accepted by the C number parsers although it compares false with any
    // limit, so a range check alone can let it through.
    for (const char* bad : {"", "# comment", "no bars", "x | 1", "x | -1 | rpc", "x | 1 | explode",
                            "x | 1 | fail nothex", "x | 1 | hang", "x | 1 | exit 999", " | 1 | rpc",
                            "x | 1 | hang nan", "x | 1 | svcdown nan"})
        EXPECT_FALSE(parse_fault_rule(bad)) << bad;
}

TEST(CallLog, RecordsAreValidJsonLines) {
    CallRecord rec{
        {"VBoxManage", "-q", "showvminfo", "a \"b\"\n"}, "out\x01", "err\xff", 1, "", 0, 0.0015};
    std::string j = call_record_json(rec);
    EXPECT_EQ(j.find('\n'), std::string::npos);
    EXPECT_NE(j.find("\"argv\":[\"VBoxManage\",\"-q\",\"showvminfo\",\"a \\\"b\\\"\\n\"]"),
              std::string::npos);
    EXPECT_NE(j.find("\"stdout\":\"out\\u0001\""), std::string::npos);
    EXPECT_NE(j.find("\"stderr\":\"err\\u00ff\""), std::string::npos);
    EXPECT_NE(j.find("\"exit\":1,\"fault\":null"), std::string::npos);
}

TEST(RegistryModel, MachineFileNamesStayPlainFileNames) {
    struct Case {
        std::string name, file;
    };
    // Replacement depends on position: a dot is kept inside a name but not at either end, so
    // "../../etc" keeps its second dot and becomes "_._.._etc". Spaces are likewise kept inside
    // and replaced at the ends, and a leading dash is replaced as well. The euro sign literals are
    // split before the "5" because a hex escape would otherwise take that digit in.
    const Case cases[] = {
        {"kelvo_0123456789abcdef", "kelvo_0123456789abcdef"},
        {"Win 7 (64) - copy.2", "Win 7 (64) - copy.2"},
        {"..", "__"},
        {".", "_"},
        {"../../etc", "_._.._etc"},
        {"a/b", "a_b"},
        {"/abs", "_abs"},
        {"-rf", "_rf"},
        {"name.", "name_"},
        {"  spaced  ", "__spaced__"},
        {"tab\there", "tab_here"},
        {"a:b*c?\"<>|", "a_b_c_____"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // U+00E9 is kept
        {"\xe2\x82\xac"
         "5",
         "\xe2\x82\xac"
         "5"},                                   // so is U+20AC
        {"emoji\xf0\x9f\x98\x80", "emoji____"},  // beyond U+D7AF: one "_" per byte
        {"bad\xff\xc3", "bad__"},                // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(machine_file_name(c.name), c.file) << c.name;
}

// 3725.5 seconds is 3600 + 120 + 5.5, hence 01:02:05.500000. The uuid check takes braces and upper
// case, but the refused sample has only eleven digits in its last group.
TEST(TextUtil, LogPrefixAndTimeFormats) {
    EXPECT_EQ(log_elapsed(3.178123), "00:00:03.178123");
    EXPECT_EQ(log_elapsed(3725.5), "01:02:05.500000");
    EXPECT_EQ(iso_time_nanos(0), "1970-01-01T00:00:00.000000000");
    EXPECT_EQ(mr_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_TRUE(looks_like_uuid("{6F7E0000-1111-4222-8333-444455556666}"));
    EXPECT_FALSE(looks_like_uuid("6f7e0000-1111-4222-8333-44445555666"));
    EXPECT_TRUE(looks_like_uuid(new_uuid()));
}

}  // namespace
}  // namespace vboxsim
