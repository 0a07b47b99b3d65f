// The host ports a VM listens on (its forwarded port, its remote desktop),
// as every hypervisor's backend reserves them: a port an earlier run chose
// (read back from the checkpoint) is claimed again only when no other
// program has bound it and no other job holds its reservation.
#pragma once

#include <string>

class VM_CONTROL;

// Whether `port` is a TCP port number (1 to 65535).
bool port_in_range(int port);

// Whether every rule of the record names real ports: the job file's single
// rule (its host port may still be 0: chosen at creation) and each of
// `port_forwards`. A port of the record may come from the checkpoint file.
bool vm_port_rules_valid(const VM_CONTROL& vm);

// Whether a socket of another program is bound to `port` on the loopback
// address (where the VM's rules listen): a bind to it fails as in use.
bool port_bound_elsewhere(int port);

// Claims `port` for this run in the reservation folder `dir`: true when it
// is now reserved here and no other program has bound it. Otherwise logs
// that the port (`what`: "port forwarding", "remote desktop") is held and a
// new one is chosen, and returns false.
bool claim_earlier_port(const std::string& dir, int port, const char* what);
