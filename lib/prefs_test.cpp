// Tests of the preferences record: reading with venues and value rules, the
// exact output of the writers, and the time-window rules.
#include "prefs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "error.h"
#include "mfile.h"
#include "miofile.h"
#include "parse.h"
#include "util.h"

namespace {

// Carries back the two outputs of parse() beside its return value, so a test can look at the mask
// after the parser itself is gone.
struct ParseResult {
    int retval;
    bool found_venue;
    GLOBAL_PREFS_MASK mask;
};

// Goes through parse() and not parse_override(), so init() and clear_bools() wipe the record first
// and nothing a test put into `p` beforehand survives. The default venue "" matches a venue
// without a name, so a test that wants no match has to pass a name.
ParseResult parse_text(GLOBAL_PREFS& p, const std::string& text, const char* venue = "") {
    MIOFILE in;
    in.init_buf_read(text.c_str());
    XML_PARSER xp(&in);
    ParseResult r{};
    r.found_venue = true;  // the reader must clear it
    // set_all() skips suspend_cpu_usage, and the mask constructor has just cleared it, so that one
    // flag enters the read as false while the others enter as true.
    r.mask.set_all();      // ... and the mask
    r.retval = p.parse(xp, venue, r.found_venue, r.mask);
    return r;
}

// Runs one of the writers against a memory file and returns the bytes it produced. The string is
// built from the stored length, so the result doesn't depend on a terminating zero, and a writer
// that emits nothing gives an empty string.
std::string written(const std::function<void(MIOFILE&)>& write) {
    // Declared before `out`, which writes into it, so it is destroyed after it.
    MFILE mf;
    MIOFILE out;
    out.init_mfile(&mf);
    write(out);
    return std::string(mf.data, mf.data_len);
}

std::string write_all(const GLOBAL_PREFS& p) {
    return written([&](MIOFILE& out) { p.write(out); });
}

// What write() gives for a freshly constructed record.
const char* const DEFAULT_WRITE =
    "<global_preferences>\n"
    "   <source_project></source_project>\n"
    "   <mod_time>0.000000</mod_time>\n"
    "   <battery_charge_min_pct>90.000000</battery_charge_min_pct>\n"
    "   <battery_max_temperature>40.000000</battery_max_temperature>\n"
    "   <run_on_batteries>0</run_on_batteries>\n"
    "   <run_if_user_active>1</run_if_user_active>\n"
    "   <run_gpu_if_user_active>0</run_gpu_if_user_active>\n"
    "   <suspend_if_no_recent_input>0.000000</suspend_if_no_recent_input>\n"
    "   <suspend_cpu_usage>25.000000</suspend_cpu_usage>\n"
    "   <start_hour>0.000000</start_hour>\n"
    "   <end_hour>0.000000</end_hour>\n"
    "   <net_start_hour>0.000000</net_start_hour>\n"
    "   <net_end_hour>0.000000</net_end_hour>\n"
    "   <leave_apps_in_memory>0</leave_apps_in_memory>\n"
    "   <confirm_before_connecting>1</confirm_before_connecting>\n"
    "   <hangup_if_dialed>0</hangup_if_dialed>\n"
    "   <dont_verify_images>0</dont_verify_images>\n"
    "   <work_buf_min_days>0.100000</work_buf_min_days>\n"
    "   <work_buf_additional_days>0.500000</work_buf_additional_days>\n"
    "   <max_ncpus_pct>0.000000</max_ncpus_pct>\n"
    "   <cpu_scheduling_period_minutes>60.000000</cpu_scheduling_period_minutes>\n"
    "   <disk_interval>60.000000</disk_interval>\n"
    "   <disk_max_used_gb>0.000000</disk_max_used_gb>\n"
    "   <disk_max_used_pct>90.000000</disk_max_used_pct>\n"
    "   <disk_min_free_gb>0.100000</disk_min_free_gb>\n"
    "   <vm_max_used_pct>75.000000</vm_max_used_pct>\n"
    "   <ram_max_used_busy_pct>50.000000</ram_max_used_busy_pct>\n"
    "   <ram_max_used_idle_pct>90.000000</ram_max_used_idle_pct>\n"
    "   <idle_time_to_run>3.000000</idle_time_to_run>\n"
    "   <max_bytes_sec_up>0.000000</max_bytes_sec_up>\n"
    "   <max_bytes_sec_down>0.000000</max_bytes_sec_down>\n"
    "   <cpu_usage_limit>100.000000</cpu_usage_limit>\n"
    "   <daily_xfer_limit_mb>0.000000</daily_xfer_limit_mb>\n"
    "   <daily_xfer_period_days>0</daily_xfer_period_days>\n"
    "   <override_file_present>0</override_file_present>\n"
    "   <network_wifi_only>0</network_wifi_only>\n"
    "</global_preferences>\n";

// max_cpus is 0 in a new record, and write() then omits its line, whereas write_subset() prints
// "0" when the mask asks for it. The expected text also shows that a constructed record has
// run_if_user_active and confirm_before_connecting on and network_wifi_only off, the reverse of
// what clear_bools() leaves before a read.
TEST(GlobalPrefsWrite, NewRecordWritesTheDefaultsAndNoMaxCpusLine) {
    GLOBAL_PREFS p;
    EXPECT_EQ(write_all(p), DEFAULT_WRITE);
}

// Builds the expected text from DEFAULT_WRITE, so a changed default has to be edited in one place:
// the closing tag is cut off, the project text swapped in, and the new lines appended where the
// fixed block ends.
TEST(GlobalPrefsWrite, MaxCpusAndDayEntriesFollowTheFixedBlock) {
    GLOBAL_PREFS p;
    snprintf(p.source_project, sizeof p.source_project, "https://example.org/proj/");
    p.max_cpus = 4;
    // Day 1 gets both a computing and a network window, so its element holds four hour lines. Day
    // 5 below gets a network window alone, and its element has no start_hour or end_hour line.
    p.cpu_times.week.set(1, 8.5, 17.25);
    p.net_times.week.set(1, 1, 2);
    // Day hours are printed with two decimals, unlike the six of the general hours. 6.125 lies
    // exactly halfway between two such values and comes out as 6.12, so a day hour finer than a
    // hundredth doesn't survive writing.
    p.net_times.week.set(5, 22, 6.125);
    std::string text = write_all(p);
    std::string head = DEFAULT_WRITE;
    // The closing tag is the last text in DEFAULT_WRITE, so cutting off its length leaves the head
    // ready for appending.
    head.erase(head.size() - strlen("</global_preferences>\n"));
    head.replace(head.find("<source_project></source_project>"),
                 strlen("<source_project></source_project>"),
                 "<source_project>https://example.org/proj/</source_project>");
    EXPECT_EQ(text, head +
                        "   <max_cpus>4</max_cpus>\n"
                        "   <day_prefs>\n"
                        "      <day_of_week>1</day_of_week>\n"
                        "      <start_hour>8.50</start_hour>\n"
                        "      <end_hour>17.25</end_hour>\n"
                        "      <net_start_hour>1.00</net_start_hour>\n"
                        "      <net_end_hour>2.00</net_end_hour>\n"
                        "   </day_prefs>\n"
                        "   <day_prefs>\n"
                        "      <day_of_week>5</day_of_week>\n"
                        "      <net_start_hour>22.00</net_start_hour>\n"
                        "      <net_end_hour>6.12</net_end_hour>\n"
                        "   </day_prefs>\n"
                        "</global_preferences>\n");
}

// The masked writer has its own line order: max_cpus directly follows run_on_batteries here, while
// write() puts it after network_wifi_only. The two outputs therefore can't be compared line by
// line.
TEST(GlobalPrefsWrite, SubsetWritesOnlyMaskedPrefsInItsOwnOrder) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK m;
    // With no flag set the result is empty text, not an empty "<global_preferences>" element.
    EXPECT_EQ(written([&](MIOFILE& out) { p.write_subset(out, m); }), "");

