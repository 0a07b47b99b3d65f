// The preferences record: defaults, the venue-selecting reader with its value
// rules, the full and masked writers, and the time-window rules.
#include "prefs.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "error.h"
#include "miofile.h"
#include "parse.h"
#include "util.h"

// ---- Time windows ------------------------------------------------------------

bool TIME_SPAN::suspended(double hour) const {
    // Equal hours mean no restriction, whatever the value. Without this test such a span would
    // reach the last line, where it happens to give the same answer, but mode() relies on the same
    // reading, so keep the two in step.
    if (start_hour == end_hour) return false;
    if (start_hour == 0 && end_hour == 24) return false;
    // The reversed full day stands for a window that is closed all the time. It must be tested
    // before the general rules, which would treat it as a span across midnight.
    if (start_hour == 24 && end_hour == 0) return true;
    // With 9 to 17, hour 8.9 and hour 17.5 are suspended, while 9 and 17 themselves are not. In
    // the branch below the end hour already belongs to the gap: with 22 to 6, suspension runs from
    // 6 up to but not including 22.
    if (start_hour < end_hour) return hour < start_hour || hour > end_hour;
    // Across midnight: the gap is the daytime stretch between end and start.
    return hour >= end_hour && hour < start_hour;
}

// Classifies by the same special pairs as suspended(); a change to one needs the same change in
// the other, or the reported mode will disagree with the behaviour.
int TIME_SPAN::mode() const {
    if (start_hour == end_hour || (start_hour == 0 && end_hour == 24)) return ALWAYS;
    if (start_hour == 24 && end_hour == 0) return NEVER;
    return BETWEEN;
}

void WEEK_PREFS::set(int day, double start, double end) {
    // Days index an array of seven, so a number outside 0 to 6 is ignored without notice.
    if (day < 0 || day > 6) return;
    days[day] = TIME_SPAN(start, end);
}

void WEEK_PREFS::set(int day, const TIME_SPAN* span) {
    // A null span leaves the day as it was; it does not remove an existing entry, which is what
    // unset() is for.
    if (span) set(day, span->start_hour, span->end_hour);
}

void WEEK_PREFS::unset(int day) {
    if (day < 0 || day > 6) return;
    // The hours stay in the entry but no longer count, because readers test present first and then
    // fall back to the general window.
    days[day].present = false;
}

void WEEK_PREFS::clear() {
    for (TIME_SPAN& d : days) d = TIME_SPAN();
}

bool TIME_PREFS::suspended(double time) const {
    // NaN, infinities and values beyond time_t are no calendar time; they are
    // judged like a time the system cannot convert: the general window at 0.
    bool valid = time > -9.2e18 && time < 9.2e18;
    // Converting a double outside the range of time_t is undefined, so the cast happens only after
    // the range check. The bounds lie just inside those of a signed 64-bit integer, and NaN fails
    // both comparisons.
    time_t t = valid ? static_cast<time_t>(time) : 0;
    struct tm local;
    // The qualified call matters: a plain suspended(0) would find this method again and recurse
    // without end.
    if (!valid || !localtime_r(&t, &local)) return TIME_SPAN::suspended(0);
    // Seconds of the local day as a fractional hour: 13:30:00 gives 48600 / 3600 = 13.5.
    double hour = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 3600.;
    // tm_wday counts from 0 for Sunday, so index 0 of the days, and day_of_week 0 in the file, is
    // Sunday.
    const TIME_SPAN& day = week.days[local.tm_wday];
    // A day entry replaces the general window; the two are not combined. An entry with equal hours
    // therefore lifts the general restriction for that day.
    return day.present ? day.suspended(hour) : TIME_SPAN::suspended(hour);
}

void TIME_PREFS::clear() {
    // Equal hours mean no restriction, so a cleared record suspends nothing.
    start_hour = 0;
    end_hour = 0;
    week.clear();
}

// ---- Mask --------------------------------------------------------------------

