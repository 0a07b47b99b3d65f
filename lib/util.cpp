// General utilities: time, sleeping, trimming, file reading, MD5 texts,
// sockets and URL escaping. See util.h for the contracts.
#include "util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error.h"
#include "filesys.h"
#include "md5.h"

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

void kelvo_sleep(double seconds) {
    double end_time = dtime() + seconds - 0.01;
    // Each wait uses what is left; whole seconds first, then the fraction, so
    // a signal that cuts a wait short only shortens that one wait.
    while (seconds > 0) {
        if (seconds >= 1) {
            sleep(static_cast<unsigned int>(seconds));
        } else {
            usleep(static_cast<useconds_t>(fmod(seconds * 1000000, 1000000)));
        }
        seconds = end_time - dtime();
    }
}

namespace {
// The locale's notion of space, but never for bytes with the high bit set
// (which would otherwise depend on the locale and cut UTF-8 text).
bool is_space(unsigned char c) { return c < 0x80 && isspace(c); }
}  // namespace

int strip_whitespace(char* str) {
    char* start = str;
    while (is_space(static_cast<unsigned char>(*start))) ++start;
    size_t n = strlen(start);
    while (n > 0 && is_space(static_cast<unsigned char>(start[n - 1]))) --n;
    memmove(str, start, n);
    str[n] = 0;
    return static_cast<int>(n);
}

void strip_whitespace(std::string& str) {
    size_t start = 0;
    while (start < str.size() && is_space(static_cast<unsigned char>(str[start]))) ++start;
    size_t end = str.size();
    while (end > start && is_space(static_cast<unsigned char>(str[end - 1]))) --end;
    str = str.substr(start, end - start);
}

int read_file_malloc(const char* path, char*& buf, size_t max_len, bool tail) {
    double size;
    int retval = file_size(path, size);
    if (retval) return retval;
    FILE* f = kelvo_fopen(path, "rb");
    if (!f) return ERR_FOPEN;
    size_t isize = static_cast<size_t>(size);
    if (max_len && isize > max_len) {
        if (tail) fseeko(f, -static_cast<off_t>(max_len), SEEK_END);
        isize = max_len;
    }
    char* p = static_cast<char*>(malloc(isize + 1));
    if (!p) {
        fclose(f);
        return ERR_MALLOC;
    }
    size_t n = fread(p, 1, isize, f);
    p[n] = 0;
    fclose(f);
    buf = p;
    return 0;
}

int read_file_string(const char* path, std::string& result, size_t max_len, bool tail) {
    result.clear();
    char* buf = nullptr;
    int retval = read_file_malloc(path, buf, max_len, tail);
    if (retval) return retval;
    result = buf;
    free(buf);
    return 0;
}

int md5_block(const unsigned char* data, int len, char* out) {
    md5_state_t state;
    uint8_t digest[16];
    md5_init(&state);
    md5_append(&state, data, len > 0 ? static_cast<size_t>(len) : 0);
    md5_finish(&state, digest);
    for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
    out[32] = 0;
    return 0;
}

std::string md5_string(const unsigned char* data, int len) {
    char out[33];
    md5_block(data, len, out);
    return out;
}

int kelvo_socket(int& fd, int af) {
    fd = socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        return ERR_SOCKET;
    }
    return 0;
}

int kelvo_get_port(bool is_remote, int& port) {
    int sock;
    int retval = kelvo_socket(sock, AF_INET);
    if (retval) return retval;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = is_remote ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0) {
        close(sock);
        return ERR_BIND;
    }
    socklen_t addrlen = sizeof(addr);
    getsockname(sock, reinterpret_cast<struct sockaddr*>(&addr), &addrlen);
    port = ntohs(addr.sin_port);
    close(sock);
    return 0;
}

bool kelvo_is_finite(double x) { return std::isfinite(x); }

void escape_url_readable(const char* url, char* out) {
    const char* p = strstr(url, "://");
    p = p ? p + 3 : url;
    char* q = out;
    for (; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        *q++ = (c < 0x80 && (isalnum(c) || c == '-' || c == '.' || c == '_')) ? *p : '_';
    }
    *q = 0;
}

void escape_project_url(const char* url, char* out) {
    escape_url_readable(url, out);
    size_t n = strlen(out);
    if (n && out[n - 1] == '_') out[n - 1] = 0;
}

void strcpy_overlap(char* dst, const char* src) {
    while ((*dst++ = *src++)) {
    }
}
