// Fuzz target for the runtime's readers of the client's messages: arbitrary
// bytes go into the three client-to-application slots of the shared block
// (control, heartbeat, trickle-down) and into upload status files in the
// slot directory, then the timer's tick runs one or more times, as the timer
// thread would run it. The trickle-down scan, the upload status lookup, the
// link file reader (on the status file's contents) and the project directory
// of a URL run after each round.
//
// Input: a first byte of settings, then sections separated by the byte 0x1e,
// taken five at a time, one round each: control text, heartbeat text,
// trickle-down text, an upload status file name and that file's contents.
// A slot gets its section's bytes as they stand (NUL bytes included, at most
// the slot's 1023 text bytes) and is marked full; an empty section leaves the
// slot empty. Settings byte: bits 0-3 the ticks per round minus one, bit 4
// fills the rest of each slot with 'x' (a text with no NUL), bit 5 has the
// application take trickle-downs (the channel is read, the scan runs), bit 6
// runs with act_directly inside a critical section, bit 7 leaves a
// "trickle_down" file for the scan to find.
//
// The runtime's requests must only be recorded, never end the process: the
// driver's options (act_directly and send_status off) are used, or
// act_directly inside a critical section, where quit and abort are deferred.
//
// The status file reader works in the current directory: each input runs in
// a private directory (entered and left around the input, so that libFuzzer's
// own relative paths keep their meaning), emptied after every input.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app_ipc.h"
#include "kelvo_api.h"
#include "kelvo_internal.h"
#include "tick_state_testing.h"

using namespace kelvo_rt;

namespace {

std::string work_dir;
char home_dir[4096];

void reset_runtime(APP_CLIENT_SHM& handle, SHM_BLOCK& block, unsigned settings) {
    reset_tick_state(block, handle);
    options.act_directly = (settings & 0x40) ? 1 : 0;
    in_critical_section = options.act_directly ? 1 : 0;
    handle_trickle_downs = (settings & 0x20) != 0;
}

void fill_slot(MSG_CHANNEL& ch, const std::string& text, bool no_nul) {
    if (text.empty()) return;
    memset(ch.buf, no_nul ? 'x' : 0, sizeof ch.buf);
    memcpy(ch.buf + 1, text.data(), std::min(text.size(), sizeof ch.buf - 1));
    ch.buf[0] = 1;
}

// A file name from arbitrary bytes: letters, digits, '.', '_' and '-' only.
std::string file_name_from(const std::string& raw) {
    std::string name;
    for (char c : raw) {
        if (name.size() >= 200) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-' || (c == '.' && !name.empty())) {
            name += c;
        }
    }
    return name.empty() ? "f" : name;
}

void write_file(const std::string& name, const std::string& text) {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, text.data(), text.size()) < 0) {
        // A short or failed write only changes what the reader meets.
    }
    close(fd);
}

void empty_work_dir() {
    DIR* d = opendir(work_dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
            unlink((work_dir + "/" + e->d_name).c_str());
        }
    }
    closedir(d);
}

void remove_work_dir() {
    empty_work_dir();
    rmdir(work_dir.c_str());
}

std::vector<std::string> split_sections(const uint8_t* data, size_t size) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0x1e) {
            out.emplace_back();
        } else {
            out.back() += static_cast<char>(data[i]);
        }
    }
    return out;
}

void run_input(const uint8_t* data, size_t size) {
    const unsigned settings = data[0];
    const int ticks_per_round = static_cast<int>(settings & 0x0f) + 1;
    const bool no_nul = (settings & 0x10) != 0;
    SHM_BLOCK block;
    APP_CLIENT_SHM handle;
    reset_runtime(handle, block, settings);
    if (settings & 0x80) write_file("msg_trickle_down_1", "x");

    std::vector<std::string> sections = split_sections(data + 1, size - 1);
    sections.resize((sections.size() + 4) / 5 * 5);
    for (size_t r = 0; r < sections.size(); r += 5) {
        fill_slot(block.control_request, sections[r], no_nul);
        fill_slot(block.heartbeat, sections[r + 1], no_nul);
        fill_slot(block.trickle_down, sections[r + 2], no_nul);
        const std::string name = file_name_from(sections[r + 3]);
        if (!sections[r + 3].empty() || !sections[r + 4].empty()) {
            write_file("kelvo_ufs_" + name, sections[r + 4]);
        }

        bool going = true;
        for (int t = 0; t < ticks_per_round && going; t++) going = timer_tick();
        // The first tick takes the heartbeat and control messages, whatever
        // they hold; the trickle-down channel is taken when it is read.
        if (block.heartbeat.has_msg() || block.control_request.has_msg()) abort();
        if (handle_trickle_downs && block.trickle_down.has_msg()) abort();
        if (!std::isfinite(kelvo_status.wss) || !std::isfinite(kelvo_status.max_wss)) abort();
        // Requests are recorded only.
        if (!going || worker_thread_exit_flag) abort();

        (void)kelvo_upload_status(name);
        // The same contents as a link file of the slot, resolved into a
        // buffer whose size follows the length of the name section; and
        // the project directory of a URL.
        write_file("link_" + name, sections[r + 4]);
        const std::string link = "link_" + name;
        char physical[64];
        const int plen = 1 + static_cast<int>(sections[r + 3].size() % sizeof physical);
        if (kelvo_resolve_filename(link.c_str(), physical, plen) != 0 ||
            strnlen(physical, plen) >= static_cast<size_t>(plen)) {
            abort();
        }
        std::string resolved;
        if (kelvo_resolve_filename_s(link.c_str(), resolved) != 0) abort();
        char dir[64];
        const std::string url = sections[r + 4].c_str();
        url_to_project_dir(url.c_str(), dir, plen);
        if (strnlen(dir, plen) >= static_cast<size_t>(plen)) abort();
        if (settings & 0x20) {
            char found[64];
            const int len = 1 + static_cast<int>(sections[r + 2].size() % sizeof found);
            if (kelvo_receive_trickle_down(found, len) == 1 &&
                strnlen(found, len) >= static_cast<size_t>(len)) {
                abort();
            }
        }
        // The client takes what the application sent.
        char out[MSG_CHANNEL_TEXT_SIZE];
        block.status_report.get_msg(out);
        block.trickle_up.get_msg(out);
        block.graphics_info.get_msg(out);
    }
    app_client_shm = nullptr;
}

}  // namespace

// The runtime reports on standard error; for fuzzed input those reports go to
// a discarded stream. Only the C stream `stderr` is replaced: descriptor 2
// stays, with the reports of libFuzzer and the sanitizers.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (FILE* quiet = fopen("/dev/null", "we")) stderr = quiet;
    // In memory where the machine has such a file system: every input
    // writes files.
    char in_memory[] = "/dev/shm/runtime_messages_fuzz_XXXXXX";
    char on_disk[] = "/tmp/runtime_messages_fuzz_XXXXXX";
    const char* made = mkdtemp(in_memory);
    if (!made) made = mkdtemp(on_disk);
    if (!made || !getcwd(home_dir, sizeof home_dir)) abort();
    work_dir = made;
    atexit(remove_work_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (chdir(work_dir.c_str())) abort();
    run_input(data, size);
    empty_work_dir();
    if (chdir(home_dir)) abort();
    return 0;
}
