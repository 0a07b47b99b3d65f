// Test helper: a minimal kelvo client for end-to-end tests of programs built
// on the runtime. It makes a slot directory with init_data.xml and the
// 8192-byte mapped block "kelvo_mmap_file", starts the program there, sends
// heartbeats and control messages and collects what the program sends.
//
// It works on the block's raw bytes at the fixed offsets of the wire format
// (not through the runtime's own channel code), so that a layout fault in
// either is caught.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_dir.h"

class TestClient {
  public:
    enum Slot {
        CONTROL = 0,
        GRAPHICS = 3072,
        HEARTBEAT = 4096,
        STATUS = 5120,
        TRICKLE_UP = 6144,
        TRICKLE_DOWN = 7168
    };

    TestDir slot;
    pid_t pid = -1;
    std::atomic<bool> send_heartbeats{true};

    // Writes init_data.xml with the given extra elements and a block of
    // block_size zero bytes (8192 normally).
    explicit TestClient(const std::string& init_extra = "", size_t block_size = 8192) {
        slot.write("init_data.xml",
                   "<app_init_data>\n<shm_key>-1</shm_key>\n" + init_extra + "</app_init_data>\n");
        slot.write("kelvo_mmap_file", std::string(block_size, '\0'));
        int fd = open(slot.file("kelvo_mmap_file").c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 && block_size >= 8192) {
            void* p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) block = static_cast<char*>(p);
        }
        if (fd >= 0) close(fd);
    }

    ~TestClient() {
        stop_threads();
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (block) munmap(block, 8192);
    }

    // Starts bin/<program> with args in the slot; standard output goes to
    // "stdout.txt" there. Also starts the client's heartbeat and reader.
    void start(const std::string& program, std::vector<std::string> args = {}) {
        pid = spawn(program, args);
        if (block) worker = std::thread([this] { run(); });
    }

    // Starts a further instance in the same slot, without client threads.
    pid_t spawn(const std::string& program, std::vector<std::string> args) const {
        std::string path = std::string(GW_BIN_DIR) + "/" + program;
        args.insert(args.begin(), path);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string out = slot.file("stdout.txt");
        pid_t p = fork();
        if (p == 0) {
            if (chdir(slot.path.c_str()) != 0) _exit(120);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) dup2(fd, 1);
            execv(argv[0], argv.data());
            _exit(121);
        }
        return p;
    }

    // Waits for the program to end; its exit status, or -1 on timeout (the
    // program is then killed) or a death by signal (-100 - signal).
    int wait_exit(double seconds) { return wait_exit(pid, seconds, &exited); }

    static int wait_exit(pid_t p, double seconds, bool* done = nullptr) {
        int status = 0;
        bool ok = wait_for([&] { return waitpid(p, &status, WNOHANG) == p; }, seconds);
        if (!ok) {
            kill(p, SIGKILL);
            waitpid(p, &status, 0);
        }
        if (done) *done = true;
        if (!ok) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -100 - WTERMSIG(status);
    }

    // Puts a message into a client-to-application slot once it is empty.
    bool send(Slot slot_offset, const std::string& text, double seconds = 5) {
        char* s = block + slot_offset;
        if (!wait_for([&] { return std::atomic_ref<char>(s[0]).load() == 0; }, seconds)) {
            return false;
        }
        size_t n = std::min(text.size(), size_t(1022));
        memcpy(s + 1, text.data(), n);
        s[1 + n] = 0;
        std::atomic_ref<char>(s[0]).store(1, std::memory_order_release);
        return true;
    }

    // Every message taken so far from one of the application's slots.
    std::vector<std::string> received(Slot slot_offset) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> r;
        for (auto& [s, text] : messages) {
            if (s == slot_offset) r.push_back(text);
        }
        return r;
    }
    size_t count(Slot slot_offset, const std::string& part) {
        size_t n = 0;
        for (auto& m : received(slot_offset)) n += m.find(part) != std::string::npos;
        return n;
    }

    // CPU seconds (user + system) of the program, from /proc.
    double cpu_seconds() const { return cpu_seconds(pid); }
    static double cpu_seconds(pid_t p) {
        std::ifstream in("/proc/" + std::to_string(p) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) return -1;
        std::istringstream rest(stat.substr(close_paren + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; i++) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
    }
    // The process state letter from /proc (R, S, T ...), or 0.
    static char state(pid_t p) {
        std::ifstream in("/proc/" + std::to_string(p) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        size_t close_paren = stat.rfind(')');
        return close_paren == std::string::npos || close_paren + 2 >= stat.size()
                   ? 0
                   : stat[close_paren + 2];
    }

    void stop_threads() {
        stop = true;
        if (worker.joinable()) worker.join();
    }

  private:
    char* block = nullptr;
    bool exited = false;
    std::atomic<bool> stop{false};
    std::thread worker;
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> messages;

    void take(Slot s) {
        char* p = block + s;
        if (std::atomic_ref<char>(p[0]).load(std::memory_order_acquire) == 0) return;
        std::string text(p + 1, strnlen(p + 1, 1022));
        std::atomic_ref<char>(p[0]).store(0, std::memory_order_release);
        std::lock_guard<std::mutex> lock(mutex);
        messages.emplace_back(s, text);
    }

    void run() {
        for (int i = 0; !stop; i++) {
            if (send_heartbeats && i % 5 == 0) {
                char* h = block + HEARTBEAT;
                if (std::atomic_ref<char>(h[0]).load() == 0) send(HEARTBEAT, "<heartbeat/>", 0);
            }
            take(STATUS);
            take(TRICKLE_UP);
            take(GRAPHICS);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
};
