// VirtualBox by release family: what the program does differently for 4.3,
// 5.x, 6.0, 6.1, 7.0, 7.1 and 7.2 in one table, instead of comparisons with
// single releases spread over the callers. A version newer than the newest
// family known behaves as that family; one older than the oldest, or one
// whose text does not read as "N.N.N", as the row before the oldest family
// ("older": the spellings every release understands).
//
// The table is constant data: thread-safe, no initialisation order.
#pragma once

#include <cstddef>
#include <string_view>

struct VBOX_FAMILY {
    const char* name;  // "7.2"; "older" for the fall-back row
    int major;         // the family's first release is major.minor.0
    int minor;
    // modifyvm option spellings. The undashed forms work in every later
    // release too; these are the ones each family documents.
    const char* audio_option;      // "--audio" (until 6.1), "--audio-driver" (7.0)
    const char* clipboard_option;  // "--clipboard" (until 6.0), "--clipboard-mode" (6.1)
    // storagectl's port count of a SATA controller.
    const char* port_count_option;  // "--sataportcount" (until 4.2), "--portcount"
    // Network bandwidth groups (bandwidthctl, --nicbandwidthgroup1).
    bool bandwidth_groups;
    // The first release of the family whose remote-desktop server is part of
    // VirtualBox itself (no extension pack needed); -1 when none is.
    int builtin_vrde_release;
};

extern const VBOX_FAMILY VBOX_FAMILIES[];  // oldest first; [0] is "older"
extern const size_t VBOX_FAMILIES_COUNT;

// The family of a version text as "--version" prints it ("7.2.6r172322",
// "6.1.26_Ubuntur145957").
const VBOX_FAMILY& vbox_family(std::string_view version);
// The newest family known (the last row).
const VBOX_FAMILY& newest_vbox_family();
// Whether remote desktop of this version needs no extension pack.
bool vbox_has_builtin_vrde(std::string_view version);
