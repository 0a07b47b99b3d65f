// Coprocessor records: readers, writers, peak-speed estimates, type names
// and log descriptions.
#include "coproc.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "error.h"
#include "miofile.h"
#include "parse.h"

namespace {

// Used in both directions: it turns byte counts into megabytes for the log texts, and turns ATI's
// localRAM, held in whole megabytes, into the bytes of available_ram.
constexpr double MEGA = 1048576.0;

// Fallback peak speeds when nothing better is known.
constexpr double NVIDIA_DEFAULT_PEAK_FLOPS = 5e10;
constexpr double ATI_DEFAULT_PEAK_FLOPS = 5e10;
constexpr double INTEL_DEFAULT_PEAK_FLOPS = 4.5e10;

// A double as an int for log texts, clamped instead of overflowing.
int clamp_to_int(double x) {
    // Written as negated comparisons because a NaN makes each comparison false, so it lands here
    // and becomes 0. Casting a NaN or a value outside int's range is undefined, so both ends are
    // dealt with before the cast: 3e9 gives INT_MAX, -3e9 gives INT_MIN.
    if (!(x > INT_MIN)) return std::isnan(x) ? 0 : INT_MIN;
    if (!(x < INT_MAX)) return INT_MAX;
    return static_cast<int>(x);
}

// Reads up to `n` blank-separated integers from `text` into `out`; stops at
// the first thing that is not one. Returns how many were stored.
int scan_int_list(const char* text, int* out, int n) {
    // Works only because scan_int moves `text` past the number it read. For "1024 1024 x" with n =
    // 3 the result is 2.
    int stored = 0;
    while (stored < n && scan_int(text, out[stored])) ++stored;
    return stored;
}

// An element holding a list of at most `n` integers.
bool parse_int_list(XML_PARSER& xp, const char* name, int* out, int n) {
    char text[XML_ITEM_LEN];
    if (!xp.parse_str(name, text, sizeof(text))) return false;
    // The number stored is dropped: a short or malformed list still counts as this element
    // consumed, so the caller goes on to the next item. Entries after the one that failed keep the
    // values the caller's clear() gave them.
    scan_int_list(text, out, n);
    return true;
}

// The elements every vendor record reads the same way into its COPROC part:
// 1 when current_item was one of them and was consumed, 0 when it was not,
// or the error of a cut-off OpenCL properties element (which ends the read).
int parse_vendor_common(XML_PARSER& xp, COPROC& c) {
    // The chain stops at the first reader that takes the item, so one call consumes at most one
    // element. Callers try this before their own fields and go on with those when the answer is 0.
    if (xp.parse_int("count", c.count) || xp.parse_double("peak_flops", c.peak_flops) ||
        xp.parse_bool("have_opencl", c.have_opencl) ||
        xp.parse_double("available_ram", c.available_ram) ||
        xp.parse_double("req_secs", c.req_secs) ||
        xp.parse_double("req_instances", c.req_instances) ||
        xp.parse_double("estimated_delay", c.estimated_delay)) {
        return 1;
    }
    if (!strcmp(xp.current_item, "coproc_opencl")) {
        int retval = c.opencl_prop.parse(xp, "/coproc_opencl");
        // Success comes back from the OpenCL reader as 0, which here would mean "not one of ours",
        // so it is turned into 1. Callers tell an error from "consumed" by its sign, so this
        // relies on the ERR_ codes being negative.
        return retval ? retval : 1;
    }
    return 0;
}

// The start of every vendor writer: element, count, name, memory, the
// kind's own "have_" flag when it has one (`have_name`), have_opencl, the
// request lines with `scheduler_request`, and peak_flops.
void write_vendor_head(MIOFILE& out, const char* element, const COPROC& c, const char* name,
                       const char* have_name, bool have_value, bool scheduler_request) {
    out.printf(
        "<%s>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n",
        element, c.count, name, c.available_ram);
    // Intel's writer passes a null `have_name`, having no flag of its own, and so gets no such
    // line.
    if (have_name) out.printf("   <%s>%d</%s>\n", have_name, have_value ? 1 : 0, have_name);
    out.printf("   <have_opencl>%d</have_opencl>\n", c.have_opencl ? 1 : 0);
    if (scheduler_request) c.write_request(out);
    out.printf("   <peak_flops>%f</peak_flops>\n", c.peak_flops);
}

// The peak-speed rule shared by every kind that falls back on its OpenCL
// properties: compute units x clock x `per_clock` as an unsigned 32-bit
// product, in MFLOPS. 0 without compute units.
double opencl_peak_flops(const OPENCL_DEVICE_PROP& p, uint32_t per_clock) {
    // A result of 0 is the callers' sign to use their default speed instead.
    if (!p.max_compute_units) return 0;
    // For 24 units at 1150 MHz and 8 per clock this is 220800 MFLOPS, returned as 2.208e11.
    uint32_t mflops = p.max_compute_units * p.max_clock_frequency * per_clock;
    return mflops * 1e6;
}

// The COPROC part of a vendor record after clear(): reset, named after its
// kind, with no delay estimate yet.
void clear_as_vendor(COPROC& c, const char* type) {
    // The qualified name selects the base version even if clear() is virtual, so the vendor's
    // clear(), which calls this function, is not entered again. It has to run first, as it empties
    // the type and sets estimated_delay to 0.
    c.COPROC::clear();
    snprintf(c.type, sizeof(c.type), "%s", type);
    c.estimated_delay = -1;
}

// Adds `text` to the string in `buf`, cut so that the result and its terminator stay within `len`
// bytes: with len 10 and seven characters held, two more fit. A buffer that is full or has no
// terminator within `len` is left as it is. `len` must be positive, which the caller checks.
void append_text(char* buf, int len, const char* text) {
    size_t used = strnlen(buf, static_cast<size_t>(len));
    if (used + 1 >= static_cast<size_t>(len)) return;
    snprintf(buf + used, static_cast<size_t>(len) - used, "%s", text);
}

}  // namespace

