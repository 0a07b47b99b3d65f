// Coprocessor records of the kelvo client's host description: one generic
// kind (COPROC), the three vendor kinds with their device properties, the
// list of kinds a host has (COPROCS), and the peak-speed estimates used when
// the client gave none.
//
// These are data carriers: read from init_data.xml, copied with it and
// written back byte for byte. All records are plain values (copyable, no
// owned pointers); none is shared between threads. Readers take an
// XML_PARSER positioned just after the record's start tag, read to the
// matching end tag and return 0, or ERR_XML_PARSE (-112) when the input ends
// first. Unknown elements are ignored one item at a time (their children are
// seen and ignored too), so any nesting depth is read without recursion.
#pragma once

#include "opencl_props.h"

class XML_PARSER;
class MIOFILE;

constexpr int MAX_COPROC_INSTANCES = 64;  // instances of one kind
constexpr int MAX_RSC = 8;                // kinds in a COPROCS, the CPU included

// Result of COPROCS::add for a second entry of the same kind. Not one of the
// shared error texts, so kelvoerror() gives its generic text.
constexpr int ERR_DUPLICATE_COPROC = -220;

// Kind numbers used by the type-name helpers.
enum : int {
    PROC_TYPE_CPU = 0,
    PROC_TYPE_NVIDIA_GPU = 1,
    PROC_TYPE_AMD_GPU = 2,
    PROC_TYPE_INTEL_GPU = 3,
};

// "CUDA" or "NVIDIA" -> 1, "ATI" -> 2, "intel_gpu" -> 3, anything else
// (null included) -> -1.
int coproc_type_name_to_num(const char* name);
// The kind's name as written in XML: "CPU", "NVIDIA", "ATI", "intel_gpu",
// else "unknown". Returns a constant text.
const char* proc_type_name_xml(int type);
// The kind's name for people: "CPU", "NVIDIA GPU", "AMD/ATI GPU",
// "Intel GPU", else "unknown". Returns a constant text.
const char* proc_type_name(int type);

// PCI location of one coprocessor instance.
struct PCI_INFO {
    bool present;  // set when filled by parse
    int bus_id;
    int device_id;
    int domain_id;

    PCI_INFO() { clear(); }
    void clear();
    // Reads bus_id, device_id, domain_id up to "/pci_info"; sets present.
    // Returns 0, or ERR_XML_PARSE when the input ends first.
    int parse(XML_PARSER& xp);
    // "<pci_info>\n   <bus_id>..</bus_id> ... </pci_info>\n".
    void write(MIOFILE& out) const;
};

// One kind of coprocessor; the base of the vendor records.
struct COPROC {
    char type[256];  // the kind's name; unique within a COPROCS
    int count;       // number of instances
    double peak_flops;
    double used;  // usage bookkeeping of the client
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    double available_ram;      // bytes
    bool specified_in_config;  // the entry came from the user's configuration
    // Work-request figures, written only with the scheduler-request flag.
    double req_secs;
    double req_instances;
    double estimated_delay;
    // Per-instance bookkeeping; only initialised by this system.
    double usage[MAX_COPROC_INSTANCES];
    double pending_usage[MAX_COPROC_INSTANCES];
    int device_nums[MAX_COPROC_INSTANCES];  // 0..63 after construction
    void* opencl_device_ids[MAX_COPROC_INSTANCES];
    int opencl_device_count;
    int opencl_device_indexes[MAX_COPROC_INSTANCES];
    PCI_INFO pci_infos[MAX_COPROC_INSTANCES];
    bool running_graphics_app[MAX_COPROC_INSTANCES];  // true after construction
    double last_print_time;
    OPENCL_DEVICE_PROP opencl_prop;

    COPROC() { clear(); }
    // Resets the record as construction does: everything zero or empty,
    // device_nums[i] = i, running_graphics_app[i] = true.
    void clear();

    // Reads up to "/coproc": type, count, peak_flops, device_nums (up to 64
    // blank-separated integers). Resets first. Returns 0, or ERR_XML_PARSE
    // when type is empty at the end tag or the input ends first.
    int parse(XML_PARSER& xp);

    // "<coproc>" with type and count; with `scheduler_request` the three
    // request lines; the OpenCL properties under "coproc_opencl" when
    // have_opencl.
    void write_xml(MIOFILE& out, bool scheduler_request = false) const;
    // The three request lines (req_secs, req_instances, estimated_delay).
    void write_request(MIOFILE& out) const;
};

// A request for coprocessor instances. Not used by this system.
struct COPROC_REQ {
    char type[256];
    double count;

    COPROC_REQ() : type{}, count(0) {}
    // Empties type, zeroes count, reads type and count up to "/coproc".
    // Returns 0, or ERR_XML_PARSE when type is empty or the input ends first.
    int parse(XML_PARSER& xp);
};

struct COPROC_NVIDIA : public COPROC {
    int cudaVersion;  // e.g. 12020 for 12.2
    int drvVersion;   // display driver version, parts in bits 16.., 8..15, 0..7
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;  // kHz
    double totalConstMem;
    int major;  // compute capability
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;

