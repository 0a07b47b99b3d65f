// Guest OS types the stand-in knows: identifier and description as
// VirtualBox lists them. Lookup is case-insensitive.
#pragma once

#include <span>
#include <string>

namespace vboxsim {

struct OsType {
    const char* id;
    const char* description;
};

// Every known type, in the order "list ostypes" prints them.
std::span<const OsType> all_ostypes();

// The known type of `id`, or nullptr.
const OsType* find_ostype(const std::string& id);

}  // namespace vboxsim