namespace {

// Every flag of the mask, so that the whole-mask operations cannot miss one.
constexpr bool GLOBAL_PREFS_MASK::*ALL_MASK_FLAGS[] = {
    &GLOBAL_PREFS_MASK::battery_charge_min_pct,
    &GLOBAL_PREFS_MASK::battery_max_temperature,
    &GLOBAL_PREFS_MASK::confirm_before_connecting,
    &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes,
    &GLOBAL_PREFS_MASK::cpu_usage_limit,
    &GLOBAL_PREFS_MASK::daily_xfer_limit_mb,
    &GLOBAL_PREFS_MASK::daily_xfer_period_days,
    &GLOBAL_PREFS_MASK::disk_interval,
    &GLOBAL_PREFS_MASK::disk_max_used_gb,
    &GLOBAL_PREFS_MASK::disk_max_used_pct,
    &GLOBAL_PREFS_MASK::disk_min_free_gb,
    &GLOBAL_PREFS_MASK::dont_verify_images,
    &GLOBAL_PREFS_MASK::end_hour,
    &GLOBAL_PREFS_MASK::hangup_if_dialed,
    &GLOBAL_PREFS_MASK::idle_time_to_run,
    &GLOBAL_PREFS_MASK::leave_apps_in_memory,
    &GLOBAL_PREFS_MASK::max_bytes_sec_down,
    &GLOBAL_PREFS_MASK::max_bytes_sec_up,
    &GLOBAL_PREFS_MASK::max_cpus,
    &GLOBAL_PREFS_MASK::max_ncpus_pct,
    &GLOBAL_PREFS_MASK::net_end_hour,
    &GLOBAL_PREFS_MASK::net_start_hour,
    &GLOBAL_PREFS_MASK::network_wifi_only,
    &GLOBAL_PREFS_MASK::ram_max_used_busy_frac,
    &GLOBAL_PREFS_MASK::ram_max_used_idle_frac,
    &GLOBAL_PREFS_MASK::run_if_user_active,
    &GLOBAL_PREFS_MASK::run_gpu_if_user_active,
    &GLOBAL_PREFS_MASK::run_on_batteries,
    &GLOBAL_PREFS_MASK::start_hour,
    &GLOBAL_PREFS_MASK::suspend_cpu_usage,
    &GLOBAL_PREFS_MASK::suspend_if_no_recent_input,
    &GLOBAL_PREFS_MASK::vm_max_used_frac,
    &GLOBAL_PREFS_MASK::work_buf_additional_days,
    &GLOBAL_PREFS_MASK::work_buf_min_days,
};

}  // namespace

void GLOBAL_PREFS_MASK::clear() {
    for (auto flag : ALL_MASK_FLAGS) this->*flag = false;
}

void GLOBAL_PREFS_MASK::set_all() {
    for (auto flag : ALL_MASK_FLAGS) {
        // suspend_cpu_usage keeps whatever value it had. After clear() and set_all(), write_subset
        // therefore leaves that element out unless the flag is set separately.
        if (flag != &GLOBAL_PREFS_MASK::suspend_cpu_usage) this->*flag = true;
    }
}

// Looks at each flag in the table, including the one that set_all() skips. write_subset uses it to
// decide whether to write anything.
bool GLOBAL_PREFS_MASK::are_prefs_set() const {
    for (auto flag : ALL_MASK_FLAGS) {
        if (this->*flag) return true;
    }
    return false;
}

// Tests a fixed selection of flags, so it can be false while are_prefs_set() is true, for example
// when only max_cpus is set.
bool GLOBAL_PREFS_MASK::are_simple_prefs_set() const {
    return cpu_usage_limit || disk_max_used_gb || end_hour || idle_time_to_run || net_end_hour ||
           net_start_hour || run_if_user_active || run_on_batteries || start_hour;
}

// ---- Record ------------------------------------------------------------------

