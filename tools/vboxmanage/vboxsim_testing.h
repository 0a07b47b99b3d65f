// Test support for the VBoxManage stand-in's own tests: the test home
// (tests/support/vbox_home.h), the shared polling with a deadline
// (tests/support/test_dir.h, wait_for) and small helpers.
#pragma once

#include <string>

#include "test_dir.h"
#include "vbox_home.h"

namespace vboxsim::simtest {

inline bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace vboxsim::simtest
