// The guest fixture: what the end-to-end tests of the guest's files
// (guestwarden/driver/guest_e2e_test.cpp, guest_e2e_long_test.cpp) share
// beyond e2e_support.h: the trickles the client took in one E2E_RUN, read
// from the client's event log. It owns nothing itself; the E2E_JOB it
// reads owns the run's processes and its temporary folder.
#pragma once

#include <string>
#include <vector>

#include "e2e_support.h"

namespace gw_e2e {

// The contents of the trickle files the client took, in order.
inline std::vector<std::string> trickles(const E2E_RUN& r) {
    std::vector<std::string> out;
    for (const auto& l : r.of("trickle_up_file")) {
        if (json_field(l, "found") == "true") out.push_back(json_field(l, "content").value_or(""));
    }
    return out;
}

}  // namespace gw_e2e