// The windows and their day entries start zeroed (TIME_PREFS()).
GLOBAL_PREFS::GLOBAL_PREFS() : override_file_present(false) {
    // init() does not touch override_file_present, which is why the initializer list sets it. For
    // the same reason parse() leaves that member as it was when a record is read again.
    init();
}

// Resets the preferences but not source_project, source_scheduler, mod_time or host_specific.
// parse_override depends on this: on entering the matching venue it calls defaults(), and the
// origin data read before the section must survive.
void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    // Also empties the day entries, so days read before a matching venue section do not leak into
    // it.
    cpu_times.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_times.clear();
    network_wifi_only = false;
    // The memory and swap shares are held as fractions from here on. The file carries percentages,
    // so the reader divides by 100 and the writers multiply.
    ram_max_used_busy_frac = 0.5;
    ram_max_used_idle_frac = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_frac = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

// The full reset: the preferences plus the members that tell where the record came from.
void GLOBAL_PREFS::init() {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
}

// Sets the starting point for reading a full set, in which an absent element counts as off. Call
// it after defaults(), which turns some of these on. run_gpu_if_user_active is not listed because
// defaults() has just made it false.
void GLOBAL_PREFS::clear_bools() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    // The exception: a file that does not mention this element gets true, although defaults()
    // gives false.
    network_wifi_only = true;
}

// Reads a complete record. The two resets are the whole difference from parse_override, which on
// its own leaves members that the input does not name at their current values, so that a second
// file can be laid over a first.
int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    init();
    clear_bools();
    return parse_override(xp, host_venue, found_venue, mask);
}

namespace {

// A numeric or boolean preference element: its member, its mask flag (null
// for none) and the rule that turns the file's value into the member's.
struct DoubleElement {
    const char* name;
    // Points into the record being read, so a table is valid only for the call that built it.
    double* member;
    bool* flag;
    double (*fix)(double);  // null: taken as it is
};

struct BoolElement {
    const char* name;
    bool* member;
    bool* flag;
};

double not_negative(double x) {
    // Turns a negative value into 0 instead of refusing the element, so its mask flag is still
    // set.
    return x < 0 ? 0 : x;
}

double clamp_percent(double x) {
    // -5 becomes 0 and 130 becomes 100.
    return x < 0 ? 0 : (x > 100 ? 100 : x);
}

double percent_to_frac(double x) {
    return x / 100;
}

// For the memory shares, 0 in the file stands for no limit: 100 percent.
double memory_pct_to_frac(double x) {
    // 50 gives 0.5, and 0 gives 1.0.
    return (x == 0 ? 100 : x) / 100;
}

// Returns true when the current element was one of the table's, which tells the caller to go on to
// the next item. N is taken from the array itself, so a new row needs no count adjusted.
template <size_t N>
bool read_double_element(XML_PARSER& xp, const DoubleElement (&table)[N]) {
    for (const DoubleElement& e : table) {
        double x;
        // x has no value until parse_double reports success, so it must not be read on the other
        // path.
        if (!xp.parse_double(e.name, x)) continue;
        *e.member = e.fix ? e.fix(x) : x;
        if (e.flag) *e.flag = true;
        return true;
    }
    return false;
}

template <size_t N>
bool read_bool_element(XML_PARSER& xp, const BoolElement (&table)[N]) {
    for (const BoolElement& e : table) {
        // The result goes straight into the member, without a rule in between.
        if (!xp.parse_bool(e.name, *e.member)) continue;
        if (e.flag) *e.flag = true;
        return true;
    }
    return false;
}

// A double taken only when `accept` allows it; otherwise the element is
// consumed and the member and its flag stay as they were.
bool read_double_if(XML_PARSER& xp, const char* name, double& member, bool& flag,
                    bool (*accept)(double)) {
    double x;
    // False means that the element is not this one and other names may be tried. A refused value
    // still returns true; otherwise the caller would go on to report a known element as
    // unexpected.
    if (!xp.parse_double(name, x)) return false;
    if (accept(x)) {
        member = x;
        flag = true;
    }
    return true;
}

}  // namespace