    p.cpu_usage_limit = 50;
    // Zero is written here because the mask flag decides, not the value.
    p.max_cpus = 0;
    // Stored as a fraction and written as a percentage: 0.6 becomes 60.000000 under the tag
    // ram_max_used_busy_pct.
    p.ram_max_used_busy_frac = 0.6;
    p.run_on_batteries = true;
    // Day entries have no mask flag. This one is written because it is present and at least one
    // flag is set; with an empty mask it would be dropped along with everything else.
    p.cpu_times.week.set(2, 9, 10);
    m.cpu_usage_limit = true;
    m.max_cpus = true;
    m.ram_max_used_busy_frac = true;
    m.run_on_batteries = true;
    m.network_wifi_only = true;
    EXPECT_EQ(written([&](MIOFILE& out) { p.write_subset(out, m); }),
              "<global_preferences>\n"
              "   <run_on_batteries>1</run_on_batteries>\n"
              "   <max_cpus>0</max_cpus>\n"
              "   <ram_max_used_busy_pct>60.000000</ram_max_used_busy_pct>\n"
              "   <cpu_usage_limit>50.000000</cpu_usage_limit>\n"
              "   <network_wifi_only>0</network_wifi_only>\n"
              "   <day_prefs>\n"
              "      <day_of_week>2</day_of_week>\n"
              "      <start_hour>9.00</start_hour>\n"
              "      <end_hour>10.00</end_hour>\n"
              "   </day_prefs>\n"
              "</global_preferences>\n");
}

// An element with no content shows the state in which the reader starts. It is not the same as a
// new record: run_if_user_active and confirm_before_connecting are on by default but off after a
// read that doesn't mention them.
TEST(GlobalPrefsParse, EmptyElementGivesDefaultsWithTheCheckedBooleansOff) {
    GLOBAL_PREFS p;
    // This value and the project text below are leftovers that must disappear, which shows that
    // parse() resets the record before it reads.
    p.cpu_usage_limit = 20;
    snprintf(p.source_project, sizeof p.source_project, "old");
    ParseResult r = parse_text(p, "<global_preferences>\n</global_preferences>\n");
    EXPECT_EQ(r.retval, 0);
    EXPECT_FALSE(r.found_venue);
    EXPECT_FALSE(r.mask.are_prefs_set());
    EXPECT_EQ(p.cpu_usage_limit, 100);
    EXPECT_STREQ(p.source_project, "");
    EXPECT_FALSE(p.run_if_user_active);
    EXPECT_FALSE(p.run_on_batteries);
    EXPECT_FALSE(p.confirm_before_connecting);
    EXPECT_FALSE(p.leave_apps_in_memory);
    EXPECT_FALSE(p.hangup_if_dialed);
    EXPECT_FALSE(p.dont_verify_images);
    // This one is false by its default value; clear_bools() doesn't touch it.
    EXPECT_FALSE(p.run_gpu_if_user_active);
    // The default is false, but clear_bools() turns it on, so a file that says nothing about it
    // leaves network use limited to wifi.
    EXPECT_TRUE(p.network_wifi_only);
    EXPECT_EQ(p.ram_max_used_busy_frac, 0.5);
    EXPECT_EQ(p.disk_min_free_gb, 0.1);
}

