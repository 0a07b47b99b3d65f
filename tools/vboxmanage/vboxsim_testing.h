// Test support for the VBoxManage stand-in's own tests: the test home
// (tests/support/vbox_home.h) and small helpers.
#pragma once

#include <stdlib.h>

#include <functional>
#include <string>

#include "os_util.h"
#include "vbox_home.h"

namespace vboxsim::simtest {

inline std::string source_dir() {
    const char* d = getenv("GW_SOURCE_DIR");
    return d ? d : GW_SOURCE_DIR;
}

inline bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Polls `pred` every 10 ms until it holds or `timeout_s` passes.
inline bool wait_until(const std::function<bool()>& pred, double timeout_s) {
    double deadline = mono_now() + timeout_s;
    for (;;) {
        if (pred()) return true;
        if (mono_now() > deadline) return false;
        sleep_seconds(0.01);
    }
}

}  // namespace vboxsim::simtest
