// The client's half of one run, driven by time: heartbeats, the schedule of
// control requests and notices, and the polling of the application's three
// outgoing channels with the client's answers (taking "trickle_up.xml",
// answering upload requests).
//
// The session knows nothing about processes or clocks: the caller calls
// `step(t)` with the seconds since the application started, at least every
// 0.2 s, so the logic can be tested on a plain 8192-byte buffer and a
// directory. Not thread-safe; one thread drives it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "event_log.h"
#include "init_values.h"
#include "schedule.h"
#include "shm_block.h"

namespace clientsim {

struct SessionConfig {
    std::string slot_dir;             // the slot directory (files are read and written there)
    bool heartbeat = true;            // send heartbeats from the start
    double heartbeat_interval = 1.0;  // seconds between heartbeats, below 30
    // Extra heartbeat contents: "<wss>", "<max_wss>", "<suspend_network/>".
    std::optional<double> wss;
    std::optional<double> max_wss;
    bool suspend_network = false;
    // Outcome written for an upload request by logical name; a name not listed
    // gets 0 if the file exists in the slot, else -161 (not found).
    std::map<std::string, int> upload_results;
    // The init data as first written; "reread" entries change it and rewrite
    // "init_data.xml" (skipped when `write_init_data` is false).
    InitValues init;
    bool write_init_data = true;
    // Seconds between a trickle-up notice and taking "trickle_up.xml": a
    // client busy elsewhere (0: at once).
    double trickle_take_delay = 0;
};

// Times in the event log are rounded to microseconds.
double round_time(double t);

// What the display shows about the run.
struct LiveState {
    std::optional<double> fraction_done;   // last reported
    std::optional<double> cpu_time;        // last reported current CPU time
    std::optional<double> checkpoint_cpu;  // last reported checkpoint CPU time
    std::string state = "running";         // running, suspended, quitting, aborting
    bool heartbeat_on = true;
    int heartbeats_sent = 0;
    int messages_received = 0;
    int trickles_taken = 0;
    int uploads_answered = 0;
};

class Session {
  public:
    using EventSink = std::function<void(double t, const std::string& text, bool routine)>;

    // `block` points at the shared block (8192 bytes) for the session's life,
    // or is null when the run has no usable block (then only the schedule's
    // file side effects happen). `log` may be closed; `on_event` (may be empty)
    // receives a one-line summary of every event for a person to read, with
    // `routine` set for the regular status reports (a live display shows
    // those in its status line instead).
    Session(SessionConfig cfg, std::vector<ScheduledAction> schedule, unsigned char* block,
            EventLog* log, EventSink on_event);

    // One pass at time `t` (seconds since the application started; must not
    // decrease): due schedule entries, due heartbeat, waiting outgoing
    // messages into empty slots, the application's channels, and the
    // answers to them.
    void step(double t);

    // After the application has ended: takes what it posted last (and answers
    // it on the slot's files, e.g. takes "trickle_up.xml"), and takes a
    // "trickle_up.xml" left in the slot without a notice (an application may
    // end before its notice goes out; the client looks for the file when the
    // application exits, as it does after every run), but carries out no
    // schedule entry, sends no heartbeat and puts nothing into a slot, so the
    // log shows nothing as sent to a process that is gone. Notices the answers
    // would send stay waiting and are reported by `report_unsent`.
    void drain(double t);

    const LiveState& live() const { return live_; }
    // True when every schedule entry has been carried out and its message sent.
    bool schedule_done() const;
    // At the end of the run: logs every schedule entry not carried out and
    // every message still waiting for its slot ("unsent" events).
    void report_unsent(double t);

  private:
    void heartbeat(double t);
    void run_due_actions(double t);
    void run_action(double t, const ScheduledAction& a);
    void flush_outbox(double t);
    void poll_app(double t);
    void on_trickle_up(double t, const std::string& msg);
    // Takes "trickle_up.xml"; `at_exit` for the look after the application
    // has ended (no event when nothing is there).
    void take_trickle_up_file(double t, bool at_exit = false);
    void answer_upload_requests(double t);
    void queue(Channel c, std::string text, std::string reason, double scheduled_at);
    void event(double t, JsonLine line, const std::string& summary, bool routine = false);

    struct Outgoing {
        std::string text;
        std::string reason;  // "suspend", "upload answer" ...
        double scheduled_at;
    };

    static JsonLine outgoing_json(const char* kind, Channel ch, const Outgoing& o);

    SessionConfig cfg_;
    std::vector<ScheduledAction> schedule_;
    std::size_t next_action_ = 0;
    unsigned char* block_;
    EventLog* log_;
    EventSink on_event_;
    std::map<Channel, std::deque<Outgoing>> outbox_;
    double next_heartbeat_ = 0;
    bool reserved_reported_[2] = {false, false};
    std::optional<double> trickle_take_at_;  // a notice waits until then (the delay)
    LiveState live_;
};

}  // namespace clientsim
