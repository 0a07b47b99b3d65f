// Process information: builds the process table from /proc (or, where /proc
// is missing, from the text of `ps`) and answers questions about process
// trees. See procinfo.h for the contracts.
#include "procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error.h"
#include "subprocess.h"

// The Linux client keeps its data, the branding file among it, here.
const char* const KELVO_BRANDING_FILE = "/var/lib/kelvo/Branding";

namespace {

// The lister's command: all processes of all users, the bare command name.
const char* const PS_ARGUMENTS = "-axcopid,ppid,rss,vsz,pagein,pri,time,command";
const char* const PS_PROGRAMS[] = {"/bin/ps", "/usr/bin/ps"};
constexpr double PS_TIMEOUT = 10;
constexpr size_t PS_MAX_OUTPUT = 16 * 1024 * 1024;

// Processes with a lister priority below this are low-priority.
constexpr int LOW_PRIORITY_LIMIT = 13;

void copy_command(char* dst, const char* src, size_t n) {
    size_t len = n < sizeof(PROCINFO::command) - 1 ? n : sizeof(PROCINFO::command) - 1;
    memcpy(dst, src, len);
    dst[len] = 0;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Reads a decimal integer (optional sign) after blanks; false when there are
// no digits or the value is out of range.
bool read_long(const char*& s, long long& out) {
    while (is_blank(*s)) s++;
    if (!(*s == '-' || *s == '+' || (*s >= '0' && *s <= '9'))) return false;
    char* end;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (end == s || errno == ERANGE) return false;
    if (!(end[-1] >= '0' && end[-1] <= '9')) return false;  // a sign alone
    s = end;
    out = v;
    return true;
}

bool read_int(const char*& s, int& out) {
    long long v;
    if (!read_long(s, v) || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// Unsigned digits (at most 12, so no overflow); false when there are none.
bool read_digits(const char*& s, unsigned long long& out) {
    const char* p = s;
    unsigned long long v = 0;
    int n = 0;
    while (*p >= '0' && *p <= '9') {
        if (++n > 12) return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
        p++;
    }
    if (n == 0) return false;
    s = p;
    out = v;
    return true;
}

long read_brand_id() {
    long id = 0;
    FILE* f = fopen(KELVO_BRANDING_FILE, "re");
    if (!f) return 0;
    if (fscanf(f, "BrandId=%ld\n", &id) != 1) id = 0;
    fclose(f);
    return id;
}

long brand_id() {
    // Read once per process; thread-safe initialisation of a local static.
    static const long iBrandID = read_brand_id();
    return iBrandID;
}

bool insert_record(PROC_MAP& table, PROCINFO& p, int self_pid, long brand) {
    p.is_client_process = is_client_command(p.command, p.pid, self_pid, brand);
    return table.emplace(p.pid, std::move(p)).second;
}

// Reads a whole small file into buf (NUL-terminated); false when it cannot
// be opened or read.
bool read_small_file(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < size - 1) {
        ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    buf[got] = 0;
    return got > 0;
}

// 0, or -108 when /proc cannot be listed.
int read_proc_table(PROC_MAP& table) {
    DIR* d = opendir("/proc");
    if (!d) return ERR_FOPEN;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    const int self = getpid();
    const long brand = brand_id();
    char path[64];
    char buf[4096];
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (*n < '1' || *n > '9' || strspn(n, "0123456789") != strlen(n)) continue;
        if (strlen(n) > 20) continue;
        snprintf(path, sizeof path, "/proc/%.20s/stat", n);
        PROCINFO p;
        // A process that ended since the listing is simply left out.
        if (!read_small_file(path, buf, sizeof buf)) continue;
        if (!parse_proc_stat(buf, p, ticks, page)) continue;
        insert_record(table, p, self, brand);
    }
    closedir(d);
    return 0;
}

// Runs the lister with an empty environment and returns its output (its
// error messages included, which the reader skips as lines it cannot parse).
// 0; -108 when it cannot be started. Bounded in time: a lister that does not
// finish within PS_TIMEOUT is ended, and what it wrote so far is kept.
int run_ps(std::string& out, int& ps_pid) {
    SUBPROCESS_OPTIONS options;
    options.env_clear = true;
    options.timeout = PS_TIMEOUT;
    options.kill_grace = 1;
    options.max_output = PS_MAX_OUTPUT;
    SUBPROCESS_RESULT result;
    int rc = ERR_FORK;
    for (const char* prog : PS_PROGRAMS) {
        rc = run_subprocess({prog, PS_ARGUMENTS}, options, result);
        if (rc != ERR_FORK) break;
    }
    if (rc == ERR_FORK) return ERR_FOPEN;
    ps_pid = result.pid;
    out = std::move(result.output);
    return 0;
}

}  // namespace

int procinfo_setup_from_ps(PROC_MAP& table) {
    table.clear();
    std::string text;
    int ps_pid = 0;
    int rc = run_ps(text, ps_pid);
    if (rc) return rc;
    rc = procinfo_read_ps(text.c_str(), table, getpid(), brand_id());
    // The lister itself has ended by now; its line describes nothing real.
    table.erase(ps_pid);
    if (rc == 0) find_children(table);
    return rc;
}

namespace {

void walk_descendants(PROC_MAP& table, int pid, std::vector<int>& pids) {
    auto it = table.find(pid);
    if (it == table.end() || it->second.visited) return;
    it->second.visited = true;
    for (int c : it->second.children) {
        auto ci = table.find(c);
        // A child already walked (only possible in an inconsistent snapshot)
        // is not listed again, so `pid` itself can never appear in the list.
        if (ci == table.end() || ci->second.visited) continue;
        pids.push_back(c);
        walk_descendants(table, c, pids);
    }
}

// The ids of the children of every thread of `pid` (/proc/PID/task/TID/
// children), appended to `out`. False when the process has no task list or
// the kernel offers no children lists (the caller then builds the table).
bool read_proc_children(int pid, std::vector<int>& out) {
    char path[96];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR* d = opendir(path);
    if (!d) return false;
    bool listed = false;
    char buf[4096];
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (*n < '1' || *n > '9' || strspn(n, "0123456789") != strlen(n) || strlen(n) > 20)
            continue;
        snprintf(path, sizeof path, "/proc/%d/task/%.20s/children", pid, n);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        listed = true;
        // Ids are blank-separated; a list cut at the buffer's end loses at
        // most its last, partly read id.
        size_t got = 0;
        ssize_t r;
        while (got < sizeof buf - 1 &&
               ((r = read(fd, buf + got, sizeof buf - 1 - got)) > 0 || (r < 0 && errno == EINTR)))
            if (r > 0) got += static_cast<size_t>(r);
        close(fd);
        buf[got] = 0;
        const char* s = buf;
        long long id = 0;
        while (read_long(s, id))
            if (id > 0 && id <= INT_MAX) out.push_back(static_cast<int>(id));
    }
    closedir(d);
    return listed;
}

// process_tree_cpu_time along the tree alone: the stat of `pid` and of each
// descendant found through the children lists, instead of every process of
// the machine. A process that is gone counts nothing (an unknown `pid`
// gives 0). False, with nothing measured, where the children lists cannot
// be read.
bool proc_tree_cpu_time(int pid, double& seconds) {
    seconds = 0;
    if (pid <= 0) return true;
    char path[64];
    char buf[4096];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    if (!read_small_file(path, buf, sizeof buf)) return true;  // not running: nothing to add
    std::vector<int> pending;
    if (!read_proc_children(pid, pending)) return false;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    PROCINFO p;
    if (parse_proc_stat(buf, p, ticks, 1)) seconds += p.user_time;
    std::vector<int> seen = {pid};
    while (!pending.empty()) {
        int c = pending.back();
        pending.pop_back();
        bool again = false;
        for (int s : seen) again = again || s == c;
        if (again) continue;
        seen.push_back(c);
        snprintf(path, sizeof path, "/proc/%d/stat", c);
        if (!read_small_file(path, buf, sizeof buf)) continue;  // ended meanwhile
        if (parse_proc_stat(buf, p, ticks, 1)) seconds += p.user_time;
        read_proc_children(c, pending);
    }
    return true;
}

}  // namespace

void PROCINFO::clear() {
    pid = 0;
    parent_pid = 0;
    virtual_size = 0;
    resident_size = 0;
    resident_size_smoothed = 0;
    page_faults = 0;
    user_time = 0;
    kernel_time = 0;
    is_client_process = false;
    is_low_priority = false;
    command[0] = 0;
    visited = false;
    page_fault_rate = 0;
    children.clear();
}

bool parse_ps_time(const char* text, double& seconds, const char** end) {
    const char* s = text;
    while (is_blank(*s)) s++;
    unsigned long long f[4];
    int n = 0;
    unsigned long long days = 0;
    bool have_days = false;
    if (!read_digits(s, f[0])) return false;
    n = 1;
    if (*s == '-') {
        days = f[0];
        have_days = true;
        s++;
        if (!read_digits(s, f[0])) return false;
    }
    while (*s == ':' && n < 3) {
        s++;
        if (!read_digits(s, f[n])) return false;
        n++;
    }
    if (n < 2 || *s == ':') return false;
    if (have_days && n != 3) return false;
    double frac = 0;
    if (*s == '.') {
        const char* p = s + 1;
        double scale = 0.1;
        if (!(*p >= '0' && *p <= '9')) return false;
        while (*p >= '0' && *p <= '9') {
            frac += (*p - '0') * scale;
            scale /= 10;
            p++;
        }
        s = p;
    }
    // Every field after the leading one is a count of minutes or seconds.
    for (int i = 1; i < n; i++)
        if (f[i] > 59) return false;
    if (have_days && f[0] > 23) return false;
    double total;
    if (n == 2) {
        total = static_cast<double>(f[0]) * 60 + static_cast<double>(f[1]);  // M:SS
    } else {
        total = static_cast<double>(days) * 86400 + static_cast<double>(f[0]) * 3600 +
                static_cast<double>(f[1]) * 60 + static_cast<double>(f[2]);  // [DD-]HH:MM:SS
    }
    seconds = total + frac;
    if (end) *end = s;
    return true;
}

bool parse_ps_line(const char* line, PROCINFO& p) {
    p.clear();
    const char* s = line;
    long long rss, vsz, pagein;
    int pri;
    if (!read_int(s, p.pid) || !read_int(s, p.parent_pid) || !read_long(s, rss) ||
        !read_long(s, vsz) || !read_long(s, pagein) || !read_int(s, pri)) {
        return false;
    }
    if (rss < 0 || vsz < 0 || pagein < 0) return false;
    if (!is_blank(*s)) return false;
    double t;
    if (!parse_ps_time(s, t, &s)) return false;
    if (!is_blank(*s)) return false;
    while (is_blank(*s)) s++;
    size_t len = strcspn(s, "\r\n");
    if (len == 0) return false;
    p.resident_size = static_cast<double>(rss) * 1024;
    p.virtual_size = static_cast<double>(vsz) * 1024;
    p.page_faults = static_cast<unsigned long>(pagein);
    p.user_time = t;
    p.is_low_priority = pri < LOW_PRIORITY_LIMIT;
    copy_command(p.command, s, len);
    return true;
}

bool parse_proc_stat(const char* text, PROCINFO& p, double ticks_per_second, double page_size) {
    p.clear();
    const char* s = text;
    if (!read_int(s, p.pid) || p.pid <= 0) return false;
    const char* open = strchr(s, '(');
    const char* close = strrchr(s, ')');
    if (!open || !close || close < open) return false;
    copy_command(p.command, open + 1, static_cast<size_t>(close - open - 1));
    s = close + 1;
    while (is_blank(*s)) s++;
    if (!*s) return false;
    s++;  // the state letter
    // Fields 4 (ppid) to 24 (rss), as numbered in proc(5).
    long long f[25];
    for (int i = 4; i <= 24; i++)
        if (!read_long(s, f[i])) return false;
    if (f[4] < 0 || f[4] > INT_MAX || ticks_per_second <= 0) return false;
    p.parent_pid = static_cast<int>(f[4]);
    p.page_faults = f[12] < 0 ? 0 : static_cast<unsigned long>(f[12]);
    // Summed and compared without integer arithmetic on the figures: any
    // value of the text must not overflow.
    p.user_time = (static_cast<double>(f[14]) + static_cast<double>(f[15])) / ticks_per_second;
    p.is_low_priority = f[18] > 39 - LOW_PRIORITY_LIMIT;
    p.virtual_size = static_cast<double>(f[23]);
    p.resident_size = static_cast<double>(f[24] < 0 ? 0 : f[24]) * page_size;
    return true;
}

bool is_client_command(const char* command, int pid, int self_pid, long brand_id) {
    if (pid == self_pid) return true;
    if (strcasestr(command, "kelvo")) return true;
    const char* edition = client_edition_name(brand_id);
    return edition && strcasestr(command, edition);
}

const char* client_edition_name(long brand_id) {
    static const char* const names[] = {"Tessera", "Orrery", "Halyard"};
    if (brand_id < 1 || brand_id > 3) return nullptr;
    return names[brand_id - 1];
}

int procinfo_read_ps(const char* text, PROC_MAP& table, int self_pid, long brand) {
    table.clear();
    const char* nl = strchr(text, '\n');
    if (!nl) return ERR_GETS;
    const char* s = nl + 1;
    std::string line;
    while (*s) {
        const char* e = strchr(s, '\n');
        size_t len = e ? static_cast<size_t>(e - s) : strlen(s);
        line.assign(s, len);
        PROCINFO p;
        if (!parse_ps_line(line.c_str(), p)) break;
        insert_record(table, p, self_pid, brand);
        s += len;
        if (*s == '\n') s++;
    }
    find_children(table);
    return 0;
}

int procinfo_setup(PROC_MAP& table) {
    table.clear();
    int rc = read_proc_table(table);
    if (rc == 0) {
        find_children(table);
        return 0;
    }
    return procinfo_setup_from_ps(table);
}

void find_children(PROC_MAP& table) {
    for (auto& [id, p] : table) p.children.clear();
    for (auto& [id, p] : table) {
        if (p.parent_pid == id) continue;  // never its own child
        auto parent = table.find(p.parent_pid);
        if (parent != table.end()) parent->second.children.push_back(id);
    }
}

void add_child_totals(PROCINFO& total, PROC_MAP& table, PROC_MAP::iterator entry) {
    for (int c : entry->second.children) {
        auto ci = table.find(c);
        if (ci == table.end()) continue;
        PROCINFO& child = ci->second;
        // Counted already (through another root of the same question): skip
        // it, but carry on with its siblings, which are not counted yet.
        if (child.visited) continue;
        total.user_time += child.user_time;
        total.kernel_time += child.kernel_time;
        child.visited = true;
        if (child.virtual_size > total.virtual_size) total.virtual_size = child.virtual_size;
        if (child.resident_size > total.resident_size) total.resident_size = child.resident_size;
        child.is_client_process = true;
        add_child_totals(total, table, ci);
    }
}

void procinfo_app(PROCINFO& total, std::vector<int>* other_pids, PROC_MAP& table,
                  char* graphics_command) {
    for (auto it = table.begin(); it != table.end(); ++it) {
        PROCINFO& p = it->second;
        bool wanted = p.pid == total.pid;
        if (!wanted && other_pids) {
            for (int id : *other_pids)
                if (id == p.pid) wanted = true;
        }
        if (wanted && !p.visited) {
            total.user_time += p.user_time;
            total.kernel_time += p.kernel_time;
            total.virtual_size += p.virtual_size;
            total.resident_size += p.resident_size;
            p.is_client_process = true;
            p.visited = true;
            add_child_totals(total, table, it);
        }
        if (graphics_command && !strcmp(p.command, graphics_command)) p.is_client_process = true;
    }
}

void procinfo_non_kelvo(PROCINFO& total, PROC_MAP& table) {
    total.clear();
    for (auto& [id, p] : table) {
        if (p.is_client_process || p.is_low_priority) continue;
        if (strstr(p.command, "VBoxSVC") || strstr(p.command, "VBoxXPCOMIPCD")) continue;
        total.user_time += p.user_time;
        total.kernel_time += p.kernel_time;
        total.virtual_size += p.virtual_size;
        total.resident_size += p.resident_size;
    }
}

double process_tree_cpu_time(int pid) {
    double seconds = 0;
    if (proc_tree_cpu_time(pid, seconds)) return seconds;
    PROC_MAP table;
    if (procinfo_setup(table)) return 0;
    PROCINFO total;
    total.pid = pid;
    procinfo_app(total, nullptr, table, nullptr);
    return total.user_time + total.kernel_time;
}

void get_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    PROC_MAP table;
    if (procinfo_setup(table)) return;
    walk_descendants(table, pid, pids);
}

void get_descendants(PROC_MAP& table, int pid, std::vector<int>& pids) {
    pids.clear();
    walk_descendants(table, pid, pids);
}

double linux_cpu_time(int pid) {
    if (pid <= 0) return 0;
    char path[64];
    char buf[4096];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    PROCINFO p;
    if (!read_small_file(path, buf, sizeof buf)) return 0;
    if (!parse_proc_stat(buf, p, static_cast<double>(sysconf(_SC_CLK_TCK)), 1)) return 0;
    return p.user_time;
}
