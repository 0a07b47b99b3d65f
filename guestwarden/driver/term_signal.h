// SIGTERM, as a system shutting down sends it to every process of the
// client's service (and the client stand-in's --timeout): the job is ended
// like a quit, with the VM powered off and kept registered for the restart,
// never by dying on the spot with the VM still running.
//
// The handler only records the signal (one lock-free atomic store, safe in a
// handler on any thread). The main thread acts on it where it may wait
// long: each pass of the monitoring loop, the waits of start-up once the VM
// may exist, and between the start-up steps before that. The final teardown
// and kelvo_finish do not look at it, so a SIGTERM never cuts a teardown
// short into leaving a VM behind.
#pragma once

#include <atomic>

// Installs the handler for SIGTERM (SA_RESTART, so that system calls under
// way go on). Called once, on the main thread, before any VM command.
void install_term_handler();

// Whether a SIGTERM has arrived since install_term_handler.
bool term_requested();

// The flag the handler sets, for code below the driver that polls it
// (VM_CONTROL::stop_request).
const std::atomic<int>& term_request_flag();
