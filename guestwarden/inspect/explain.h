// "guestwarden --explain [PATH]": what happened to a job, from its log.
// Reads the slot's stderr.txt (PATH a slot directory or the file itself,
// default the current directory) and the trace file vbox_trace.txt beside
// it when there is one (the clean-up's quiet failures); touches no VM and
// writes no file.
#pragma once

#include <string>

struct LOG_READING;

// The explanation as text: the runs one line each (with, for a run without
// a checkpoint, when the first was due, and the time it spent suspended),
// the last run's ending explained from the table of endings.h, corrected
// where the clean-up left the VM registered, with the lines that decided it
// (the ERROR lines just before it among them) and, where they apply, the
// VirtualBox error, the VM log's tail and the guest's faults, then what
// repeated (failed commands, failed clean-up calls, still-registered
// notes). `source` names what was read.
std::string explain_text(const LOG_READING& reading, const std::string& source);
// The same as one JSON object on one line, with a line feed.
std::string explain_json(const LOG_READING& reading, const std::string& source);

// Reads the log (the last 64 MiB of a larger one), prints the explanation on
// standard output. Returns 0 when a log was read, 1 when there is none or
// it is not a guestwarden log (said on standard output, or in the JSON).
int run_explain(const std::string& path, bool json);