    COPROC_NVIDIA() { clear(); }
    // COPROC::clear, device properties zeroed, type "NVIDIA",
    // estimated_delay -1.
    void clear();

    // Reads up to "/coproc_cuda" (clears first). "pci_info" children fill
    // pci_infos in order (beyond 64 they are dropped); "coproc_opencl" fills
    // opencl_prop. At the end tag a zero peak_flops is estimated
    // (set_peak_flops) and a zero available_ram takes totalGlobalMem.
    // Returns 0, or ERR_XML_PARSE when the input ends first.
    int parse(XML_PARSER& xp);
    // "<coproc_cuda>"; request lines with `scheduler_request`; pci_info
    // elements for the first `count` instances (at most 64) without it.
    void write_xml(MIOFILE& out, bool scheduler_request = false) const;
    // Peak speed from clock rate, processors and compute capability, else
    // from the OpenCL properties, else 5e10.
    void set_peak_flops();
    // "<name> (driver version a.b.c, CUDA version x.y, compute capability
    // M.m, <n>MB, <n>MB available, <n> GFLOPS peak)". NUL-terminated.
    void description(char* buf, int len) const;
    // Fills the record with made-up values for tests ("Fake NVIDIA GPU").
    void fake(int driver_version, double ram, double avail_ram, int n);
};

struct COPROC_ATI : public COPROC {
    char name[256];
    char CALVersion[50];
    int version_num;  // a*10000000 + b*10000 + c from CALVersion "a.b.c"
    bool atirt_detected;
    bool amdrt_detected;
    int target;
    int localRAM;  // MB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    unsigned int engineClock;  // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    int doublePrecision;  // 0 or 1
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    COPROC_ATI() { clear(); }
    // COPROC::clear, attributes zeroed, type "ATI", estimated_delay -1.
    void clear();

    // Reads up to "/coproc_ati" (clears first). At the end tag derives
    // version_num from CALVersion, estimates a zero peak_flops
    // (set_peak_flops) and sets a zero available_ram to localRAM MB.
    // Returns 0, or ERR_XML_PARSE when the input ends first.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool scheduler_request = false) const;
    // Peak speed from SIMD count, wavefront size and clock, else from the
    // OpenCL properties, else 5e10.
    void set_peak_flops();
    // "<name> (CAL version <v>, <n>MB, <n>MB available, <n> GFLOPS peak)".
    void description(char* buf, int len) const;
    void fake(double ram, double avail_ram, int n);
};

struct COPROC_INTEL : public COPROC {
    char name[256];
    char version[50];

    COPROC_INTEL() { clear(); }
    // COPROC::clear, name and version empty, type "intel_gpu",
    // estimated_delay -1.
    void clear();

    // Reads up to "/coproc_intel_gpu" (clears first). At the end tag a zero
    // peak_flops is estimated from the OpenCL properties (else 4.5e10) and a
    // zero available_ram takes the OpenCL global_mem_size.
    // Returns 0, or ERR_XML_PARSE when the input ends first.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool scheduler_request = false) const;
    void fake(double ram, double avail_ram, int n);
};

// The coprocessor kinds of a host. coprocs[0] is always the CPU (type
// "CPU"); an entry for a vendor kind holds only the COPROC part of the full
// vendor record kept in nvidia, ati or intel_gpu.
struct COPROCS {
    int count;  // entries of coprocs in use, at least 1
    COPROC coprocs[MAX_RSC];
    COPROC_NVIDIA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL intel_gpu;

    COPROCS() { clear(); }
    // Resets all entries and the vendor records, then adds the CPU entry.
    void clear();

    // Appends a copy of `c`. Returns 0; ERR_BUFFER_OVERFLOW (-118) when all
    // 8 entries are in use; ERR_DUPLICATE_COPROC (-220) when an entry after
    // the CPU entry has the same type.
    int add(const COPROC& c);

    // Reads up to "/coprocs" (clears first): "coproc_cuda", "coproc_ati",
    // "coproc_intel_gpu" into the vendor records, "coproc" into a generic
    // entry. A vendor record that fails to read is cleared and not listed; a
    // generic entry that fails is reported on standard error ("failed to
    // parse <coproc>: <code>") and dropped. Entries beyond 8 are dropped.
    // Returns 0, or ERR_XML_PARSE when the input ends first.
    int parse(XML_PARSER& xp);

    // "    <coprocs>", each entry after the CPU (vendor kinds through their
    // vendor record's writer), "    </coprocs>".
    void write_xml(MIOFILE& out, bool scheduler_request = false) const;

    // Fills `buf` with "[CUDA|..]", "[CAL|..]" and "[INTEL|..]" for the
    // vendor kinds with instances (empty text when there are none): name,
    // count, memory in MB, then CUDA and driver version, CAL version text and
    // number, or Intel version text and OpenCL driver revision. Cut to fit
    // `len` bytes, always NUL-terminated (len > 0).
    void summary_string(char* buf, int len) const;
};
