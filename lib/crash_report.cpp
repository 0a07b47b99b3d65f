// The crash report: fixed lines gathered ahead of time, then everything else
// written from signal context with async-signal-safe calls only. See
// crash_report.h.
#include "crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "diagnostics.h"
#include "util.h"

namespace {

// Produces a crash report on a file descriptor. Work that needs stdio, uname or a first,
// allocating backtrace is done ahead by crash_report_prepare, which leaves its text in
// fixed_lines. crash_report_write then sends that text, the UTC time, the call stack, the threads,
// the registers and the executable mappings, in that order. The section helpers take a Writer,
// which collects bytes in a stack buffer and sends them when it fills or is destroyed.
// write_threads finds the calling thread's index that write_registers prints, so the thread list
// has to come first.
constexpr int MAX_FRAMES = 128;
// With 8-byte pointers this is 2 + 2 * 8 = 18 columns.
constexpr int ADDRESS_WIDTH = 2 + 2 * static_cast<int>(sizeof(void*));  // "0x" + digits

// The lines that need calls which are not async-signal-safe.
char fixed_lines[2048];

// Buffered output on the stack: formats text, decimal and hexadecimal
// numbers without the C library's formatting (which may allocate).
class Writer {
  public:
    explicit Writer(int fd) : fd_(fd) {}
    // Text still in the buffer goes out here, so a Writer must end its scope before anything else
    // writes to the same descriptor.
    ~Writer() { flush(); }
    // A copy would hold the same pending bytes and send them a second time from its destructor.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void ch(char c) {
        // Flushing before the store keeps n_ below the buffer size at the moment of writing; flush
        // resets n_ even if the write failed.
        if (n_ == sizeof buf_) flush();
        buf_[n_++] = c;
    }
    void text(const char* s, size_t len) {
        for (size_t i = 0; i < len; i++) ch(s[i]);
    }
    void text(const char* s) {
        while (*s) ch(*s++);
    }
    // Right-aligned in `width` columns.
    void text_right(const char* s, int width) {
        for (int pad = width - static_cast<int>(strlen(s)); pad > 0; pad--) ch(' ');
        text(s);
    }
    void dec(unsigned long long v, int min_digits = 1) {
        // The largest 64-bit value has 20 decimal digits, so 24 suffice as long as min_digits is
        // at most 24.
        char d[24];
        int k = 0;
        // Digits come out lowest first and are printed backwards. The do loop gives zero its one
        // digit; 7 with min_digits 2 stores '7' then '0' and prints "07".
        do {
            d[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v || k < min_digits);
        while (k) ch(d[--k]);
    }
    // "0x" and at least `min_digits` hex digits, right-aligned in `width`.
    void hex(unsigned long long v, int min_digits, int width = 0) {
        // A 64-bit value has at most 16 hex digits; min_digits must not exceed 20.
        char d[20];
        int k = 0;
        do {
            d[k++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v || k < min_digits);
        // The 2 stands for the "0x" prefix. For 0x1f in 18 columns k is 2, so 14 blanks precede
        // the four characters.
        for (int pad = width - 2 - k; pad > 0; pad--) ch(' ');
        ch('0');
        ch('x');
        while (k) ch(d[--k]);
    }
    void flush() {
        write_all_n(buf_, n_);
        n_ = 0;
    }

  private:
    void write_all_n(const char* p, size_t len) {
        while (len) {
            ssize_t w = write(fd_, p, len);
            // A signal interrupted the call before any byte was written, so the same range is
            // tried again.
            if (w < 0 && errno == EINTR) continue;
            // On any other error the rest is dropped; looping on a full disk or closed descriptor
            // would keep the process from ending.
            if (w <= 0) return;
            p += w;
            len -= static_cast<size_t>(w);
        }
    }
    int fd_;
    char buf_[1024];
    size_t n_ = 0;
};

// Date and time in UTC from the epoch seconds (local time needs the time
// zone database, which is not async-signal-safe).
void write_utc_time(Writer& w, time_t t) {
    long long secs = static_cast<long long>(t);
    long long days = secs / 86400;
    long long rem = secs % 86400;
    // Division truncates toward zero, so times before the epoch need a borrow. For t = -1, days is
    // 0 and rem is -1; they become -1 and 86399, which gives 1969-12-31 23:59:59.
    if (rem < 0) {
        rem += 86400;
        days--;
    }
    CIVIL_DATE date = civil_from_days(days);
    long long y = date.year, m = date.month, d = date.day;
    w.text("Date/Time: ");
    w.dec(static_cast<unsigned long long>(y), 4);
    w.ch('-');
    w.dec(static_cast<unsigned long long>(m), 2);
    w.ch('-');
    w.dec(static_cast<unsigned long long>(d), 2);
    w.ch(' ');
    w.dec(static_cast<unsigned long long>(rem / 3600), 2);
    w.ch(':');
    w.dec(static_cast<unsigned long long>(rem / 60 % 60), 2);
    w.ch(':');
    w.dec(static_cast<unsigned long long>(rem % 60), 2);
    w.text(" UTC\n");
}

// The kernel's directory entry record, as getdents64 fills it.
struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    // The name runs on past the declared single element, up to its NUL inside the d_reclen bytes
    // of the record.
    char d_name[1];
};

// Lists the threads of the process ("Thread %zu: tid %d") and returns the
// index of the calling thread in that list (0 when it cannot be listed).
size_t write_threads(Writer& w) {
    const long self = syscall(SYS_gettid);
    size_t index = 0, self_index = 0;
    int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    // The records begin with 64-bit fields and are read in place, hence the alignment.
    alignas(8) char buf[4096];
    for (;;) {
        // The raw system call replaces opendir and readdir, which allocate. Each call returns as
        // many whole records as fit, then 0 at the end of the directory.
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto* e = reinterpret_cast<LinuxDirent64*>(buf + off);
            // Records vary in length, so d_reclen is the only way to the next one. Advancing here,
            // before the continue below, keeps a skipped entry from being read forever.
            off += e->d_reclen;
            // This passes over "." and "..", which also keeps them out of the index count.
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            long tid = 0;
            for (const char* p = e->d_name; *p >= '0' && *p <= '9'; p++)
                tid = tid * 10 + (*p - '0');
            if (tid == self) self_index = index;
            w.text("Thread ");
            w.dec(index);
            w.text(": tid ");
            w.dec(static_cast<unsigned long long>(tid));
            w.text(tid == self ? " (this thread)\n" : "\n");
            index++;
        }
    }
    close(fd);
    return self_index;
}