int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    // The comparison with the section's name needs a string, so null becomes an empty one.
    if (!host_venue) host_venue = "";
    // Both outputs are reset before anything is read, so they describe this input alone even when
    // the call fails.
    found_venue = false;
    mask.clear();
    bool in_venue = false;
    // Has a meaning only while in_venue is true. It is set anew at each opening venue tag and not
    // cleared at the closing one.
    bool in_correct_venue = false;
    char attrs[XML_ITEM_LEN];

    // Built for each call because the rows hold addresses inside this record and the caller's
    // mask. The name is the element's in the file and can differ from the member: vm_max_used_pct
    // fills vm_max_used_frac, so a value of 75 is stored as 0.75.
    const DoubleElement doubles[] = {
        {"battery_charge_min_pct", &battery_charge_min_pct, &mask.battery_charge_min_pct, nullptr},
        {"battery_max_temperature", &battery_max_temperature, &mask.battery_max_temperature,
         nullptr},
        {"idle_time_to_run", &idle_time_to_run, &mask.idle_time_to_run, nullptr},
        {"suspend_if_no_recent_input", &suspend_if_no_recent_input,
         &mask.suspend_if_no_recent_input, nullptr},
        {"suspend_cpu_usage", &suspend_cpu_usage, &mask.suspend_cpu_usage, nullptr},
        {"start_hour", &cpu_times.start_hour, &mask.start_hour, nullptr},
        {"end_hour", &cpu_times.end_hour, &mask.end_hour, nullptr},
        {"net_start_hour", &net_times.start_hour, &mask.net_start_hour, nullptr},
        {"net_end_hour", &net_times.end_hour, &mask.net_end_hour, nullptr},
        {"work_buf_min_days", &work_buf_min_days, &mask.work_buf_min_days, not_negative},
        {"work_buf_additional_days", &work_buf_additional_days, &mask.work_buf_additional_days,
         not_negative},
        {"max_ncpus_pct", &max_ncpus_pct, &mask.max_ncpus_pct, clamp_percent},
        {"disk_interval", &disk_interval, &mask.disk_interval, not_negative},
        {"cpu_scheduling_period_minutes", &cpu_scheduling_period_minutes,
         &mask.cpu_scheduling_period_minutes, [](double v) { return v < 0.0001 ? 60 : v; }},
        {"disk_max_used_gb", &disk_max_used_gb, &mask.disk_max_used_gb, nullptr},
        {"disk_max_used_pct", &disk_max_used_pct, &mask.disk_max_used_pct, nullptr},
        {"disk_min_free_gb", &disk_min_free_gb, &mask.disk_min_free_gb, nullptr},
        {"vm_max_used_pct", &vm_max_used_frac, &mask.vm_max_used_frac, percent_to_frac},
        {"ram_max_used_busy_pct", &ram_max_used_busy_frac, &mask.ram_max_used_busy_frac,
         memory_pct_to_frac},
        {"ram_max_used_idle_pct", &ram_max_used_idle_frac, &mask.ram_max_used_idle_frac,
         memory_pct_to_frac},
        {"max_bytes_sec_up", &max_bytes_sec_up, &mask.max_bytes_sec_up, not_negative},
        {"max_bytes_sec_down", &max_bytes_sec_down, &mask.max_bytes_sec_down, not_negative},
    };
    // The last two rows have no flag, so a mask filled by this method does not report them.
    const BoolElement bools[] = {
        {"run_on_batteries", &run_on_batteries, &mask.run_on_batteries},
        {"run_if_user_active", &run_if_user_active, &mask.run_if_user_active},
        {"run_gpu_if_user_active", &run_gpu_if_user_active, &mask.run_gpu_if_user_active},
        {"leave_apps_in_memory", &leave_apps_in_memory, &mask.leave_apps_in_memory},
        {"confirm_before_connecting", &confirm_before_connecting, &mask.confirm_before_connecting},
        {"hangup_if_dialed", &hangup_if_dialed, &mask.hangup_if_dialed},
        {"dont_verify_images", &dont_verify_images, &mask.dont_verify_images},
        {"network_wifi_only", &network_wifi_only, nullptr},
        {"host_specific", &host_specific, nullptr},
    };

    // The loop ends here only when the parser has no further item. That leads to ERR_XML_PARSE
    // below, although the values read so far are already in the record.
    while (!xp.next_item(attrs, sizeof attrs)) {
        if (!xp.item_is_tag) continue;
        const char* tag = xp.current_item;
        // The opening tag is simply passed over, so the reader works whether or not the caller has
        // already consumed it.
        if (!strcmp(tag, "global_preferences")) continue;
        if (!strcmp(tag, "/global_preferences")) return 0;

        if (in_venue) {
            if (!strcmp(tag, "/venue")) {
                // The matching section completes the result. General elements that follow it are
                // not read and so cannot overwrite its values.
                if (in_correct_venue) return 0;
                in_venue = false;
                continue;
            }
            // Everything inside another venue's section is passed over until its closing tag.
            if (!in_correct_venue) continue;
        } else if (strstr(tag, "venue")) {
            char name[256];
            parse_attr(attrs, "name", name, sizeof name);
            in_venue = true;
            // An exact, case-sensitive comparison. A section without a name gives an empty name
            // here, since parse_attr clears its output first.
            in_correct_venue = !strcmp(name, host_venue);
            if (in_correct_venue) {
                // The section stands on its own: what the general part set before it is discarded,
                // and an element missing from the section gets its default instead of the general
                // value. defaults() has to come first, as it would undo clear_bools().
                defaults();
                clear_bools();
                // The mask must forget the general part too, or it would report elements whose
                // values have just been reset.
                mask.clear();
                found_venue = true;
            }
            continue;
        }

        double x;
        int n;
        if (xp.parse_str("source_project", source_project, sizeof source_project)) continue;
        if (xp.parse_str("source_scheduler", source_scheduler, sizeof source_scheduler)) continue;
        if (xp.parse_double("mod_time", x)) {
            double now = dtime();
            // A time in the future is brought back to the present, so a wrong clock where the file
            // was written cannot make the record look newer than now.
            mod_time = x > now ? now : x;
            continue;
        }
        if (read_double_element(xp, doubles) || read_bool_element(xp, bools)) continue;
        if (!strcmp(tag, "day_prefs")) {
            // A day entry that is not valid is dropped; the rest still counts.
            parse_day(xp);
            continue;
        }
        if (xp.parse_int("max_cpus", n)) {
            // A negative count becomes 0 and is flagged as given, unlike the elements below, where
            // an unusable value changes neither member nor flag.
            max_cpus = n < 0 ? 0 : n;
            mask.max_cpus = true;
            continue;
        }
        // Accepts values above 0 up to 100. With 0 or 150 in the file the earlier limit stays in
        // force and the mask does not show the element.
        if (read_double_if(xp, "cpu_usage_limit", cpu_usage_limit, mask.cpu_usage_limit,
                           [](double v) { return v > 0 && v <= 100; }))
            continue;
        // 0 is accepted here, which lets a file set the value back to the default.
        if (read_double_if(xp, "daily_xfer_limit_mb", daily_xfer_limit_mb, mask.daily_xfer_limit_mb,
                           [](double v) { return v >= 0; }))
            continue;
        if (xp.parse_int("daily_xfer_period_days", n)) {
            // The element counts as handled either way; a negative number is only not stored.
            if (n >= 0) {
                daily_xfer_period_days = n;
                mask.daily_xfer_period_days = true;
            }
            continue;
        }
        xp.skip_unexpected(false, "GLOBAL_PREFS::parse_override");
    }
    return ERR_XML_PARSE;
}

