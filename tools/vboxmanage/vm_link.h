// The link between VBoxManage commands and a running VM process: starting
// the VM process detached (double fork, its own session, standard streams on
// /dev/null, so it is no child of the caller and holds none of its pipes),
// and the request/reply exchange over the VM's control socket.
//
// Protocol: one request line per connection ("pause", "resume", "poweroff",
// "savestate", "cap N", "cable I on|off", "snapshot", "snapshot-delete",
// "stats", "guesttime"); one reply line, "ok[ <values>]" or "err <reason>".
#pragma once

#include <optional>
#include <string>

namespace vboxsim {

// The abstract-namespace socket name of a VM of a home (no file on disk, no
// path length limit; the home's hash keeps two homes apart).
std::string control_socket_name(const std::string& home, const std::string& uuid);

// Sends `request` and waits up to `timeout_s` for the reply line (without
// its line feed). nullopt when the VM process cannot be reached or does not
// answer in time.
std::optional<std::string> vm_request(const std::string& home, const std::string& uuid,
                                      const std::string& request, double timeout_s);

struct StartOutcome {
    bool started = false;
    int pid = 0;
    std::string failure;  // when not started: "status\ttext" from the VM, or empty
};

// Starts the VM process for machine `uuid` of `home` and waits up to
// `timeout_s` until it reports that the machine runs (or why it cannot).
// Binds and listens on the VM's control socket (non-blocking,
// close-on-exec). Returns the descriptor, or -1 when the name is taken or
// the socket cannot be made.
int listen_control_socket(const std::string& home, const std::string& uuid);

StartOutcome spawn_vm_process(const std::string& home, const std::string& uuid, double timeout_s);

}  // namespace vboxsim