void write_registers(Writer& w, size_t thread_index, void* ucontext) {
    w.text("\nThread ");
    w.dec(thread_index);
#if defined(__x86_64__)
    // Declared at function level because ucontext may point to it until the registers have been
    // copied into regs.
    ucontext_t here;
    if (!ucontext) {
        getcontext(&here);
        ucontext = &here;
    }
    const greg_t* g = static_cast<ucontext_t*>(ucontext)->uc_mcontext.gregs;
    struct Reg {
        const char* name;
        unsigned long long value;
    };
    // One 64-bit slot packs the selectors, 16 bits each: cs lowest, then gs, then fs. A slot of
    // 0x33 therefore gives cs 0x33 and zero for the other two.
    const unsigned long long csgsfs = static_cast<unsigned long long>(g[REG_CSGSFS]);
    const Reg regs[] = {
        {"rax", static_cast<unsigned long long>(g[REG_RAX])},
        {"rbx", static_cast<unsigned long long>(g[REG_RBX])},
        {"rcx", static_cast<unsigned long long>(g[REG_RCX])},
        {"rdx", static_cast<unsigned long long>(g[REG_RDX])},
        {"rdi", static_cast<unsigned long long>(g[REG_RDI])},
        {"rsi", static_cast<unsigned long long>(g[REG_RSI])},
        {"rbp", static_cast<unsigned long long>(g[REG_RBP])},
        {"rsp", static_cast<unsigned long long>(g[REG_RSP])},
        {"r8", static_cast<unsigned long long>(g[REG_R8])},
        {"r9", static_cast<unsigned long long>(g[REG_R9])},
        {"r10", static_cast<unsigned long long>(g[REG_R10])},
        {"r11", static_cast<unsigned long long>(g[REG_R11])},
        {"r12", static_cast<unsigned long long>(g[REG_R12])},
        {"r13", static_cast<unsigned long long>(g[REG_R13])},
        {"r14", static_cast<unsigned long long>(g[REG_R14])},
        {"r15", static_cast<unsigned long long>(g[REG_R15])},
        {"rip", static_cast<unsigned long long>(g[REG_RIP])},
        {"rfl", static_cast<unsigned long long>(g[REG_EFL])},
        {"cs", csgsfs & 0xffff},
        {"gs", (csgsfs >> 16) & 0xffff},
        {"fs", (csgsfs >> 32) & 0xffff},
    };
    w.text(" crashed with X86 Thread State (64-bit):\n");
    int col = 0;
    for (const Reg& r : regs) {
        w.text(col ? "  " : "");
        w.text_right(r.name, 4);
        w.text(": ");
        w.hex(r.value, 16);
        // Four registers fill a row. The 21 entries make five full rows and one left over, whose
        // newline is added after the loop.
        if (++col == 4) {
            w.ch('\n');
            col = 0;
        }
    }
    if (col) w.ch('\n');
#else
    (void)ucontext;
    w.text(" crashed; its register state is not shown for this processor\n");
#endif
}