// Both "CUDA" and "NVIDIA" are accepted for the same kind; the comparison is case-sensitive. A
// null name, "CPU" and any other text give -1, which COPROCS::write_xml takes as "write the
// generic element".
int coproc_type_name_to_num(const char* name) {
    if (!name) return -1;
    if (!strcmp(name, "CUDA") || !strcmp(name, "NVIDIA")) return PROC_TYPE_NVIDIA_GPU;
    if (!strcmp(name, "ATI")) return PROC_TYPE_AMD_GPU;
    if (!strcmp(name, "intel_gpu")) return PROC_TYPE_INTEL_GPU;
    return -1;
}

// The GPU names given here are ones coproc_type_name_to_num maps back to the same number, and the
// vendor records carry them in their type field. Changing one means changing all three places.
const char* proc_type_name_xml(int type) {
    switch (type) {
        case PROC_TYPE_CPU:
            return "CPU";
        case PROC_TYPE_NVIDIA_GPU:
            return "NVIDIA";
        case PROC_TYPE_AMD_GPU:
            return "ATI";
        case PROC_TYPE_INTEL_GPU:
            return "intel_gpu";
    }
    return "unknown";
}

// Names for display only. Apart from "CPU" they differ from the XML names, and
// coproc_type_name_to_num does not know them: "NVIDIA GPU" gives -1.
const char* proc_type_name(int type) {
    switch (type) {
        case PROC_TYPE_CPU:
            return "CPU";
        case PROC_TYPE_NVIDIA_GPU:
            return "NVIDIA GPU";
        case PROC_TYPE_AMD_GPU:
            return "AMD/ATI GPU";
        case PROC_TYPE_INTEL_GPU:
            return "Intel GPU";
    }
    return "unknown";
}

// ---- PCI_INFO ---------------------------------------------------------------

void PCI_INFO::clear() {
    // Bus, device and domain 0 are possible real values, so `present` is what tells a record that
    // was filled from an empty one.
    present = false;
    bus_id = device_id = domain_id = 0;
}

// Expects the opening tag to be consumed already and reads up to the closing one, skipping
// elements it does not know. It does not clear first, so a number missing from the input keeps its
// earlier value.
int PCI_INFO::parse(XML_PARSER& xp) {
    while (!xp.next_item()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.current_item, "/pci_info")) {
            // Set only at the closing tag: a record cut off by the end of the input returns an
            // error and is not marked, though numbers read before the cut stay in place.
            present = true;
            return 0;
        }
        if (xp.parse_int("bus_id", bus_id)) continue;
        if (xp.parse_int("device_id", device_id)) continue;
        if (xp.parse_int("domain_id", domain_id)) continue;
    }
    return ERR_XML_PARSE;
}

// Writes the three numbers whatever `present` says and does not write the flag itself. A cleared
// record therefore comes out as zeros, and reading that back marks it present.
void PCI_INFO::write(MIOFILE& out) const {
    out.printf(
        "<pci_info>\n"
        "   <bus_id>%d</bus_id>\n"
        "   <device_id>%d</device_id>\n"
        "   <domain_id>%d</domain_id>\n"
        "</pci_info>\n",
        bus_id, device_id, domain_id);
}

// ---- COPROC -----------------------------------------------------------------

