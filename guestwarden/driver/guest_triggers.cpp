// The guest's signals in the shared folder (trickle trigger files, the
// completion file), the periodic trickle, and the graphics and remote
// desktop addresses announced once the VM is online.
//
// The trigger files are the guest's: they are reached only as regular files
// of one name, never through a link and never blocking (guest_files.h). A
// link, hard link, FIFO, device or folder under a trigger's name is logged
// and removed (a link itself, never what it points to), a bounded amount
// per check.
#include "guest_triggers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app_init_data.h"
#include "driver.h"
#include "driver_internal.h"
#include "error.h"
#include "filesys.h"
#include "guest_files.h"
#include "gw_log.h"
#include "kelvo_api.h"
#include "miofile.h"
#include "util.h"
#include "vm_control.h"

namespace {

std::string shared_path(const std::string& name) {
    return "shared/" + name;
}

std::string queue_path(const std::string& entry) {
    return std::string(TRICKLE_QUEUE_DIR) + "/" + entry;
}

void note_not_regular(TRICKLE_RELAY& relay, const char* what, const std::string& name,
                      const GUEST_FILE_INFO& info) {
    if (!relay.refused_files.allow(monotonic_time())) return;
    gw_log("NOTE: %s shared/%s is a %s, not a regular file; removing it.\n", what, name.c_str(),
           info.kind);
}

void log_refused_count(TRICKLE_RELAY& relay, bool final) {
    if (long n = relay.refused_files.summary_due(monotonic_time(), final)) {
        gw_log("%ld more refused trigger files (not shown)\n", n);
    }
}

// Goes on with the removals begun, within one check's budget.
void continue_clearing(TRICKLE_RELAY& relay) {
    long budget = TRICKLE_CLEANUP_BUDGET;
    for (auto it = relay.clearing.begin(); it != relay.clearing.end() && budget > 0;) {
        int rc = remove_guest_file_bounded(*it, budget);
        if (rc == 1) break;  // the budget is spent: the next check goes on
        if (rc != 0) gw_log("NOTE: could not remove %s\n", it->c_str());
        it = relay.clearing.erase(it);
    }
}

// Whether the completion file is there as a regular file; anything else
// under its name is logged and removed.
bool completion_file_present(const std::string& name) {
    if (!job_file_name_allowed("completion_trigger_file", name)) return false;
    TRICKLE_RELAY& relay = trickle_relay();
    if (relay.clearing.count(shared_path(name))) return false;
    GUEST_FILE_INFO info = probe_guest_file(shared_path(name));
    if (info.status == GUEST_FILE::not_regular) {
        note_not_regular(relay, "completion trigger file", name, info);
        clear_planted(relay, shared_path(name));
        return false;
    }
    return info.status == GUEST_FILE::regular;
}

// A queue entry's name: the number (12 digits, so that names sort in
// order) and the index of its trigger name in the job's list, which gives
// the variety.
std::string entry_name(unsigned long long number, size_t index) {
    char buf[64];
    snprintf(buf, sizeof buf, "%012llu-%zu", number, index);
    return buf;
}

// Reads a queue entry's name back; false for anything else in the folder.
bool parse_entry(const std::string& name, unsigned long long& number, size_t& index) {
    size_t dash = name.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == name.size()) return false;
    if (dash > 18 || name.size() - dash - 1 > 9) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (i != dash && (name[i] < '0' || name[i] > '9')) return false;
    }
    number = std::stoull(name.substr(0, dash));
    index = static_cast<size_t>(std::stoul(name.substr(dash + 1)));
    return true;
}

constexpr const char* REFUSED_PREFIX = "refused-";

// A refused trickle set aside in the queue folder.
struct REFUSED {
    unsigned long long number;
    size_t index;
    std::string name;
    long long bytes;  // the space it takes on the disk
};

// The refused trickles in the queue folder, newest first.
std::vector<REFUSED> list_refused() {
    std::vector<REFUSED> found;
    DIR* d = opendir(TRICKLE_QUEUE_DIR);
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind(REFUSED_PREFIX, 0) != 0) continue;
        REFUSED r{0, 0, name, 0};
        if (!parse_entry(name.substr(strlen(REFUSED_PREFIX)), r.number, r.index)) continue;
        struct stat st;
        if (lstat(queue_path(name).c_str(), &st) == 0) r.bytes = st.st_blocks * 512LL;
        found.push_back(r);
    }
    closedir(d);
    std::sort(found.begin(), found.end(),
              [](const REFUSED& a, const REFUSED& b) { return a.number > b.number; });
    return found;
}

