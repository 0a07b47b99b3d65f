// Test support for the VBoxManage stand-in's own tests: the test home
// (tests/support/vbox_home.h), the shared polling with a deadline
// (tests/support/test_dir.h, wait_for) and small helpers.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "test_dir.h"
#include "vbox_home.h"

namespace vboxsim::simtest {

inline bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Whether `text`, from byte `from` on, holds each of `parts` in this order;
// the first part missing is named in `missing`.
inline bool has_in_order(const std::string& text, size_t from,
                         const std::vector<std::string>& parts, std::string& missing) {
    size_t at = std::min(from, text.size());
    for (const std::string& part : parts) {
        size_t p = text.find(part, at);
        if (p == std::string::npos) {
            missing = part;
            return false;
        }
        at = p + part.size();
    }
    missing.clear();
    return true;
}

// The state lines VirtualBox writes to VBox.log for a change of the VM's
// own state and for the console's.
inline std::string vmm_change(const std::string& from, const std::string& to) {
    return "Changing the VM state from '" + from + "' to '" + to + "'";
}
inline std::string console_state(const std::string& state) {
    return "Console: Machine state changed to '" + state + "'\n";
}

}  // namespace vboxsim::simtest
