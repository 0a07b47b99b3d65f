// The QMP client against a scripted peer on the other end of a socketpair
// (a thread): QEMU 7.2's greeting and answers, events between a command and
// its answer, answers torn into pieces or late, jobs that conclude before
// or after their command's answer or never, a peer that closes or sends
// garbage. The peer's timing varies from case to case; every wait the
// client makes is bounded, and the tests bound theirs too.
#include "qmp_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "error.h"
#include "test_dir.h"

namespace {

// Ends in "\r\n" and carries no id, so the handshake needs both the stripping of '\r' and the
// answer id 0 that accepts a line without one.
const char* const GREETING =
    R"({"QMP": {"version": {"qemu": {"micro": 22, "minor": 2, "major": 7}, "package": )"
    R"("Debian 1:7.2+dfsg-7+deb12u18"}, "capabilities": ["oob"]}})"
    "\r\n";

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The peer's end: reads the client's lines, writes what the script says.
struct PEER {
    int fd = -1;
    std::string pending;

    // Gives up silently when the client is gone: in some scripts the client closes while the peer
    // still writes, and that is no failure of the test.
    void say(const std::string& text) const {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // The client's next line; empty when it closed.
    std::string hear() {
        // Bytes read past the newline stay in `pending` for the next call, as one read may bring
        // more than a line.
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return "";
            pending.append(buf, static_cast<size_t>(n));
        }
    }
    // The id of the client's next command, after checking its name.
    std::string command(const std::string& name) {
        std::string line = hear();
        JSON_VALUE v;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a mismatch the script goes on, with id 0 if none was found.
        EXPECT_EQ(parse_json(line, v), 0) << line;
        const std::string* execute = v.string_of("execute");
        EXPECT_TRUE(execute && *execute == name) << "expected " << name << ", got " << line;
        int64_t id = 0;
        EXPECT_TRUE(v.integer_of("id", id)) << line;
        return std::to_string(id);
    }
    void greet_and_enable() {
        say(GREETING);
        // The argument is built before say runs, so the peer first waits for qmp_capabilities and
        // then answers with its id.
        say(R"({"return": {}, "id": )" + command("qmp_capabilities") + "}\r\n");
    }
};

// A client connected to a peer thread running `script`; the peer's end is
// closed when the script returns.
struct SESSION {
    QMP_CLIENT client;
    std::thread peer;

    explicit SESSION(std::function<void(PEER&)> script) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // From here the client owns sv[0] and closes it; sv[1] belongs to the peer thread, which
        // closes it when the script is done.
        client.adopt(sv[0]);
        peer = std::thread([script, fd = sv[1]] {
            PEER p;
            p.fd = fd;
            script(p);
            close(fd);
        });
    }
    ~SESSION() {
        // Has to come before the join: a script waiting in hear() returns only at the end of the
        // stream, and joining first would wait for it forever.
        client.close();  // a peer still reading sees the end
        peer.join();
    }
};

TEST(QmpClient, HandshakeThenCommandsWithEventsBetweenAndTornLines) {
    // The peer's pace: at once, a few milliseconds between pieces, a line
    // cut into single bytes.
    for (int delay : {0, 3, 20}) {
        SESSION s([delay](PEER& p) {
            p.greet_and_enable();
            std::string id = p.command("stop");
            std::string answer =
                R"({"timestamp": {"seconds": 1, "microseconds": 2}, "event": "STOP"})"
                "\r\n"
                R"({"return": {}, "id": )" +
                id + "}\r\n";
            // Pieces of 17 bytes, or single bytes for delay 20. The single bytes pause 1 ms at
            // offsets 0, 40 and 80, so the client's reads end inside lines and buffer_ has to keep
            // the rest.
            for (size_t i = 0; i < answer.size(); i += (delay == 20 ? 1 : 17)) {
                p.say(answer.substr(i, delay == 20 ? 1 : 17));
                if (delay && i % 40 == 0) pause_ms(delay == 20 ? 1 : delay);
            }
            id = p.command("query-status");
            // Answer and event go out in one write. execute returns at the answer, whether or not
            // the event has already reached the buffer.
            p.say(R"({"return": {"status": "paused", "running": false}, "id": )" + id +
                  "}\r\n"
                  R"({"event": "RESUME"})"
                  "\r\n");
            p.hear();  // stays connected until the client closes
        });
        JSON_VALUE greeting;
        ASSERT_EQ(s.client.handshake(5, greeting), 0) << delay;
        ASSERT_NE(greeting.object_of("QMP"), nullptr);
        JSON_VALUE answer;
        ASSERT_EQ(s.client.execute("stop", "", answer, 5), 0) << delay;
        EXPECT_NE(answer.get("return"), nullptr);
        EXPECT_EQ(qmp_error_text(answer), "");
        // STOP came before the answer, so execute itself queued it on the way, without any
        // poll_events.
        ASSERT_EQ(s.client.queued_events(), 1u);
        ASSERT_EQ(s.client.execute("query-status", "", answer, 5), 0);
        EXPECT_EQ(*answer.object_of("return")->string_of("status"), "paused");
        // The event after the answer arrives with the next read.
        for (int i = 0; i < 500 && s.client.queued_events() < 2; ++i) {
            // poll_events does not wait, so the test repeats it with pauses: up to 500 rounds of 2
            // ms, about a second, before the missing event fails below.
            ASSERT_EQ(s.client.poll_events(), 0);
            pause_ms(2);
        }
        JSON_VALUE e;
        ASSERT_TRUE(s.client.next_event(e));
        EXPECT_EQ(*e.string_of("event"), "STOP");
        ASSERT_TRUE(s.client.next_event(e));
        EXPECT_EQ(*e.string_of("event"), "RESUME");
        EXPECT_FALSE(s.client.next_event(e));
    }
}

