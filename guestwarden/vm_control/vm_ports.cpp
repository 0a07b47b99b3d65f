// The host-port checks shared by the backends.
#include "vm_ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "gw_log.h"
#include "port_reservation.h"
#include "vm_control.h"

bool port_in_range(int port) {
    return port >= 1 && port <= 65535;
}

bool vm_port_rules_valid(const VM_CONTROL& vm) {
    bool valid =
        vm.pf_guest_port == 0 || (port_in_range(vm.pf_guest_port) &&
                                  (vm.pf_host_port == 0 || port_in_range(vm.pf_host_port)));
    for (const PORT_FORWARD& pf : vm.port_forwards)
        valid = valid && port_in_range(pf.host_port) && port_in_range(pf.guest_port);
    return valid;
}

bool port_bound_elsewhere(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool in_use =
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    close(fd);
    return in_use;
}

bool claim_earlier_port(const std::string& dir, int port, const char* what) {
    bool bound = port_bound_elsewhere(port);
    if (!bound && kelvo_claim_port(dir, port) == 0) return true;
    gw_log(
        "NOTE: host port %d (%s) of the earlier run is held by another process; a new one is "
        "chosen.\n",
        port, what);
    return false;
}
