// The log lines of the driver and of VM control: standard error, each line
// starting with the time-stamped prefix of guestwarden_msg_prefix, one blank,
// then the message.
#pragma once

// Writes "YYYY-MM-DD HH:MM:SS (PID):" (local time) into `buf`, bounded by
// `len`, always NUL-terminated when `len` > 0. On failure the text says which
// call failed ("time() failed", "localtime() failed", "strftime() failed",
// "sprintf() failed").
// Returns `buf`.
char* guestwarden_msg_prefix(char* buf, int len);

// Logs one message: the prefix, a blank, then `fmt` formatted. The caller
// ends the message with its own "\n" (messages of several lines keep their
// own layout). One write per call, so lines of concurrent writers do not mix.
void gw_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes `fmt` formatted without a prefix (multi-line notes, log dumps).
void gw_log_raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
