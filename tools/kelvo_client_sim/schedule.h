// The run's schedule: what the stand-in does to the application and when.
//
// One entry per line, the same syntax on the command line (--at 'LINE') and in
// a script file (--script FILE):
//
//   TIME ACTION [ARGUMENTS]      # comment
//
// TIME is seconds since the application was started ("2", "0.5", "3s"), or
// "+SECONDS" after the entry before it in the same source. Actions:
//
//   suspend | resume | quit | abort | network_available | upload_status
//   reread [NAME=VALUE ...]      rewrite init_data.xml with these changes,
//                                then send "<reread_app_info/>"
//   trickle_down FILE [TEXT]     write FILE (a plain name) into the slot,
//                                then send "<have_trickle_down/>" (the
//                                application finds only names containing
//                                "trickle_down")
//   heartbeat off | on           stop or restart the heartbeats
//   send CHANNEL TEXT            send TEXT as it stands on a client-to-
//                                application channel (control_request,
//                                heartbeat, trickle_down)
//
// TEXT runs to the end of the line; "\n", "\t", "\\", "\#" and "\xHH" stand
// for a newline, a tab, a backslash, '#' and any byte.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "shm_block.h"

namespace clientsim {

enum class ActionKind {
    suspend,
    resume,
    quit,
    abort,
    network_available,
    upload_status,
    reread,
    trickle_down,
    heartbeat_off,
    heartbeat_on,
    send_raw,
};

// The action's word as the schedule writes it ("suspend", "heartbeat off" ...).
const char* action_name(ActionKind k);

struct ScheduledAction {
    double at = 0;  // seconds since the application started
    ActionKind kind = ActionKind::suspend;
    // reread: settings to apply, in order.
    std::vector<std::pair<std::string, std::string>> settings;
    // trickle_down: the file name; send_raw: unused.
    std::string name;
    // trickle_down: file contents; send_raw: the message.
    std::string text;
    // send_raw: the channel.
    Channel channel = Channel::control_request;
    // Where the entry came from ("script.txt:3", "--at #2"), for messages.
    std::string origin;
};

// Parses one schedule line. `previous_at` is the time of the entry before it
// in the same source (for "+SECONDS"). Returns 1 and fills `out` for an
// entry, 0 for a blank or comment line, -1 with a message in `err` (without
// the origin) for a line that is not valid.
int parse_schedule_line(const std::string& line, double previous_at, ScheduledAction* out,
                        std::string* err);

// Parses a whole script text; `source` names it in messages ("FILE:LINE: ...").
// Appends the entries to `out`. False with `err` at the first bad line.
bool parse_schedule_text(const std::string& text, const std::string& source,
                         std::vector<ScheduledAction>* out, std::string* err);

// Orders entries by time; entries of equal time keep their given order.
void sort_schedule(std::vector<ScheduledAction>* entries);

// Replaces the escapes listed above; false for a malformed escape.
bool unescape_text(const std::string& in, std::string* out);

}  // namespace clientsim
