// The init data record: copy rules, and the reader and writer of
// "init_data.xml".
#include "app_init_data.h"

#include <cstdlib>
#include <cstring>

#include "error.h"
#include "miofile.h"
#include "parse.h"
#include "text_escape.h"

namespace {

// Copies a NUL-terminated text of at most N - 1 characters; a source without
// a NUL in its N bytes is cut.
template <size_t N>
void copy_text(char (&dst)[N], const char (&src)[N]) {
    // Stopping at N - 1 leaves room for the terminator: of a 64-byte text at most 63 characters
    // are kept, and the NUL then goes to dst[63].
    size_t n = strnlen(src, N - 1);
    // memmove stays defined when both arguments are the same array, which memcpy does not promise.
    memmove(dst, src, n);
    dst[n] = 0;
}

// The result comes from malloc, as strdup gives it, so free() is its matching release in copy(),
// the destructor and the reader. Null in gives null out, and a failed allocation gives null as
// well.
char* dup_text(const char* s) {
    return s ? strdup(s) : nullptr;
}

}  // namespace

// clear() also gives the scalar members defined values; on the freshly
// constructed nested records it changes nothing.
APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    // clear() leaves project_preferences alone, so the initializer has to make it null; without
    // that, the first free() of it would get an undefined address.
    clear();
}

APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& src) : project_preferences(nullptr) {
    // copy() frees the text this record holds before it takes the new one. The null from the
    // initializer turns that free() into a no-op here, where no text was ever owned.
    copy(src);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& src) {
    if (this != &src) copy(src);
    return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() {
    // free() accepts null, so a record without preferences needs no check.
    free(project_preferences);
    project_preferences = nullptr;
}

// Works member by member, so a new member has to be added here by hand, or a copy keeps whatever
// value it had before. The same member then also needs its line in clear(), in the writer and in
// the reader's table.
void APP_INIT_DATA::copy(const APP_INIT_DATA& src) {
    // Releasing our text first would free the source's on a self-copy.
    if (this == &src) return;
    major_version = src.major_version;
    minor_version = src.minor_version;
    release = src.release;
    app_version = src.app_version;
    copy_text(app_name, src.app_name);
    copy_text(symstore, src.symstore);
    copy_text(acct_mgr_url, src.acct_mgr_url);
    // The old text has to go before the pointer is overwritten, since its address is lost
    // afterwards. If the duplicate cannot be allocated, the pointer ends up null instead of
    // pointing at released memory, and the members below are still copied.
    free(project_preferences);
    project_preferences = dup_text(src.project_preferences);
    userid = src.userid;
    teamid = src.teamid;
    hostid = src.hostid;
    copy_text(user_name, src.user_name);
    copy_text(team_name, src.team_name);
    copy_text(project_dir, src.project_dir);
    copy_text(kelvo_dir, src.kelvo_dir);
    copy_text(wu_name, src.wu_name);
    copy_text(result_name, src.result_name);
    copy_text(authenticator, src.authenticator);
    slot = src.slot;
    client_pid = src.client_pid;
    user_total_credit = src.user_total_credit;
    user_expavg_credit = src.user_expavg_credit;
    host_total_credit = src.host_total_credit;
    host_expavg_credit = src.host_expavg_credit;
    resource_share_fraction = src.resource_share_fraction;
    host_info = src.host_info;
    proxy_info = src.proxy_info;
    global_preferences = src.global_preferences;
    starting_elapsed_time = src.starting_elapsed_time;
    using_sandbox = src.using_sandbox;
    vm_extensions_disabled = src.vm_extensions_disabled;
    rsc_fpops_est = src.rsc_fpops_est;
    rsc_fpops_bound = src.rsc_fpops_bound;
    rsc_memory_bound = src.rsc_memory_bound;
    rsc_disk_bound = src.rsc_disk_bound;
    computation_deadline = src.computation_deadline;
    fraction_done_start = src.fraction_done_start;
    fraction_done_end = src.fraction_done_end;
    copy_text(gpu_type, src.gpu_type);
    gpu_device_num = src.gpu_device_num;
    gpu_opencl_dev_index = src.gpu_opencl_dev_index;
    gpu_usage = src.gpu_usage;
    ncpus = src.ncpus;
    vbox_window = src.vbox_window;
    checkpoint_period = src.checkpoint_period;
    shm_key = src.shm_key;
    wu_cpu_time = src.wu_cpu_time;
}

// Resets the members one by one instead of zeroing the memory, because the nested records have
// their own reset functions and project_preferences must stay intact for whoever still has to free
// it. A text becomes empty through its first byte alone; the bytes behind it keep their old
// content, so compare texts as strings and not as whole arrays.
void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    app_name[0] = 0;
    symstore[0] = 0;
    acct_mgr_url[0] = 0;
    userid = 0;
    teamid = 0;
    hostid = 0;
    user_name[0] = 0;
    team_name[0] = 0;
    project_dir[0] = 0;
    kelvo_dir[0] = 0;
    wu_name[0] = 0;
    result_name[0] = 0;
    authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear_host_info();
    proxy_info.clear();
    // Preferences go back to their defaults, which are not all zero: cpu_usage_limit, for one,
    // becomes 100.
    global_preferences.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    // The reader raises this to 1 after its own call of clear(), so a cleared record and a record
    // read from an empty element differ here.
    fraction_done_end = 0;
    gpu_type[0] = 0;
    // With -1, a cleared record cannot be mistaken for one that was given device number 0.
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

// ---- Writer ------------------------------------------------------------------

namespace {

// "<name>text</name>\n", only when the text is not empty.
void write_if_set(FILE* f, const char* name, const char* text) {
    // Looks at the first character at once, so `text` must not be null; the callers pass array
    // members, which never are.
    if (text[0]) fprintf(f, "<%s>%s</%s>\n", name, text, name);
}

}  // namespace

int write_init_data_file(FILE* f, APP_INIT_DATA& ai) {
    if (!f) return 0;
    // Values are matched to the conversions by position only, so an element added to or moved in
    // the format needs the same change in the argument list.
    fprintf(f,
            "<app_init_data>\n"
            "<major_version>%d</major_version>\n"
            "<minor_version>%d</minor_version>\n"
            "<release>%d</release>\n"
            "<app_version>%d</app_version>\n"
            "<userid>%d</userid>\n"
            "<teamid>%d</teamid>\n"
            "<hostid>%d</hostid>\n",
            ai.major_version, ai.minor_version, ai.release, ai.app_version, ai.userid, ai.teamid,
            ai.hostid);
    write_if_set(f, "app_name", ai.app_name);
    write_if_set(f, "symstore", ai.symstore);
    write_if_set(f, "acct_mgr_url", ai.acct_mgr_url);
    // Both null and an empty text leave the element out. The format puts no newline behind the
    // text, so the end tag starts a line of its own only when the text itself ends in a newline.
    if (ai.project_preferences && ai.project_preferences[0]) {
        fprintf(f, "<project_preferences>\n%s</project_preferences>\n", ai.project_preferences);
    }
    // One buffer serves both names in turn, so the first has to be printed before the second is
    // escaped. A name has at most 255 characters; even at six output characters for each, as in
    // "&quot;", that makes 1530 and fits.
    char escaped[2048];
    if (ai.team_name[0]) {
        xml_escape(ai.team_name, escaped, sizeof escaped);
        fprintf(f, "<team_name>%s</team_name>\n", escaped);
    }
    if (ai.user_name[0]) {
        xml_escape(ai.user_name, escaped, sizeof escaped);
        fprintf(f, "<user_name>%s</user_name>\n", escaped);
    }
    write_if_set(f, "project_dir", ai.project_dir);
    write_if_set(f, "kelvo_dir", ai.kelvo_dir);
    write_if_set(f, "authenticator", ai.authenticator);
    write_if_set(f, "wu_name", ai.wu_name);
    write_if_set(f, "result_name", ai.result_name);
    // Numbers and flags are written even when they are zero, and gpu_type below even when it is
    // empty. Doubles go out with six decimals: 1.5 becomes 1.500000, and 0.1234567 would come back
    // as 0.123457.
    fprintf(f, "<shm_key>%d</shm_key>\n", ai.shm_key);
    // The client's format has no line break between vm_extensions_disabled
    // and user_total_credit; readers do not need one.
    fprintf(f,
            "<slot>%d</slot>\n"
            "<client_pid>%d</client_pid>\n"
            "<wu_cpu_time>%f</wu_cpu_time>\n"
            "<starting_elapsed_time>%f</starting_elapsed_time>\n"
            "<using_sandbox>%d</using_sandbox>\n"
            "<vm_extensions_disabled>%d</vm_extensions_disabled>"
            "<user_total_credit>%f</user_total_credit>\n"
            "<user_expavg_credit>%f</user_expavg_credit>\n"
            "<host_total_credit>%f</host_total_credit>\n"
            "<host_expavg_credit>%f</host_expavg_credit>\n"
            "<resource_share_fraction>%f</resource_share_fraction>\n"
            "<checkpoint_period>%f</checkpoint_period>\n"
            "<fraction_done_start>%f</fraction_done_start>\n"
            "<fraction_done_end>%f</fraction_done_end>\n"
            "<gpu_type>%s</gpu_type>\n"
            "<gpu_device_num>%d</gpu_device_num>\n"
            "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
            "<gpu_usage>%f</gpu_usage>\n"
            "<ncpus>%f</ncpus>\n"
            "<rsc_fpops_est>%f</rsc_fpops_est>\n"
            "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
            "<rsc_memory_bound>%f</rsc_memory_bound>\n"
            "<rsc_disk_bound>%f</rsc_disk_bound>\n"
            "<computation_deadline>%f</computation_deadline>\n"
            "<vbox_window>%d</vbox_window>\n",
            ai.slot, ai.client_pid, ai.wu_cpu_time, ai.starting_elapsed_time,
            ai.using_sandbox ? 1 : 0, ai.vm_extensions_disabled ? 1 : 0, ai.user_total_credit,
            ai.user_expavg_credit, ai.host_total_credit, ai.host_expavg_credit,
            ai.resource_share_fraction, ai.checkpoint_period, ai.fraction_done_start,
            ai.fraction_done_end, ai.gpu_type, ai.gpu_device_num, ai.gpu_opencl_dev_index,
            ai.gpu_usage, ai.ncpus, ai.rsc_fpops_est, ai.rsc_fpops_bound, ai.rsc_memory_bound,
            ai.rsc_disk_bound, ai.computation_deadline, ai.vbox_window ? 1 : 0);
    // The nested records write through a wrapper around the same stream, so their elements follow
    // the text printed so far. They have to come before the end tag, because the reader stops
    // there.
    MIOFILE mf;
    mf.init_file(f);
    ai.host_info.write(mf, true, true);
    ai.proxy_info.write(mf);
    ai.global_preferences.write(mf);
    fprintf(f, "</app_init_data>\n");
    return 0;
}

// ---- Reader ------------------------------------------------------------------

namespace {

// One scalar element of the init data: its name and where its value goes.
struct Scalar {
    // Selects the cast in read_scalar, so it has to agree with the real type of the member; the
    // compiler cannot check this through the void pointer.
    enum Kind { INT, DOUBLE, BOOL, TEXT } kind;
    const char* name;
    void* member;
    int len;  // TEXT: the member's size
};

// True means that the current element was this one and its value was stored. False covers both
// another name and a value that was refused, so "<slot>four</slot>" matches no table entry and is
// skipped like an unknown element, with slot left as it was.
bool read_scalar(XML_PARSER& xp, const Scalar& s) {
    switch (s.kind) {
        case Scalar::INT:
            return xp.parse_int(s.name, *static_cast<int*>(s.member));
        case Scalar::DOUBLE:
            return xp.parse_double(s.name, *static_cast<double*>(s.member));
        case Scalar::BOOL:
            return xp.parse_bool(s.name, *static_cast<bool*>(s.member));
        case Scalar::TEXT:
            return xp.parse_str(s.name, static_cast<char*>(s.member), s.len);
    }
    // Reached only with a kind outside the enumeration; it also gives every path a return value.
    return false;
}

}  // namespace

int parse_init_data_file(FILE* f, APP_INIT_DATA& ai) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return ERR_XML_PARSE;
    }
    free(ai.project_preferences);
    ai.project_preferences = nullptr;
    ai.clear();
    ai.fraction_done_start = 0;
    ai.fraction_done_end = 1;

