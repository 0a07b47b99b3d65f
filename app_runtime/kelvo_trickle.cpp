// Side messages between the application and the client: trickle-up and
// trickle-down files, upload requests and their status, network requests,
// the timer callback and the graphics and remote-desktop announcements.
// The application's calls run on the main thread; the notices and the
// trickle-down channel are handled on the timer thread.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app_ipc.h"
#include "diagnostics.h"
#include "error.h"
#include "filesys.h"
#include "kelvo_internal.h"

namespace kelvo_rt {

std::atomic<bool> have_new_trickle_up{false};
std::atomic<bool> have_new_upload_file{false};
std::atomic<bool> handle_trickle_downs{false};
std::atomic<bool> have_trickle_down{true};
std::atomic<bool> want_network{false};
std::atomic<bool> have_network{true};
std::atomic<double> bytes_sent{0};
std::atomic<double> bytes_received{0};
std::atomic<void (*)()> timer_callback{nullptr};
std::atomic<bool> send_web_graphics_url{false};
std::atomic<bool> send_remote_desktop_addr{false};

namespace {

const char* const TRICKLE_UP_FILE = "trickle_up.xml";
const char* const TRICKLE_UP_SCRATCH = "trickle_up.xml.new";

struct UPLOAD_FILE_STATUS {
    std::string name;
    int status;
};

// Appended by the timer thread, searched by the main thread.
std::mutex upload_status_mutex;
std::vector<UPLOAD_FILE_STATUS> upload_file_status;

// Guards the two announcement texts: the main thread may set a new text
// while the timer thread formats the previous one.
std::mutex announce_mutex;
char web_graphics_url[256];
char remote_desktop_addr[256];

constexpr const char* UPLOAD_REQUEST_PREFIX = "kelvo_ufr_";
constexpr const char* UPLOAD_STATUS_PREFIX = "kelvo_ufs_";

// Reads every upload status file of the slot into the list.
void read_upload_status_files() {
    char dir[1024];
    relative_to_absolute("", dir);
    DirScanner scanner(dir);
    std::string entry;
    const size_t plen = strlen(UPLOAD_STATUS_PREFIX);
    while (scanner.scan(entry)) {
        if (entry.compare(0, plen, UPLOAD_STATUS_PREFIX) != 0) continue;
        std::string name = entry.substr(plen, 255);
        FILE* f = kelvo_fopen(entry.c_str(), "r");
        if (!f) {
            kelvo_log("handle_file_upload_status: can't open %s\n", entry.c_str());
            continue;
        }
        char line[256];
        bool got_line = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        const char* tag = got_line ? strstr(line, "<status>") : nullptr;
        if (tag) {
            const char* num = tag + strlen("<status>");
            char* end = nullptr;
            errno = 0;
            long value = strtol(num, &end, 0);
            if (end != num && errno == 0 && value >= INT32_MIN && value <= INT32_MAX) {
                std::lock_guard<std::mutex> lock(upload_status_mutex);
                upload_file_status.push_back({name, static_cast<int>(value)});
                continue;
            }
        }
        kelvo_log("handle_upload_file_status: can't parse %s\n", got_line ? line : entry.c_str());
    }
}

// Copies text into a 256-byte announcement buffer and marks it waiting.
void set_announcement(char* dst, std::atomic<bool>& waiting, const char* text) {
    if (standalone) return;
    std::lock_guard<std::mutex> lock(announce_mutex);
    snprintf(dst, 256, "%s", text ? text : "");
    waiting = true;
}

// Sends one waiting announcement if the graphics channel is free. The lock
// is held from the formatting to the clearing of the flag: a text set in
// between would otherwise be marked sent without ever going out.
void send_announcement(std::atomic<bool>& waiting, const char* fmt, const char* text) {
    if (!waiting || !app_client_shm) return;
    MSG_CHANNEL& ch = app_client_shm->shm->graphics_info;
    if (ch.has_msg()) return;
    char buf[MSG_CHANNEL_SIZE];
    std::lock_guard<std::mutex> lock(announce_mutex);
    snprintf(buf, sizeof buf, fmt, text);
    if (ch.send_msg(buf)) waiting = false;
}

}  // namespace

void handle_trickle_down_msg() {
    char msg[MSG_CHANNEL_SIZE];
    if (!app_client_shm->shm->trickle_down.get_msg(msg)) return;
    kelvo_info("Received Trickle Down Message");
    if (strstr(msg, "<have_trickle_down/>")) have_trickle_down = true;
    if (strstr(msg, "<upload_file_status/>")) read_upload_status_files();
}

void send_trickle_notices() {
    if (standalone || !app_client_shm) return;
    bool trickle = have_new_trickle_up, upload = have_new_upload_file;
    if (!trickle && !upload) return;
    char buf[MSG_CHANNEL_SIZE] = "";
    if (trickle) {
        kelvo_info("Sending Trickle Up Message");
        strcat(buf, "<have_new_trickle_up/>\n");
    }
    if (upload) strcat(buf, "<have_new_upload_file/>\n");
    if (app_client_shm->shm->trickle_up.send_msg(buf)) {
        if (trickle) have_new_trickle_up = false;
        if (upload) have_new_upload_file = false;
    }
}

void send_announcements() {
    send_announcement(send_web_graphics_url, "<web_graphics_url>%s</web_graphics_url>",
                      web_graphics_url);
    send_announcement(send_remote_desktop_addr, "<remote_desktop_addr>%s</remote_desktop_addr>",
                      remote_desktop_addr);
}

void reset_side_messages() {
    have_new_trickle_up = false;
    have_new_upload_file = false;
    handle_trickle_downs = false;
    have_trickle_down = true;
    want_network = false;
    have_network = true;
    bytes_sent = 0;
    bytes_received = 0;
    timer_callback = nullptr;
    send_web_graphics_url = false;
    send_remote_desktop_addr = false;
    std::lock_guard<std::mutex> lock(upload_status_mutex);
    upload_file_status.clear();
}

}  // namespace kelvo_rt