// Reads one entry up to its closing tag. Values are gathered in locals and stored only there,
// because day_of_week may come after the hours and the target is unknown until then. A rejected or
// unfinished entry thus changes nothing in the record.
int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    // Out of range on purpose, so that an entry without day_of_week fails the check at the end.
    int day = -1;
    bool has_cpu = false, has_net = false;
    // An hour that is not given counts as 0. With only start_hour 9 the span is 9 to 0, which runs
    // across midnight, so the hours from 0 up to 9 are suspended.
    double start = 0, end = 0, net_start = 0, net_end = 0;

    while (!xp.next_item()) {
        // Stray text between the elements carries nothing; only tags count.
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.current_item, "/day_prefs")) {
            if (day < 0 || day > 6) return ERR_XML_PARSE;
            // Each window is set only if one of its hours appeared. An entry with net hours alone
            // leaves the processor window of that day to the general rule.
            if (has_cpu) cpu_times.week.set(day, start, end);
            if (has_net) net_times.week.set(day, net_start, net_end);
            return 0;
        }
        if (xp.parse_int("day_of_week", day)) continue;
        // One hour is enough to mark the window as given. The second name is tried only when the
        // first does not match.
        if (xp.parse_double("start_hour", start) || xp.parse_double("end_hour", end)) {
            has_cpu = true;
            continue;
        }
        if (xp.parse_double("net_start_hour", net_start) ||
            xp.parse_double("net_end_hour", net_end)) {
            has_net = true;
            continue;
        }
        xp.skip_unexpected(true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_PARSE;
}

