// The job description "vbox_job.xml": its elements are read into the VM
// record (the job's options, named as in the file).
#pragma once

#include <cstddef>

class MIOFILE;
class VBOX_VM;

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
// or it passes one of the bounds above. Values read before a failure stay
// in `vm`.
int parse_job_file(VBOX_VM& vm);
// The reading part of parse_job_file over an open stream (the file, or a
// text in memory): parse_start("vbox_job") and the element loop. 0 or -112.
int parse_job_xml(VBOX_VM& vm, MIOFILE& in);
