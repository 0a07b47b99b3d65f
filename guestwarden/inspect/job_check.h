// "--check-job [DIR]": whether a job package (the folder DIR, by default the
// working directory) would run, for a project to run before it ships the
// package. It reads "vbox_job.xml" with the program's own reader and
// reports what that reader lets through (elements it does not know, with
// the nearest known name; values it could not read; port-forwarding rules
// it drops), the position of a reading error (an element left open: the
// line where it opened), values that are out of range, file names that
// leave the slot, <copy_to_shared> files the package lacks, options that
// have no effect as written (a problem where the job asks for something that
// will then not happen: forwarding, triggers, input files);
// then the media as start-up judges them (media_check.h) with their size and
// whether they start like media of their kind; and, when VBoxManage is on
// the search path, the OS type against "list ostypes" and the memory asked
// against the host's ("list hostinfo").
//
// Offline and read-only: no VM command, no trace or replay file, no runtime,
// nothing written in the package. The facts are gathered once
// (gather_job_facts) and judged by a pure function (evaluate_job); the
// report has the shape and the printers of the host check (check_report.h).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check_report.h"
#include "job_file.h"
#include "media_check.h"
#include "vbox.h"

// Edit distance (insertions, deletions, substitutions of one byte).
size_t edit_distance(std::string_view a, std::string_view b);
// The candidate nearest to `name` when it is near enough to be a slip of
// the keyboard (at most a third of the name's length, at least 2, at most
// the name's length less one); empty otherwise. Ties: the first.
std::string nearest_name(std::string_view name, const std::vector<std::string>& candidates);

struct JOB_FACTS {
    std::string dir;           // the package folder as given
    bool dir_entered = false;  // it could be made the working directory
    int dir_error = 0;

    std::string job_path;  // where "vbox_job.xml" led (a client link file resolved)
    bool job_read = false;
    int job_error = 0;     // errno when it could not be read
    std::string job_kind;  // what the job file is when it is no regular file ("a FIFO")
    bool job_too_large = false;
    std::string job_text;

    int parse_result = 0;  // parse_job_xml's
    JOB_FILE_READING reading;
    std::unique_ptr<VBOX_VM> vm;  // the options as read (names of the media set)

    MEDIA_CHECK media;  // only when the job file was read
    // The names of <copy_to_shared> (those inside the slot) that are no
    // regular file of the package, in file order.
    std::vector<std::string> copy_sources_missing;

    std::string vboxmanage;  // VBoxManage on PATH, empty: not found
    bool ostypes_read = false;
    std::vector<std::string> ostypes;
    bool host_memory_read = false;
    long long host_memory_mb = 0;

    JOB_FACTS();
    ~JOB_FACTS();
};

// The lines for `facts`, in this order: package, job_file, then one per
// reading note and value finding, the media, os_type and memory. A problem
// is what keeps the job from running as the project meant it (the job ends
// at start-up, VM creation fails, or the program ignores what was written);
// a warning is worth a look (an option without effect, a file that does not
// start like a medium, something not checked).
HOST_CHECK_REPORT evaluate_job(const JOB_FACTS& facts);

// The report as text: the lines of check_items_text and a summary.
std::string job_report_text(const HOST_CHECK_REPORT& report);

// Fills `facts` for the package `dir`, which it makes the working directory
// (the process ends after the check). `vmimage` as "--vmimage" gives it.
// Reading errors of the job file are logged on standard error as start-up
// logs them.
void gather_job_facts(const std::string& dir, int vmimage, JOB_FACTS& facts);

// The whole check, the report on standard output (text, or JSON with
// `json`). 0 when the package would run, 1 otherwise.
int run_job_check(const std::string& dir, int vmimage, bool json);