TEST(QmpClient, ErrorAnswerIsAnAnswer) {
    SESSION s([](PEER& p) {
        p.greet_and_enable();
        std::string id = p.command("snapshot-save");
        // Here the id stands before the error and the line ends in a bare "\n"; the client must
        // accept either order and either line end.
        p.say(R"({"id": )" + id +
              R"(, "error": {"class": "GenericError", "desc": "Migration is disabled when VirtFS )"
              R"(export path '/s/shared' is mounted in the guest using mount_tag 'shared'"}})"
              "\n");
    });
    JSON_VALUE g, answer;
    ASSERT_EQ(s.client.handshake(5, g), 0);
    // 0 although QEMU refused the command: the return code tells that an answer came, and
    // qmp_error_text tells what it says.
    ASSERT_EQ(s.client.execute("snapshot-save", R"({"job-id":"s1","tag":"kelvo_1"})", answer, 5),
              0);
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(qmp_error_text(answer).rfind("Migration is disabled when VirtFS", 0), 0u);
}

TEST(QmpClient, ALateAnswerIsNeverTakenForTheNextCommand) {
    SESSION s([](PEER& p) {
        p.greet_and_enable();
        std::string first = p.command("query-status");
        pause_ms(300);  // beyond the client's time-out
        // The second command is read before the first is answered, so the late answer surely
        // arrives while the client waits for query-block, and ahead of the right one.
        std::string second = p.command("query-block");
        p.say(R"({"return": {"status": "running"}, "id": )" + first + "}\n");
        p.say(R"({"return": [], "id": )" + second + "}\n");
    });
    JSON_VALUE g, answer;
    ASSERT_EQ(s.client.handshake(5, g), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.client.execute("query-status", "", answer, 0.1), ERR_TIMEOUT);
    // A wide margin over the 0.1 s asked for: it catches a wait without bound but not a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    ASSERT_EQ(s.client.execute("query-block", "", answer, 5), 0);
    // The two answers differ in shape, an object for query-status and an array for query-block, so
    // array_of gives null if the wrong one was taken.
    ASSERT_NE(answer.array_of("return"), nullptr) << "took the late answer of query-status";
}

TEST(QmpClient, JobWaitsWhetherTheJobEndsBeforeOrAfterItsAnswer) {
    const char* concluded = R"({"event": "JOB_STATUS_CHANGE", "data": {"status": "concluded", )"
                            R"("id": "s1"}})"
                            "\n";
    for (bool before_answer : {true, false}) {
        for (bool failed : {false, true}) {
            // Capturing by reference works because the session is destroyed, and its thread
            // joined, at the end of each round, before `failed` and `before_answer` change.
            SESSION s([&](PEER& p) {
                p.greet_and_enable();
                std::string id = p.command("snapshot-save");
                p.say(R"({"event": "JOB_STATUS_CHANGE", "data": {"status": "created", "id": "s1"}})"
                      "\n");
                // Another job's conclusion is not this one's.
                p.say(R"({"event": "JOB_STATUS_CHANGE", "data": {"status": "concluded", )"
                      R"("id": "other"}})"
                      "\n");
                // Sent before the answer, the conclusion is queued by execute and wait_job must
                // find it among the events. Sent 50 ms after, it has to be picked up from the
                // socket or the buffer.
                if (before_answer) p.say(concluded);
                p.say(R"({"return": {}, "id": )" + id + "}\n");
                if (!before_answer) {
                    pause_ms(50);
                    p.say(concluded);
                }
                // Expecting query-jobs and then job-dismiss pins the order of wait_job: once
                // dismissed, the job could no longer be asked for its error.
                id = p.command("query-jobs");
                p.say(std::string(R"({"return": [{"current-progress": 1, "status": "concluded", )"
                                  R"("total-progress": 1, "type": "snapshot-save", "id": "s1")") +
                      (failed ? R"(, "error": "No space left on device")" : "") +
                      "}], \"id\": " + id + "}\n");
                id = p.command("job-dismiss");
                p.say(R"({"return": {}, "id": )" + id + "}\n");
            });
            JSON_VALUE g, answer;
            ASSERT_EQ(s.client.handshake(5, g), 0);
            ASSERT_EQ(s.client.execute("snapshot-save", R"({"job-id":"s1"})", answer, 5), 0);
            // A leftover text shows that wait_job clears `error`; without that, the successful
            // rounds would report "stale".
            std::string error = "stale";
            ASSERT_EQ(s.client.wait_job("s1", 5, error), 0) << before_answer;
            EXPECT_EQ(error, failed ? "No space left on device" : "") << before_answer;
        }
    }
}