// Reads a whole file as a fresh record. The mask is local, so a caller that needs to know which
// elements were present has to call parse() with its own. On ERR_FOPEN neither the record nor
// found_venue has been touched.
int GLOBAL_PREFS::parse_file(const char* path, const char* host_venue, bool& found_venue) {
    // The "e" asks the C library to open with close-on-exec, so programs started meanwhile do not
    // inherit the file.
    FILE* f = fopen(path, "re");
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    GLOBAL_PREFS_MASK mask;
    int retval = parse(xp, host_venue, found_venue, mask);
    // The parser reads through mf from f, so the file may be closed only once parse() has
    // returned, whatever its result.
    fclose(f);
    return retval;
}

// ---- Writers -----------------------------------------------------------------

int GLOBAL_PREFS::write(MIOFILE& f) const {
    // The arguments must follow the placeholders in number, order and type: %f takes the doubles,
    // %d the int and the flags turned into 1 or 0. Shares are multiplied by 100 to fit their _pct
    // names, so 0.75 is written as 75.000000 and read back as 0.75.
    f.printf(
        "<global_preferences>\n"
        "   <source_project>%s</source_project>\n"
        "   <mod_time>%f</mod_time>\n"
        "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
        "   <battery_max_temperature>%f</battery_max_temperature>\n"
        "   <run_on_batteries>%d</run_on_batteries>\n"
        "   <run_if_user_active>%d</run_if_user_active>\n"
        "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
        "   <start_hour>%f</start_hour>\n"
        "   <end_hour>%f</end_hour>\n"
        "   <net_start_hour>%f</net_start_hour>\n"
        "   <net_end_hour>%f</net_end_hour>\n"
        "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
        "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
        "   <dont_verify_images>%d</dont_verify_images>\n"
        "   <work_buf_min_days>%f</work_buf_min_days>\n"
        "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
        "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>%f</disk_interval>\n"
        "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
        "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>%f</idle_time_to_run>\n"
        "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
        "   <override_file_present>%d</override_file_present>\n"
        "   <network_wifi_only>%d</network_wifi_only>\n",
        source_project, mod_time, battery_charge_min_pct, battery_max_temperature,
        run_on_batteries ? 1 : 0, run_if_user_active ? 1 : 0, run_gpu_if_user_active ? 1 : 0,
        suspend_if_no_recent_input, suspend_cpu_usage, cpu_times.start_hour, cpu_times.end_hour,
        net_times.start_hour, net_times.end_hour, leave_apps_in_memory ? 1 : 0,
        confirm_before_connecting ? 1 : 0, hangup_if_dialed ? 1 : 0, dont_verify_images ? 1 : 0,
        work_buf_min_days, work_buf_additional_days, max_ncpus_pct, cpu_scheduling_period_minutes,
        disk_interval, disk_max_used_gb, disk_max_used_pct, disk_min_free_gb,
        vm_max_used_frac * 100, ram_max_used_busy_frac * 100, ram_max_used_idle_frac * 100,
        idle_time_to_run, max_bytes_sec_up, max_bytes_sec_down, cpu_usage_limit,
        daily_xfer_limit_mb, daily_xfer_period_days, override_file_present ? 1 : 0,
        network_wifi_only ? 1 : 0);
    // Leaving out 0 loses nothing for parse(), which starts from max_cpus = 0. Read through
    // parse_override, however, the missing element leaves an existing value in place.
    if (max_cpus) f.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
    write_day_prefs(f);
    f.printf("</global_preferences>\n");
    return 0;
}