void COPROC::clear() {
    type[0] = 0;
    count = 0;
    peak_flops = 0;
    used = 0;
    have_cuda = have_cal = have_opencl = false;
    available_ram = 0;
    specified_in_config = false;
    req_secs = req_instances = estimated_delay = 0;
    for (int i = 0; i < MAX_COPROC_INSTANCES; ++i) {
        usage[i] = 0;
        pending_usage[i] = 0;
        // Each instance starts with its own index as device number, so the numbers are usable when
        // the input carries no device_nums list.
        device_nums[i] = i;
        opencl_device_ids[i] = nullptr;
        opencl_device_indexes[i] = 0;
        pci_infos[i].clear();
        // The one flag here that starts out true; the others are false after a clear.
        running_graphics_app[i] = true;
    }
    opencl_device_count = 0;
    last_print_time = 0;
    opencl_prop.clear();
}

// Reads a generic record whose opening tag the caller has consumed. Unknown elements are skipped,
// and input that ends before the closing tag is an error.
int COPROC::parse(XML_PARSER& xp) {
    clear();
    while (!xp.next_item()) {
        if (!xp.item_is_tag) continue;
        // A type is the one thing a record must have, as it identifies the entry in the COPROCS
        // table. A missing count is accepted and stays 0.
        if (!strcmp(xp.current_item, "/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (parse_text_cut(xp, "type", type, sizeof(type))) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (parse_int_list(xp, "device_nums", device_nums, MAX_COPROC_INSTANCES)) continue;
    }
    return ERR_XML_PARSE;
}

// Writes bare lines without an enclosing element, so that both the generic writer and
// write_vendor_head can place them inside their own.
void COPROC::write_request(MIOFILE& out) const {
    out.printf(
        "   <req_secs>%f</req_secs>\n"
        "   <req_instances>%f</req_instances>\n"
        "   <estimated_delay>%f</estimated_delay>\n",
        req_secs, req_instances, estimated_delay);
}

void COPROC::write_xml(MIOFILE& out, bool scheduler_request) const {
    out.printf(
        "<coproc>\n"
        "   <type>%s</type>\n"
        "   <count>%d</count>\n",
        type, count);
    if (scheduler_request) write_request(out);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    out.printf("</coproc>\n");
}

// Reads the same element as COPROC::parse, but the count is a double, so a request for part of a
// device such as 0.5 keeps its fraction. As there, an empty or missing type is an error.
int COPROC_REQ::parse(XML_PARSER& xp) {
    type[0] = 0;
    count = 0;
    while (!xp.next_item()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.current_item, "/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (parse_text_cut(xp, "type", type, sizeof(type))) continue;
        if (xp.parse_double("count", count)) continue;
    }
    return ERR_XML_PARSE;
}

// ---- COPROC_NVIDIA ----------------------------------------------------------

void COPROC_NVIDIA::clear() {
    // Must come before any field of the base part is given a value, since it resets that whole
    // part. The lines after it cover only what NVIDIA adds.
    clear_as_vendor(*this, "NVIDIA");
    cudaVersion = drvVersion = 0;
    name[0] = 0;
    totalGlobalMem = sharedMemPerBlock = memPitch = totalConstMem = textureAlignment = 0;
    regsPerBlock = warpSize = maxThreadsPerBlock = clockRate = 0;
    for (int i = 0; i < 3; ++i) maxThreadsDim[i] = maxGridSize[i] = 0;
    major = minor = deviceOverlap = multiProcessorCount = 0;
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    clear();
    // Counts the pci_info elements stored so far. It is independent of `count`, which may come
    // later in the input or disagree with it.
    int n_pci = 0;
    while (!xp.next_item()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.current_item, "/coproc_cuda")) {
            // Derived values wait for the closing tag because the fields they rest on may come in
            // any order. A non-zero value from the input wins; 0 is treated as not given.
            if (!peak_flops) set_peak_flops();
            if (!available_ram) available_ram = totalGlobalMem;
            return 0;
        }
        int common = parse_vendor_common(xp, *this);
        // The sign is tested first: an error is non-zero as well, and the next test would take it
        // for a consumed element.
        if (common < 0) return common;
        if (common) continue;
        if (xp.parse_bool("have_cuda", have_cuda)) continue;
        if (xp.parse_int("cudaVersion", cudaVersion)) continue;
        if (xp.parse_int("drvVersion", drvVersion)) continue;
        if (parse_text_cut(xp, "name", name, sizeof(name))) continue;
        if (xp.parse_double("totalGlobalMem", totalGlobalMem)) continue;
        if (xp.parse_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
        if (xp.parse_int("regsPerBlock", regsPerBlock)) continue;
        if (xp.parse_int("warpSize", warpSize)) continue;
        if (xp.parse_double("memPitch", memPitch)) continue;
        if (xp.parse_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
        if (parse_int_list(xp, "maxThreadsDim", maxThreadsDim, 3)) continue;
        if (parse_int_list(xp, "maxGridSize", maxGridSize, 3)) continue;
        if (xp.parse_int("clockRate", clockRate)) continue;
        if (xp.parse_double("totalConstMem", totalConstMem)) continue;
        if (xp.parse_int("major", major)) continue;
        if (xp.parse_int("minor", minor)) continue;
        if (xp.parse_double("textureAlignment", textureAlignment)) continue;
        if (xp.parse_int("deviceOverlap", deviceOverlap)) continue;
        if (xp.parse_int("multiProcessorCount", multiProcessorCount)) continue;
        if (!strcmp(xp.current_item, "pci_info")) {
            PCI_INFO scratch;
            // Elements beyond the table are still parsed, into a throwaway record, so that their
            // children are consumed here and the outer loop resumes after the closing tag.
            PCI_INFO& dest = n_pci < MAX_COPROC_INSTANCES ? pci_infos[n_pci] : scratch;
            int retval = dest.parse(xp);
            if (retval) return retval;
            if (n_pci < MAX_COPROC_INSTANCES) ++n_pci;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

void COPROC_NVIDIA::write_xml(MIOFILE& out, bool scheduler_request) const {
    // Passes the record to the shared writer as a COPROC, which has no `name` of its own in that
    // view; hence the name and the CUDA flag travel as separate arguments.
    write_vendor_head(out, "coproc_cuda", *this, name, "have_cuda", have_cuda, scheduler_request);
    out.printf(
        "   <cudaVersion>%d</cudaVersion>\n"
        "   <drvVersion>%d</drvVersion>\n"
        "   <totalGlobalMem>%f</totalGlobalMem>\n"
        "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
        "   <regsPerBlock>%d</regsPerBlock>\n"
        "   <warpSize>%d</warpSize>\n"
        "   <memPitch>%f</memPitch>\n"
        "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
        "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
        "   <maxGridSize>%d %d %d</maxGridSize>\n"
        "   <clockRate>%d</clockRate>\n"
        "   <totalConstMem>%f</totalConstMem>\n"
        "   <major>%d</major>\n"
        "   <minor>%d</minor>\n"
        "   <textureAlignment>%f</textureAlignment>\n"
        "   <deviceOverlap>%d</deviceOverlap>\n"
        "   <multiProcessorCount>%d</multiProcessorCount>\n",
        cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock, regsPerBlock, warpSize,
        memPitch, maxThreadsPerBlock, maxThreadsDim[0], maxThreadsDim[1], maxThreadsDim[2],
        maxGridSize[0], maxGridSize[1], maxGridSize[2], clockRate, totalConstMem, major, minor,
        textureAlignment, deviceOverlap, multiProcessorCount);
    // Tied to have_opencl, whereas parse() takes the properties whenever the element appears.
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    // A scheduler request leaves the PCI locations out. Otherwise one is written for each counted
    // instance, including those that were never filled.
    if (!scheduler_request) {
        // count is outside input: never index past the instance table.
        int n = count < 0 ? 0 : (count > MAX_COPROC_INSTANCES ? MAX_COPROC_INSTANCES : count);
        for (int i = 0; i < n; ++i) pci_infos[i].write(out);
    }
    out.printf("</coproc_cuda>\n");
}

// Sets peak_flops from the CUDA properties when a clock rate is known, else from the OpenCL ones,
// else to the default. It overwrites any earlier value, so parse() calls it only while peak_flops
// is 0.
void COPROC_NVIDIA::set_peak_flops() {
    double x = 0;
    if (clockRate) {
        // The values for a major version the switch does not list, such as 0 or 8. A case changes
        // only what differs: major 3 gives 192 cores and keeps 2 operations per clock, while major
        // 1 sets both, 8 and 3.
        int cores_per_proc = 128, flops_per_clock = 2;
        switch (major) {
            case 1:
                cores_per_proc = 8;
                flops_per_clock = 3;
                break;
            case 2:
                cores_per_proc = minor == 0 ? 32 : 48;
                break;
            case 3:
                cores_per_proc = 192;
                break;
        }
        // In floating point: the product overflows 32 bits for real devices.
        x = static_cast<double>(clockRate) * 1000 * multiProcessorCount * cores_per_proc *
            flops_per_clock;
    } else {
        x = opencl_peak_flops(opencl_prop, 16);
    }
    // Covers a multiProcessorCount of 0 or below too, where the product is not positive although a
    // clock rate was given.
    peak_flops = x > 0 ? x : NVIDIA_DEFAULT_PEAK_FLOPS;
}

void COPROC_NVIDIA::description(char* buf, int len) const {
    // `buf` is left untouched in this case, not even terminated. For a positive `len` snprintf
    // cuts the text to fit and terminates it.
    if (len <= 0) return;
    char driver[64] = "unknown", cuda[64] = "unknown";
    // The driver version is packed as first << 16 | second << 8 | third, the last two in one byte
    // each: 35088389 prints as 535.104.5. The unsigned copy keeps the shift from carrying a sign
    // down. A version of 0 stays "unknown".
    if (drvVersion) {
        unsigned v = static_cast<unsigned>(drvVersion);
        snprintf(driver, sizeof(driver), "%d.%d.%d", static_cast<int>(v >> 16),
                 static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff));
    }
    if (cudaVersion) {
        // The thousands are the major version and the tens the minor: 12020 gives 12 and 20 / 10,
        // so "12.2".
        snprintf(cuda, sizeof(cuda), "%d.%d", cudaVersion / 1000, (cudaVersion % 1000) / 10);
    }
    snprintf(buf, static_cast<size_t>(len),
             "%s (driver version %s, CUDA version %s, compute capability %d.%d, %.0fMB, %.0fMB "
             "available, %.0f GFLOPS peak)",
             name, driver, cuda, major, minor, totalGlobalMem / MEGA, available_ram / MEGA,
             peak_flops / 1e9);
}

// Fills the record with made-up properties, without reading XML or asking a device.
// `driver_version` is in the packed form description() takes apart; `ram` and `avail_ram` are in
// bytes.
void COPROC_NVIDIA::fake(int driver_version, double ram, double avail_ram, int n) {
    clear();
    // Limited to the instance table before use, since the loop below indexes pci_infos up to this
    // count. A negative `n` gives 0.
    count = n < 0 ? 0 : (n > MAX_COPROC_INSTANCES ? MAX_COPROC_INSTANCES : n);
    have_cuda = true;
    snprintf(name, sizeof(name), "%s", "Fake NVIDIA GPU");
    cudaVersion = 12020;
    drvVersion = driver_version;
    totalGlobalMem = ram;
    available_ram = avail_ram;
    sharedMemPerBlock = 49152;
    regsPerBlock = 65536;
    warpSize = 32;
    memPitch = 2147483647;
    maxThreadsPerBlock = 1024;
    maxThreadsDim[0] = maxThreadsDim[1] = 1024;
    maxThreadsDim[2] = 64;
    maxGridSize[0] = 2147483647;
    maxGridSize[1] = maxGridSize[2] = 65535;
    clockRate = 1500000;
    totalConstMem = 65536;
    // Major 2 with a non-zero minor selects 48 cores per processor in set_peak_flops().
    major = 2;
    minor = 1;
    textureAlignment = 512;
    deviceOverlap = 1;
    multiProcessorCount = 16;
    for (int i = 0; i < count; ++i) {
        pci_infos[i].present = true;
        // Bus numbers start at 1 and differ per instance, so the made-up devices have distinct PCI
        // locations.
        pci_infos[i].bus_id = i + 1;
        pci_infos[i].device_id = 0;
        pci_infos[i].domain_id = 0;
    }
    // Has to follow the clock, version and processor count above: 1500000 * 1000 * 16 * 48 * 2
    // gives 2.304e12. Called earlier, it would find a zero clock and settle for the default.
    set_peak_flops();
}

// ---- COPROC_ATI -------------------------------------------------------------

void COPROC_ATI::clear() {
    clear_as_vendor(*this, "ATI");
    name[0] = 0;
    CALVersion[0] = 0;
    version_num = 0;
    atirt_detected = amdrt_detected = false;
    target = localRAM = uncachedRemoteRAM = cachedRemoteRAM = 0;
    engineClock = 0;
    memoryClock = wavefrontSize = numberOfSIMD = doublePrecision = 0;
    pitch_alignment = surface_alignment = 0;
    maxResource1DWidth = maxResource2DWidth = maxResource2DHeight = 0;
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    clear();
    while (!xp.next_item()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.current_item, "/coproc_ati")) {
            const char* p = CALVersion;
            int a, b, c;
            // scan_int and the increments walk `p` through the three dotted numbers; the && chain
            // stops at the first mismatch, so a, b and c are used only when all three were read.
            // Otherwise version_num keeps the 0 from clear().
            if (scan_int(p, a) && *p++ == '.' && scan_int(p, b) && *p++ == '.' && scan_int(p, c)) {
                // "1.4.1848" becomes 10000000 + 40000 + 1848 = 10041848. The sum is formed in long
                // long because a large first number exceeds an int: 300 would give 3000000000,
                // which the range test rejects, leaving 0.
                long long v = a * 10000000LL + b * 10000LL + c;
                if (v >= INT_MIN && v <= INT_MAX) version_num = static_cast<int>(v);
            }
            if (!peak_flops) set_peak_flops();
            // localRAM is in megabytes and available_ram in bytes, so 1024 becomes 1073741824.
            // MEGA is a double, which keeps the product out of int arithmetic.
            if (!available_ram) available_ram = localRAM * MEGA;
            return 0;
        }
        int common = parse_vendor_common(xp, *this);
        if (common < 0) return common;
        if (common) continue;
        if (xp.parse_bool("have_cal", have_cal)) continue;
        if (parse_text_cut(xp, "name", name, sizeof(name))) continue;
        if (parse_text_cut(xp, "CALVersion", CALVersion, sizeof(CALVersion))) continue;
        if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
        if (xp.parse_int("target", target)) continue;
        if (xp.parse_int("localRAM", localRAM)) continue;
        if (xp.parse_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
        if (xp.parse_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
        // Unsigned: read as such so that every value the writer's "%u"
        // produces comes back; negative texts wrap as they would from an int.
        unsigned long clock;
        if (xp.parse_ulong("engineClock", clock)) {
            engineClock = static_cast<unsigned int>(clock);
            continue;
        }
        if (xp.parse_int("memoryClock", memoryClock)) continue;
        if (xp.parse_int("wavefrontSize", wavefrontSize)) continue;
        if (xp.parse_int("numberOfSIMD", numberOfSIMD)) continue;
        if (xp.parse_int("doublePrecision", doublePrecision)) {
            // Any non-zero number is stored as 1, so the writer puts out 0 or 1 whatever was read.
            doublePrecision = doublePrecision ? 1 : 0;
            continue;
        }
        if (xp.parse_int("pitch_alignment", pitch_alignment)) continue;
        if (xp.parse_int("surface_alignment", surface_alignment)) continue;
        if (xp.parse_int("maxResource1DWidth", maxResource1DWidth)) continue;
        if (xp.parse_int("maxResource2DWidth", maxResource2DWidth)) continue;
        if (xp.parse_int("maxResource2DHeight", maxResource2DHeight)) continue;
    }
    return ERR_XML_PARSE;
}

void COPROC_ATI::write_xml(MIOFILE& out, bool scheduler_request) const {
    // version_num is not written here or below; parse() works it out again from the CALVersion
    // text.
    write_vendor_head(out, "coproc_ati", *this, name, "have_cal", have_cal, scheduler_request);
    out.printf(
        "   <CALVersion>%s</CALVersion>\n"
        "   <target>%d</target>\n"
        "   <localRAM>%d</localRAM>\n"
        "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
        "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
        "   <engineClock>%u</engineClock>\n"
        "   <memoryClock>%d</memoryClock>\n"
        "   <wavefrontSize>%d</wavefrontSize>\n"
        "   <numberOfSIMD>%d</numberOfSIMD>\n"
        "   <doublePrecision>%d</doublePrecision>\n"
        "   <pitch_alignment>%d</pitch_alignment>\n"
        "   <surface_alignment>%d</surface_alignment>\n"
        "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
        "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
        "   <maxResource2DHeight>%d</maxResource2DHeight>\n",
        CALVersion, target, localRAM, uncachedRemoteRAM, cachedRemoteRAM, engineClock, memoryClock,
        wavefrontSize, numberOfSIMD, doublePrecision, pitch_alignment, surface_alignment,
        maxResource1DWidth, maxResource2DWidth, maxResource2DHeight);
    // Written only when set. Leaving the element out is enough for false, because parse() starts
    // from clear().
    if (atirt_detected) out.printf("    <atirt_detected/>\n");
    if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    out.printf("</coproc_ati>\n");
}

// Takes the SIMD count as the sign that the CAL properties are known and otherwise turns to the
// OpenCL ones. As with NVIDIA, it replaces whatever peak_flops held.
void COPROC_ATI::set_peak_flops() {
    double x = 0;
    if (numberOfSIMD) {
        // The casts make the whole product unsigned, matching engineClock. With the values of
        // fake(), 20 * 64 * 850 * 5 is 5440000 MFLOPS, so 5.44e12.
        uint32_t mflops = static_cast<uint32_t>(numberOfSIMD) *
                          static_cast<uint32_t>(wavefrontSize) * engineClock * 5u;
        x = mflops * 1e6;
    } else {
        x = opencl_peak_flops(opencl_prop, 80);
    }
    peak_flops = x > 0 ? x : ATI_DEFAULT_PEAK_FLOPS;
}

void COPROC_ATI::description(char* buf, int len) const {
    if (len <= 0) return;
    // localRAM is already in megabytes and printed as it is; only available_ram needs dividing.
    snprintf(buf, static_cast<size_t>(len),
             "%s (CAL version %s, %dMB, %.0fMB available, %.0f GFLOPS peak)", name, CALVersion,
             localRAM, available_ram / MEGA, peak_flops / 1e9);
}

void COPROC_ATI::fake(double ram, double avail_ram, int n) {
    clear();
    count = n < 0 ? 0 : (n > MAX_COPROC_INSTANCES ? MAX_COPROC_INSTANCES : n);
    have_cal = true;
    snprintf(name, sizeof(name), "%s", "Fake ATI GPU");
    snprintf(CALVersion, sizeof(CALVersion), "%s", "1.4.1848");
    // Set by hand because parse(), which derives it, is not involved. It must match the CALVersion
    // text above under the same formula.
    version_num = 10041848;
    // `ram` is a double from the caller and may exceed an int even in megabytes, so it is clamped
    // rather than cast.
    localRAM = clamp_to_int(ram / MEGA);
    available_ram = avail_ram;
    target = 8;
    uncachedRemoteRAM = 1024;
    cachedRemoteRAM = 512;
    engineClock = 850;
    memoryClock = 1200;
    wavefrontSize = 64;
    numberOfSIMD = 20;
    doublePrecision = 1;
    pitch_alignment = 256;
    surface_alignment = 256;
    maxResource1DWidth = 16384;
    maxResource2DWidth = 16384;
    maxResource2DHeight = 16384;
    set_peak_flops();
}

// ---- COPROC_INTEL -----------------------------------------------------------

void COPROC_INTEL::clear() {
    clear_as_vendor(*this, "intel_gpu");
    name[0] = 0;
    version[0] = 0;
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
    clear();
    while (!xp.next_item()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.current_item, "/coproc_intel_gpu")) {
            // Intel has no native properties to estimate from: OpenCL at 8 per clock is the only
            // source before the default. This waits for the closing tag, as coproc_opencl may
            // follow any other element.
            if (!peak_flops) {
                double x = opencl_peak_flops(opencl_prop, 8);
                peak_flops = x > 0 ? x : INTEL_DEFAULT_PEAK_FLOPS;
            }
            // The OpenCL memory size is in bytes like available_ram, so unlike ATI's it needs no
            // scaling.
            if (!available_ram) available_ram = static_cast<double>(opencl_prop.global_mem_size);
            return 0;
        }
        int common = parse_vendor_common(xp, *this);
        if (common < 0) return common;
        if (common) continue;
        if (parse_text_cut(xp, "name", name, sizeof(name))) continue;
        if (parse_text_cut(xp, "version", version, sizeof(version))) continue;
    }
    return ERR_XML_PARSE;
}

void COPROC_INTEL::write_xml(MIOFILE& out, bool scheduler_request) const {
    write_vendor_head(out, "coproc_intel_gpu", *this, name, nullptr, false, scheduler_request);
    out.printf("   <version>%s</version>\n", version);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    out.printf("</coproc_intel_gpu>\n");
}

// Most of the made-up data goes into the OpenCL properties, as this kind has little else of its
// own.
void COPROC_INTEL::fake(double ram, double avail_ram, int n) {
    clear();
    count = n < 0 ? 0 : (n > MAX_COPROC_INSTANCES ? MAX_COPROC_INSTANCES : n);
    // Without this flag write_xml() would leave out the OpenCL element, and with it nearly
    // everything set below.
    have_opencl = true;
    snprintf(name, sizeof(name), "%s", "Fake INTEL GPU");
    snprintf(version, sizeof(version), "%s", "1.2.3");
    available_ram = avail_ram;
    OPENCL_DEVICE_PROP& p = opencl_prop;
    snprintf(p.name, sizeof(p.name), "%s", "Fake INTEL GPU");
    snprintf(p.vendor, sizeof(p.vendor), "%s", "Intel(R) Corporation");
    p.vendor_id = 32902;
    p.available = 1;
    p.endian_little = 1;
    // Converting a negative double to an unsigned type is undefined, so such a size becomes 0; a
    // NaN fails the comparison and does too.
    p.global_mem_size = static_cast<uint64_t>(ram > 0 ? ram : 0);
    p.local_mem_size = 65536;
    p.max_clock_frequency = 1150;
    p.max_compute_units = 24;
    snprintf(p.opencl_platform_version, sizeof(p.opencl_platform_version), "%s", "OpenCL 3.0");
    snprintf(p.opencl_device_version, sizeof(p.opencl_device_version), "%s",
             "OpenCL 3.0 NEO (22.43.24595)");
    snprintf(p.opencl_driver_version, sizeof(p.opencl_driver_version), "%s", "22.43.24595");
    p.get_device_version_int();
    p.get_opencl_driver_revision();
    // Gives 2.208e11. No default is needed, as the clock and the unit count were set to non-zero
    // values just above.
    peak_flops = opencl_peak_flops(p, 8);
}

// ---- COPROCS ----------------------------------------------------------------

void COPROCS::clear() {
    for (COPROC& c : coprocs) c.clear();
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
    // Entry 0 stands for the CPU, which is why `count` starts at 1 and the loops over the table
    // begin at index 1. The name has to be set after the loop above, which empties each type.
    snprintf(coprocs[0].type, sizeof(coprocs[0].type), "%s", "CPU");
    count = 1;
}

int COPROCS::add(const COPROC& c) {
    // Tested before the duplicates, so a full table reports an overflow even for a type it already
    // holds. On either error the table is unchanged.
    if (count >= MAX_RSC) return ERR_BUFFER_OVERFLOW;
    for (int i = 1; i < count; ++i) {
        if (!strcmp(coprocs[i].type, c.type)) return ERR_DUPLICATE_COPROC;
    }
    // Copies only the COPROC part of what may be a vendor record. The vendor's own fields must be
    // put in nvidia, ati or intel_gpu by the caller, since write_xml() and summary_string() read
    // them there.
    coprocs[count++] = c;
    return 0;
}

// Expects the opening tag to be consumed. A bad entry is dropped and reading goes on; only input
// that ends before the closing tag fails, and then the entries read so far remain.
int COPROCS::parse(XML_PARSER& xp) {
    clear();
    // Appends without the duplicate check of add(); beyond the table the
    // entry is dropped.
    auto append = [this](const COPROC& c) {
        // The table keeps just the COPROC part; the full vendor record stays in the member it was
        // parsed into.
        if (count < MAX_RSC) coprocs[count++] = c;
    };
    while (!xp.next_item()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.current_item, "/coprocs")) return 0;
        if (!strcmp(xp.current_item, "coproc_cuda")) {
            if (nvidia.parse(xp)) {
                // Discards the half-read fields, so the member looks absent: its count is 0 again,
                // and summary_string() skips it.
                nvidia.clear();
            } else {
                append(nvidia);
            }
        } else if (!strcmp(xp.current_item, "coproc_ati")) {
            if (ati.parse(xp)) {
                ati.clear();
            } else {
                append(ati);
            }
        } else if (!strcmp(xp.current_item, "coproc_intel_gpu")) {
            if (intel_gpu.parse(xp)) {
                intel_gpu.clear();
            } else {
                append(intel_gpu);
            }
        } else if (!strcmp(xp.current_item, "coproc")) {
            // A generic record has no member of its own, so it is read into a local and reaches
            // the table only when it is complete.
            COPROC scratch;
            int retval = scratch.parse(xp);
            if (retval) {
                fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
            } else {
                append(scratch);
            }
        }
    }
    return ERR_XML_PARSE;
}