// One element, the member it lands in, the value expected there and whether
// its mask flag is set.
struct ValueCase {
    const char* element;
    // Returns a double for integer members too, so one table can hold preferences of both types.
    std::function<double(const GLOBAL_PREFS&)> member;
    double expected;
    std::function<bool(const GLOBAL_PREFS_MASK&)> flag;
    // Separates outcomes that the value alone can't. For cpu_usage_limit 150 the record holds 100,
    // which could be a clamp or the untouched default; the false flag shows that the element was
    // ignored. In the same way daily_xfer_limit_mb gives 0 for both -1 and 0, but is flagged just
    // for the 0.
    bool flag_expected;
};

// Puts one element at a time through the reader and checks the stored value and the mask flag
// together. A value may be taken as it stands, replaced by another one and still flagged, or
// ignored with the default kept and no flag set.
TEST(GlobalPrefsParse, ValueRulesClampConvertOrIgnore) {
    auto cpu_limit = [](const GLOBAL_PREFS& p) { return p.cpu_usage_limit; };
    auto cpu_limit_flag = [](const GLOBAL_PREFS_MASK& m) { return m.cpu_usage_limit; };
    // A memory percentage of 0 is read as no restriction: the fraction becomes 1.0 and the flag is
    // set, for the busy and the idle limit alike.
    auto busy = [](const GLOBAL_PREFS& p) { return p.ram_max_used_busy_frac; };
    auto busy_flag = [](const GLOBAL_PREFS_MASK& m) { return m.ram_max_used_busy_frac; };
    auto idle = [](const GLOBAL_PREFS& p) { return p.ram_max_used_idle_frac; };
    // Clamped at both ends and flagged each time: 120 becomes 100 and -5 becomes 0.
    // cpu_usage_limit differs, as it ignores values outside its range.
    auto ncpus = [](const GLOBAL_PREFS& p) { return p.max_ncpus_pct; };
    auto ncpus_flag = [](const GLOBAL_PREFS_MASK& m) { return m.max_ncpus_pct; };
    // Zero is replaced by 60, while a small positive value such as 0.5 is kept.
    auto period = [](const GLOBAL_PREFS& p) { return p.cpu_scheduling_period_minutes; };
    auto xfer = [](const GLOBAL_PREFS& p) { return p.daily_xfer_limit_mb; };
    auto xfer_flag = [](const GLOBAL_PREFS_MASK& m) { return m.daily_xfer_limit_mb; };
    auto days = [](const GLOBAL_PREFS& p) { return double(p.daily_xfer_period_days); };
    auto days_flag = [](const GLOBAL_PREFS_MASK& m) { return m.daily_xfer_period_days; };
    // Integers may be written in hexadecimal, so 0x10 gives 16. A negative count becomes 0 and is
    // flagged, but 99999999999 doesn't fit an int and is ignored, which leaves 0 without a flag.
    auto cpus = [](const GLOBAL_PREFS& p) { return double(p.max_cpus); };
    auto cpus_flag = [](const GLOBAL_PREFS_MASK& m) { return m.max_cpus; };
    auto up = [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_up; };
    auto buf = [](const GLOBAL_PREFS& p) { return p.work_buf_min_days; };
    // Shows that the two empty forms differ: the self-closed element is skipped, so 0.75 stays and
    // no flag is set, while an opening and closing tag with nothing between them count as the
    // value 0 and are flagged.
    auto vm = [](const GLOBAL_PREFS& p) { return p.vm_max_used_frac; };
    auto interval = [](const GLOBAL_PREFS& p) { return p.disk_interval; };
    // Stands in for the flag of the element under test in rows that name no flag of their own. It
    // gives the right answer only because the loop first clears the flag of the element it adds.
    auto any = [](const GLOBAL_PREFS_MASK& m) { return m.are_prefs_set(); };

    const ValueCase cases[] = {
        {"<cpu_usage_limit>50</cpu_usage_limit>", cpu_limit, 50, cpu_limit_flag, true},
        {"<cpu_usage_limit>100</cpu_usage_limit>", cpu_limit, 100, cpu_limit_flag, true},
        {"<cpu_usage_limit>0</cpu_usage_limit>", cpu_limit, 100, cpu_limit_flag, false},
        {"<cpu_usage_limit>150</cpu_usage_limit>", cpu_limit, 100, cpu_limit_flag, false},
        {"<cpu_usage_limit>-3</cpu_usage_limit>", cpu_limit, 100, cpu_limit_flag, false},
        {"<cpu_usage_limit>fifty</cpu_usage_limit>", cpu_limit, 100, cpu_limit_flag, false},
        {"<cpu_usage_limit>50x</cpu_usage_limit>", cpu_limit, 100, cpu_limit_flag, false},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", busy, 1.0, busy_flag, true},
        {"<ram_max_used_busy_pct>60</ram_max_used_busy_pct>", busy, 0.6, busy_flag, true},
        {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>", idle, 1.0, any, true},
        {"<max_ncpus_pct>120</max_ncpus_pct>", ncpus, 100, ncpus_flag, true},
        {"<max_ncpus_pct>-5</max_ncpus_pct>", ncpus, 0, ncpus_flag, true},
        {"<max_ncpus_pct>37.5</max_ncpus_pct>", ncpus, 37.5, ncpus_flag, true},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>", period, 60, any, true},
        {"<cpu_scheduling_period_minutes>0.5</cpu_scheduling_period_minutes>", period, 0.5, any,
         true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", xfer, 0, xfer_flag, false},
        {"<daily_xfer_limit_mb>0</daily_xfer_limit_mb>", xfer, 0, xfer_flag, true},
        {"<daily_xfer_period_days>-2</daily_xfer_period_days>", days, 0, days_flag, false},
        {"<daily_xfer_period_days>7</daily_xfer_period_days>", days, 7, days_flag, true},
        {"<max_cpus>-4</max_cpus>", cpus, 0, cpus_flag, true},
        {"<max_cpus>0x10</max_cpus>", cpus, 16, cpus_flag, true},
        {"<max_cpus>99999999999</max_cpus>", cpus, 0, cpus_flag, false},
        {"<max_bytes_sec_up>-100</max_bytes_sec_up>", up, 0, any, true},
        {"<work_buf_min_days>-1</work_buf_min_days>", buf, 0, any, true},
        {"<disk_interval>-1</disk_interval>", interval, 0, any, true},
        {"<vm_max_used_pct>40</vm_max_used_pct>", vm, 0.4, any, true},
        {"<vm_max_used_pct/>", vm, 0.75, any, false},
        {"<vm_max_used_pct></vm_max_used_pct>", vm, 0, any, true},
    };
    // A fresh record for each row makes the defaults the values to fall back on, whatever the row
    // before it stored.
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.element);
        GLOBAL_PREFS p;
        // The disk_max_used_gb element after the one under test shows that a rejected value leaves
        // the parser at the right place to go on.
        ParseResult r = parse_text(
            p, std::string("<global_preferences>\n   ") + c.element +
                   "\n   <disk_max_used_gb>7</disk_max_used_gb>\n</global_preferences>\n");
        EXPECT_EQ(r.retval, 0);
        // Compares with a small tolerance because the percentages are converted to fractions, and
        // 60 turned into a fraction need not equal the literal 0.6 bit for bit.
        EXPECT_DOUBLE_EQ(c.member(p), c.expected);
        // Has to come before the flag check: the added element sets this flag, and are_prefs_set()
        // would otherwise be true in every row.
        r.mask.disk_max_used_gb = false;
        EXPECT_EQ(c.flag(r.mask), c.flag_expected);
        // The element after it is always read.
        EXPECT_EQ(p.disk_max_used_gb, 7);
    }
}