// Keeps of the refused trickles what a look at them needs: the newest
// REFUSED_KEPT_PER_NAME of each trigger name, within REFUSED_KEPT_BYTES of
// disk in all; the rest is removed, the number logged. A guest that keeps
// rewriting a file the client would refuse cannot fill the disk.
void prune_refused() {
    std::map<size_t, int> per_name;
    long long total = 0;
    int removed = 0;
    for (const REFUSED& r : list_refused()) {
        int& kept = per_name[r.index];
        if (kept < REFUSED_KEPT_PER_NAME && total + r.bytes <= REFUSED_KEPT_BYTES) {
            ++kept;
            total += r.bytes;
            continue;
        }
        long budget = TRICKLE_CLEANUP_BUDGET;
        if (remove_guest_file_bounded(queue_path(r.name), budget) == 0) ++removed;
    }
    if (removed > 0) {
        gw_log(
            "NOTE: %d refused trickle(s) removed from %s: at most %d of each trigger file and "
            "%lld MiB in all are kept.\n",
            removed, TRICKLE_QUEUE_DIR, REFUSED_KEPT_PER_NAME, REFUSED_KEPT_BYTES >> 20);
    }
}

// Lists the queue an earlier run may have left, oldest first. The numbers
// of its refused trickles count too: a new entry never takes the name of
// one of them.
void read_queue(TRICKLE_RELAY& relay) {
    relay.queue_read = true;
    for (const REFUSED& r : list_refused()) {
        relay.next_number = std::max(relay.next_number, r.number + 1);
    }
    prune_refused();
    DIR* d = opendir(TRICKLE_QUEUE_DIR);
    if (!d) return;
    std::vector<std::pair<unsigned long long, std::string>> entries;
    while (dirent* e = readdir(d)) {
        unsigned long long number = 0;
        size_t index = 0;
        if (parse_entry(e->d_name, number, index)) entries.emplace_back(number, e->d_name);
    }
    closedir(d);
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
        relay.queue.push_back(e.second);
        relay.next_number = std::max(relay.next_number, e.first + 1);
    }
    if (!entries.empty()) {
        gw_log("%zu trickle(s) of an earlier run are queued for the client.\n", entries.size());
    }
}

// Moves a trickle the client would refuse (or that could not be sent)
// aside in the queue folder: kept in the slot, never sent.
void set_aside(const std::string& from, const std::string& entry, const char* why) {
    std::string aside = queue_path(REFUSED_PREFIX + entry);
    if (rename(from.c_str(), aside.c_str()) == 0) {
        gw_log("NOTE: trickle %s %s; kept unsent as %s.\n", entry.c_str(), why, aside.c_str());
        prune_refused();
    } else {
        gw_log("NOTE: trickle %s %s, and could not be set aside; removing it.\n", entry.c_str(),
               why);
        long budget = TRICKLE_CLEANUP_BUDGET;
        remove_guest_file_bounded(from, budget);
    }
}

// The variety of a queue entry: its trigger name.
bool entry_variety(const VM_CONTROL& vm, const std::string& entry, std::string& variety) {
    unsigned long long number = 0;
    size_t index = 0;
    if (!parse_entry(entry, number, index) || index >= vm.trickle_trigger_files.size()) {
        return false;
    }
    variety = vm.trickle_trigger_files[index];
    return true;
}

// Whether the whole "trickle_up.xml" of a message of `size` bytes fits the
// client's bound.
bool fits_trickle_up(const std::string& variety, long long size) {
    long long whole =
        static_cast<long long>(kelvo_trickle_up_variety_line(variety.c_str()).size()) + size;
    return whole <= static_cast<long long>(KELVO_MAX_TRICKLE_UP_BYTES);
}

