// TCP ports reserved across the processes of one machine: two programs that
// choose a port at the same moment (each by binding to port 0 and releasing
// it) may be handed the same one, and neither holds it until its VM listens
// on it. A reservation is an exclusive lock (flock) on a file
// "guestwarden-port-N.lock" in a directory both share (the VirtualBox home),
// held on a descriptor of this process: the kernel drops it when the process
// ends, however it ends, so a reservation never outlives its owner and a
// file left by a dead owner is simply taken over.
//
// Thread-safety: the calls may come from any thread (one lock guards this
// process's reservations). Nothing here throws. The descriptors are
// close-on-exec: no child inherits a reservation.
#pragma once

#include <functional>
#include <string>

// Chooses a port with `ask` (which stores a candidate in its argument and
// returns 0, or an error) and reserves it in `dir`: a candidate that another
// reservation holds (of any process, this one included) is passed over and
// `ask` is called again, at most 64 times. Stores the port in `port`.
// Results: 0; the error of `ask`; -180 (ERR_BIND) when every candidate was
// reserved. With an empty `dir`, or one where the lock file cannot be made,
// the first candidate is taken unreserved (the port is then only as safe as
// `ask` makes it).
int kelvo_reserve_port_from(const std::string& dir, const std::function<int(int&)>& ask, int& port);

// The same with the system's choice (kelvo_get_port with `is_remote`).
int kelvo_reserve_port(const std::string& dir, bool is_remote, int& port);

// Reserves the given `port` in `dir` (a port chosen by an earlier run, read
// back from its checkpoint): 0 once this process holds it (also when it
// held it already, or `dir` cannot hold reservations); -180 (ERR_BIND)
// when another process's reservation holds it.
int kelvo_claim_port(const std::string& dir, int port);

// Gives up this process's reservation of `port` in `dir` and removes its
// lock file; nothing when this process holds none.
void kelvo_release_port(const std::string& dir, int port);

// Whether this process holds a reservation of `port` in `dir`.
bool kelvo_port_reserved_here(const std::string& dir, int port);
