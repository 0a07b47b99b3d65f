// The QMP connection to the one QEMU process of the job: a stream socket
// carrying one JSON object per line in each direction. QEMU sends a
// greeting, answers each command with {"return": ...} or {"error": ...},
// and sends events ({"event": ...}) whenever they happen, also between a
// command and its answer.
//
// Each command carries an "id" that its answer repeats: an answer that comes
// after its command timed out is recognised and dropped, never taken for
// the next command's. Events read while waiting for an answer are queued in
// the order they came, for the caller to take (next_event). Every wait has
// a time-out; nothing blocks beyond it. A line longer than QMP_MAX_LINE or
// one that is not a JSON object breaks the connection (the peer is not
// QEMU as expected), as does the socket's end.
//
// Ownership: the client owns its socket (close-on-exec) and closes it when
// destroyed or closed. Thread-safety: none; one thread uses a client.
#pragma once

#include <deque>
#include <string>

#include "qmp_json.h"

// The longest line taken from QEMU (query-block of a disk with many
// snapshots stays far below it).
inline constexpr size_t QMP_MAX_LINE = 1 << 20;

class QMP_CLIENT {
  public:
    QMP_CLIENT() = default;
    ~QMP_CLIENT();
    QMP_CLIENT(const QMP_CLIENT&) = delete;
    QMP_CLIENT& operator=(const QMP_CLIENT&) = delete;

    // Connects to the Unix socket at `path` (at most 107 bytes). QEMU creates
    // the socket before it has finished starting and may still fail, so a
    // refused or missing socket is tried again every 10 ms until `timeout`
    // seconds have passed. 0, -182 (ERR_TIMEOUT), -107 (ERR_CONNECT) for a
    // path too long or any other failure.
    int connect_path(const std::string& path, double timeout);
    // Takes a connected stream socket (tests use a socketpair).
    void adopt(int fd);
    void close();
    bool is_open() const { return fd_ >= 0; }

    // Reads the greeting and enables commands (qmp_capabilities). 0 (the
    // greeting in `greeting`), -182 when either is not there in time, -102
    // (ERR_READ) when the connection ended or broke, -126 (ERR_BAD_FORMAT)
    // when the first line is no greeting.
    int handshake(double timeout, JSON_VALUE& greeting);

    // Sends command `name` (a QMP command name) with `arguments` (a JSON
    // object's text, empty for none) and waits up to `timeout` seconds for its answer, the whole
    // object in `answer`. 0 when the answer came, whether "return" or
    // "error" (qmp_error_text tells); -182 when it did not in time; -102
    // when the connection ended or broke (then closed); -103 (ERR_WRITE)
    // when the command could not be sent.
    int execute(const std::string& name, const std::string& arguments, JSON_VALUE& answer,
                double timeout);

    // Waits up to `timeout` seconds for the job `job_id` (letters, digits,
    // '-' and '_' only: it is written into a command as it stands) of a
    // snapshot-save,
    // -load or -delete to conclude (JOB_STATUS_CHANGE "concluded"), then
    // reads its error (query-jobs) and dismisses it (job-dismiss). 0 with
    // `error` empty when the job succeeded, 0 with its error text when it
    // failed; -182 when it did not conclude in time (it is left as it is);
    // -102/-103 as for execute. The job's events are queued as any other.
    int wait_job(const std::string& job_id, double timeout, std::string& error);

    // Reads what has arrived without waiting and queues its events. 0, or
    // -102 when the connection ended or broke (then closed).
    int poll_events();
    // The oldest queued event, removed from the queue; false when none.
    bool next_event(JSON_VALUE& event);
    size_t queued_events() const { return events_.size(); }

  private:
    // Reads lines until `answer_id` is answered (0: until any line, for the
    // greeting) or `timeout` passes; events go to the queue.
    int read_until(long long answer_id, JSON_VALUE* answer, double timeout);
    // Takes the complete lines of `buffer_`: events queued, the awaited
    // answer in `answer` (found set). Returns -102 on a line that breaks the
    // connection.
    int take_lines(long long answer_id, JSON_VALUE* answer, bool& found);
    int fill(double timeout);
    int send_line(const std::string& line);

    int fd_ = -1;
    long long next_id_ = 1;
    std::string buffer_;
    std::deque<JSON_VALUE> events_;
    std::string pending_job_;  // wait_job's job, concluded when seen in an event
    bool job_concluded_ = false;
};

// The "desc" of an error answer ({"error": {"class": ..., "desc": ...}});
// empty for a "return" answer. "error without a description" when the
// error has none.
std::string qmp_error_text(const JSON_VALUE& answer);