// Sends queue entries, oldest first, until the client has not yet taken
// the last one written.
void send_queue(const VM_CONTROL& vm, TRICKLE_RELAY& relay) {
    while (!relay.queue.empty()) {
        const std::string entry = relay.queue.front();
        std::string path = queue_path(entry);
        std::string variety;
        if (!entry_variety(vm, entry, variety)) {
            relay.queue.pop_front();
            set_aside(path, entry, "names no trigger file of this job");
            continue;
        }
        std::string text;
        GUEST_FILE_INFO info = read_guest_file(path, text, KELVO_MAX_TRICKLE_UP_BYTES, false);
        if (info.status == GUEST_FILE::absent) {
            relay.queue.pop_front();
            continue;
        }
        const char* refusal = nullptr;
        char reason[160];
        if (info.status == GUEST_FILE::not_regular) {
            snprintf(reason, sizeof reason, "of variety %s is a %s", variety.c_str(), info.kind);
            refusal = reason;
        } else if (info.status == GUEST_FILE::unreadable) {
            snprintf(reason, sizeof reason, "of variety %s cannot be read (errno %d)",
                     variety.c_str(), info.error);
            refusal = reason;
        } else if (info.status == GUEST_FILE::too_large || !fits_trickle_up(variety, info.size)) {
            snprintf(reason, sizeof reason,
                     "of variety %s holds %lld bytes, too many for a trickle of at most %zu "
                     "bytes with its variety line",
                     variety.c_str(), info.size, KELVO_MAX_TRICKLE_UP_BYTES);
            refusal = reason;
        } else if (text.find('\0') != std::string::npos) {
            snprintf(reason, sizeof reason,
                     "of variety %s holds a NUL byte, which XML cannot carry", variety.c_str());
            refusal = reason;
        }
        if (refusal) {
            relay.queue.pop_front();
            set_aside(path, entry, refusal);
            continue;
        }
        int rc = kelvo_send_trickle_up(variety.c_str(), text.c_str());
        if (rc == ERR_IN_PROGRESS) return;  // the client has not taken the last one yet
        relay.queue.pop_front();
        if (rc != 0) {
            gw_log("kelvo_send_trickle_up() failed: %s\n", kelvoerror(rc));
            set_aside(path, entry, "could not be written for the client");
            continue;
        }
        gw_log("sent trickle-up of variety %s\n", variety.c_str());
        if (unlink(path.c_str()) != 0) gw_log("NOTE: could not remove %s\n", path.c_str());
    }
}

// A settled trigger file on its way into the queue.
struct READY {
    long long mtime_ns;
    size_t index;
    std::string name;
};

// Looks at each trigger name: clean-up of what is no file, refusal of a
// file too large, and the files that have settled, in the order written.
void take_settled(const VM_CONTROL& vm, TRICKLE_RELAY& relay, double now, bool guest_stopped) {
    std::vector<READY> ready;
    const std::vector<std::string>& names = vm.trickle_trigger_files;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (!job_file_name_allowed("trickle_trigger_file", name)) continue;
        std::string path = shared_path(name);
        if (relay.clearing.count(path)) continue;
        GUEST_FILE_INFO info = probe_guest_file(path);
        TRICKLE_READING reading;
        reading.present = info.status == GUEST_FILE::regular;
        reading.size = info.size;
        reading.mtime_ns = info.mtime_ns;
        if (info.status == GUEST_FILE::not_regular) {
            note_not_regular(relay, "trickle trigger file", name, info);
            clear_planted(relay, path);
        } else if (info.status == GUEST_FILE::unreadable) {
            if (relay.refused_files.allow(monotonic_time())) {
                gw_log("can't read trickle trigger file %s\n", name.c_str());
            }
        } else if (reading.present && !fits_trickle_up(name, info.size)) {
            std::string entry = entry_name(relay.next_number++, i);
            std::string aside = REFUSED_PREFIX + entry;
            if (move_guest_file(path, TRICKLE_QUEUE_DIR, aside) == 0) {
                gw_log(
                    "NOTE: trickle trigger file shared/%s holds %lld bytes, too many for a "
                    "trickle of at most %zu bytes with its variety line; kept unsent as %s.\n",
                    name.c_str(), info.size, KELVO_MAX_TRICKLE_UP_BYTES, queue_path(aside).c_str());
                prune_refused();
            } else if (relay.move_failed.insert(name).second) {
                gw_log(
                    "NOTE: trickle trigger file shared/%s is too large and cannot be moved "
                    "aside.\n",
                    name.c_str());
            }
            reading.present = false;
        }
        TRICKLE_WATCH& watch = relay.watch[name];
        if (trickle_ready(watch, reading, now, guest_stopped)) {
            ready.push_back({info.mtime_ns, i, name});
        }
        if (!watch.seen) relay.watch.erase(name);
    }
    std::sort(ready.begin(), ready.end(), [](const READY& a, const READY& b) {
        return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.index < b.index;
    });
    for (const READY& r : ready) {
        std::string entry = entry_name(relay.next_number, r.index);
        if (move_guest_file(shared_path(r.name), TRICKLE_QUEUE_DIR, entry) != 0) {
            // Looked at again at the next check.
            if (relay.move_failed.insert(r.name).second) {
                gw_log("NOTE: trickle trigger file shared/%s cannot be taken; it stays.\n",
                       r.name.c_str());
            }
            continue;
        }
        relay.move_failed.erase(r.name);
        relay.watch.erase(r.name);
        relay.next_number++;
        relay.queue.push_back(entry);
    }
}

}  // namespace

