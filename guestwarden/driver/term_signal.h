// The terminating signals: SIGTERM (a system shutting down sends it to every
// process of the client's service, and the client stand-in's --timeout),
// SIGINT (Ctrl-C of a job run by hand), SIGHUP (its terminal or SSH session
// closed) and SIGQUIT. Each ends the job like a quit, with the VM powered off
// and kept registered for the restart, never by dying on the spot with the
// VM still running and nobody managing it.
//
// The handler only records which signal came (one lock-free atomic store)
// and writes one byte to a self-pipe (non-blocking, close-on-exec), both safe
// in a handler on any thread. The main thread acts on it where it may wait
// long: each pass of the monitoring loop, the waits of start-up once the VM
// may exist, and between the start-up steps before that. A VBoxManage run
// under way watches the pipe's read end (VBOX_VM::stop_fd) and is ended as a
// time-out would end it. The final teardown and kelvo_finish do not look at
// it, so a signal never cuts a teardown short into leaving a VM behind.
#pragma once

#include <atomic>

// Installs the handler for the four signals (SA_RESTART, so that system calls
// under way go on) and makes the pipe. SIGINT, SIGHUP and SIGQUIT stay
// ignored when this process was started with them ignored (nohup, a
// background job of a shell without job control): whoever started it asked
// for that. Called once, on the main thread, before any VM command.
void install_term_handler();

// Whether one of the signals has arrived since install_term_handler.
bool term_requested();

// The name of the first signal that arrived ("SIGTERM", "SIGINT", ...);
// "SIGTERM" when none has.
const char* term_signal_name();

// The flag the handler sets, for code below the driver that polls it
// (VM_CONTROL::stop_request).
const std::atomic<int>& term_request_flag();

// The read end of the self-pipe: readable once a signal has arrived, and
// from then on (nothing ever reads it). -1 when the pipe could not be made;
// the flag alone then tells of a signal.
int term_request_fd();
