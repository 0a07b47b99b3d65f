// The client's init data: who the job runs for, which job it is, the host,
// the proxy, the user's preferences and the runtime's own settings, as the
// kelvo client writes them into "init_data.xml" in the slot directory.
//
// APP_INIT_DATA is the in-memory form of that file; write_init_data_file and
// parse_init_data_file are its writer and reader, byte for byte in the
// client's format.
//
// Ownership: every member is a plain value except project_preferences, a
// malloc'ed text the record owns (released by the destructor and the reader,
// duplicated by copies). The record is large (the host record carries about
// 90 KB of coprocessor bookkeeping): keep it on the heap or in a long-lived
// object rather than on a small thread stack.
//
// Secrets: `authenticator` (the user's account key) and the proxy passwords
// in `proxy_info` are carried as they are and written only into the init
// data file itself; nothing in this unit logs or prints them.
//
// Thread-safety: none; a record belongs to one caller at a time.
#pragma once

#include <cstdio>

#include "hostinfo.h"
#include "prefs.h"
#include "proxy_info.h"

struct APP_INIT_DATA {
    int major_version;  // the client's version
    int minor_version;
    int release;
    int app_version;  // version number of this application
    char app_name[256];
    char symstore[256];      // symbol-store location; carried, not used
    char acct_mgr_url[256];  // account manager address, if any
    // The project's preferences element as raw text, its own start and end
    // tags included, or null. Owned (malloc'ed).
    char* project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];  // unescaped
    char team_name[256];  // unescaped
    char project_dir[256];
    char kelvo_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];  // secret: the user's account key
    int slot;
    int client_pid;  // 0: not given
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time;  // elapsed seconds of earlier runs of this job
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;  // bytes
    double rsc_disk_bound;    // bytes
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;
    int gpu_opencl_dev_index;
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;  // seconds between checkpoints the user allows
    int shm_key;               // -1: use the mapped file
    double wu_cpu_time;        // CPU seconds of earlier runs of this job

    // project_preferences null, the nested records freshly constructed, the
    // other members as clear() sets them.
    APP_INIT_DATA();
    // Constructs the nested records, then copy(src).
    APP_INIT_DATA(const APP_INIT_DATA& src);
    // copy(src) unless src is this record.
    APP_INIT_DATA& operator=(const APP_INIT_DATA& src);
    // Releases project_preferences.
    ~APP_INIT_DATA();

    // Every member from `src`: texts by bounded copy, nested records by
    // value, project_preferences as a fresh duplicate (null stays null; it is
    // also null when the duplicate cannot be allocated). This record's earlier
    // project_preferences is released first. Copying a record onto itself
    // changes nothing.
    void copy(const APP_INIT_DATA& src);
    // Every member to its cleared value: 0, empty, false; gpu_device_num and
    // gpu_opencl_dev_index -1; host, proxy and preference records cleared.
    // Does NOT release project_preferences (call sites that may hold one
    // release it first).
    void clear();
};

// Writes `ai` to `f` in the init data format. Texts are written as they are
// except the user and team names, which are XML-escaped; so another text
// holding "<" or an "&" reference does not read back as it was. A record whose
// project_preferences came from a reader is written with that element nested
// one level deeper (the held text carries its own tags). Returns 0 (a null
// stream gets nothing).
int write_init_data_file(FILE* f, APP_INIT_DATA& ai);

// Reads the init data format from `f` into `ai`.
//
// Without the "app_init_data" start element: reports it on standard error
// and returns ERR_XML_PARSE (-112), `ai` untouched. Otherwise `ai` is
// cleared (fraction_done_start 0, fraction_done_end 1) and filled from the
// elements; a later element overwrites an earlier one; unknown elements and
// elements whose value does not convert or does not fit are skipped, stray
// text is reported and passed over. Errors of the host and proxy readers are
// ignored.
//
// Returns 0 at the end element; ERR_XML_PARSE (-112) when the input ends
// first (what was read stays); the error of the project-preferences capture
// or of the preferences reader as soon as one fails (later elements are not
// read).
int parse_init_data_file(FILE* f, APP_INIT_DATA& ai);

// True when the client's version in `aid` is strictly greater than
// major.minor.release.
bool is_kelvo_client_version_newer(const APP_INIT_DATA& aid, int major, int minor, int release);
