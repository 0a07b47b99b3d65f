// The user's computing preferences as the kelvo client hands them to an
// application ("global_preferences" inside init_data.xml): how much CPU,
// memory, disk and network a job may use, and when it may compute or use the
// network.
//
// GLOBAL_PREFS is a plain value record: its reader selects a venue and clamps
// values, its writers produce the client's format byte for byte. TIME_SPAN,
// WEEK_PREFS and TIME_PREFS hold the time windows and answer whether a moment
// lies outside them. GLOBAL_PREFS_MASK records which preferences a reader
// actually found, so that a masked writer can send back only those.
//
// Thread-safety: none of these records has shared state; each belongs to one
// caller at a time. Nothing here throws.
#pragma once

class XML_PARSER;
class MIOFILE;

// A window of the local day, in decimal hours 0..24.
struct TIME_SPAN {
    // What mode() reports.
    enum : int {
        ALWAYS = 7000,   // no restriction
        NEVER = 7001,    // never allowed
        BETWEEN = 7002,  // allowed between start_hour and end_hour
    };

    bool present;
    double start_hour;
    double end_hour;

    TIME_SPAN() : present(false), start_hour(0), end_hour(0) {}
    TIME_SPAN(double start, double end) : present(true), start_hour(start), end_hour(end) {}

    // Whether `hour` (0..24) lies outside the window. Equal start and end, or
    // 0 to 24, never suspend; 24 to 0 always does. A window whose start is
    // after its end runs across midnight.
    bool suspended(double hour) const;
    // ALWAYS, NEVER or BETWEEN, by the same rules.
    int mode() const;
};

// Per-weekday windows; a day whose entry is present overrides the general
// window on that day.
struct WEEK_PREFS {
    TIME_SPAN days[7];  // 0 = Sunday ... 6 = Saturday

    // Sets day `day` (0..6) to the window and marks it present; any other day
    // number is ignored.
    void set(int day, double start, double end);
    // The same with the hours of `span` (its present flag does not matter); a
    // null span is ignored.
    void set(int day, const TIME_SPAN* span);
    // Clears the present flag of day `day` (0..6); other numbers are ignored.
    void unset(int day);
    // Every day to 0..0, not present.
    void clear();
};

// The general window (the inherited TIME_SPAN; its own present flag is not
// used by these rules) plus the per-weekday windows.
struct TIME_PREFS : public TIME_SPAN {
    WEEK_PREFS week;

    // Whether the moment `time` (seconds since the epoch, judged in local
    // time) lies outside the window of its weekday: that day's entry when it
    // is present, else the general window. A time that is not a calendar
    // time (NaN, infinite, out of range) is judged by the general window at
    // hour 0. Note that this hides
    // TIME_SPAN::suspended(hour); call that through the base when needed.
    bool suspended(double time) const;
    // Zeroes the general hours and every day entry; the general present flag
    // stays as it is.
    void clear();
};

// Which preferences a reader found (one flag per preference), all false
// after construction.
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct;
    bool battery_max_temperature;
    bool confirm_before_connecting;
    bool cpu_scheduling_period_minutes;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool dont_verify_images;
    bool end_hour;
    bool hangup_if_dialed;
    bool idle_time_to_run;
    bool leave_apps_in_memory;
    bool max_bytes_sec_down;
    bool max_bytes_sec_up;
    bool max_cpus;
    bool max_ncpus_pct;
    bool net_end_hour;
    bool net_start_hour;
    bool network_wifi_only;
    bool ram_max_used_busy_frac;
    bool ram_max_used_idle_frac;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    bool run_on_batteries;
    bool start_hour;
    bool suspend_cpu_usage;
    bool suspend_if_no_recent_input;
    bool vm_max_used_frac;
    bool work_buf_additional_days;
    bool work_buf_min_days;

    GLOBAL_PREFS_MASK() { clear(); }

    // All flags false.
    void clear();
    // All flags true except suspend_cpu_usage, which stays as it is (false
    // after clear()).
    void set_all();
    // Whether any flag is set.
    bool are_prefs_set() const;
    // Whether any of cpu_usage_limit, disk_max_used_gb, end_hour,
    // idle_time_to_run, net_end_hour, net_start_hour, run_if_user_active,
    // run_on_batteries or start_hour is set.
    bool are_simple_prefs_set() const;
};

