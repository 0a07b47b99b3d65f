// The job description "vbox_job.xml": its elements are read into the VM
// record (the job's options, named as in the file).
//
// JOB_ELEMENTS is the one list of what the file may hold: the reader goes
// through it, the job check (job_check.h) suggests the nearest of its names
// for one it does not know, and the reference docs/job-file.md is tested
// against it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "vm_control.h"

class MIOFILE;

enum class JOB_VALUE {
    text,       // any text; "<name/>" is empty
    real,       // a floating-point number
    boolean,    // "<name/>" (true) or a whole number (not 0: true)
    integer,    // a whole number
    text_list,  // text, repeatable: each one is appended
    rules,      // the nested "port_forward" element, repeatable
};
// "text", "real", "boolean", "integer", "text, repeatable", "nested, repeatable".
const char* job_value_name(JOB_VALUE type);

// One element of "vbox_job": its name, its kind of value, and the member of
// VM_CONTROL it is read into (the one pointer that fits its kind; none for
// `rules`, read by VM_CONTROL::parse_port_forward into `port_forwards`).
struct JOB_ELEMENT {
    const char* name;
    JOB_VALUE type;
    std::string VM_CONTROL::*text = nullptr;
    double VM_CONTROL::*real = nullptr;
    bool VM_CONTROL::*flag = nullptr;
    int VM_CONTROL::*integer = nullptr;
    std::vector<std::string> VM_CONTROL::*list = nullptr;
};
// In the order the reader tries them.
std::span<const JOB_ELEMENT> job_elements();

// The children of "port_forward", in the order VM_CONTROL::parse_port_forward
// tries them.
struct JOB_CHILD {
    const char* name;
    JOB_VALUE type;
};
std::span<const JOB_CHILD> port_forward_children();

// What the reading passed over or stopped at, with the byte offset (from
// the start of the input) just after the item concerned, for the job check
// and the start-up's parse error.
struct JOB_FILE_NOTE {
    enum KIND {
        unexpected_text,   // text directly in "vbox_job"
        unknown_tag,       // a tag that is no element of the list (an end tag included)
        unreadable_value,  // an element of the list whose value or end tag did not read
        dropped_rule,      // a "port_forward" that added nothing (`detail` says why)
    } kind;
    std::string item;    // the tag's name or the text, as read
    std::string detail;  // dropped_rule: the reason
    long offset = 0;
};
struct JOB_FILE_READING {
    // Where the input's first byte lies when it is a text in memory (a
    // stream's offsets come from ftell).
    const char* text_start = nullptr;
    std::vector<JOB_FILE_NOTE> notes;
    // When the reading failed (-112): why, in a few words ("the file ends
    // before </vbox_job>"), and the offset where it stopped.
    std::string error;
    long error_offset = -1;
    // The failure was one of the bounds below (logged as its own refusal).
    bool over_limit = false;
    // Notes beyond the first MAX_JOB_NOTES, counted and not kept.
    long notes_not_kept = 0;
};

// How many notes a reading keeps: a file of a million unknown elements
// costs no more memory than this many.
inline constexpr size_t MAX_JOB_NOTES = 1000;
// How many problems of one kind (unexpected texts, unexpected tags, port
// forwarding rules) the reader logs in full; the rest are one "and N more"
// line when the reading ends, so a job file cannot fill stderr.txt at every
// start.
inline constexpr long JOB_LOG_REPEATS = 5;

// Bounds of the repeatable elements, so that no job file can make the
// program use memory or start-up time without limit. Each is counted while
// the file is read, so nothing beyond a bound is ever stored; a file that
// asks for more is refused as a whole (one "ERROR:" line naming the element
// and the bound, result -112) before any VM command runs.
//
// Forwarded ports: the records all "port_forward" elements add together
// (each element counts its `nports`); each is one command at VM creation.
inline constexpr size_t MAX_FORWARDED_PORTS = 100;
// "copy_to_shared" elements: files copied into "shared" at start-up.
inline constexpr size_t MAX_COPY_TO_SHARED = 100;
// "trickle_trigger_file" elements: names looked for in "shared" while the
// job runs.
inline constexpr size_t MAX_TRICKLE_TRIGGER_FILES = 32;

// Reads "vbox_job.xml" of the slot into `vm`. 0, -108 when it cannot be
// opened, -112 when the root is wrong, the file ends before "</vbox_job>"
// (logged with the line where the reading stopped and the hint to run the
// job check) or it passes one of the bounds above. Values read before a
// failure stay in `vm`.
int parse_job_file(VM_CONTROL& vm);
// Reads only the <hypervisor> element of the slot's "vbox_job.xml", before
// the hypervisor is chosen: the value as the full reading would set it
// (top-level elements only, the last one wins), empty without one. Silent:
// 0, or the code parse_job_file would give (-108, -112) when the file
// cannot be opened or read to its end, and `value` is then empty: such a
// file runs the start-up as one that asks for nothing, so that its full
// reading ends the start as before there was a choice.
int read_job_hypervisor(std::string& value);
// The reading part of parse_job_file over an open stream (the file, or a
// text in memory): parse_start("vbox_job") and the element loop. 0 or -112.
// With `reading`, what the loop passed over is also recorded there.
int parse_job_xml(VM_CONTROL& vm, MIOFILE& in, JOB_FILE_READING* reading = nullptr);

// Line and column (both from 1) of the byte before `offset` in `text` (the
// last byte of an item that ends there); 1, 1 for offset 0.
struct TEXT_POSITION {
    int line = 1;
    int column = 1;
};
TEXT_POSITION text_position(std::string_view text, long offset);
