// The job's media files, judged before any VM command. See media_check.h.
#include "media_check.h"

#include <cstring>

#include "guest_files.h"
#include "vm_control.h"

namespace {

constexpr size_t VDI_MAGIC_AT = 64;
// Kept as bytes in file order, so the comparison does not depend on the byte order of the host.
constexpr unsigned char VDI_MAGIC[] = {0x7f, 0x10, 0xda, 0xbe};  // 0xBEDA107F, little-endian
// The volume descriptors of ISO 9660 start at sector 16, and the identifier follows a type byte:
// 16 * 2048 + 1 = 32769.
constexpr size_t ISO9660_ID_AT = 32769;
constexpr std::string_view ISO9660_ID = "CD001";

// "the disk image 'vm_image.vdi'", with the option that asks for it.
std::string subject(const MEDIUM_CHECK& m) {
    std::string s = "the " + m.role + " '" + m.file + "'";
    if (!m.element.empty()) s += " (asked for by <" + m.element + ">)";
    return s;
}

// What the project can do instead of shipping the file.
std::string or_drop(const MEDIUM_CHECK& m) {
    // Only a medium that an option asked for can be dropped. The plain disk image has no element,
    // so nothing is added to its message.
    return m.element.empty() ? "" : ", or remove <" + m.element + "/> from vbox_job.xml";
}

}  // namespace

// Looks at the first line only. Without a newline, find gives npos and substr takes the whole
// head.
bool is_client_link_file(std::string_view head) {
    size_t end = head.find('\n');
    std::string_view first = head.substr(0, end);
    return first.find("<soft_link>") != std::string_view::npos;
}

bool has_medium_signature(std::string_view head, MEDIUM_FORMAT format) {
    if (format == MEDIUM_FORMAT::vdi) {
        // The length is tested first, so that a file shorter than 68 bytes is not read past its
        // end.
        return head.size() >= VDI_MAGIC_AT + sizeof VDI_MAGIC &&
               memcmp(head.data() + VDI_MAGIC_AT, VDI_MAGIC, sizeof VDI_MAGIC) == 0;
    }
    // substr throws when its start lies behind the end, so the length test has to come first. A
    // head of fewer than 32774 bytes is never recognised.
    return head.size() >= ISO9660_ID_AT + ISO9660_ID.size() &&
           head.substr(ISO9660_ID_AT, ISO9660_ID.size()) == ISO9660_ID;
}

MEDIUM_CHECK check_medium(const std::string& role, const std::string& file,
                          const std::string& element, MEDIUM_FORMAT format) {
    MEDIUM_CHECK m;
    m.role = role;
    m.file = file;
    m.element = element;
    m.format = format;
    std::string head;
    GUEST_FILE_INFO info = read_guest_file_head(file, head, MEDIUM_HEAD_BYTES);
    // Taken over before the switch, so that the early returns carry them too.
    m.size = info.size;
    m.error = info.error;
    switch (info.status) {
        case GUEST_FILE::absent:
            m.state = MEDIUM_STATE::missing;
            return m;
        case GUEST_FILE::not_regular:
            m.state = MEDIUM_STATE::not_regular;
            m.kind = info.kind;
            return m;
        case GUEST_FILE::unreadable:
        case GUEST_FILE::too_large:  // not given by a head read
            m.state = MEDIUM_STATE::unreadable;
            return m;
        case GUEST_FILE::regular:
            break;
    }
    // The order matters: an empty file and a link file are named as such and never get as far as
    // the signature.
    if (m.size == 0) {
        m.state = MEDIUM_STATE::empty;
    } else if (is_client_link_file(head)) {
        m.state = MEDIUM_STATE::link_file;
    } else {
        // Only recorded: a missing signature leaves the state alone, so it does not make the job's
        // media unusable.
        m.signature = has_medium_signature(head, format);
    }
    return m;
}

// The context ISO takes the place of the disk image. The cache disk counts only together with it;
// enable_cache_disk alone changes nothing here.
MEDIA_CHECK check_job_media(const VM_CONTROL& vm) {
    MEDIA_CHECK c;
    if (vm.enable_isocontextualization) {
        c.media.push_back(check_medium("context ISO image", vm.iso_image_filename,
                                       "enable_isocontextualization", MEDIUM_FORMAT::iso9660));
        if (vm.enable_cache_disk) {
            c.media.push_back(check_medium("cache disk", vm.cache_disk_filename,
                                           "enable_cache_disk", MEDIUM_FORMAT::vdi));
        }
    } else {
        c.media.push_back(check_medium("disk image", vm.image_filename, "", MEDIUM_FORMAT::vdi));
    }
    // Goes over the finished list, so one bad medium does not keep the others from being checked.
    for (const MEDIUM_CHECK& m : c.media) c.usable = c.usable && m.state == MEDIUM_STATE::ok;
    return c;
}

std::string medium_problem(const MEDIUM_CHECK& m) {
    switch (m.state) {
        case MEDIUM_STATE::ok:
            return "";
        case MEDIUM_STATE::missing:
            return subject(m) + " is not in the slot: the job package must hold it under this " +
                   "name" + or_drop(m);
        case MEDIUM_STATE::not_regular:
            return subject(m) + " is a " + m.kind + ", not a regular file: the file itself " +
                   "has to be in the slot, reached without a link";
        case MEDIUM_STATE::empty:
            return subject(m) + " is empty (0 bytes): the job package must hold the " + m.role +
                   " itself";
        case MEDIUM_STATE::link_file:
            return subject(m) + " is a client link file (<soft_link>), not the " + m.role +
                   ": the " + m.role + " has to be copied into the slot, not linked";
        case MEDIUM_STATE::unreadable:
            // The error number was saved by check_medium, because errno may have changed since the
            // read.
            return subject(m) + " cannot be read (" + strerror(m.error) +
                   "): the slot's files must be readable by the program";
    }
    return "";
}