// Covers the forms a boolean may take: a number, a hexadecimal number and a self-closed tag, which
// counts as true. It also covers the texts and the general time windows.
TEST(GlobalPrefsParse, BooleansTextsAndWindows) {
    GLOBAL_PREFS p;
    ParseResult r = parse_text(p,
                               "<global_preferences>\n"
                               "   <source_project>https://x.example/a&amp;b/</source_project>\n"
                               "   <source_scheduler>sched</source_scheduler>\n"
                               "   <run_on_batteries>1</run_on_batteries>\n"
                               "   <run_if_user_active/>\n"
                               "   <confirm_before_connecting>0x1</confirm_before_connecting>\n"
                               "   <dont_verify_images>true</dont_verify_images>\n"
                               "   <network_wifi_only>0</network_wifi_only>\n"
                               "   <host_specific>1</host_specific>\n"
                               "   <start_hour>22</start_hour>\n"
                               "   <end_hour>6.5</end_hour>\n"
                               "   <net_start_hour>1</net_start_hour>\n"
                               "   <net_end_hour>2</net_end_hour>\n"
                               "</global_preferences>\n");
    EXPECT_EQ(r.retval, 0);
    // The entity is decoded on reading, so the record holds a plain "&".
    EXPECT_STREQ(p.source_project, "https://x.example/a&b/");
    EXPECT_STREQ(p.source_scheduler, "sched");
    EXPECT_TRUE(p.run_on_batteries);
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_TRUE(p.confirm_before_connecting);
    EXPECT_FALSE(p.dont_verify_images);  // a word is not a boolean
    EXPECT_FALSE(r.mask.dont_verify_images);
    // Since clear_bools() turns this on before the read, false here can come from nothing but the
    // element.
    EXPECT_FALSE(p.network_wifi_only);
    // A masked write with this mask would therefore leave the preference out, although the file
    // set it.
    EXPECT_FALSE(r.mask.network_wifi_only);  // taken without a mask flag
    // host_specific has no flag in the mask at all, so the value is the one trace of having read
    // it.
    EXPECT_TRUE(p.host_specific);
    // The general hours are stored directly in the TIME_PREFS base; its present flag plays no
    // part. 22 to 6.5 is a window across midnight.
    EXPECT_EQ(p.cpu_times.start_hour, 22);
    EXPECT_EQ(p.cpu_times.end_hour, 6.5);
    EXPECT_EQ(p.net_times.start_hour, 1);
    EXPECT_EQ(p.net_times.end_hour, 2);
    EXPECT_TRUE(r.mask.run_on_batteries && r.mask.run_if_user_active &&
                r.mask.confirm_before_connecting && r.mask.start_hour && r.mask.end_hour &&
                r.mask.net_start_hour && r.mask.net_end_hour);
    EXPECT_TRUE(r.mask.are_simple_prefs_set());
}

// A change time ahead of the clock is replaced by the current time, so a file from a machine whose
// clock runs fast can't look newer than now.
TEST(GlobalPrefsParse, ModTimeInTheFutureBecomesNow) {
    GLOBAL_PREFS p;
    // The reader takes its own clock reading somewhere between this one and `after`, so the test
    // checks a range and not one exact value.
    double before = dtime();
    std::string future = std::to_string(static_cast<long>(before) + 3600);
    parse_text(p, "<global_preferences><mod_time>" + future + "</mod_time></global_preferences>");
    double after = dtime();
    EXPECT_GE(p.mod_time, before);
    EXPECT_LE(p.mod_time, after);

    // A time in the past is kept with its fraction. The exact comparison works because .5 has an
    // exact binary form.
    parse_text(p, "<global_preferences><mod_time>1700000000.5</mod_time></global_preferences>");
    EXPECT_EQ(p.mod_time, 1700000000.5);
}