// Parses one hexadecimal number; advances `s`.
unsigned long long parse_hex(const char*& s) {
    // Stops at the first character that is not a lowercase hex digit and leaves `s` on it, so the
    // caller can check the separator. "7f-" gives 7 * 16 + 15 = 127 with `s` at the '-'; without
    // digits the result is 0 and `s` stays put.
    unsigned long long v = 0;
    for (;; s++) {
        char c = *s;
        if (c >= '0' && c <= '9') {
            v = v * 16 + static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
        } else {
            return v;
        }
    }
}

// One line of /proc/self/maps: an executable mapping with a path becomes
// "start - end path".
void write_image_line(Writer& w, const char* line) {
    const char* s = line;
    unsigned long long start = parse_hex(s);
    if (*s++ != '-') return;
    unsigned long long end = parse_hex(s);
    if (*s++ != ' ') return;
    // Here `s` is at the permissions, such as "r-xp", whose third letter marks an executable
    // mapping. The length test keeps s[2] inside the string.
    if (strlen(s) < 4 || s[2] != 'x') return;
    // perms, offset, device, inode, then the path after blanks.
    for (int field = 0; field < 4; field++) {
        while (*s && *s != ' ') s++;
        while (*s == ' ') s++;
    }
    // Anonymous mappings have no path and are left out.
    if (!*s) return;
    w.hex(start, 1, ADDRESS_WIDTH);
    w.text(" - ");
    w.hex(end, 1, ADDRESS_WIDTH);
    w.ch(' ');
    w.text(s);
    w.ch('\n');
}

void write_images(Writer& w) {
    w.text("\nBinary Images Description:\n");
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    char line[1024];
    // Kept across reads, because a 4096-byte chunk can end in the middle of a line.
    size_t len = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n') {
                line[len] = 0;
                write_image_line(w, line);
                len = 0;
            } else if (len < sizeof line - 1) {
                line[len++] = buf[i];
            }
        }
    }
    close(fd);
}

}  // namespace

void write_all(int fd, const char* text) {
    Writer w(fd);
    w.text(text);
}

void crash_report_prepare() {
    char command[256] = "";
    // The "e" opens the file close-on-exec, so a child started meanwhile does not inherit it.
    FILE* f = fopen("/proc/self/comm", "re");
    if (f) {
        if (!fgets(command, sizeof command, f)) command[0] = 0;
        fclose(f);
        command[strcspn(command, "\n")] = 0;
    }
    utsname u;
    // Zeroed fields print as empty strings if uname fails, instead of uninitialized bytes.
    if (uname(&u) != 0) memset(&u, 0, sizeof u);
    snprintf(fixed_lines, sizeof fixed_lines,
             "\nCrashed executable name: %s\n"
             "built using KELVO library version %s\n"
             "Machine type %s (%d-bit executable)\n"
             "System version: %s %s build %s\n",
             command, KELVO_LIBRARY_VERSION, u.machine, static_cast<int>(8 * sizeof(void*)),
             u.sysname, u.release, u.version);
    // The first backtrace loads the unwinder (which allocates); do it now.
    void* frames[2];
    backtrace(frames, 2);
}

void crash_report_write(int fd, void* ucontext) {
    {
        // The inner scope ends this Writer before backtrace_symbols_fd writes straight to `fd`;
        // otherwise the heading would appear after the stack it introduces.
        Writer w(fd);
        w.text(fixed_lines);
        write_utc_time(w, time(nullptr));
        w.text("\nCall stack of the crashing thread:\n");
    }
    void* frames[MAX_FRAMES];
    int n = backtrace(frames, MAX_FRAMES);
    backtrace_symbols_fd(frames, n, fd);
    Writer w(fd);
    w.text("\nThreads:\n");
    size_t self_index = write_threads(w);
    write_registers(w, self_index, ucontext);
    write_images(w);
}
