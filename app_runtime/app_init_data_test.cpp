// Tests of the init data record: the reader on the shared fixture and on bad
// input, the exact writer output, round trips and the copy rules.
#include "app_init_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "error.h"

namespace {

// Has to equal the fixture's authenticator element: tests compare the value read with it, and also
// search the error output for it.
const char* const FAKE_AUTHENTICATOR = "FAKE0123456789abcdef0123456789ab";

// GW_SOURCE_DIR comes from the build and has to be a string, so the tests find the fixture
// whatever directory they are started from.
std::string fixture_path() {
    return std::string(GW_SOURCE_DIR) + "/tests/fixtures/init_data.xml";
}

// Reads `text` as an init data file; what the reader wrote on standard
// error goes to *err when given.
int parse_text(const std::string& text, APP_INIT_DATA& ai, std::string* err = nullptr) {
    // fmemopen refuses an empty buffer; a one-byte buffer read as empty
    // stands in for it.
    std::string buf = text.empty() ? std::string(1, '\0') : text;
    // The stream reads straight from `buf`, which therefore has to live until fclose below. A
    // result of -1 differs from both 0 and ERR_XML_PARSE, so a stream that could not be opened
    // does not pass for a parser result.
    FILE* f = fmemopen(buf.data(), text.empty() ? 1 : buf.size(), "r");
    if (!f) return -1;
    // Uses up the single NUL byte, so the parser meets the end of the input at its first read.
    if (text.empty()) fgetc(f);
    // Begins only after the early return above, because googletest allows one stderr capture at a
    // time and a capture left open would break the next call.
    testing::internal::CaptureStderr();
    int retval = parse_init_data_file(f, ai);
    std::string captured = testing::internal::GetCapturedStderr();
    if (err) *err = captured;
    fclose(f);
    return retval;
}

// Gives back what the writer produces as a string, without a file on disk. An empty string means
// that the stream could not be opened.
std::string write_text(APP_INIT_DATA& ai) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f) return "";
    write_init_data_file(f, ai);
    // Buffer and length are sure to be up to date only after a flush or close, so the string is
    // built afterwards. The buffer is malloc'ed by open_memstream and belongs to the caller.
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

// A file that cannot be opened gives an empty string. Tests that parse the result then fail at
// their first assertion, since empty input has no start tag.
std::string read_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// The record is large; tests keep it on the heap.
std::unique_ptr<APP_INIT_DATA> new_record() {
    // The constructor has already cleared the record, and clearing it again changes nothing;
    // project_preferences is null here, so no text is lost either.
    auto ai = std::make_unique<APP_INIT_DATA>();
    ai->clear();
    return ai;
}