// Writes one entry for each day that has a window, in the form parse_day reads. Both writers use
// it inside the global_preferences element.
void GLOBAL_PREFS::write_day_prefs(MIOFILE& f) const {
    for (int i = 0; i < 7; i++) {
        const TIME_SPAN& cpu = cpu_times.week.days[i];
        const TIME_SPAN& net = net_times.week.days[i];
        // A day without any window follows the general hours, so leaving it out keeps that
        // meaning.
        if (!cpu.present && !net.present) continue;
        f.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", i);
        if (cpu.present) {
            // Two decimals resolve 0.01 hour, or 36 seconds: 7.5 is written as 7.50, and finer
            // values are rounded.
            f.printf("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n",
                     cpu.start_hour, cpu.end_hour);
        }
        // Separate from the processor hours, so that reading back sets only the window that was
        // present. Hours written for an absent one would turn it into a real entry.
        if (net.present) {
            f.printf(
                "      <net_start_hour>%.02f</net_start_hour>\n"
                "      <net_end_hour>%.02f</net_end_hour>\n",
                net.start_hour, net.end_hour);
        }
        f.printf("   </day_prefs>\n");
    }
}

namespace {

// The overloads pick the format from the value's type, so a double reaches %f and an int reaches
// %d. A mismatch between the two would be undefined behaviour.
void write_masked(MIOFILE& f, bool flag, const char* name, double value) {
    if (flag) f.printf("   <%s>%f</%s>\n", name, value, name);
}

void write_masked(MIOFILE& f, bool flag, const char* name, int value) {
    if (flag) f.printf("   <%s>%d</%s>\n", name, value, name);
}

void write_masked(MIOFILE& f, bool flag, const char* name, bool value) {
    // The conditional yields an int, so this goes to the int overload and not back to itself.
    // Flags appear as 1 or 0, as in write().
    write_masked(f, flag, name, value ? 1 : 0);
}

}  // namespace

