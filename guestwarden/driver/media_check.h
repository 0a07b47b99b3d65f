// The job's media files in the slot, looked at before any VM command: the
// files VM creation attaches must be there as regular, non-empty files
// reached without a link, and none may be a client link file (a small text
// whose first line holds a "<soft_link>" element, which the client leaves
// where a project asked for a file to be linked instead of copied; attached
// as a disk it would boot nothing). The same findings serve the start-up,
// which refuses such a job before anything is registered, and the job check
// (job_check.h), which also reports each file's size and whether it starts
// like a medium of its kind.
//
// Paths are relative to the working directory (the slot) and reached
// through the guest-file walk (guest_files.h): no link is followed anywhere
// on the way. At most the first MEDIUM_HEAD_BYTES of a file are read.
// Nothing is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class VM_CONTROL;

enum class MEDIUM_FORMAT { vdi, iso9660 };

enum class MEDIUM_STATE {
    ok,
    missing,      // nothing under the name
    not_regular,  // a link, a folder, a FIFO ... (`kind` says which), or a link on the way
    empty,        // a regular file of 0 bytes
    link_file,    // a client link file in the medium's place
    unreadable,   // could not be examined or read (`error` holds errno)
};

// Enough for the ISO 9660 signature at 32769.
constexpr size_t MEDIUM_HEAD_BYTES = 65536;

struct MEDIUM_CHECK {
    std::string role;     // "disk image", "cache disk", "context ISO image"
    std::string file;     // its name in the slot
    std::string element;  // the job-file option that asks for it; empty for the disk image
    MEDIUM_FORMAT format = MEDIUM_FORMAT::vdi;
    MEDIUM_STATE state = MEDIUM_STATE::ok;
    const char* kind = "";  // for not_regular
    long long size = 0;     // bytes, for a regular file
    int error = 0;
    // For a file in the ok state: whether its first bytes carry its kind's
    // signature (the VDI header's magic, the ISO 9660 volume descriptor).
    bool signature = false;
};

struct MEDIA_CHECK {
    std::vector<MEDIUM_CHECK> media;  // in the order VM creation attaches them
    bool usable = true;               // every one is in the ok state
};

// Whether the first line of `head` (up to its first line feed, or all of
// it) holds a "<soft_link>" start tag.
bool is_client_link_file(std::string_view head);
// Whether `head` starts like a medium of `format`: VDI, the header magic
// 0xBEDA107F (little-endian) at byte 64; ISO 9660, "CD001" at byte 32769.
bool has_medium_signature(std::string_view head, MEDIUM_FORMAT format);

// Looks at one medium.
MEDIUM_CHECK check_medium(const std::string& role, const std::string& file,
                          const std::string& element, MEDIUM_FORMAT format);

// The media VM creation attaches for the job options in `vm`: the context
// ISO image (`iso_image_filename`) and, with `enable_cache_disk`, the cache
// disk (`cache_disk_filename`) when `enable_isocontextualization` is set;
// otherwise the disk image (`image_filename`). The names must have been set
// (start-up's naming step).
MEDIA_CHECK check_job_media(const VM_CONTROL& vm);

// One line (no line end) saying what is wrong with `m` and what the project
// must change; empty for the ok state.
std::string medium_problem(const MEDIUM_CHECK& m);
