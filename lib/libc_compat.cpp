// The helpers for what glibc 2.31 lacks (see the header).
#include "libc_compat.h"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "unique_fd.h"

// Declared here for a C library whose headers predate it; weak, so that the
// program also starts where it is missing (its address is then null).
extern "C" int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t*, int);
#pragma weak posix_spawn_file_actions_addclosefrom_np

namespace {

std::atomic<bool> force_fallbacks{false};

// Linux's error numbers end below this (EHWPOISON is 133).
constexpr int ERROR_NUMBERS = 134;

struct ERROR_TEXTS {
    std::string text[ERROR_NUMBERS];
    bool known[ERROR_NUMBERS] = {};
};

const ERROR_TEXTS& error_texts() {
    static const ERROR_TEXTS texts = [] {
        ERROR_TEXTS t;
        // The C locale's texts are the untranslated ones; for a number
        // without a text it says "Unknown error N".
        locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        for (int e = 0; e < ERROR_NUMBERS && c; ++e) {
            const char* s = strerror_l(e, c);
            if (s && strncmp(s, "Unknown error", 13) != 0) {
                t.text[e] = s;
                t.known[e] = true;
            }
        }
        if (c) freelocale(c);
        return t;
    }();
    return texts;
}

// The descriptors from `low` up open in this process now without
// close-on-exec, from /proc/self/fd; false when it cannot be read.
bool inheritable_descriptors(int low, std::vector<int>& out) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return false;
    const int own = dirfd(dir);
    while (dirent* d = readdir(dir)) {
        char* end = nullptr;
        const long fd = strtol(d->d_name, &end, 10);
        if (end == d->d_name || *end || fd < low || fd == own || fd > INT32_MAX) continue;
        const int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) out.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    return true;
}

// The same without /proc: every number below the descriptor limit.
void inheritable_descriptors_by_probe(int low, std::vector<int>& out) {
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > (1L << 20)) limit = 1L << 20;
    for (int fd = low; fd < limit; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) out.push_back(fd);
    }
}

}  // namespace

const char* error_description(int err) {
    const ERROR_TEXTS& t = error_texts();
    if (err < 0 || err >= ERROR_NUMBERS || !t.known[err]) return nullptr;
    return t.text[err].c_str();
}

int spawn_add_close_from(posix_spawn_file_actions_t* actions, int low) {
    if (low < 0) low = 0;
    if (posix_spawn_file_actions_addclosefrom_np && !force_fallbacks.load()) {
        return posix_spawn_file_actions_addclosefrom_np(actions, low);
    }
    std::vector<int> fds;
    if (!inheritable_descriptors(low, fds)) inheritable_descriptors_by_probe(low, fds);
    for (int fd : fds) {
        const int rc = posix_spawn_file_actions_addclose(actions, fd);
        if (rc) return rc;
    }
    return 0;
}

void libc_compat_force_fallbacks(bool on) {
    force_fallbacks.store(on);
}

uint32_t random_u32_from_kernel() {
    uint32_t value = 0;
    unsigned char* p = reinterpret_cast<unsigned char*>(&value);
    size_t have = 0;
    while (have < sizeof value) {
        // Blocks only until the kernel's pool is first ready, as arc4random.
        const ssize_t n = getrandom(p + have, sizeof value - have, 0);
        if (n > 0) {
            have += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // a kernel before getrandom (ENOSYS), or a seccomp refusal
        }
    }
    if (have < sizeof value) {
        UNIQUE_FD fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
        while (fd.fd >= 0 && have < sizeof value) {
            const ssize_t n = read(fd.fd, p + have, sizeof value - have);
            if (n > 0) {
                have += static_cast<size_t>(n);
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    }
    if (have < sizeof value) abort();
    return value;
}

namespace {

struct FIND_SEARCH {
    uintptr_t pc;
    FOUND_OBJECT* out;
    bool found;
};

int find_in_object(dl_phdr_info* info, size_t, void* data) {
    FIND_SEARCH& s = *static_cast<FIND_SEARCH*>(data);
    uintptr_t low = UINTPTR_MAX, high = 0;
    bool holds = false;
    const void* eh_frame = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD) {
            if (start < low) low = start;
            if (start + ph.p_memsz > high) high = start + ph.p_memsz;
            if (s.pc >= start && s.pc - start < ph.p_memsz) holds = true;
        } else if (ph.p_type == PT_GNU_EH_FRAME) {
            eh_frame = reinterpret_cast<const void*>(start);
        }
    }
    if (!holds) return 0;
    *s.out = FOUND_OBJECT{};
    s.out->map_start = reinterpret_cast<void*>(low);
    s.out->map_end = reinterpret_cast<void*>(high);
    s.out->eh_frame = const_cast<void*>(eh_frame);
    // The loader's list is in the same order, and an object's link_map has
    // its load bias and name.
    for (link_map* m = _r_debug.r_map; m; m = m->l_next) {
        if (m->l_addr == info->dlpi_addr && m->l_name && info->dlpi_name &&
            strcmp(m->l_name, info->dlpi_name) == 0) {
            s.out->link_map = m;
            break;
        }
    }
    s.found = true;
    return 1;
}

}  // namespace

int find_loaded_object(const void* pc, FOUND_OBJECT* out) {
    FIND_SEARCH s{reinterpret_cast<uintptr_t>(pc), out, false};
    dl_iterate_phdr(find_in_object, &s);
    return s.found ? 0 : -1;
}
