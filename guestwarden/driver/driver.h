// The driver: the program's start-up, its once-a-second monitoring loop, the
// checkpoint and progress files, guest context and guest trigger files. It
// owns one VM_CONTROL and one APP_INIT_DATA for the whole run and ends only
// through kelvo_finish, kelvo_temporary_exit or the direct return 197.
#pragma once

#include <string>

struct APP_INIT_DATA;
struct DRIVER_OPTIONS;
class VM_CONTROL;

// Elapsed running time of the job in seconds: advances only while neither
// the client nor the VM is suspended; restored from the checkpoint file.
extern double elapsed_time;
// Seconds between periodic trickles ("--trickle"); 0: none.
extern double trickle_period;

// The job's run with the command line `opts` (the side commands, "--help"
// and "--version" are the entry point's, main.cpp): start-up, monitoring,
// end. It never returns: kelvo_finish, a temporary exit, or status 197 at
// once when the checkpoint's elapsed time already exceeds the job duration.
int guestwarden_main(const DRIVER_OPTIONS& opts);

// Applies the user's CPU and network limits from `aid` to the VM.
void set_throttles(APP_INIT_DATA& aid, VM_CONTROL& vm);

// "vbox_checkpoint.txt": elapsed time, CPU time and the two host ports.
// Written crash-safe (scratch file, flush, rename); a failed write keeps the
// previous checkpoint, is logged and returns false (true once the new one is
// in place, even when the folder's sync after the rename failed).
bool write_checkpoint(double elapsed, double cpu, VM_CONTROL& vm);
// Zeroes all four, then takes them from the file only when all four read.
void read_checkpoint(double& elapsed, double& cpu, VM_CONTROL& vm);
// "vbox_job_ended.txt": the status of an ending that goes to kelvo_finish,
// written (crash-safe, like the checkpoint) before its teardown begins, so
// that a run killed in the teardown or in kelvo_finish's pause is finished
// by its restart with that status instead of being started again. A failed
// write is logged.
void write_job_ended(int status);
// True with `status` when the marker holds one int ("%d\n"). No marker:
// false, nothing logged; one that cannot be read or holds anything else:
// false, logged (the job starts normally).
bool read_job_ended(int& status);
// The last number of the guest's progress file, clamped to 0..1; unchanged
// when the file cannot be read.
void read_fraction_done(double& fraction_done, VM_CONTROL& vm);

// Writes the guest's context into the floppy image once the VM is online.
void set_floppy_image(APP_INIT_DATA& aid, VM_CONTROL& vm);
// Sends the periodic "cpu_time" trickle when `trickle_period` has passed.
void check_trickle_period();
// Writes "vbox_remote_desktop.xml" and announces the remote desktop address.
void set_remote_desktop_info(APP_INIT_DATA& aid, VM_CONTROL& vm);