TRICKLE_RELAY& trickle_relay() {
    static TRICKLE_RELAY relay;
    return relay;
}

void clear_planted(TRICKLE_RELAY& relay, const std::string& path) {
    relay.clearing.insert(path);
    continue_clearing(relay);
}

void relay_trickles(const VM_CONTROL& vm, TRICKLE_RELAY& relay, double now, bool guest_stopped) {
    if (!relay.queue_read) read_queue(relay);
    continue_clearing(relay);
    take_settled(vm, relay, now, guest_stopped);
    send_queue(vm, relay);
    log_refused_count(relay, false);
}

int drain_trickles(const VM_CONTROL& vm, TRICKLE_RELAY& relay, bool guest_stopped,
                   double max_seconds) {
    double start = monotonic_time();
    for (;;) {
        double now = monotonic_time();
        relay_trickles(vm, relay, now, guest_stopped);
        bool waiting = !relay.watch.empty() || !relay.queue.empty();
        if (!waiting) {
            log_refused_count(relay, true);
            return 0;
        }
        if (kelvo_is_standalone() || kelvo_status.client_lost || now - start >= max_seconds ||
            now < start) {
            break;
        }
        kelvo_sleep(0.1);
    }
    log_refused_count(relay, true);
    int left = static_cast<int>(relay.queue.size() + relay.watch.size());
    gw_log(
        "NOTE: %d trickle(s) of the guest not yet taken by the client; they stay in %s and "
        "shared.\n",
        left, TRICKLE_QUEUE_DIR);
    return left;
}

bool completion_trigger_due(double& detect_time, bool present, double now) {
    if (detect_time == 0) {
        if (present) detect_time = now;
        return false;
    }
    return now - detect_time > COMPLETION_DELAY;
}

bool trickle_period_due(double& last_report, double elapsed, double period) {
    if (std::isnan(period) || period > elapsed - last_report) return false;
    last_report = elapsed;
    return true;
}

void VM_CONTROL::check_trickle_triggers() {
    relay_trickles(*this, trickle_relay(), monotonic_time(), !online);
}

void VM_CONTROL::check_completion_trigger() {
    static double detect_time = 0;
    bool present = detect_time == 0 && completion_file_present(completion_trigger_file);
    if (!completion_trigger_due(detect_time, present, monotonic_time())) return;
    int left = drain_trickles(*this, trickle_relay(), !online, TRICKLE_DRAIN_SECONDS);
    write_job_ended(0);
    cleanup();
    dump_hypervisor_logs(true);
    finish_when_drained(left, 0);
}

void check_trickle_period() {
    static double last_trickle_report_time = 0;
    if (!trickle_period_due(last_trickle_report_time, elapsed_time, trickle_period)) return;
    gw_log("Status Report: Trickle-Up Event.\n");
    char text[512];  // "%f" of any double fits
    snprintf(text, sizeof text, "<cpu_time>%f</cpu_time>", last_trickle_report_time);
    int rc = kelvo_send_trickle_up("cpu_time", text);
    if (rc != 0) gw_log("Sending Trickle-Up Event failed (%d).\n", rc);
}

void VM_CONTROL::set_web_graphics_url() {
    for (const PORT_FORWARD& pf : port_forwards) {
        if (pf.guest_port != pf_guest_port) continue;
        char url[64];
        snprintf(url, sizeof url, "http://localhost:%d", pf.host_port);
        kelvo_web_graphics_url(url);
        return;
    }
}

void set_remote_desktop_info(APP_INIT_DATA& /*aid*/, VM_CONTROL& vm) {
    if (vm.rd_host_port == 0) return;
    if (FILE* f = kelvo_fopen("vbox_remote_desktop.xml", "w")) {
        MIOFILE mf;
        mf.init_file(f);
        mf.printf("<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
                  vm.rd_host_port);
        fclose(f);
    } else {
        // The address does not depend on the file: the client still gets it.
        gw_log("NOTE: could not write vbox_remote_desktop.xml\n");
    }
    char addr[64];
    snprintf(addr, sizeof addr, "localhost:%d", vm.rd_host_port);
    kelvo_remote_desktop_addr(addr);
}