// Reads the same text for two venues. A venue that matches is a complete set of its own and not a
// layer over the general values; one that doesn't match is passed over as if it were absent.
TEST(GlobalPrefsParse, MatchingVenueReplacesEarlierValuesAndEndsTheRead) {
    const std::string text =
        "<global_preferences>\n"
        "   <cpu_usage_limit>40</cpu_usage_limit>\n"
        "   <disk_max_used_gb>5</disk_max_used_gb>\n"
        "   <venue name=\"work\">\n"
        "      <cpu_usage_limit>30</cpu_usage_limit>\n"
        "      <idle_time_to_run>9</idle_time_to_run>\n"
        "   </venue>\n"
        "   <max_bytes_sec_up>1000</max_bytes_sec_up>\n"
        "</global_preferences>\n";

    // No venue is called "home", so the general values on both sides of the "work" venue count,
    // and idle_time_to_run stays at its default of 3 because the 9 is inside the skipped one.
    GLOBAL_PREFS home;
    ParseResult r = parse_text(home, text, "home");
    EXPECT_EQ(r.retval, 0);
    EXPECT_FALSE(r.found_venue);
    EXPECT_EQ(home.cpu_usage_limit, 40);
    EXPECT_EQ(home.disk_max_used_gb, 5);
    EXPECT_EQ(home.idle_time_to_run, 3);
    EXPECT_EQ(home.max_bytes_sec_up, 1000);

    GLOBAL_PREFS work;
    work.run_if_user_active = true;
    r = parse_text(work, text, "work");
    EXPECT_EQ(r.retval, 0);
    EXPECT_TRUE(r.found_venue);
    EXPECT_EQ(work.cpu_usage_limit, 30);
    EXPECT_EQ(work.disk_max_used_gb, 0);  // reset by the venue
    EXPECT_EQ(work.idle_time_to_run, 9);
    EXPECT_EQ(work.max_bytes_sec_up, 0);  // after the venue: not read
    EXPECT_FALSE(work.run_if_user_active);
    // The mask is reset together with the record when the venue opens. The flag disk_max_used_gb
    // earned before the venue is gone, so a masked write can't send back a general value the venue
    // has replaced.
    EXPECT_TRUE(r.mask.cpu_usage_limit);
    EXPECT_FALSE(r.mask.disk_max_used_gb);
    EXPECT_FALSE(r.mask.max_bytes_sec_up);
}

// A missing name attribute counts as an empty name, which equals the empty host venue.
TEST(GlobalPrefsParse, UnnamedVenueMatchesAnEmptyHostVenue) {
    const std::string text =
        "<global_preferences><cpu_usage_limit>40</cpu_usage_limit>"
        "<venue><cpu_usage_limit>20</cpu_usage_limit></venue></global_preferences>";
    GLOBAL_PREFS p;
    ParseResult r = parse_text(p, text, "");
    EXPECT_TRUE(r.found_venue);
    EXPECT_EQ(p.cpu_usage_limit, 20);
    // Reusing the record is harmless here: parse() starts from the defaults, so the 20 of the
    // first read can't show through, and the result is the general 40.
    r = parse_text(p, text, "school");
    EXPECT_FALSE(r.found_venue);
    EXPECT_EQ(p.cpu_usage_limit, 40);
}