struct GLOBAL_PREFS {
    double mod_time;  // when the preferences were last changed, seconds since the epoch
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_PREFS cpu_times;    // when computing is allowed
    double cpu_usage_limit;  // percent of CPU time, (0, 100]
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;  // 0 = no limit
    double max_bytes_sec_up;    // 0 = no limit
    int max_cpus;
    double max_ncpus_pct;
    TIME_PREFS net_times;  // when network use is allowed
    bool network_wifi_only;
    double ram_max_used_busy_frac;  // a fraction here, a percentage in the file
    double ram_max_used_idle_frac;  // a fraction here, a percentage in the file
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_frac;  // a fraction here, a percentage in the file
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;
    bool override_file_present;  // written only; false in a new record

    // Both windows and their day entries zeroed, then init().
    GLOBAL_PREFS();

    // The default values of every preference. Leaves mod_time,
    // source_project, source_scheduler, host_specific, override_file_present
    // and the general windows' present flags alone; zeroes both windows'
    // hours and every day entry.
    void defaults();
    // defaults(), then mod_time 0, source_project and source_scheduler empty,
    // host_specific false.
    void init();
    // Before reading: the booleans an absent element should leave false are
    // set false (run_on_batteries, run_if_user_active, leave_apps_in_memory,
    // confirm_before_connecting, hangup_if_dialed, dont_verify_images), and
    // network_wifi_only is set true.
    void clear_bools();

    // init(), clear_bools(), then parse_override().
    int parse(XML_PARSER& xp, const char* host_venue, bool& found_venue, GLOBAL_PREFS_MASK& mask);
    // Reads preference elements into the record as it stands, with `xp`
    // after the "<global_preferences>" start tag (or before it), up to
    // "</global_preferences>". `found_venue` and `mask` are cleared first.
    //
    // A tag whose name contains "venue" opens a venue; its "name" attribute
    // (empty when absent) is compared with `host_venue` (null counts as
    // empty). The matching venue resets the record (defaults(),
    // clear_bools()) and the mask, sets `found_venue`, and the reader returns
    // 0 at its "</venue>"; the elements of any other venue are ignored.
    // Values are clamped or ignored as the preference requires; unknown
    // elements, and elements whose value does not convert or does not fit,
    // are skipped quietly. Day entries that are not valid are dropped.
    //
    // Returns 0, or ERR_XML_PARSE (-112) when the input ends first (the
    // values read so far stay).
    int parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                       GLOBAL_PREFS_MASK& mask);
    // Reads one day entry, after its "<day_prefs>" start tag, into cpu_times
    // and net_times. Hours not given are 0. Unknown elements are skipped with
    // a report on standard error. Returns 0, or ERR_XML_PARSE (-112) for a
    // day outside 0..6 (nothing stored) or when the input ends first.
    int parse_day(XML_PARSER& xp);
    // Opens `path` and parse()s it with a scratch mask. Returns
    // ERR_FOPEN (-108) when the file cannot be opened, else parse()'s result.
    int parse_file(const char* path, const char* host_venue, bool& found_venue);

    // The whole record as a "<global_preferences>" element (source_project
    // as it is, unescaped; source_scheduler and host_specific are not
    // written). Returns 0.
    int write(MIOFILE& out) const;
    // Only the preferences set in `mask` (plus every present day entry);
    // nothing at all when no flag is set. Returns 0.
    int write_subset(MIOFILE& out, const GLOBAL_PREFS_MASK& mask) const;
    // One "<day_prefs>" element for each weekday with a present computing or
    // network entry.
    void write_day_prefs(MIOFILE& out) const;
};
