// OpenCL device properties as the kelvo client reports them inside its
// coprocessor and host records (init_data.xml), with their XML reader and
// writer and the one-line description used in log text.
//
// The records are plain values: copy them freely. Nothing here is shared
// between threads; each record belongs to one caller at a time. Readers never
// fail on bad values: a value that does not convert is ignored and the member
// keeps what it had; every text is cut to its member's size less one.
#pragma once

#include <cstdint>

class XML_PARSER;
class MIOFILE;

// Values of OPENCL_DEVICE_PROP::is_used (the client's view of the device).
enum : int {
    OPENCL_DEVICE_UNUSED = 0,   // found, not used by the client
    OPENCL_DEVICE_USED = 1,     // used by the client
    OPENCL_DEVICE_IGNORED = 2,  // excluded by the user's configuration
};

struct OPENCL_DEVICE_PROP {
    void* device_id;  // the device handle of the OpenCL library; never read or written
    char name[256];
    char vendor[256];
    uint32_t vendor_id;
    int available;  // written as 0 or 1
    uint64_t half_fp_config;
    uint64_t single_fp_config;
    uint64_t double_fp_config;
    int endian_little;  // written as 0 or 1
    uint64_t execution_capabilities;
    char extensions[1024];
    uint64_t global_mem_size;      // bytes
    uint64_t local_mem_size;       // bytes
    uint32_t max_clock_frequency;  // MHz
    uint32_t max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    int device_version_int;      // derived from opencl_device_version: major*100 + minor
    int opencl_driver_revision;  // derived from opencl_device_version: "(N.M)" * 100
    char opencl_driver_version[32];
    int device_num;
    double peak_flops;
    int is_used;  // OPENCL_DEVICE_*
    double opencl_available_ram;
    int opencl_device_index;

    OPENCL_DEVICE_PROP() { clear(); }
    // Every member to zero or empty text, the handle to null.
    void clear();

    // Reads the children of the element whose start tag `xp` has just
    // returned, up to `end_tag` (for example "/coproc_opencl"). At the end
    // tag it derives device_version_int and opencl_driver_revision and
    // returns 0; returns ERR_XML_PARSE (-112) when the input ends first.
    // Unknown elements are ignored one item at a time (no recursion).
    int parse(XML_PARSER& xp, const char* end_tag);

    // Writes the element `tag` (indented by three blanks, children by six).
    // `full` adds is_used, device_num, peak_flops, opencl_available_ram and
    // opencl_device_index; every writer of the host records uses the short
    // form.
    void write_xml(MIOFILE& out, const char* tag, bool full = false) const;

    // From a device version of the form "OpenCL <major>.<minor>" stores and
    // returns major*100 + minor; for any other text (or numbers too large for
    // an int) device_version_int is left as it was and returned.
    int get_device_version_int();

    // Searches opencl_device_version backwards (from its last character down
    // to its second) for "("; the number after it times 100, rounded to the
    // nearest integer, is stored and returned. 0 when there is no "(" or the
    // number does not fit an int.
    int get_opencl_driver_revision();

    // One line for the log: "OpenCL: <kind> <device_num>: <details>", with
    // " (not used)" or " (ignored by config)" after the number unless the
    // device is used. Always NUL-terminated within `len` (len > 0).
    void description(char* buf, int len, const char* kind) const;
};

// The OpenCL properties of one CPU platform.
struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    OPENCL_DEVICE_PROP opencl_prop;

    OPENCL_CPU_PROP() { clear(); }
    // Empties platform_vendor and clears opencl_prop.
    void clear();

    // Reads up to "/opencl_cpu_prop" (start tag already read). Clears first.
    // Returns 0, or ERR_XML_PARSE (-112) when platform_vendor is empty at the
    // end tag, when the input ends first, or when the nested
    // "opencl_cpu_info" element is cut off.
    int parse(XML_PARSER& xp);

    // "<opencl_cpu_prop>" with platform_vendor and the short-form properties
    // under "opencl_cpu_info".
    void write_xml(MIOFILE& out) const;

    // "OpenCL CPU: <name> (OpenCL driver vendor: <platform_vendor>, driver
    // version <v>, device version <v>)". Always NUL-terminated (len > 0).
    void description(char* buf, int len) const;
};

// Text-element reader shared by the host, coprocessor and proxy readers:
// like XML_PARSER::parse_str for `name`, but a value longer than the
// destination is cut to `len` - 1 characters instead of being refused (up to
// the parser's limit for one text value, beyond which it is refused).
// Returns true when the element was recognised and consumed.
bool parse_text_cut(XML_PARSER& xp, const char* name, char* buf, int len);

// Reads a decimal integer at `p` the way "%d" does (leading blanks and a
// sign allowed) and moves `p` past it. False, with `p` unmoved, when there is
// no number or it does not fit an int.
bool scan_int(const char*& p, int& value);
