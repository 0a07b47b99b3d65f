// The driver's log calls: the runtime's log line shape (lib/util.h) with
// the date in the prefix.
#include "gw_log.h"

#include <cstdarg>

#include "util.h"

char* guestwarden_msg_prefix(char* buf, int len) {
    return format_msg_prefix(buf, len, "%Y-%m-%d %H:%M:%S");
}

void gw_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_log_message(guestwarden_msg_prefix, fmt, ap);
    va_end(ap);
}

void gw_log_raw(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_log_message(nullptr, fmt, ap);
    va_end(ap);
}
