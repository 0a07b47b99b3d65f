// The QMP connection: line framing over a stream socket, the answer matched
// by its id, events queued, every wait bounded by the steady clock.
#include "qmp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "error.h"

namespace {

// Seconds on the steady clock, so a deadline built from it does not shift when the wall clock is
// set. Only the difference of two calls has a meaning.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether job `id` concluded, by one JOB_STATUS_CHANGE event.
bool concludes(const JSON_VALUE& event, const std::string& id) {
    const std::string* name = event.string_of("event");
    const JSON_VALUE* data = event.object_of("data");
    if (!name || *name != "JOB_STATUS_CHANGE" || !data) return false;
    const std::string* job = data->string_of("id");
    const std::string* status = data->string_of("status");
    return job && *job == id && status && *status == "concluded";
}

}  // namespace

QMP_CLIENT::~QMP_CLIENT() {
    close();
}

void QMP_CLIENT::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Bytes of an unfinished line must not be joined to the first line of the next connection. The
    // queued events are kept, so next_event still hands them out after a close.
    buffer_.clear();
}

void QMP_CLIENT::adopt(int fd) {
    close();
    fd_ = fd;
}

int QMP_CLIENT::connect_path(const std::string& path, double timeout) {
    close();
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    // A path as long as sun_path is refused too, since the last byte has to stay the zero that
    // memset put there.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return ERR_CONNECT;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    double deadline = now() + timeout;
    for (;;) {
        // Each attempt takes a fresh socket, because the state of one whose connect failed is
        // unspecified.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return ERR_CONNECT;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fd_ = fd;
            return 0;
        }
        // Saved first, as ::close may overwrite errno.
        int e = errno;
        ::close(fd);
        if (e != ECONNREFUSED && e != ENOENT && e != EINTR && e != EAGAIN) return ERR_CONNECT;
        // Tested after the attempt, so even a time-out of 0 tries once.
        if (now() >= deadline) return ERR_TIMEOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int QMP_CLIENT::send_line(const std::string& line) {
    if (fd_ < 0) return ERR_WRITE;
    size_t done = 0;
    while (done < line.size()) {
        // MSG_NOSIGNAL makes a vanished peer an error return here instead of a SIGPIPE that would
        // end the process. A send may take part of the line, hence the loop.
        ssize_t n = send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close();
            return ERR_WRITE;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Waits for input and appends a single read to buffer_, which may hold half a line or several;
// take_lines sorts that out. A time-out leaves the connection open, while an end or a failure
// closes it.
int QMP_CLIENT::fill(double timeout) {
    if (fd_ < 0) return ERR_READ;
    double deadline = now() + timeout;
    for (;;) {
        double left = deadline - now();
        // The cast cuts fractions off, so 1 ms is added: 0.0004 s left waits 1 ms instead of
        // spinning with 0. With nothing left poll returns at once, which poll_events relies on
        // with fill(0).
        int ms = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
        pollfd p = {fd_, POLLIN, 0};
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) return ERR_TIMEOUT;
        char chunk[65536];
        ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        buffer_.append(chunk, static_cast<size_t>(n));
        return 0;
    }
    close();
    return ERR_READ;
}

int QMP_CLIENT::take_lines(long long answer_id, JSON_VALUE* answer, bool& found) {
    size_t start = 0;
    // The loop stops right behind the awaited answer. Lines after it stay in buffer_ for the next
    // call, so an event that follows an answer is not queued yet when execute returns.
    for (size_t nl; !found && (nl = buffer_.find('\n', start)) != std::string::npos;) {
        std::string line = buffer_.substr(start, nl - start);
        start = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        JSON_VALUE v;
        if (parse_json(line, v) != 0 || v.kind != JSON_VALUE::KIND::object) {
            close();
            return ERR_READ;
        }
        if (v.get("event")) {
            // The flag is set beside the queueing, so wait_job learns of the end without taking
            // the event from the caller.
            if (!pending_job_.empty() && concludes(v, pending_job_)) job_concluded_ = true;
            events_.push_back(std::move(v));
            continue;
        }
        int64_t id = 0;
        // 0 accepts whatever is not an event, as the greeting has no id. Command ids start at 1,
        // so the -1 of wait_job and poll_events matches none of them.
        bool answered = answer_id == 0 || (v.integer_of("id", id) && id == answer_id);
        if (answered && answer) {
            *answer = std::move(v);
            found = true;
        }
        // Anything else is the late answer of a command that timed out.
    }
    buffer_.erase(0, start);
    // Applies to what is left after the complete lines went, so a line that never ends is stopped
    // while it grows.
    if (buffer_.size() > QMP_MAX_LINE) {
        close();
        return ERR_READ;
    }
    return 0;
}

int QMP_CLIENT::read_until(long long answer_id, JSON_VALUE* answer, double timeout) {
    double deadline = now() + timeout;
    for (;;) {
        bool found = false;
        // The buffer comes before the socket: an earlier read may already have brought the line,
        // and waiting in fill first could time out with it in hand.
        int rc = take_lines(answer_id, answer, found);
        if (rc) return rc;
        if (found) return 0;
        if (answer == nullptr && job_concluded_) return 0;
        double left = deadline - now();
        if (left <= 0) return ERR_TIMEOUT;
        rc = fill(left);
        if (rc) return rc;
    }
}

int QMP_CLIENT::handshake(double timeout, JSON_VALUE& greeting) {
    // Both steps share one deadline: if the greeting takes 2 of 5 seconds, qmp_capabilities gets
    // the remaining 3.
    double deadline = now() + timeout;
    int rc = read_until(0, &greeting, timeout);
    if (rc) return rc;
    if (!greeting.object_of("QMP")) return ERR_BAD_FORMAT;
    JSON_VALUE answer;
    rc = execute("qmp_capabilities", "", answer, deadline - now());
    if (rc) return rc;
    return answer.get("return") ? 0 : ERR_BAD_FORMAT;
}

int QMP_CLIENT::execute(const std::string& name, const std::string& arguments, JSON_VALUE& answer,
                        double timeout) {
    // The id is used up even if the command fails or times out, so its late answer can match no
    // later command.
    long long id = next_id_++;
    // Name and arguments go in unescaped; the caller must pass text that is valid at its place in
    // the JSON.
    std::string line = "{\"execute\":\"" + name + "\"";
    if (!arguments.empty()) line += ",\"arguments\":" + arguments;
    line += ",\"id\":" + std::to_string(id) + "}\n";
    int rc = send_line(line);
    if (rc) return rc;
    answer = JSON_VALUE();
    return read_until(id, &answer, timeout);
}

int QMP_CLIENT::poll_events() {
    for (;;) {
        bool found = false;
        // With no place for an answer, late answers met here are dropped. The loop ends only when
        // fill finds nothing more, after the previous bytes were taken.
        int rc = take_lines(-1, nullptr, found);
        if (rc) return rc;
        rc = fill(0);
        if (rc == ERR_TIMEOUT) return 0;
        if (rc) return rc;
    }
}

bool QMP_CLIENT::next_event(JSON_VALUE& event) {
    if (events_.empty()) return false;
    event = std::move(events_.front());
    events_.pop_front();
    return true;
}

int QMP_CLIENT::wait_job(const std::string& job_id, double timeout, std::string& error) {
    error.clear();
    double deadline = now() + timeout;
    pending_job_ = job_id;
    job_concluded_ = false;
    // The job may have concluded while its command was being answered.
    for (const JSON_VALUE& e : events_) job_concluded_ = job_concluded_ || concludes(e, job_id);
    int rc = job_concluded_ ? 0 : read_until(-1, nullptr, timeout);
    pending_job_.clear();
    if (rc) return rc;
    JSON_VALUE jobs;
    // The event tells that the job ended, not how; the error text comes from the job list, so this
    // must precede the dismissal.
    if ((rc = execute("query-jobs", "", jobs, deadline - now()))) return rc;
    if (const JSON_VALUE* list = jobs.array_of("return")) {
        for (const JSON_VALUE& j : list->items) {
            const std::string* id = j.string_of("id");
            if (!id || *id != job_id) continue;
            // An empty text is replaced, since an empty `error` means success to the caller.
            if (const std::string* e = j.string_of("error")) error = e->empty() ? "job failed" : *e;
        }
    }
    JSON_VALUE dismissed;
    return execute("job-dismiss", "{\"id\":\"" + job_id + "\"}", dismissed, deadline - now());
}

std::string qmp_error_text(const JSON_VALUE& answer) {
    const JSON_VALUE* e = answer.object_of("error");
    if (!e) return "";
    const std::string* desc = e->string_of("desc");
    return desc && !desc->empty() ? *desc : "error without a description";
}