// Writes only the elements whose flags are set, giving a file that parse_override can lay over
// another record. The flag says that a value was chosen, so a value equal to the default is
// written as well.
int GLOBAL_PREFS::write_subset(MIOFILE& f, const GLOBAL_PREFS_MASK& m) const {
    // An empty mask produces no output at all, not even an empty element, and the day entries are
    // left out with it.
    if (!m.are_prefs_set()) return 0;
    f.printf("<global_preferences>\n");
    write_masked(f, m.run_on_batteries, "run_on_batteries", run_on_batteries);
    write_masked(f, m.run_if_user_active, "run_if_user_active", run_if_user_active);
    write_masked(f, m.run_gpu_if_user_active, "run_gpu_if_user_active", run_gpu_if_user_active);
    write_masked(f, m.idle_time_to_run, "idle_time_to_run", idle_time_to_run);
    write_masked(f, m.suspend_if_no_recent_input, "suspend_if_no_recent_input",
                 suspend_if_no_recent_input);
    write_masked(f, m.suspend_cpu_usage, "suspend_cpu_usage", suspend_cpu_usage);
    // The general hours have one flag each, so a mask with only one of them set writes half a
    // window; the other half comes from the record it is laid over.
    write_masked(f, m.start_hour, "start_hour", cpu_times.start_hour);
    write_masked(f, m.end_hour, "end_hour", cpu_times.end_hour);
    write_masked(f, m.net_start_hour, "net_start_hour", net_times.start_hour);
    write_masked(f, m.net_end_hour, "net_end_hour", net_times.end_hour);
    write_masked(f, m.leave_apps_in_memory, "leave_apps_in_memory", leave_apps_in_memory);
    write_masked(f, m.battery_charge_min_pct, "battery_charge_min_pct", battery_charge_min_pct);
    write_masked(f, m.battery_max_temperature, "battery_max_temperature", battery_max_temperature);
    write_masked(f, m.confirm_before_connecting, "confirm_before_connecting",
                 confirm_before_connecting);
    write_masked(f, m.hangup_if_dialed, "hangup_if_dialed", hangup_if_dialed);
    write_masked(f, m.dont_verify_images, "dont_verify_images", dont_verify_images);
    write_masked(f, m.work_buf_min_days, "work_buf_min_days", work_buf_min_days);
    write_masked(f, m.work_buf_additional_days, "work_buf_additional_days",
                 work_buf_additional_days);
    write_masked(f, m.max_ncpus_pct, "max_ncpus_pct", max_ncpus_pct);
    // Unlike write(), this also writes 0 when flagged, so an override can set the value back to 0.
    write_masked(f, m.max_cpus, "max_cpus", max_cpus);
    write_masked(f, m.cpu_scheduling_period_minutes, "cpu_scheduling_period_minutes",
                 cpu_scheduling_period_minutes);
    write_masked(f, m.disk_interval, "disk_interval", disk_interval);
    write_masked(f, m.disk_max_used_gb, "disk_max_used_gb", disk_max_used_gb);
    write_masked(f, m.disk_max_used_pct, "disk_max_used_pct", disk_max_used_pct);
    write_masked(f, m.disk_min_free_gb, "disk_min_free_gb", disk_min_free_gb);
    // Flag and member are named after the fraction, the element after the percentage. The factor
    // of 100 must match the division in the reader's table.
    write_masked(f, m.vm_max_used_frac, "vm_max_used_pct", vm_max_used_frac * 100);
    write_masked(f, m.ram_max_used_busy_frac, "ram_max_used_busy_pct",
                 ram_max_used_busy_frac * 100);
    write_masked(f, m.ram_max_used_idle_frac, "ram_max_used_idle_pct",
                 ram_max_used_idle_frac * 100);
    write_masked(f, m.max_bytes_sec_up, "max_bytes_sec_up", max_bytes_sec_up);
    write_masked(f, m.max_bytes_sec_down, "max_bytes_sec_down", max_bytes_sec_down);
    write_masked(f, m.cpu_usage_limit, "cpu_usage_limit", cpu_usage_limit);
    write_masked(f, m.daily_xfer_limit_mb, "daily_xfer_limit_mb", daily_xfer_limit_mb);
    write_masked(f, m.daily_xfer_period_days, "daily_xfer_period_days", daily_xfer_period_days);
    write_masked(f, m.network_wifi_only, "network_wifi_only", network_wifi_only);
    // Day entries have no flags of their own. As soon as any flag is set, all days that are
    // present are written, even if no hour flag is among them.
    write_day_prefs(f);
    f.printf("</global_preferences>\n");
    return 0;
}