using namespace kelvo_rt;

std::string kelvo_trickle_up_variety_line(const char* variety) {
    std::string line = "<variety>";
    for (const char* p = variety ? variety : ""; *p; ++p) {
        switch (*p) {
            case '&':
                line += "&amp;";
                break;
            case '<':
                line += "&lt;";
                break;
            case '>':
                line += "&gt;";
                break;
            default:
                line += *p;
        }
    }
    line += "</variety>\n";
    return line;
}

int kelvo_send_trickle_up(const char* variety, const char* text) {
    // The client removes the file once it has taken the trickle and never
    // creates it, so a file still there is the previous trickle, unread.
    if (kelvo_file_or_symlink_exists(TRICKLE_UP_FILE)) return ERR_IN_PROGRESS;
    std::string head = kelvo_trickle_up_variety_line(variety);
    size_t n = text ? strlen(text) : 0;
    if (head.size() + n > KELVO_MAX_TRICKLE_UP_BYTES) return ERR_FILE_TOO_BIG;
    // Written under a scratch name and renamed, so that the client never
    // reads half a trickle.
    FILE* f = kelvo_fopen(TRICKLE_UP_SCRATCH, "wb");
    if (!f) return ERR_FOPEN;
    bool written = fwrite(head.data(), 1, head.size(), f) == head.size() &&
                   (n == 0 || fwrite(text, 1, n, f) == n);
    if (fclose(f) != 0) written = false;
    if (!written) {
        unlink(TRICKLE_UP_SCRATCH);
        return ERR_WRITE;
    }
    if (rename(TRICKLE_UP_SCRATCH, TRICKLE_UP_FILE) != 0) {
        unlink(TRICKLE_UP_SCRATCH);
        return ERR_RENAME;
    }
    have_new_trickle_up = true;
    return 0;
}

int kelvo_receive_trickle_down(char* buf, int len) {
    handle_trickle_downs = true;
    // Cleared before the scan, not after it: a notice the timer thread takes
    // while the scan runs (for a file the scan may have missed) sets the
    // flag again and is kept for the next call.
    if (!have_trickle_down.exchange(false)) return 0;
    char dir[1024];
    relative_to_absolute("", dir);
    DirScanner scanner(dir);
    std::string name;
    while (scanner.scan(name)) {
        if (name.find("trickle_down") != std::string::npos) {
            have_trickle_down = true;  // until the application removes the file
            snprintf(buf, len, "%s", name.c_str());
            return 1;
        }
    }
    return 0;
}

int kelvo_upload_file(const std::string& name) {
    char physical[1024];
    kelvo_resolve_filename(name.c_str(), physical, sizeof physical);
    char path[256];
    int n = snprintf(path, sizeof path, "%s%s", UPLOAD_REQUEST_PREFIX, name.c_str());
    if (n < 0 || n >= static_cast<int>(sizeof path)) return ERR_BUFFER_OVERFLOW;
    FILE* f = kelvo_fopen(path, "w");
    if (!f) return ERR_FOPEN;
    have_new_upload_file = true;
    fclose(f);
    handle_trickle_downs = true;
    return 0;
}

int kelvo_upload_status(const std::string& name) {
    std::lock_guard<std::mutex> lock(upload_status_mutex);
    for (const auto& u : upload_file_status) {
        if (u.name == name) return u.status;
    }
    return ERR_NOT_FOUND;
}

void kelvo_need_network() {
    want_network = true;
    have_network = false;
}

int kelvo_network_poll() {
    return have_network ? 0 : 1;
}

void kelvo_network_done() {
    want_network = false;
}

void kelvo_network_usage(double sent, double received) {
    bytes_sent = sent;
    bytes_received = received;
}

int kelvo_register_timer_callback(void (*callback)()) {
    timer_callback = callback;
    return 0;
}

void kelvo_web_graphics_url(const char* url) {
    set_announcement(web_graphics_url, send_web_graphics_url, url);
}

void kelvo_remote_desktop_addr(const char* addr) {
    set_announcement(remote_desktop_addr, send_remote_desktop_addr, addr);
}
