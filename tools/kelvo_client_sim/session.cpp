// The client's half of one run: heartbeats, scheduled requests, and the
// answers to what the application posts.
#include "session.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "app_messages.h"
#include "init_data_record.h"
#include "slot.h"

namespace clientsim {

// Plays the client towards one application through the shared block's slots and files in the slot
// directory. Each pass carries out the schedule entries that are due, sends a heartbeat if one is
// due, moves waiting messages into empty slots and reads what the application posted. Messages
// other than heartbeats go through a queue per channel, because a slot holds one message until the
// other side takes it. Files are written before the notice that announces them is queued. Progress
// is kept in a live state for display, and events go to the log, most with a one-line summary for
// the sink. Passes must come with times that do not decrease, and the report of unsent items
// belongs after the last one.
double round_time(double t) {
    return std::round(t * 1e6) / 1e6;
}

namespace {

constexpr const char* kUploadRequestPrefix = "kelvo_ufr_";
constexpr const char* kUploadStatusPrefix = "kelvo_ufs_";
// Written as the status when no outcome is configured for a name and no readable file of that name
// is in the slot.
constexpr int kUploadNotFound = -161;

// "%f" gives six decimals and no exponent, so 1048576 becomes "1048576.000000".
std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// Shortens a message for a one-line summary: line ends shown as blanks.
std::string one_line(const std::string& s, std::size_t max = 160) {
    // The limit counts bytes of the message, and the dots come on top: with the default of 160, a
    // 200-byte message gives 163 characters.
    std::string r;
    for (const char c : s) {
        if (r.size() >= max) {
            r += "...";
            break;
        }
        r += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    }
    while (!r.empty() && r.back() == ' ') r.pop_back();
    // Trailing blanks are gone by now, so a report that ends in a line feed leaves no blank before
    // text appended to the summary.
    return r;
}

// Writes only the fields the report contained, so a reader of the log can tell "not reported" from
// zero. A report without usable values gives "{}".
std::string status_json(const StatusFields& f) {
    JsonLine j;
    if (f.current_cpu_time) j.num("current_cpu_time", *f.current_cpu_time);
    if (f.checkpoint_cpu_time) j.num("checkpoint_cpu_time", *f.checkpoint_cpu_time);
    if (f.fraction_done) j.num("fraction_done", *f.fraction_done);
    if (f.other_pid) j.integer("other_pid", *f.other_pid);
    if (f.bytes_sent) j.num("bytes_sent", *f.bytes_sent);
    if (f.bytes_received) j.num("bytes_received", *f.bytes_received);
    // Logged only when set; a false value is left out like an absent field.
    if (f.want_network) j.boolean("want_network", true);
    return j.text();
}

// Returns null for kinds that have no fixed control message. The callers build a std::string from
// the result, which must not be done with null, so a kind added to the control cases of
// `run_action` needs its text here too.
const char* control_text(ActionKind k) {
    switch (k) {
        case ActionKind::suspend:
            return "<suspend/>";
        case ActionKind::resume:
            return "<resume/>";
        case ActionKind::quit:
            return "<quit/>";
        case ActionKind::abort:
            return "<abort/>";
        case ActionKind::network_available:
            return "<network_available/>";
        case ActionKind::reread:
            return "<reread_app_info/>";
        default:
            return nullptr;
    }
}

}  // namespace

Session::Session(SessionConfig cfg, std::vector<ScheduledAction> schedule, unsigned char* block,
                 EventLog* log, EventSink on_event)
    : cfg_(std::move(cfg)),
      schedule_(std::move(schedule)),
      block_(block),
      log_(log),
      on_event_(std::move(on_event)) {
    // `run_due_actions` looks only at the next entry and stops at the first one not yet due, so
    // the entries must be in time order.
    sort_schedule(&schedule_);
    // Reads the member, since the parameter has been moved from. Without this the display would
    // show the default "on" for a run configured without heartbeats.
    live_.heartbeat_on = cfg_.heartbeat;
}

bool Session::schedule_done() const {
    if (next_action_ < schedule_.size()) return false;
    // A channel's queue stays in the map after its last message has gone, so each one must be
    // checked for emptiness; the map itself being non-empty says nothing.
    for (const auto& [ch, q] : outbox_) {
        if (!q.empty()) return false;
    }
    return true;
}

// Shared by "sent" and "unsent" events, so both carry the same fields. The difference between the
// event's "t" and "scheduled_at" shows how long a message waited.
JsonLine Session::outgoing_json(const char* kind, Channel ch, const Outgoing& o) {
    return JsonLine()
        .str("event", kind)
        .str("channel", channel_name(ch))
        .str("text", o.text)
        .str("reason", o.reason)
        .num("scheduled_at", o.scheduled_at);
}

// Covers two stages: messages queued but never accepted by a slot, then schedule entries never
// reached. Queued messages come out by channel rather than by time. Nothing is removed, so a
// second call would log the same items again.
void Session::report_unsent(double t) {
    for (const auto& [ch, q] : outbox_) {
        for (const Outgoing& o : q) {
            event(t, outgoing_json("unsent", ch, o),
                  "not sent: " + one_line(o.text) + " (" + o.reason + ")");
        }
    }
    // Entries before `next_action_` were already run; what they queued is either sent or reported
    // by the loop above.
    for (std::size_t i = next_action_; i < schedule_.size(); ++i) {
        const ScheduledAction& a = schedule_[i];
        event(t,
              JsonLine()
                  .str("event", "unsent")
                  .str("reason", action_name(a.kind))
                  .num("scheduled_at", a.at)
                  .str("origin", a.origin),
              std::string("not carried out: ") + action_name(a.kind) + " (" + a.origin + ")");
    }
}

// The one way into both the log and the sink. Either may be absent. An empty summary keeps an
// event out of the sink while still logging it, which is how heartbeats stay out of the display.
void Session::event(double t, JsonLine line, const std::string& summary, bool routine) {
    if (log_) log_->write(JsonLine().num("t", round_time(t)).merge(line));
    if (on_event_ && !summary.empty()) on_event_(t, summary, routine);
}

// Only appends; the slot is touched later by `flush_outbox`. Order within a channel is therefore
// the order of the calls, whatever the slot's state.
void Session::queue(Channel c, std::string text, std::string reason, double scheduled_at) {
    outbox_[c].push_back(Outgoing{std::move(text), std::move(reason), scheduled_at});
}

// The outbox is flushed twice so that an answer produced while polling can leave in the same pass.
// A queue whose slot was filled by the first flush is simply refused by the second.
void Session::step(double t) {
    run_due_actions(t);  // first, so "heartbeat off" at t also stops the one due at t
    if (cfg_.heartbeat) heartbeat(t);
    flush_outbox(t);
    poll_app(t);
    // The wait is cleared before the file is taken, so one notice leads to one look. With a delay
    // of 3, a notice read at 0.1 is served by the first pass at or after 3.1.
    if (trickle_take_at_ && t >= *trickle_take_at_) {
        trickle_take_at_.reset();
        take_trickle_up_file(t);
    }
    flush_outbox(t);  // answers to what the application just posted
}

// Polls first, so that a last notice is still read and answered on the files. Any delay still
// running is then dropped, because the look at exit happens at once. There is no flush here, which
// keeps answers in the outbox.
void Session::drain(double t) {
    poll_app(t);
    trickle_take_at_.reset();
    take_trickle_up_file(t, true);
}

void Session::heartbeat(double t) {
    // `next_heartbeat_` starts at 0, so the first pass sends one immediately.
    if (!block_ || t < next_heartbeat_) return;
    std::string msg = "<heartbeat/>";
    if (cfg_.wss) msg += "<wss>" + fixed6(*cfg_.wss) + "</wss>";
    if (cfg_.max_wss) msg += "<max_wss>" + fixed6(*cfg_.max_wss) + "</max_wss>";
    if (cfg_.suspend_network) msg += "<suspend_network/>";
    // A slot the application has not emptied yet is tried again next pass.
    if (!channel_at(block_, Channel::heartbeat).send(msg)) return;
    // Keep to the interval's grid; after a long refusal, start afresh from now.
    next_heartbeat_ += cfg_.heartbeat_interval;
    // With an interval of 1 and a heartbeat due at 2, acceptance at 2.1 makes the next one due at
    // 3. Acceptance at 5.5 would also give 3, already past, so it becomes 6.5; otherwise the
    // following passes would send a burst to catch up.
    if (next_heartbeat_ < t) next_heartbeat_ = t + cfg_.heartbeat_interval;
    ++live_.heartbeats_sent;
    event(t,
          JsonLine()
              .str("event", "sent")
              .str("channel", "heartbeat")
              .str("text", msg)
              .str("reason", "heartbeat"),
          "");
}

// Runs every entry due by `t`, so a late pass skips none. The index advances even when an action
// failed with an error event; failed entries are not retried.
void Session::run_due_actions(double t) {
    while (next_action_ < schedule_.size() && schedule_[next_action_].at <= t) {
        run_action(t, schedule_[next_action_]);
        ++next_action_;
    }
}

// Changes files or state at once but only queues messages, so a full slot never holds up the
// entries behind it. An error returns before the queueing, and the application is not told of a
// file that was not written.
void Session::run_action(double t, const ScheduledAction& a) {
    std::string err;
    switch (a.kind) {
        case ActionKind::suspend:
        case ActionKind::resume:
        case ActionKind::quit:
        case ActionKind::abort:
        case ActionKind::network_available:
            queue(Channel::control_request, control_text(a.kind), action_name(a.kind), a.at);
            break;
        case ActionKind::reread: {
            JsonLine settings;
            for (const auto& [k, v] : a.settings) {
                // Changes the session's own copy of the init data, so later rereads build on the
                // settings of earlier ones.
                if (!apply_init_setting(cfg_.init, k, v, &err)) {
                    event(t, JsonLine().str("event", "error").str("text", err), "error: " + err);
                    return;
                }
                settings.str(k, v);
            }
            // The file is rewritten before the request is queued, so an application that reads it
            // on the request finds the new values. With writing turned off, the request still goes
            // out.
            if (cfg_.write_init_data) {
                std::string text;
                if (!init_data_text(cfg_.init, &text, &err) ||
                    !write_file(join_path(cfg_.slot_dir, "init_data.xml"), text, &err)) {
                    event(t, JsonLine().str("event", "error").str("text", err), "error: " + err);
                    return;
                }
                event(
                    t,
                    JsonLine().str("event", "init_data_rewritten").raw("settings", settings.text()),
                    "init_data.xml rewritten");
            }
            queue(Channel::control_request, control_text(a.kind), "reread", a.at);
            break;
        }
        case ActionKind::trickle_down:
            // The file must exist before its notice can reach the slot.
            if (!write_file(join_path(cfg_.slot_dir, a.name), a.text, &err)) {
                event(t, JsonLine().str("event", "error").str("text", err), "error: " + err);
                return;
            }
            event(t,
                  JsonLine()
                      .str("event", "trickle_down_file")
                      .str("name", a.name)
                      .str("content", a.text),
                  "trickle-down file " + a.name + " written");
            queue(Channel::trickle_down, "<have_trickle_down/>", "trickle_down", a.at);
            break;
        case ActionKind::upload_status:
            queue(Channel::trickle_down, "<upload_file_status/>", "upload_status", a.at);
            break;
        case ActionKind::heartbeat_off:
        case ActionKind::heartbeat_on:
            cfg_.heartbeat = a.kind == ActionKind::heartbeat_on;
            live_.heartbeat_on = cfg_.heartbeat;
            // Restarts the grid at this pass. As actions run before the heartbeat check,
            // "heartbeat on" sends one in the same pass.
            next_heartbeat_ = t;
            event(t, JsonLine().str("event", "heartbeat_state").boolean("on", cfg_.heartbeat),
                  cfg_.heartbeat ? "heartbeats on" : "heartbeats off");
            break;
        case ActionKind::send_raw:
            // Sent as given on the chosen channel. The reason "send" matches none of the control
            // reasons, so a raw "<suspend/>" leaves the live state alone.
            queue(a.channel, a.text, "send", a.at);
            break;
    }
}

// Offers at most the front message of each queue to its slot. A full slot keeps only its own
// channel waiting; the other channels go on.
void Session::flush_outbox(double t) {
    if (!block_) return;
    for (auto& [ch, q] : outbox_) {
        if (q.empty()) continue;
        if (!channel_at(block_, ch).send(q.front().text)) continue;  // still full: next pass
        // The record says what went into the slot: a longer text was cut.
        Outgoing o = q.front();
        // Taken before the text is replaced by its fitted form, to tell whether anything was cut
        // and from what length.
        const std::size_t length = o.text.size();
        o.text = std::string(ChannelView::fitted(o.text));
        JsonLine sent = outgoing_json("sent", ch, o);
        std::string note = "sent " + one_line(o.text) + " (" + o.reason + ")";
        if (o.text.size() < length) {
            sent.integer("cut_from", static_cast<std::int64_t>(length));
            note += " WARNING: cut from " + std::to_string(length) + " to " +
                    std::to_string(o.text.size()) + " bytes";
        }
        event(t, sent, note);
        // The live state follows what was put into the slot, not what was scheduled: a resume
        // still waiting leaves the state at "suspended".
        if (ch == Channel::control_request) {
            if (o.reason == "suspend") live_.state = "suspended";
            if (o.reason == "resume") live_.state = "running";
            if (o.reason == "quit") live_.state = "quitting";
            if (o.reason == "abort") live_.state = "aborting";
        }
        q.pop_front();
    }
}

// Takes at most one message from each of the application's channels. Taking empties the slot,
// which lets the application post its next message.
void Session::poll_app(double t) {
    if (!block_) return;
    std::string msg;
    if (channel_at(block_, Channel::status_report).take(&msg)) {
        ++live_.messages_received;
        const StatusFields f = parse_status_report(msg);
        // Values absent from this report keep what an earlier one gave.
        if (f.fraction_done) live_.fraction_done = *f.fraction_done;
        if (f.current_cpu_time) live_.cpu_time = *f.current_cpu_time;
        if (f.checkpoint_cpu_time) live_.checkpoint_cpu = *f.checkpoint_cpu_time;
        event(t,
              JsonLine()
                  .str("event", "message")
                  .str("channel", "status_report")
                  .str("text", msg)
                  .raw("status", status_json(f)),
              "status: " + one_line(msg), true);
    }
    if (channel_at(block_, Channel::graphics_info).take(&msg)) {
        ++live_.messages_received;
        JsonLine j;
        j.str("event", "message").str("channel", "graphics_info").str("text", msg);
        if (const auto url = tag_text(msg, "web_graphics_url")) j.str("web_graphics_url", *url);
        if (const auto addr = tag_text(msg, "remote_desktop_addr")) {
            j.str("remote_desktop_addr", *addr);
        }
        event(t, j, "graphics: " + one_line(msg));
    }
    if (channel_at(block_, Channel::trickle_up).take(&msg)) {
        ++live_.messages_received;
        on_trickle_up(t, msg);
    }
    // The application must leave the two reserved slots alone; anything
    // there means it wrote at the wrong offset.
    for (int i = 0; i < 2; ++i) {
        const Channel c = i == 0 ? Channel::reserved_1 : Channel::reserved_2;
        // Checked only until the first report. After that the slot is no longer read, so repeated
        // stray writes do not fill the log.
        if (!reserved_reported_[i] && channel_at(block_, c).full()) {
            reserved_reported_[i] = true;
            std::string text;
            channel_at(block_, c).take(&text);
            event(t,
                  JsonLine()
                      .str("event", "unexpected")
                      .str("channel", channel_name(c))
                      .str("text", text),
                  std::string("WARNING: the application wrote the unused slot ") + channel_name(c) +
                      ": " + one_line(text));
        }
    }
}

// One notice may announce both a trickle and upload requests. The delay applies only to the
// trickle file; uploads are answered at once.
void Session::on_trickle_up(double t, const std::string& msg) {
    const TrickleUpNotice n = parse_trickle_up_notice(msg);
    event(t,
          JsonLine()
              .str("event", "message")
              .str("channel", "trickle_up")
              .str("text", msg)
              .boolean("new_trickle_up", n.new_trickle_up)
              .boolean("new_upload_file", n.new_upload_file),
          "notice: " + one_line(msg));
    if (n.new_trickle_up) {
        if (cfg_.trickle_take_delay <= 0) {
            take_trickle_up_file(t);
        } else if (!trickle_take_at_) {
            // Set only when no wait is running, so further notices do not push the time back. One
            // look then serves them all.
            trickle_take_at_ = t + cfg_.trickle_take_delay;
        }
    }
    if (n.new_upload_file) answer_upload_requests(t);
}

void Session::take_trickle_up_file(double t, bool at_exit) {
    const std::string path = join_path(cfg_.slot_dir, "trickle_up.xml");
    std::string content;
    bool too_long = false;
    const bool found = read_whole_file(path, &content, &too_long);
    // After the end no file is the normal case and gives no event, whereas after a notice its
    // absence is worth a warning.
    if (at_exit && !found) return;
    if (too_long) {
        // Not taken: a file read only in part is left where it is.
        event(t,
              JsonLine()
                  .str("event", "trickle_up_file")
                  .str("name", "trickle_up.xml")
                  .boolean("found", true)
                  .str("error", "larger than " + std::to_string(kMaxInputFile) + " bytes"),
              "WARNING: trickle_up.xml is larger than " + std::to_string(kMaxInputFile) +
                  " bytes; not taken");
        return;
    }
    if (found) unlink(path.c_str());  // taken: the next trickle gets a fresh file
    if (found) ++live_.trickles_taken;
    JsonLine j;
    j.str("event", "trickle_up_file")
        .str("name", "trickle_up.xml")
        .boolean("found", found)
        .str("content", content);
    if (at_exit) j.boolean("at_exit", true);
    event(t, j,
          found ? std::string(at_exit ? "took trickle_up.xml left at exit: "
                                      : "took trickle_up.xml: ") +
                      one_line(content)
                : "WARNING: trickle-up notice but no trickle_up.xml");
}

// Handles every request file in the slot, since the notice names none. Each gets its own status
// file, and one message covers the whole batch.
void Session::answer_upload_requests(double t) {
    bool any = false;
    const std::string prefix = kUploadRequestPrefix;
    for (const std::string& entry : list_dir(cfg_.slot_dir)) {
        if (entry.rfind(prefix, 0) != 0) continue;
        const std::string name = entry.substr(prefix.size());
        int status = kUploadNotFound;
        // A configured outcome wins over the file's presence, so a failure can be played for a
        // file that exists.
        if (const auto it = cfg_.upload_results.find(name); it != cfg_.upload_results.end()) {
            status = it->second;
        } else if (is_plain_name(name) &&
                   access(join_path(cfg_.slot_dir, name).c_str(), R_OK) == 0) {
            status = 0;
        }
        std::string err;
        const std::string status_file = std::string(kUploadStatusPrefix) + name;
        // The empty name is tested first, so nothing is written for a bare prefix. `err` then
        // stays empty and is filled in below.
        if (name.empty() ||
            !write_file(join_path(cfg_.slot_dir, status_file), upload_status_text(status), &err)) {
            if (err.empty()) err = "empty upload request name " + entry;
            event(t, JsonLine().str("event", "error").str("text", err), "error: " + err);
        } else {
            ++live_.uploads_answered;
            any = true;
            event(t,
                  JsonLine()
                      .str("event", "upload")
                      .str("name", name)
                      .integer("status", status)
                      .str("status_file", status_file),
                  "upload of " + name + ": status " + std::to_string(status));
        }
        // The request goes whether or not it was answered, so the next notice does not process it
        // again.
        unlink(join_path(cfg_.slot_dir, entry).c_str());
    }
    // Queued after all status files are written, so the application finds them when it reads the
    // notice.
    if (any) queue(Channel::trickle_down, "<upload_file_status/>", "upload answer", t);
}

}  // namespace clientsim
