// The job description "vbox_job.xml": its elements are read into the VM
// record (the job's options, named as in the file).
#pragma once

class MIOFILE;
class VBOX_VM;

// Reads "vbox_job.xml" of the slot into `vm`. 0, -108 when it cannot be
// opened, -112 when the root is wrong or the file ends before "</vbox_job>".
// Values read before a failure stay in `vm`.
int parse_job_file(VBOX_VM& vm);
// The reading part of parse_job_file over an open stream (the file, or a
// text in memory): parse_start("vbox_job") and the element loop. 0 or -112.
int parse_job_xml(VBOX_VM& vm, MIOFILE& in);