void COPROCS::write_xml(MIOFILE& out, bool scheduler_request) const {
    out.printf("    <coprocs>\n");
    // Keeps the loop inside the table if `count` was set from elsewhere to more than it holds.
    int n = count > MAX_RSC ? MAX_RSC : count;
    for (int i = 1; i < n; ++i) {
        // For the vendor kinds the table entry decides only the place in the output; the content
        // comes from the vendor member. A change made to the entry alone, for example to its
        // request fields, is therefore not written.
        switch (coproc_type_name_to_num(coprocs[i].type)) {
            case PROC_TYPE_INTEL_GPU:
                intel_gpu.write_xml(out, scheduler_request);
                break;
            case PROC_TYPE_AMD_GPU:
                ati.write_xml(out, scheduler_request);
                break;
            case PROC_TYPE_NVIDIA_GPU:
                nvidia.write_xml(out, scheduler_request);
                break;
            default:
                coprocs[i].write_xml(out, scheduler_request);
        }
    }
    out.printf("    </coprocs>\n");
}

// Joins one bracketed group per vendor with a non-zero count, read from the vendor members and not
// from the table, so generic entries do not appear. With no such vendor the result is an empty
// string.
void COPROCS::summary_string(char* buf, int len) const {
    if (len <= 0) return;
    buf[0] = 0;
    char part[1024];
    if (nvidia.count) {
        // Two made-up devices with 8589934592 bytes give "[CUDA|Fake NVIDIA
        // GPU|2|8192MB|12020|35088389]" for that driver number. Both versions are printed raw
        // here, not split as in description().
        snprintf(part, sizeof(part), "[CUDA|%s|%d|%dMB|%d|%d]", nvidia.name, nvidia.count,
                 clamp_to_int(nvidia.totalGlobalMem / MEGA), nvidia.cudaVersion, nvidia.drvVersion);
        append_text(buf, len, part);
    }
    if (ati.count) {
        snprintf(part, sizeof(part), "[CAL|%s|%d|%dMB|%s|%d]", ati.name, ati.count, ati.localRAM,
                 ati.CALVersion, ati.version_num);
        append_text(buf, len, part);
    }
    if (intel_gpu.count) {
        // The 64-bit size is made a double before the division and clamped after it, so an absurd
        // size from the input prints as INT_MAX and does not overflow.
        snprintf(part, sizeof(part), "[INTEL|%s|%d|%dMB|%s|%d]", intel_gpu.name, intel_gpu.count,
                 clamp_to_int(static_cast<double>(intel_gpu.opencl_prop.global_mem_size) / MEGA),
                 intel_gpu.version, intel_gpu.opencl_prop.opencl_driver_revision);
        append_text(buf, len, part);
    }
}