// Checks a value from nearly every part of the format, so a table entry that points to the wrong
// member shows up as a wrong value here.
TEST(InitDataReader, ReadsTheFixture) {
    auto ai = new_record();
    std::string err;
    // Asserted, because after a failed read the checks below would only add noise. The empty error
    // text next to it shows that the elements the reader does not know are skipped without a
    // report.
    ASSERT_EQ(parse_text(read_file(fixture_path()), *ai, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(ai->major_version, 8);
    EXPECT_EQ(ai->minor_version, 2);
    EXPECT_EQ(ai->release, 4);
    EXPECT_EQ(ai->app_version, 712);
    EXPECT_STREQ(ai->app_name, "vbox_science");
    EXPECT_STREQ(ai->symstore, "https://symbols.science.example/vbox_science/");
    EXPECT_STREQ(ai->acct_mgr_url, "https://manager.accounts.example/");
    ASSERT_NE(ai->project_preferences, nullptr);
    // The blank second line is no part of the fixture. The parser stops right behind the start
    // tag, so the capture begins with the rest of that line, a bare newline, which follows the
    // start tag and newline that are put in front.
    EXPECT_STREQ(ai->project_preferences,
                 "<project_preferences>\n"
                 "\n"
                 "<max_jobs>2</max_jobs>\n"
                 "<vm_memory_mb>2048</vm_memory_mb>\n"
                 "<graphics>\n"
                 "    <color_scheme>Harbour Night</color_scheme>\n"
                 "</graphics>\n"
                 "</project_preferences>\n");
    EXPECT_EQ(ai->userid, 48213);
    EXPECT_EQ(ai->teamid, 1907);
    EXPECT_EQ(ai->hostid, 993311);
    // The file holds this name escaped; the plain ampersand shows that the reader has resolved it.
    EXPECT_STREQ(ai->team_name, "Lab & Friends");
    EXPECT_STREQ(ai->user_name, "Ada Example");
    EXPECT_STREQ(ai->project_dir, "/var/lib/kelvo-client/projects/science.example_vbox");
    EXPECT_STREQ(ai->kelvo_dir, "/var/lib/kelvo-client");
    EXPECT_STREQ(ai->authenticator, FAKE_AUTHENTICATOR);
    EXPECT_STREQ(ai->wu_name, "vbox_job_20261221_0042");
    EXPECT_STREQ(ai->result_name, "vbox_job_20261221_0042_1");
    EXPECT_EQ(ai->shm_key, -1);
    EXPECT_EQ(ai->slot, 3);
    EXPECT_EQ(ai->client_pid, 41234);
    // Comparing doubles exactly works here because the fixture's values have exact binary forms:
    // 1234.5 and 310.125 end in halves and eighths, and the large ones are whole numbers below
    // 2^53.
    EXPECT_EQ(ai->wu_cpu_time, 1234.5);
    EXPECT_EQ(ai->starting_elapsed_time, 1800);
    EXPECT_FALSE(ai->using_sandbox);
    EXPECT_FALSE(ai->vm_extensions_disabled);
    // Read although it follows vm_extensions_disabled on the same line.
    EXPECT_EQ(ai->user_total_credit, 152340.75);
    EXPECT_EQ(ai->user_expavg_credit, 310.125);
    EXPECT_EQ(ai->host_total_credit, 40210.5);
    EXPECT_EQ(ai->host_expavg_credit, 95.25);
    EXPECT_EQ(ai->resource_share_fraction, 0.5);
    EXPECT_EQ(ai->checkpoint_period, 300);
    EXPECT_EQ(ai->fraction_done_start, 0);
    EXPECT_EQ(ai->fraction_done_end, 1);
    EXPECT_STREQ(ai->gpu_type, "");
    EXPECT_EQ(ai->gpu_device_num, -1);
    EXPECT_EQ(ai->gpu_opencl_dev_index, -1);
    EXPECT_EQ(ai->gpu_usage, 0);
    EXPECT_EQ(ai->ncpus, 2);
    EXPECT_EQ(ai->rsc_fpops_est, 3.6e13);
    EXPECT_EQ(ai->rsc_fpops_bound, 3.6e14);
    // Two and eight times 2^30. Neither fits a 32-bit int, so these members have to be read as
    // doubles.
    EXPECT_EQ(ai->rsc_memory_bound, 2147483648.0);
    EXPECT_EQ(ai->rsc_disk_bound, 8589934592.0);
    EXPECT_EQ(ai->computation_deadline, 1767225600.0);
    EXPECT_FALSE(ai->vbox_window);

    // The nested records.
    EXPECT_EQ(ai->host_info.timezone, 3600);
    EXPECT_EQ(ai->host_info.p_ncpus, 8);
    EXPECT_STREQ(ai->host_info.virtualbox_version, "7.0.20");
    EXPECT_EQ(ai->host_info.m_nbytes, 33506562048.0);
    EXPECT_EQ(ai->host_info.coprocs.count, 3);  // the CPU entry and two GPUs
    EXPECT_STREQ(ai->host_info.coprocs.coprocs[1].type, "NVIDIA");
    EXPECT_STREQ(ai->host_info.coprocs.coprocs[2].type, "intel_gpu");
    EXPECT_STREQ(ai->host_info.coprocs.nvidia.name, "NVIDIA GeForce GTX 1660 SUPER");
    EXPECT_EQ(ai->host_info.coprocs.nvidia.multiProcessorCount, 22);
    EXPECT_STREQ(ai->host_info.coprocs.intel_gpu.version, "23.22.26516.18");
    EXPECT_EQ(ai->host_info.opencl_cpu_prop_count, 1);
    EXPECT_STREQ(ai->host_info.opencl_cpu_prop[0].platform_vendor, "Portable Computing Language");
    EXPECT_TRUE(ai->proxy_info.present);
    EXPECT_TRUE(ai->proxy_info.use_http_proxy);
    EXPECT_TRUE(ai->proxy_info.use_http_auth);
    EXPECT_FALSE(ai->proxy_info.use_socks_proxy);
    EXPECT_STREQ(ai->proxy_info.http_server_name, "proxy.lab.example");
    EXPECT_EQ(ai->proxy_info.http_server_port, 3128);
    // The ampersand shows that the proxy reader resolves escapes as well.
    EXPECT_STREQ(ai->proxy_info.http_user_passwd, "FAKE-proxy-pass&word");

    // The venue "work" does not match the empty host venue: its values are
    // not taken, and the day entries before it are.
    const GLOBAL_PREFS& gp = ai->global_preferences;
    EXPECT_STREQ(gp.source_project, "https://science.example/vbox/");
    EXPECT_EQ(gp.mod_time, 1766200000.0);
    EXPECT_EQ(gp.cpu_usage_limit, 80);
    EXPECT_TRUE(gp.run_if_user_active);
    EXPECT_EQ(gp.max_cpus, 4);
    EXPECT_EQ(gp.max_ncpus_pct, 50);
    EXPECT_EQ(gp.max_bytes_sec_up, 250000);
    EXPECT_EQ(gp.max_bytes_sec_down, 1000000);
    EXPECT_TRUE(gp.cpu_times.week.days[0].present);
    EXPECT_EQ(gp.cpu_times.week.days[0].end_hour, 24);
    EXPECT_TRUE(gp.cpu_times.week.days[3].present);
    // The start is later than the end, 18 against 7.5. Both have to be kept as given, neither
    // swapped nor refused.
    EXPECT_EQ(gp.cpu_times.week.days[3].start_hour, 18);
    EXPECT_EQ(gp.cpu_times.week.days[3].end_hour, 7.5);
    EXPECT_TRUE(gp.net_times.week.days[3].present);
    EXPECT_EQ(gp.net_times.week.days[3].end_hour, 5);
    // Day 0 is set for the CPU times but not for the network times, so the two weeks must not
    // share their entries.
    EXPECT_FALSE(gp.net_times.week.days[0].present);
}

// Everything of a write after the project preferences, which is where two
// generations of a round trip differ.
std::string without_project_preferences(const std::string& text) {
    // Finds the outermost start tag, as it comes first, and cuts up to "<team_name>", which the
    // writer puts directly behind the element. Every nesting level goes with it. A text lacking
    // either mark is returned whole.
    size_t start = text.find("<project_preferences>\n");
    size_t end = text.find("<team_name>");
    if (start == std::string::npos || end == std::string::npos) return text;
    return text.substr(0, start) + text.substr(end);
}

// Runs the record through two generations, file to w1 to w2, and compares the two written texts,
// since the first write already differs from the fixture.
TEST(InitDataRoundTrip, FixtureReadWriteReadWriteDiffersOnlyInTheNesting) {
    auto first = new_record();
    ASSERT_EQ(parse_text(read_file(fixture_path()), *first), 0);
    std::string w1 = write_text(*first);

    auto second = new_record();
    // The capture ends at the inner end tag, so the outer one is left for the reader's loop, which
    // passes over it as unknown. The read still has to return 0 and pick up team_name right behind
    // it.
    ASSERT_EQ(parse_text(w1, *second), 0);
    std::string w2 = write_text(*second);
    EXPECT_EQ(without_project_preferences(w2), without_project_preferences(w1));

    // The held text carries its own tags, so each write nests it one level
    // deeper; the capture stops at the first end tag.
    EXPECT_NE(w1.find("<project_preferences>\n<project_preferences>\n\n<max_jobs>2</max_jobs>\n"
                      "<vm_memory_mb>2048</vm_memory_mb>\n<graphics>\n"
                      "    <color_scheme>Harbour Night</color_scheme>\n</graphics>\n"
                      "</project_preferences>\n</project_preferences>\n<team_name>"),
              std::string::npos);
    // Two start tags but one end tag: the writer's outer tag and the nested one were both
    // captured, and the capture then stopped at the first end tag. Each start tag is followed by
    // its own blank line from the capture that added it.
    EXPECT_STREQ(second->project_preferences,
                 "<project_preferences>\n\n<project_preferences>\n\n<max_jobs>2</max_jobs>\n"
                 "<vm_memory_mb>2048</vm_memory_mb>\n<graphics>\n"
                 "    <color_scheme>Harbour Night</color_scheme>\n</graphics>\n"
                 "</project_preferences>\n");

    // The writer's own reading of the rest matches the fixture's values.
    EXPECT_STREQ(second->authenticator, FAKE_AUTHENTICATOR);
    EXPECT_STREQ(second->team_name, "Lab & Friends");
    EXPECT_EQ(second->host_info.coprocs.count, 3);
    EXPECT_EQ(second->host_info.opencl_cpu_prop_count, 1);
    EXPECT_STREQ(second->proxy_info.http_user_passwd, "FAKE-proxy-pass&word");
    EXPECT_EQ(second->global_preferences.cpu_usage_limit, 80);
    EXPECT_TRUE(second->global_preferences.cpu_times.week.days[3].present);
}

// The fixture is written by hand in the client's format, so writing what
// was read from it gives it back byte for byte, except for what the reader
// does not keep: the element written only by the client (product_name), the
// venue that does not match, and the one level of project-preferences
// nesting the held text adds.
TEST(InitDataRoundTrip, FixtureIsWrittenBackInTheClientsFormat) {
    const std::string fixture = read_file(fixture_path());
    auto ai = new_record();
    ASSERT_EQ(parse_text(fixture, *ai), 0);

    std::string expected = fixture;
    // Removes everything from the start of `from` to the end of `to`. A failed assertion leaves
    // only the lambda, not the test, but the test is still marked as failed.
    auto erase_between = [&](const std::string& from, const std::string& to) {
        size_t a = expected.find(from);
        size_t b = expected.find(to, a);
        ASSERT_NE(a, std::string::npos) << from;
        ASSERT_NE(b, std::string::npos) << to;
        expected.erase(a, b + to.size() - a);
    };
    // The indentation and the final newline belong to the search texts, so whole lines disappear
    // and no blank ones stay behind.
    erase_between("    <product_name>", "</product_name>\n");
    erase_between("   <venue name=\"work\">", "</venue>\n");
    const std::string pp = "<project_preferences>\n";
    // Turns the single start tag into two followed by a blank line, which is the captured text
    // inside the writer's own element.
    expected.insert(expected.find(pp) + pp.size(), pp + "\n");
    const std::string pp_end = "</project_preferences>\n";
    // Searched only after the insertion above, which moved everything behind it. The fixture has
    // one such end tag, and its partner goes directly after it.
    size_t end = expected.find(pp_end);
    expected.insert(end + pp_end.size(), pp_end);

    EXPECT_EQ(write_text(*ai), expected);
}

// Without held preferences nothing gets nested, so here the second write has to equal the first in
// full.
TEST(InitDataRoundTrip, RecordWithoutProjectPreferencesGivesTheSameBytes) {
    auto ai = new_record();
    ai->major_version = 8;
    snprintf(ai->app_name, sizeof ai->app_name, "app");
    snprintf(ai->user_name, sizeof ai->user_name, "A <B> & C");
    snprintf(ai->authenticator, sizeof ai->authenticator, "%s", FAKE_AUTHENTICATOR);
    ai->slot = 7;
    ai->using_sandbox = true;
    ai->vm_extensions_disabled = true;
    // Differs from the 1 the reader assumes, so 0.5 can only come from the file. The same goes for
    // cpu_usage_limit, set to 55 against a default of 100.
    ai->fraction_done_end = 0.5;
    snprintf(ai->gpu_type, sizeof ai->gpu_type, "NVIDIA");
    ai->gpu_device_num = 1;
    ai->vbox_window = true;
    ai->global_preferences.cpu_usage_limit = 55;
    ai->global_preferences.net_times.week.set(2, 3, 4);
    ai->proxy_info.use_socks_proxy = true;
    snprintf(ai->proxy_info.socks_server_name, sizeof ai->proxy_info.socks_server_name, "socks");
    // The angle brackets would end the element early if the proxy writer did not escape them.
    snprintf(ai->proxy_info.socks5_user_passwd, sizeof ai->proxy_info.socks5_user_passwd,
             "FAKE<pw>");

    std::string w1 = write_text(*ai);
    auto back = new_record();
    ASSERT_EQ(parse_text(w1, *back), 0);
    // Comparing the written texts covers every element that is written, without listing the
    // members one by one.
    EXPECT_EQ(write_text(*back), w1);
    EXPECT_STREQ(back->user_name, "A <B> & C");
    EXPECT_STREQ(back->proxy_info.socks5_user_passwd, "FAKE<pw>");
    EXPECT_EQ(back->project_preferences, nullptr);
}

// Spells out the expected bytes by hand instead of reading them back, so a mistake made alike in
// writer and reader cannot hide.
TEST(InitDataWriter, WritesTheExactFormat) {
    auto ai = new_record();
    ai->major_version = 8;
    ai->minor_version = 2;
    ai->release = 4;
    ai->app_version = 712;
    // Three different numbers, so that arguments in the wrong order would show.
    ai->userid = 11;
    ai->teamid = 22;
    ai->hostid = 33;
    snprintf(ai->acct_mgr_url, sizeof ai->acct_mgr_url, "https://am.example/");
    // Has to come from strdup, because the destructor passes it to free(). The newline at its end
    // puts the writer's end tag on a line of its own.
    ai->project_preferences = strdup("<max_jobs>2</max_jobs>\n");
    snprintf(ai->team_name, sizeof ai->team_name, "R&D");
    snprintf(ai->user_name, sizeof ai->user_name, "Bo");
    snprintf(ai->kelvo_dir, sizeof ai->kelvo_dir, "/data");
    snprintf(ai->result_name, sizeof ai->result_name, "r_0");
    ai->shm_key = -1;
    ai->slot = 3;
    ai->client_pid = 99;
    ai->wu_cpu_time = 1.5;
    ai->using_sandbox = true;
    ai->user_total_credit = 2;
    ai->checkpoint_period = 300;
    ai->fraction_done_end = 1;
    snprintf(ai->gpu_type, sizeof ai->gpu_type, "ATI");
    ai->ncpus = 4;
    ai->rsc_memory_bound = 1e9;

    std::string text = write_text(*ai);
    const std::string head =
        "<app_init_data>\n"
        "<major_version>8</major_version>\n"
        "<minor_version>2</minor_version>\n"
        "<release>4</release>\n"
        "<app_version>712</app_version>\n"
        "<userid>11</userid>\n"
        "<teamid>22</teamid>\n"
        "<hostid>33</hostid>\n"
        "<acct_mgr_url>https://am.example/</acct_mgr_url>\n"
        "<project_preferences>\n"
        "<max_jobs>2</max_jobs>\n"
        "</project_preferences>\n"
        "<team_name>R&amp;D</team_name>\n"
        "<user_name>Bo</user_name>\n"
        "<kelvo_dir>/data</kelvo_dir>\n"
        "<result_name>r_0</result_name>\n"
        "<shm_key>-1</shm_key>\n"
        "<slot>3</slot>\n"
        "<client_pid>99</client_pid>\n"
        "<wu_cpu_time>1.500000</wu_cpu_time>\n"
        "<starting_elapsed_time>0.000000</starting_elapsed_time>\n"
        "<using_sandbox>1</using_sandbox>\n"
        "<vm_extensions_disabled>0</vm_extensions_disabled>"
        "<user_total_credit>2.000000</user_total_credit>\n"
        "<user_expavg_credit>0.000000</user_expavg_credit>\n"
        "<host_total_credit>0.000000</host_total_credit>\n"
        "<host_expavg_credit>0.000000</host_expavg_credit>\n"
        "<resource_share_fraction>0.000000</resource_share_fraction>\n"
        "<checkpoint_period>300.000000</checkpoint_period>\n"
        "<fraction_done_start>0.000000</fraction_done_start>\n"
        "<fraction_done_end>1.000000</fraction_done_end>\n"
        "<gpu_type>ATI</gpu_type>\n"
        "<gpu_device_num>-1</gpu_device_num>\n"
        "<gpu_opencl_dev_index>-1</gpu_opencl_dev_index>\n"
        "<gpu_usage>0.000000</gpu_usage>\n"
        "<ncpus>4.000000</ncpus>\n"
        "<rsc_fpops_est>0.000000</rsc_fpops_est>\n"
        "<rsc_fpops_bound>0.000000</rsc_fpops_bound>\n"
        "<rsc_memory_bound>1000000000.000000</rsc_memory_bound>\n"
        "<rsc_disk_bound>0.000000</rsc_disk_bound>\n"
        "<computation_deadline>0.000000</computation_deadline>\n"
        "<vbox_window>0</vbox_window>\n"
        "<host_info>\n"
        "    <timezone>0</timezone>\n"
        "    <domain_name></domain_name>\n";
    // Compares only the part spelled out above; it ends inside the host record, whose remaining
    // content is left to other checks.
    EXPECT_EQ(text.substr(0, head.size()), head);
    // Host, proxy and preferences follow in that order, then the end tag.
    size_t host = text.find("</host_info>\n<proxy_info>\n");
    // Both searches have to succeed before their order means anything: npos is the largest size_t,
    // so a missing proxy mark would pass the less-than check.
    size_t proxy = text.find("</proxy_info>\n<global_preferences>\n");
    EXPECT_NE(host, std::string::npos);
    EXPECT_NE(proxy, std::string::npos);
    EXPECT_LT(host, proxy);
    const std::string tail = "</global_preferences>\n</app_init_data>\n";
    // Sizes are unsigned, so a text shorter than the tail would make the subtraction below wrap
    // around to a huge position.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(InitDataWriter, EmptyTextsAreLeftOut) {
    auto ai = new_record();
    // A text that is present but empty takes the second half of the writer's condition; the null
    // case is covered by the round trip without preferences.
    ai->project_preferences = strdup("");
    std::string text = write_text(*ai);
    // Lists the eleven elements the writer may leave out. The search runs over the whole output,
    // so the nested records must not contain these tags either.
    for (const char* name : {"<project_preferences>", "<team_name>", "<user_name>", "<app_name>",
                             "<symstore>", "<acct_mgr_url>", "<project_dir>", "<kelvo_dir>",
                             "<authenticator>", "<wu_name>", "<result_name>"}) {
        EXPECT_EQ(text.find(name), std::string::npos) << name;
    }
    // Always written, even empty.
    EXPECT_NE(text.find("<gpu_type></gpu_type>\n"), std::string::npos);
    // With every optional text missing, the two numbers still stand next to each other, with no
    // blank line between them.
    EXPECT_NE(text.find("<shm_key>0</shm_key>\n<slot>0</slot>\n"), std::string::npos);
}

TEST(InitDataReader, OnlyStartAndEndTagsGiveAClearedRecord) {
    auto ai = new_record();
    // The values set here differ from the cleared ones, so each check below fails if the reader
    // leaves a member as it was.
    ai->slot = 5;
    ai->gpu_device_num = 2;
    ai->global_preferences.cpu_usage_limit = 10;
    ai->project_preferences = strdup("<old/>");  // released by the reader
    ASSERT_EQ(parse_text("<?xml version=\"1.0\"?>\n<app_init_data>\n</app_init_data>\n", *ai), 0);
    EXPECT_EQ(ai->slot, 0);
    EXPECT_EQ(ai->fraction_done_start, 0);
    // The value tells the reader's own default from that of clear(), which would leave 0.
    EXPECT_EQ(ai->fraction_done_end, 1);
    EXPECT_EQ(ai->gpu_device_num, -1);
    EXPECT_EQ(ai->gpu_opencl_dev_index, -1);
    EXPECT_EQ(ai->checkpoint_period, 0);
    EXPECT_EQ(ai->shm_key, 0);
    EXPECT_EQ(ai->project_preferences, nullptr);
    // This and the port below are defaults of the nested records, which shows that the reader
    // resets those too.
    EXPECT_EQ(ai->global_preferences.cpu_usage_limit, 100);
    EXPECT_EQ(ai->proxy_info.http_server_port, 80);
}

TEST(InitDataReader, MissingStartTagLeavesTheRecordUntouched) {
    // Four ways to lack the start tag: no input, another root element, no tag at all, and a tag
    // cut off before its end. The second also holds a slot of 1, which must not replace the 5 set
    // beforehand.
    for (const std::string text :
         {"", "<init_data>\n<slot>1</slot>\n</init_data>\n", "just text", "<app_init"}) {
        auto ai = new_record();
        ai->slot = 5;
        std::string err;
        EXPECT_EQ(parse_text(text, *ai, &err), ERR_XML_PARSE) << text;
        EXPECT_EQ(err, "no start tag in app init data\n") << text;
        EXPECT_EQ(ai->slot, 5) << text;
    }
}

TEST(InitDataReader, BadInputGetsItsFallback) {
    std::string nested;
    // Opens 100 elements inside each other, each with a small child; the loop below closes them in
    // reverse order, so the whole is well formed. A skip that lost count of the depth would miss
    // the hostid behind it.
    for (int i = 0; i < 100; i++) nested += "<future_" + std::to_string(i) + "><x>1</x>";
    for (int i = 99; i >= 0; i--) nested += "</future_" + std::to_string(i) + ">";

    struct Case {
        const char* name;
        std::string body;  // between the app_init_data tags
        int slot;          // expected values afterwards
        int hostid;
        // The member has 64 bytes: 63 characters and the NUL just fit, while 64 characters are
        // refused as a whole, so the text stays empty instead of being cut.
        const char* gpu_type;
        const char* err;  // what the reader reports
    };
    // Most bodies end in a good hostid, which shows that reading goes on behind the bad part. Of
    // the numbers, "four" and "9x" are refused, "0x10" is read as hexadecimal and gives 16, and
    // 99999999999 lies above the int maximum of 2147483647, so slot stays 0.
    const Case cases[] = {
        {"unknown and future elements",
         "<slot>4</slot><colour>red<shade>dark</shade></colour><hostid>9</hostid>"
         "<future_flag/>",
         4, 9, "", ""},
        {"100 nested unknown elements", "<slot>4</slot>" + nested + "<hostid>9</hostid>", 4, 9, "",
         ""},
        {"numbers that do not convert",
         "<slot>four</slot><hostid>9x</hostid><hostid>0x10</hostid><slot/>", 0, 16, "", ""},
        {"integer out of range", "<slot>99999999999</slot><hostid>9</hostid>", 0, 9, "", ""},
        {"gpu_type at its limit", "<gpu_type>" + std::string(63, 'g') + "</gpu_type>", 0, 0,
         "ggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggg", ""},
        {"gpu_type over its limit",
         "<gpu_type>" + std::string(64, 'g') + "</gpu_type><hostid>9</hostid>", 0, 9, "", ""},
        {"text far over any limit",
         "<wu_name>" + std::string(10000, 'w') + "</wu_name><hostid>9</hostid>", 0, 9, "", ""},
        {"stray text", "<slot>4</slot>hello<hostid>9</hostid>", 4, 9, "",
         "unexpected text in init_data.xml: hello\n"},
        {"later element wins", "<slot>4</slot><slot>6</slot><hostid>9</hostid>", 6, 9, "", ""},
        {"day entry with day 9",
         "<slot>4</slot><global_preferences><day_prefs><day_of_week>9</day_of_week>"
         "<start_hour>1</start_hour></day_prefs></global_preferences><hostid>9</hostid>",
         4, 9, "", ""},
        {"bad host and proxy records",
         "<host_info><p_ncpus>x</p_ncpus></host_info><proxy_info><junk/></proxy_info>"
         "<slot>4</slot><hostid>9</hostid>",
         4, 9, "", ""},
    };
    for (const Case& c : cases) {
        // Adds the case name to a failure message, since all cases share the same lines.
        SCOPED_TRACE(c.name);
        auto ai = new_record();
        std::string err;
        // Each body has to give 0: bad content inside the element costs its own value but not the
        // read. A fresh record for each case keeps values from carrying over.
        EXPECT_EQ(parse_text("<app_init_data>\n" + c.body + "\n</app_init_data>\n", *ai, &err), 0);
        EXPECT_EQ(ai->slot, c.slot);
        EXPECT_EQ(ai->hostid, c.hostid);
        EXPECT_STREQ(ai->gpu_type, c.gpu_type);
        // Compared in full, so skipped elements and refused values have to stay silent; stray text
        // alone is reported.
        EXPECT_EQ(err, c.err);
    }
}

TEST(InitDataReader, EarlyEndsReturnTheirErrorAndKeepWhatWasRead) {
    const std::string fixture = read_file(fixture_path());
    // Gives a clear failure when the fixture cannot be read; otherwise the cuts below would all be
    // made from an empty text.
    ASSERT_FALSE(fixture.empty());
    struct Case {
        const char* name;
        std::string text;
        const char* err;
    };
    // Each cut ends in another reader: the main loop, the capture and the preferences reader. All
    // three return ERR_XML_PARSE, but only the main loop prints a message, so the other two expect
    // an empty one.
    const Case cases[] = {
        {"truncated file", fixture.substr(0, fixture.find("<slot>")),
         "parse_init_data_file: no end tag\n"},
        {"truncated in the project preferences",
         fixture.substr(0, fixture.find("</project_preferences>")), ""},
        {"truncated in the global preferences", fixture.substr(0, fixture.find("<venue")), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ai = new_record();
        std::string err;
        EXPECT_EQ(parse_text(c.text, *ai, &err), ERR_XML_PARSE);
        EXPECT_EQ(err, c.err);
        // The user id stands before all three cuts, so it has to survive each of the errors.
        EXPECT_EQ(ai->userid, 48213);  // read before the end
        // Secrets are never part of what the reader reports.
        EXPECT_EQ(err.find(FAKE_AUTHENTICATOR), std::string::npos);
        EXPECT_EQ(err.find("FAKE-proxy"), std::string::npos);
    }

    // The preferences reader's error ends the read: later elements are not
    // read. So does a failed capture of the project preferences.
    auto ai = new_record();
    const std::string prefs_cut = fixture.substr(0, fixture.find("<venue"));
    // The preferences are filled in place as they are read, so the values before the cut are there
    // although the read failed. The host record comes earlier in the file and is complete.
    EXPECT_EQ(parse_text(prefs_cut, *ai), ERR_XML_PARSE);
    EXPECT_EQ(ai->global_preferences.cpu_usage_limit, 80);
    EXPECT_EQ(ai->global_preferences.max_cpus, 4);
    EXPECT_EQ(ai->host_info.p_ncpus, 8);
    const std::string pp_cut = fixture.substr(0, fixture.find("</project_preferences>"));
    // Reads into the same record on purpose of the checks below: the first read filled in
    // project_preferences and authenticator, so their being empty now shows that the second read
    // cleared them and then stopped at the failed capture. acct_mgr_url stands before the cut and
    // is read again.
    EXPECT_EQ(parse_text(pp_cut, *ai), ERR_XML_PARSE);
    EXPECT_EQ(ai->project_preferences, nullptr);
    EXPECT_STREQ(ai->acct_mgr_url, "https://manager.accounts.example/");
    EXPECT_STREQ(ai->authenticator, "");
}

TEST(InitDataReader, UserAndTeamNamesAreUnescapedOnce) {
    auto ai = new_record();
    ASSERT_EQ(parse_text("<app_init_data><user_name>Tom &amp; Jerry</user_name>"
                         "<team_name>a&amp;lt;b</team_name></app_init_data>",
                         *ai),
              0);
    EXPECT_STREQ(ai->user_name, "Tom & Jerry");
    // One pass turns "&amp;lt;" into "&lt;"; a second pass would go on to "<". The writer then
    // escapes the ampersand again, which gives back the input.
    EXPECT_STREQ(ai->team_name, "a&lt;b");
    std::string text = write_text(*ai);
    // The team name comes first although the input had it second: the writer keeps its own order,
    // not that of the file.
    EXPECT_NE(
        text.find("<team_name>a&amp;lt;b</team_name>\n<user_name>Tom &amp; Jerry</user_name>\n"),
        std::string::npos);
}

TEST(InitDataCopy, CopiesAreSeparateAndSelfAssignmentChangesNothing) {
    auto a = new_record();
    ASSERT_EQ(parse_text(read_file(fixture_path()), *a), 0);

    // Goes through the copy constructor, whereas `c` below tests assignment to a record that
    // already holds a text.
    auto b = std::make_unique<APP_INIT_DATA>(*a);
    ASSERT_NE(b->project_preferences, nullptr);
    // Compares addresses, and the next line the contents. A shared pointer would be freed twice
    // when both records are destroyed.
    EXPECT_NE(b->project_preferences, a->project_preferences);
    EXPECT_STREQ(b->project_preferences, a->project_preferences);
    EXPECT_EQ(write_text(*b), write_text(*a));

    auto c = new_record();
    c->project_preferences = strdup("<stale/>");  // released by the assignment
    *c = *a;
    EXPECT_NE(c->project_preferences, a->project_preferences);
    EXPECT_STREQ(c->authenticator, FAKE_AUTHENTICATOR);
    EXPECT_EQ(c->host_info.coprocs.count, 3);

    std::string before = write_text(*a);
    // A second name for the same record, so source and target are one object in both calls below.
    APP_INIT_DATA& same = *a;
    *a = same;
    // Called directly, past the check in operator=, so copy() has to notice the self-copy on its
    // own. Without that, it would free the text before duplicating it.
    a->copy(same);
    EXPECT_EQ(write_text(*a), before);

    // A source without project preferences leaves the copy without any.
    auto empty = new_record();
    *c = *empty;
    // `c` held the fixture's text until this assignment, so null shows that the old text was
    // dropped and not merely left in place.
    EXPECT_EQ(c->project_preferences, nullptr);
    EXPECT_STREQ(c->authenticator, "");
}

TEST(AppInitData, ClientVersionIsComparedMajorMinorRelease) {
    APP_INIT_DATA aid;
    aid.major_version = 7;
    aid.minor_version = 20;
    aid.release = 3;
    const struct {
        int major, minor, release;
        bool newer;
    } cases[] = {
        {7, 20, 2, true},  {7, 20, 3, false}, {7, 20, 4, false}, {7, 19, 99, true},
        {7, 21, 0, false}, {6, 99, 99, true}, {8, 0, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_kelvo_client_version_newer(aid, c.major, c.minor, c.release), c.newer)
            << c.major << "." << c.minor << "." << c.release;
    }
}

}  // namespace
