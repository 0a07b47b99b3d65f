// OpenCL device and CPU-platform properties: reader, writer, derived
// version numbers and descriptions.
#include "opencl_props.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error.h"
#include "miofile.h"
#include "parse.h"

namespace {

constexpr double MEGA = 1048576.0;

}  // namespace

// Returns false when the parser does not accept the current item as `name`, leaving `buf`
// unchanged, so callers can try one name after another. `len` is the whole size of `buf`, NUL
// included.
bool parse_text_cut(XML_PARSER& xp, const char* name, char* buf, int len) {
    // Read through the parser's largest text buffer so that any value it can
    // hold is cut to the member rather than refused.
    std::string value;
    if (!xp.parse_string(name, value)) return false;
    // Passing the value through "%s" keeps percent signs in it from acting as a format. With len
    // 4, "abcdef" is stored as "abc".
    if (len > 0) snprintf(buf, static_cast<size_t>(len), "%s", value.c_str());
    return true;
}

// Reads a decimal int at p and moves p just past it; on failure neither p nor `value` changes.
// Leading white space is accepted, which lets get_device_version_int() start right after "OpenCL"
// in "OpenCL 1.2".
bool scan_int(const char*& p, int& value) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not reset it on success, so an old ERANGE would
    // otherwise be taken for a failure.
    errno = 0;
    long x = strtol(p, &end, 10);
    // end == p means there were no digits. The int limits matter where long is wider than int.
    if (end == p || errno == ERANGE || x < INT_MIN || x > INT_MAX) return false;
    p = end;
    value = static_cast<int>(x);
    return true;
}

void OPENCL_DEVICE_PROP::clear() {
    // Every member is a number, a text or a pointer: zero bytes are the
    // cleared state of each.
    memset(static_cast<void*>(this), 0, sizeof(*this));
}

// Reads members in any order up to `end_tag`, which includes the slash, as in "/opencl_cpu_info".
// Tags not listed are passed over. Nothing is cleared first, so a member without a tag keeps its
// value; callers wanting a fresh record call clear() beforehand. Running out of input before the
// end tag gives ERR_XML_PARSE.
int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    while (!xp.next_item()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.current_item, end_tag)) {
            // Both numbers come from opencl_device_version, which may appear anywhere in the
            // record, so they are computed only once the whole record has been read. write_xml()
            // does not write them.
            get_device_version_int();
            get_opencl_driver_revision();
            return 0;
        }
        unsigned long ul;
        int i;
        if (parse_text_cut(xp, "name", name, sizeof(name))) continue;
        if (parse_text_cut(xp, "vendor", vendor, sizeof(vendor))) continue;
        // The parser fills an unsigned long, which can be wider than the 32-bit member, so a local
        // takes the value first.
        if (xp.parse_ulong("vendor_id", ul)) {
            vendor_id = static_cast<uint32_t>(ul);
            continue;
        }
        if (xp.parse_int("available", available)) continue;
        if (xp.parse_ulonglong("half_fp_config", half_fp_config)) continue;
        if (xp.parse_ulonglong("single_fp_config", single_fp_config)) continue;
        if (xp.parse_ulonglong("double_fp_config", double_fp_config)) continue;
        if (xp.parse_int("endian_little", endian_little)) continue;
        if (xp.parse_ulonglong("execution_capabilities", execution_capabilities)) continue;
        if (parse_text_cut(xp, "extensions", extensions, sizeof(extensions))) continue;
        if (xp.parse_ulonglong("global_mem_size", global_mem_size)) continue;
        if (xp.parse_ulonglong("local_mem_size", local_mem_size)) continue;
        if (xp.parse_int("max_clock_frequency", i)) {
            max_clock_frequency = static_cast<uint32_t>(i);
            continue;
        }
        if (xp.parse_int("max_compute_units", i)) {
            max_compute_units = static_cast<uint32_t>(i);
            continue;
        }
        if (parse_text_cut(xp, "opencl_platform_version", opencl_platform_version,
                           sizeof(opencl_platform_version))) {
            continue;
        }
        if (parse_text_cut(xp, "opencl_device_version", opencl_device_version,
                           sizeof(opencl_device_version))) {
            continue;
        }
        if (parse_text_cut(xp, "opencl_driver_version", opencl_driver_version,
                           sizeof(opencl_driver_version))) {
            continue;
        }
        // This and the tags below are written by write_xml() only when `full` is set; in shorter
        // records these members keep the values they had.
        if (xp.parse_int("is_used", is_used)) continue;
        if (xp.parse_int("device_num", device_num)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_double("opencl_available_ram", opencl_available_ram)) continue;
        if (xp.parse_int("opencl_device_index", opencl_device_index)) continue;
    }
    return ERR_XML_PARSE;
}