// Four day entries: one valid for computing, one with a day outside 0..6, one valid for the
// network with an unknown child, and one empty. The dropped ones must neither disturb their
// neighbours nor stop the read.
TEST(GlobalPrefsParse, DayEntries) {
    GLOBAL_PREFS p;
    // Capturing has to begin before the read, because parse_day() reports unknown elements on
    // standard error as it meets them.
    testing::internal::CaptureStderr();
    ParseResult r = parse_text(p,
                               "<global_preferences>\n"
                               "   <day_prefs>\n"
                               "      <day_of_week>3</day_of_week>\n"
                               "      <start_hour>8</start_hour>\n"
                               "   </day_prefs>\n"
                               "   <day_prefs>\n"
                               "      <day_of_week>9</day_of_week>\n"
                               "      <start_hour>1</start_hour>\n"
                               "      <end_hour>2</end_hour>\n"
                               "   </day_prefs>\n"
                               "   <day_prefs>\n"
                               "      <day_of_week>0</day_of_week>\n"
                               "      <net_end_hour>5</net_end_hour>\n"
                               "      <colour>blue</colour>\n"
                               "   </day_prefs>\n"
                               "   <day_prefs/>\n"
                               "   <cpu_usage_limit>60</cpu_usage_limit>\n"
                               "</global_preferences>\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.retval, 0);
    const TIME_SPAN& wed = p.cpu_times.week.days[3];
    EXPECT_TRUE(wed.present);
    EXPECT_EQ(wed.start_hour, 8);
    // The missing end hour counts as 0, so this entry runs from 8 to 0. With the start after the
    // end it is a window across midnight and allows computing from 8 until the day is over.
    EXPECT_EQ(wed.end_hour, 0);
    // Giving computing hours alone marks just the computing entry as present, so network use on
    // that day still follows the general network window.
    EXPECT_FALSE(p.net_times.week.days[3].present);
    const TIME_SPAN& sun_net = p.net_times.week.days[0];
    EXPECT_TRUE(sun_net.present);
    EXPECT_EQ(sun_net.start_hour, 0);
    EXPECT_EQ(sun_net.end_hour, 5);
    EXPECT_FALSE(p.cpu_times.week.days[0].present);
    // Neither day 9 nor the empty entry may turn up under some other day. Days 0 and 3 were
    // checked above.
    for (int d : {1, 2, 4, 5, 6}) {
        EXPECT_FALSE(p.cpu_times.week.days[d].present) << d;
        EXPECT_FALSE(p.net_times.week.days[d].present) << d;
    }
    // parse_day() returns an error for day 9, yet the elements after that entry are still read and
    // the whole read returns 0.
    EXPECT_EQ(p.cpu_usage_limit, 60);
    // Compares the entire error output, which shows that the unknown child is reported while the
    // dropped day entries pass without a message.
    EXPECT_EQ(err, "Unrecognized XML tag '<colour>' in GLOBAL_PREFS::parse_day; skipping\n");
}

// Separates input that ends the read with an error from input that is skipped. In both cases the
// values read before the trouble stay, and the ones not reached keep their defaults.
TEST(GlobalPrefsParse, BadInputKeepsWhatWasRead) {
    struct Case {
        const char* name;
        std::string text;
        int retval;
        double cpu_usage_limit;
        double idle_time_to_run;
    };
    std::string nested;
    for (int i = 0; i < 100; i++) nested += "<future" + std::to_string(i) + ">";
    // A known preference placed inside the unknown elements. It must be skipped with them, so the
    // limit has to stay at 100 and not become 10.
    nested += "<cpu_usage_limit>10</cpu_usage_limit>";
    // Closes in reverse order, innermost element first, so the nesting is balanced and the reader
    // finds idle_time_to_run back at the top level.
    for (int i = 99; i >= 0; i--) nested += "</future" + std::to_string(i) + ">";
    // An over-long value and an over-long tag end differently. 300 characters don't fit the 256
    // bytes of source_project, so that element is skipped and reading goes on. The tag of 5000
    // characters stops the read with ERR_XML_PARSE, even though a valid element and the closing
    // tag follow. Empty input also gives the error, but leaves a record of defaults, since parse()
    // sets them before it reads.
    const Case cases[] = {
        {"truncated", "<global_preferences><cpu_usage_limit>70</cpu_usage_limit><idle_ti",
         ERR_XML_PARSE, 70, 3},
        {"truncated in a day entry",
         "<global_preferences><cpu_usage_limit>70</cpu_usage_limit><day_prefs><day_of_week>1",
         ERR_XML_PARSE, 70, 3},
        {"nothing", "", ERR_XML_PARSE, 100, 3},
        {"100 nested unknown elements",
         "<global_preferences>" + nested + "<idle_time_to_run>4</idle_time_to_run>" +
             "</global_preferences>",
         0, 100, 4},
        {"over-long value",
         "<global_preferences><source_project>" + std::string(300, 'p') +
             "</source_project><idle_time_to_run>4</idle_time_to_run>" + "</global_preferences>",
         0, 100, 4},
        {"over-long tag",
         "<global_preferences><" + std::string(5000, 't') +
             "><idle_time_to_run>4</idle_time_to_run></global_preferences>",
         ERR_XML_PARSE, 100, 3},
        {"stray text and end tags",
         "<global_preferences>words<cpu_usage_limit>70</cpu_usage_limit></x>more"
         "<idle_time_to_run>4</idle_time_to_run></global_preferences>",
         0, 70, 4},
        {"value that is a tag",
         "<global_preferences><cpu_usage_limit><b>70</b></cpu_usage_limit>"
         "<idle_time_to_run>4</idle_time_to_run></global_preferences>",
         0, 100, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GLOBAL_PREFS p;
        ParseResult r = parse_text(p, c.text);
        EXPECT_EQ(r.retval, c.retval);
        EXPECT_EQ(p.cpu_usage_limit, c.cpu_usage_limit);
        EXPECT_EQ(p.idle_time_to_run, c.idle_time_to_run);
        // Matters for the over-long value: it is dropped as a whole, and no cut-off piece of it is
        // stored.
        EXPECT_STREQ(p.source_project, "");
    }
}

// Each value set below differs from the default of a new record, and each prints without loss in
// the format used: six decimals in general, two for day hours. That is what makes equal bytes a
// fair demand.
TEST(GlobalPrefsRoundTrip, WriteReadWriteGivesTheSameBytes) {
    // override_file_present stays false in this test because it is written but not read back; set
    // to true, it would make the two texts differ.
    GLOBAL_PREFS p;
    snprintf(p.source_project, sizeof p.source_project, "https://proj.example/");
    p.mod_time = 1766000000.25;
    p.battery_charge_min_pct = 80;
    p.battery_max_temperature = 45.5;
    p.confirm_before_connecting = false;
    p.cpu_scheduling_period_minutes = 30;
    p.cpu_times.start_hour = 22;
    p.cpu_times.end_hour = 6;
    // An entry of 0 to 24 lifts the general 22 to 6 window for Sunday, so it has to survive the
    // trip although it restricts nothing.
    p.cpu_times.week.set(0, 0, 24);
    p.cpu_times.week.set(6, 9.75, 18.5);
    p.cpu_usage_limit = 62.5;
    p.daily_xfer_limit_mb = 512;
    p.daily_xfer_period_days = 3;
    p.disk_interval = 120;
    p.disk_max_used_gb = 20;
    p.disk_max_used_pct = 50;
    p.disk_min_free_gb = 2;
    p.dont_verify_images = true;
    p.hangup_if_dialed = true;
    p.idle_time_to_run = 5;
    p.leave_apps_in_memory = true;
    p.max_bytes_sec_down = 250000;
    p.max_bytes_sec_up = 125000;
    p.max_cpus = 6;
    p.max_ncpus_pct = 75;
    p.net_times.start_hour = 1;
    p.net_times.end_hour = 7;
    p.net_times.week.set(3, 2, 4);
    p.network_wifi_only = true;
    p.ram_max_used_busy_frac = 0.6;
    p.ram_max_used_idle_frac = 0.95;
    p.run_gpu_if_user_active = true;
    p.run_if_user_active = false;
    p.run_on_batteries = true;
    p.suspend_cpu_usage = 40;
    p.suspend_if_no_recent_input = 15;
    p.vm_max_used_frac = 0.8;
    p.work_buf_additional_days = 1.5;
    p.work_buf_min_days = 0.25;

    std::string first = write_all(p);
    GLOBAL_PREFS q;
    ParseResult r = parse_text(q, first);
    ASSERT_EQ(r.retval, 0);
    // Comparing the written text covers the whole record at once and isn't upset by a difference
    // in the last bit of a fraction such as 0.6, which prints as 60.000000 either way.
    EXPECT_EQ(write_all(q), first);
    EXPECT_TRUE(q.cpu_times.week.days[6].present);
    EXPECT_EQ(q.cpu_times.week.days[6].end_hour, 18.5);

    // The masked writer's output reads back to the same values, except the
    // three it never carries with set_all().
    GLOBAL_PREFS_MASK all;
    // On a newly built mask this leaves suspend_cpu_usage off, so the masked writer omits it and
    // `s` ends up with the default 25 and not 40.
    all.set_all();
    std::string subset = written([&](MIOFILE& out) { q.write_subset(out, all); });
    GLOBAL_PREFS s;
    r = parse_text(s, subset);
    ASSERT_EQ(r.retval, 0);
    EXPECT_STREQ(s.source_project, "");
    EXPECT_EQ(s.mod_time, 0);
    EXPECT_EQ(s.suspend_cpu_usage, 25);
    // Fills in the three values the masked text doesn't carry, so that the full comparison below
    // tests all the others.
    snprintf(s.source_project, sizeof s.source_project, "https://proj.example/");
    s.mod_time = 1766000000.25;
    s.suspend_cpu_usage = 40;
    EXPECT_EQ(write_all(s), first);
}

TEST(GlobalPrefsParseFile, ReadsAFileAndReportsAMissingOne) {
    bool found = true;
    GLOBAL_PREFS p;
    // The file is opened before anything is parsed, so the result is the open error and not a
    // parse error.
    EXPECT_EQ(p.parse_file("/nonexistent/global_prefs.xml", "", found), ERR_FOPEN);

    // Has to be a writable array: mkstemp() replaces the six X characters in place with the name
    // it has chosen.
    char path[] = "/tmp/prefs_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] =
        "<global_preferences>\n<venue name=\"home\">\n<max_cpus>3</max_cpus>\n</venue>\n"
        "</global_preferences>\n";
    // The array size includes the terminating zero, which must not end up in the file, hence the
    // minus one. The leading colons select the system call.
    ASSERT_EQ(::write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    // max_cpus appears just inside the venue, so the 3 below also shows that the venue name
    // reaches the reader through parse_file().
    EXPECT_EQ(p.parse_file(path, "home", found), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(p.max_cpus, 3);
    unlink(path);
}

// Shows the three levels of reset: defaults() keeps what identifies the preferences, init() clears
// that as well, and override_file_present outlasts both, so a reused record carries it along.
TEST(GlobalPrefs, DefaultsLeavesIdentityAndGeneralPresentFlagsAlone) {
    GLOBAL_PREFS p;
    EXPECT_FALSE(p.override_file_present);
    EXPECT_FALSE(p.cpu_times.present);
    p.mod_time = 5;
    snprintf(p.source_project, sizeof p.source_project, "sp");
    snprintf(p.source_scheduler, sizeof p.source_scheduler, "ss");
    p.host_specific = true;
    p.override_file_present = true;
    // Set by hand, because filling in a general window doesn't set it. The hours next to it must
    // go back to zero while the flag stays.
    p.cpu_times.present = true;
    p.cpu_times.start_hour = 3;
    p.net_times.week.set(2, 1, 2);
    p.cpu_usage_limit = 10;
    p.defaults();
    EXPECT_EQ(p.mod_time, 5);
    EXPECT_STREQ(p.source_project, "sp");
    EXPECT_STREQ(p.source_scheduler, "ss");
    EXPECT_TRUE(p.host_specific);
    EXPECT_TRUE(p.override_file_present);
    EXPECT_TRUE(p.cpu_times.present);
    EXPECT_EQ(p.cpu_times.start_hour, 0);
    EXPECT_FALSE(p.net_times.week.days[2].present);
    EXPECT_EQ(p.cpu_usage_limit, 100);
    p.init();
    EXPECT_EQ(p.mod_time, 0);
    EXPECT_STREQ(p.source_project, "");
    EXPECT_STREQ(p.source_scheduler, "");
    EXPECT_FALSE(p.host_specific);
    EXPECT_TRUE(p.override_file_present);
}

// parse_override() is the layering form: unlike parse(), it does no reset of the record unless a
// matching venue asks for one.
TEST(GlobalPrefsParse, OverrideReadsOnTopOfTheRecord) {
    GLOBAL_PREFS p;
    p.cpu_usage_limit = 20;
    // This value and the next are the opposite of what clear_bools() would leave, so both checks
    // would fail if the reader called it here.
    p.run_if_user_active = true;
    p.network_wifi_only = false;
    MIOFILE in;
    in.init_buf_read(
        "<global_preferences><idle_time_to_run>7</idle_time_to_run>"
        "</global_preferences>");
    XML_PARSER xp(&in);
    bool found = true;
    GLOBAL_PREFS_MASK mask;
    mask.set_all();
    // A null host venue is allowed and counts as the empty name.
    EXPECT_EQ(p.parse_override(xp, nullptr, found, mask), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(p.idle_time_to_run, 7);
    EXPECT_EQ(p.cpu_usage_limit, 20);
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_FALSE(p.network_wifi_only);
    EXPECT_TRUE(mask.idle_time_to_run);
    // The mask tells what this read found, not what the record holds: the limit is 20 in the
    // record but unflagged, so a masked write would send back idle_time_to_run alone.
    EXPECT_FALSE(mask.cpu_usage_limit);
}

TEST(GlobalPrefsMask, WholeMaskOperations) {
    GLOBAL_PREFS_MASK m;
    EXPECT_FALSE(m.are_prefs_set());
    m.set_all();
    EXPECT_FALSE(m.suspend_cpu_usage);
    EXPECT_TRUE(m.battery_charge_min_pct && m.work_buf_min_days && m.network_wifi_only &&
                m.start_hour && m.max_cpus);
    m.clear();
    EXPECT_FALSE(m.work_buf_min_days || m.battery_charge_min_pct);
    m.suspend_cpu_usage = true;
    EXPECT_TRUE(m.are_prefs_set());
    // suspend_cpu_usage counts as a preference but not as a simple one, so the two questions get
    // different answers with this flag alone.
    EXPECT_FALSE(m.are_simple_prefs_set());
    m.set_all();
    EXPECT_TRUE(m.suspend_cpu_usage);  // left as it was
    m.clear();
    m.net_start_hour = true;
    EXPECT_TRUE(m.are_simple_prefs_set());
}

// Takes suspended() and mode() through the same windows, since both must sort a window into the
// same kind.
TEST(TimeSpan, SuspendedAndMode) {
    struct Case {
        double start, end, hour;
        bool suspended;
        int mode;
    };
    // The end hour is treated differently in the two kinds of window. From 8 to 17, the hour 17.0
    // is still allowed; from 22 to 6, the hour 6.0 is already suspended. The start hour is allowed
    // in both. 24 to 0 also has its start after its end, yet it has to be recognised as NEVER and
    // not as a window across midnight.
    const Case cases[] = {
        {22, 6, 23.5, false, TIME_SPAN::BETWEEN}, {22, 6, 2.0, false, TIME_SPAN::BETWEEN},
        {22, 6, 12.0, true, TIME_SPAN::BETWEEN},  {22, 6, 6.0, true, TIME_SPAN::BETWEEN},
        {22, 6, 22.0, false, TIME_SPAN::BETWEEN}, {8, 17, 7.9, true, TIME_SPAN::BETWEEN},
        {8, 17, 8.0, false, TIME_SPAN::BETWEEN},  {8, 17, 17.0, false, TIME_SPAN::BETWEEN},
        {8, 17, 17.1, true, TIME_SPAN::BETWEEN},  {24, 0, 12.0, true, TIME_SPAN::NEVER},
        {0, 24, 12.0, false, TIME_SPAN::ALWAYS},  {5, 5, 1.0, false, TIME_SPAN::ALWAYS},
        {0, 0, 23.0, false, TIME_SPAN::ALWAYS},
    };
    for (const Case& c : cases) {
        TIME_SPAN s(c.start, c.end);
        EXPECT_EQ(s.suspended(c.hour), c.suspended) << c.start << "-" << c.end << " @" << c.hour;
        EXPECT_EQ(s.mode(), c.mode) << c.start << "-" << c.end;
    }
}

// Seconds since the epoch of a local date and time.
double local_time(int year, int month, int day, int hour, int minute) {
    // The fields have their own offsets: years count from 1900 and months from 0, so December 2026
    // is stored as 126 and 11.
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // A negative value lets mktime() work out whether daylight saving time applies on that date.
    t.tm_isdst = -1;
    // mktime() reads the fields as local time, the same view TIME_PREFS::suspended() takes, so the
    // tests give the same answers in any time zone.
    return static_cast<double>(mktime(&t));
}

// Walks one record through its states: general window alone, Wednesday overridden, override
// removed, then moments that are not calendar times, and last the edge cases of set() and clear().
TEST(TimePrefs, DayEntryOverridesTheGeneralWindow) {
    TIME_PREFS tp;
    tp.start_hour = 8;
    tp.end_hour = 17;
    // 2026-12-23 is a Wednesday.
    double wed_noon = local_time(2026, 12, 23, 12, 0);
    double wed_night = local_time(2026, 12, 23, 23, 30);
    double thu_night = local_time(2026, 12, 24, 23, 30);
    EXPECT_FALSE(tp.suspended(wed_noon));
    // 23:30 is judged as hour 23.5, which lies outside 8 to 17.
    EXPECT_TRUE(tp.suspended(wed_night));
    tp.week.set(3, 22, 6);
    // The entry for day 3 replaces the general window and isn't combined with it: noon, allowed a
    // moment ago, is now outside 22 to 6, and the night is inside.
    EXPECT_TRUE(tp.suspended(wed_noon));
    EXPECT_FALSE(tp.suspended(wed_night));
    EXPECT_TRUE(tp.suspended(thu_night));  // Thursday keeps the general window
    // Clearing the present flag is enough to bring the general window back for that day.
    tp.week.unset(3);
    EXPECT_FALSE(tp.suspended(wed_noon));

    // No calendar time: the general window at hour 0 (outside 8..17).
    for (double bad : {double(NAN), double(INFINITY), -double(INFINITY), -1e300, 1e300})
        EXPECT_TRUE(tp.suspended(bad));

    tp.week.set(9, 0, 1);  // not a weekday: ignored
    tp.week.set(-1, 0, 1);
    // Covers day 3 as well, whose flag unset() cleared earlier.
    for (const TIME_SPAN& d : tp.week.days) EXPECT_FALSE(d.present);

    TIME_SPAN span(1, 2);
    // set() takes just the hours from the span and marks the day present by itself, so even a span
    // that isn't present switches the override on.
    span.present = false;
    tp.week.set(4, &span);
    EXPECT_TRUE(tp.week.days[4].present);
    EXPECT_EQ(tp.week.days[4].end_hour, 2);
    tp.present = true;
    tp.clear();
    EXPECT_TRUE(tp.present);
    EXPECT_EQ(tp.start_hour, 0);
    EXPECT_FALSE(tp.week.days[4].present);
}

}  // namespace