#define GW_TEXT(m) \
    { Scalar::TEXT, #m, ai.m, sizeof ai.m }
#define GW_INT(m) \
    { Scalar::INT, #m, &ai.m, 0 }
#define GW_DOUBLE(m) \
    { Scalar::DOUBLE, #m, &ai.m, 0 }
#define GW_BOOL(m) \
    { Scalar::BOOL, #m, &ai.m, 0 }
    // The user and team names arrive escaped; the text reader resolves the
    // references once, which gives back exactly what the writer escaped.
    const Scalar scalars[] = {
        GW_INT(major_version),
        GW_INT(minor_version),
        GW_INT(release),
        GW_INT(app_version),
        GW_TEXT(app_name),
        GW_TEXT(symstore),
        GW_TEXT(acct_mgr_url),
        GW_INT(userid),
        GW_INT(teamid),
        GW_INT(hostid),
        GW_TEXT(user_name),
        GW_TEXT(team_name),
        GW_TEXT(project_dir),
        GW_TEXT(kelvo_dir),
        GW_TEXT(authenticator),
        GW_TEXT(wu_name),
        GW_TEXT(result_name),
        GW_INT(shm_key),
        GW_INT(slot),
        GW_INT(client_pid),
        GW_DOUBLE(user_total_credit),
        GW_DOUBLE(user_expavg_credit),
        GW_DOUBLE(host_total_credit),
        GW_DOUBLE(host_expavg_credit),
        GW_DOUBLE(resource_share_fraction),
        GW_DOUBLE(rsc_fpops_est),
        GW_DOUBLE(rsc_fpops_bound),
        GW_DOUBLE(rsc_memory_bound),
        GW_DOUBLE(rsc_disk_bound),
        GW_DOUBLE(computation_deadline),
        GW_DOUBLE(wu_cpu_time),
        GW_DOUBLE(starting_elapsed_time),
        GW_BOOL(using_sandbox),
        GW_BOOL(vm_extensions_disabled),
        GW_DOUBLE(checkpoint_period),
        GW_TEXT(gpu_type),
        GW_INT(gpu_device_num),
        GW_INT(gpu_opencl_dev_index),
        GW_DOUBLE(gpu_usage),
        GW_DOUBLE(ncpus),
        GW_DOUBLE(fraction_done_start),
        GW_DOUBLE(fraction_done_end),
        GW_BOOL(vbox_window),
    };
#undef GW_TEXT
#undef GW_INT
#undef GW_DOUBLE
#undef GW_BOOL

    while (!xp.next_item()) {
        const char* tag = xp.current_item;
        if (!xp.item_is_tag) {
            fprintf(stderr, "unexpected text in init_data.xml: %s\n",
                    escape_outside_text(tag).c_str());
            continue;
        }
        if (!strcmp(tag, "/app_init_data")) return 0;
        if (!strcmp(tag, "project_preferences")) {
            // The element is captured line by line straight from the stream,
            // behind the parser's back; the parser holds nothing read ahead.
            char* text = nullptr;
            int retval = dup_element(f, "project_preferences", &text);
            if (retval) return retval;
            free(ai.project_preferences);  // a later element replaces an earlier one
            ai.project_preferences = text;
            continue;
        }
        if (!strcmp(tag, "global_preferences")) {
            bool found_venue;
            GLOBAL_PREFS_MASK mask;
            int retval = ai.global_preferences.parse(xp, "", found_venue, mask);
            if (retval) return retval;
            continue;
        }
        if (!strcmp(tag, "host_info")) {
            ai.host_info.parse(xp, false);
            continue;
        }
        if (!strcmp(tag, "proxy_info")) {
            ai.proxy_info.parse(xp);
            continue;
        }
        bool known = false;
        for (const Scalar& s : scalars) {
            if (read_scalar(xp, s)) {
                known = true;
                break;
            }
        }
        if (!known) xp.skip_unexpected(false, "parse_init_data_file");
    }
    fprintf(stderr, "parse_init_data_file: no end tag\n");
    return ERR_XML_PARSE;
}

bool is_kelvo_client_version_newer(const APP_INIT_DATA& aid, int major, int minor, int release) {
    if (aid.major_version != major) return aid.major_version > major;
    if (aid.minor_version != minor) return aid.minor_version > minor;
    return aid.release > release;
}