// `tag` comes without a slash, while parse() expects the same name with one. The casts match the
// arguments to %lu and %llu whatever types the platform uses for fixed-width integers, and the two
// flags are written as 0 or 1 whatever non-zero value they hold.
void OPENCL_DEVICE_PROP::write_xml(MIOFILE& out, const char* tag, bool full) const {
    out.printf(
        "   <%s>\n"
        "      <name>%s</name>\n"
        "      <vendor>%s</vendor>\n"
        "      <vendor_id>%lu</vendor_id>\n"
        "      <available>%d</available>\n"
        "      <half_fp_config>%llu</half_fp_config>\n"
        "      <single_fp_config>%llu</single_fp_config>\n"
        "      <double_fp_config>%llu</double_fp_config>\n"
        "      <endian_little>%d</endian_little>\n"
        "      <execution_capabilities>%llu</execution_capabilities>\n"
        "      <extensions>%s</extensions>\n"
        "      <global_mem_size>%llu</global_mem_size>\n"
        "      <local_mem_size>%llu</local_mem_size>\n"
        "      <max_clock_frequency>%lu</max_clock_frequency>\n"
        "      <max_compute_units>%lu</max_compute_units>\n"
        "      <opencl_platform_version>%s</opencl_platform_version>\n"
        "      <opencl_device_version>%s</opencl_device_version>\n"
        "      <opencl_driver_version>%s</opencl_driver_version>\n",
        tag, name, vendor, static_cast<unsigned long>(vendor_id), available ? 1 : 0,
        static_cast<unsigned long long>(half_fp_config),
        static_cast<unsigned long long>(single_fp_config),
        static_cast<unsigned long long>(double_fp_config), endian_little ? 1 : 0,
        static_cast<unsigned long long>(execution_capabilities), extensions,
        static_cast<unsigned long long>(global_mem_size),
        static_cast<unsigned long long>(local_mem_size),
        static_cast<unsigned long>(max_clock_frequency),
        static_cast<unsigned long>(max_compute_units), opencl_platform_version,
        opencl_device_version, opencl_driver_version);
    if (full) {
        out.printf(
            "      <is_used>%d</is_used>\n"
            "      <device_num>%d</device_num>\n"
            "      <peak_flops>%f</peak_flops>\n"
            "      <opencl_available_ram>%f</opencl_available_ram>\n"
            "      <opencl_device_index>%d</opencl_device_index>\n",
            is_used, device_num, peak_flops, opencl_available_ram, opencl_device_index);
    }
    out.printf("   </%s>\n", tag);
}

// Turns "OpenCL 1.2 ..." into 1 * 100 + 2 = 102. If the text does not have that form, the previous
// device_version_int is kept and returned.
int OPENCL_DEVICE_PROP::get_device_version_int() {
    static const char prefix[] = "OpenCL";
    if (strncmp(opencl_device_version, prefix, sizeof(prefix) - 1)) return device_version_int;
    const char* p = opencl_device_version + sizeof(prefix) - 1;
    int major = 0, minor = 0;
    // scan_int() has moved p past the major number, so the dot must come next; "OpenCL 3" stops
    // here.
    if (!scan_int(p, major) || *p != '.') return device_version_int;
    ++p;
    if (!scan_int(p, minor)) return device_version_int;
    // Computed in long long because an int times 100 may not fit an int; the range is checked
    // before narrowing.
    long long v = static_cast<long long>(major) * 100 + minor;
    if (v < INT_MIN || v > INT_MAX) return device_version_int;
    device_version_int = static_cast<int>(v);
    return device_version_int;
}