TEST(QmpClient, AJobThatNeverConcludesTimesOut) {
    SESSION s([](PEER& p) {
        p.greet_and_enable();
        std::string id = p.command("snapshot-save");
        p.say(R"({"return": {}, "id": )" + id + "}\n");
        // Staying connected matters: if the script returned, the client would see the end of the
        // stream and give ERR_READ instead of the time-out.
        p.hear();  // until the client closes
    });
    JSON_VALUE g, answer;
    ASSERT_EQ(s.client.handshake(5, g), 0);
    ASSERT_EQ(s.client.execute("snapshot-save", R"({"job-id":"s1"})", answer, 5), 0);
    std::string error;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.client.wait_job("s1", 0.2, error), ERR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // Running out of time is no fault of the connection, so it stays usable for further commands.
    EXPECT_TRUE(s.client.is_open());
}

TEST(QmpClient, APeerThatClosesOrBreaksTheProtocolEndsTheConnection) {
    // The first four cases break off during the handshake; the last two get through it and fail in
    // execute. All must end the same way, with ERR_READ and a closed client.
    struct CASE {
        const char* what;
        std::function<void(PEER&)> script;
    } cases[] = {
        {"closes before the greeting", [](PEER&) {}},
        {"closes mid-line", [](PEER& p) { p.say(R"({"QMP": {"version")"); }},
        {"sends a line that is not JSON", [](PEER& p) { p.say("hello\n"); }},
        {"sends an array, not an object", [](PEER& p) { p.say("[1, 2]\n"); }},
        {"closes after the command",
         [](PEER& p) {
             p.greet_and_enable();
             p.command("stop");
         }},
        {"sends a line past the bound",
         [](PEER& p) {
             p.greet_and_enable();
             p.command("stop");
             // No newline follows, so the parser never sees this text. Its 11 + 1048576 + 10 bytes
             // pass the bound as an unfinished line, and the check on the rest of the buffer must
             // catch it.
             p.say("{\"event\": \"" + std::string(QMP_MAX_LINE + 10, 'x'));
             // Keeps the peer's end open, so that the error comes from the bound and not from a
             // closed socket.
             p.hear();
         }},
    };
    for (const CASE& c : cases) {
        SESSION s(c.script);
        JSON_VALUE g, answer;
        int rc = s.client.handshake(5, g);
        // Skipped when the handshake already failed, so that `rc` keeps the first error; a command
        // on the closed client would turn it into ERR_WRITE.
        if (rc == 0) rc = s.client.execute("stop", "", answer, 5);
        EXPECT_EQ(rc, ERR_READ) << c.what;
        EXPECT_FALSE(s.client.is_open()) << c.what;
        // A broken connection is not reopened by itself: the next command fails in send_line,
        // before anything is waited for.
        EXPECT_EQ(s.client.execute("cont", "", answer, 1), ERR_WRITE) << c.what;
    }
}

TEST(QmpClient, ConnectWaitsForTheSocketToAppearWithinItsTime) {
    TestDir dir;
    std::string path = dir.file("q.sock");
    QMP_CLIENT client;
    // Nothing exists at the path yet, which counts as a socket still to come, so the client tries
    // until its time is up. The 200-byte path below cannot fit and fails at once.
    EXPECT_EQ(client.connect_path(path, 0.1), ERR_TIMEOUT);
    EXPECT_EQ(client.connect_path(std::string(200, 'x'), 1), ERR_CONNECT);
    // The socket appears 150 ms later, as QEMU's does after exec.
    std::thread server([path] {
        pause_ms(150);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // bind makes the file appear and listen makes it accept; a connect that falls between the
        // two is refused and has to be tried again.
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd, 1);
        int c = accept(fd, nullptr, nullptr);
        PEER p;
        p.fd = c;
        p.greet_and_enable();
        close(c);
        close(fd);
    });
    // The 5 seconds leave ample room for the 150 ms delay, so success here means that attempts
    // before the socket existed did not end the call.
    EXPECT_EQ(client.connect_path(path, 5), 0);
    JSON_VALUE g;
    EXPECT_EQ(client.handshake(5, g), 0);
    server.join();
}

}  // namespace