// Takes the number after the last '(' of the device version, times 100: "OpenCL 1.2 (1573.4)"
// gives 157340. Unlike the version number, it is reset first, so a text without a usable revision
// gives 0.
int OPENCL_DEVICE_PROP::get_opencl_driver_revision() {
    opencl_driver_revision = 0;
    // The search length is bounded by the array, so the scan stays inside it even without a NUL.
    int n = static_cast<int>(strnlen(opencl_device_version, sizeof(opencl_device_version)));
    for (int i = n - 1; i >= 1; --i) {
        if (opencl_device_version[i] != '(') continue;
        // strtod stops at the closing parenthesis and gives 0 when no number follows.
        double rev = strtod(opencl_device_version + i + 1, nullptr) * 100;
        // Infinity, NaN and values outside int must be ruled out before the conversion. Rounding
        // is needed because a decimal fraction times 100 can land just below the whole number, and
        // truncation would then lose one.
        if (std::isfinite(rev) && rev > INT_MIN && rev < INT_MAX) {
            opencl_driver_revision = static_cast<int>(std::lround(rev));
        }
        // Only the last parenthesis counts; an earlier one is not tried even if this one held no
        // usable number.
        break;
    }
    return opencl_driver_revision;
}

void OPENCL_DEVICE_PROP::description(char* buf, int len, const char* kind) const {
    if (len <= 0) return;
    char details[2048];
    // The details are built first and cut to 2047 characters, then placed in the final line. A
    // global_mem_size of 4294967296 shows as 4096MB and a peak_flops of 1.5e12 as 1500 GFLOPS.
    snprintf(details, sizeof(details),
             "%s (driver version %s, device version %s, %.0fMB, %.0fMB available, %.0f GFLOPS "
             "peak)",
             name, opencl_driver_version, opencl_device_version,
             static_cast<double>(global_mem_size) / MEGA, opencl_available_ram / MEGA,
             peak_flops / 1e9);
    // The "not used" wording applies to every is_used value other than the two tested below. All
    // three formats must take a text, an int and a text in this order, since they share one
    // snprintf call.
    const char* fmt = "OpenCL: %s %d (not used): %s";
    if (is_used == OPENCL_DEVICE_USED) fmt = "OpenCL: %s %d: %s";
    if (is_used == OPENCL_DEVICE_IGNORED) fmt = "OpenCL: %s %d (ignored by config): %s";
    snprintf(buf, static_cast<size_t>(len), fmt, kind ? kind : "", device_num, details);
}

void OPENCL_CPU_PROP::clear() {
    // An empty first byte is enough, as the vendor is only handled as NUL-terminated text.
    platform_vendor[0] = 0;
    opencl_prop.clear();
}

// Clears the record first, so nothing from an earlier parse survives. After an error the members
// hold whatever had been read by then.
int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    clear();
    while (!xp.next_item()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.current_item, "/opencl_cpu_prop")) {
            // The vendor is required and is checked at the end tag, so it may come before or after
            // the device record. A missing opencl_cpu_info is not an error.
            return platform_vendor[0] ? 0 : ERR_XML_PARSE;
        }
        if (parse_text_cut(xp, "platform_vendor", platform_vendor, sizeof(platform_vendor))) {
            continue;
        }
        if (!strcmp(xp.current_item, "opencl_cpu_info")) {
            // The nested parse reads through its own end tag, so this loop resumes with the item
            // after it. Its failure ends the whole parse.
            int retval = opencl_prop.parse(xp, "/opencl_cpu_info");
            if (retval) return retval;
        }
    }
    return ERR_XML_PARSE;
}

void OPENCL_CPU_PROP::write_xml(MIOFILE& out) const {
    out.printf(
        "<opencl_cpu_prop>\n"
        "   <platform_vendor>%s</platform_vendor>\n",
        platform_vendor);
    // The name must match the one parse() looks for, here and with the slash, or a written record
    // could not be read back.
    opencl_prop.write_xml(out, "opencl_cpu_info");
    out.printf("</opencl_cpu_prop>\n");
}

// Writes at most len - 1 characters and a NUL, cutting longer text; with len of 0 or less, `buf`
// is not touched.
void OPENCL_CPU_PROP::description(char* buf, int len) const {
    if (len <= 0) return;
    snprintf(buf, static_cast<size_t>(len),
             "OpenCL CPU: %s (OpenCL driver vendor: %s, driver version %s, device version %s)",
             opencl_prop.name, platform_vendor, opencl_prop.opencl_driver_version,
             opencl_prop.opencl_device_version);
}
