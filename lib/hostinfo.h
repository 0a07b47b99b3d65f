// The host description the kelvo client passes to applications in
// init_data.xml ("host_info": processor, memory, disk, operating system,
// the VirtualBox version, coprocessors and OpenCL CPU platforms), and the
// small CPU benchmarks file.
//
// HOST_INFO is a plain value (about 70 KB, mostly coprocessor bookkeeping;
// prefer the heap or a long-lived object over a small thread stack). It
// belongs to one caller at a time.
#pragma once

#include <cstdio>

#include "coproc.h"
#include "opencl_props.h"

class XML_PARSER;
class MIOFILE;

constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

struct HOST_INFO {
    int timezone;  // seconds offset from UTC
    char domain_name[256];
    char spare_text[256];  // cleared, never read or written
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // lower case after parse
    double p_fpops;         // floating-point operations per second of one CPU
    double p_iops;          // integer operations per second
    double p_membw;         // memory bandwidth
    double p_calculated;    // when the benchmarks were run
    bool p_vm_extensions_disabled;
    double m_nbytes;  // memory, bytes
    double m_cache;
    double m_swap;
    double d_total;  // disk, bytes
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];  // written only
    char mac_address[256];   // written only
    char virtualbox_version[256];
    COPROCS coprocs;
    int opencl_cpu_prop_count;  // valid entries of opencl_cpu_prop
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    // Constructs coprocs and the OpenCL CPU entries (cleared), then
    // clear_host_info().
    HOST_INFO() { clear_host_info(); }

    // Every scalar and text member to 0 or empty, opencl_cpu_prop_count to 0.
    // Leaves coprocs and the OpenCL CPU entries themselves alone.
    void clear_host_info();

    // Reads up to "/host_info" (start tag already read). Negative p_fpops,
    // p_iops and p_membw are stored as their absolute values; p_features is
    // lowered. With `static_items_only` only the benchmark figures,
    // p_vm_extensions_disabled and host_cpid are read. Does not clear first.
    // Returns 0, or ERR_XML_PARSE (-112) when the input ends first.
    int parse(XML_PARSER& xp, bool static_items_only = false);

    // Writes the "<host_info>" element; domain_name and ip_addr only with
    // `include_net_info`, the coprocessors only with `include_coprocs`
    // (always without the request lines). Returns 0.
    int write(MIOFILE& out, bool include_net_info, bool include_coprocs) const;

    // Reads the benchmark figures (p_fpops, p_iops, p_membw, p_calculated,
    // m_cache) from a "<cpu_benchmarks>" file, one element per line; a
    // figure that does not convert or is not finite is left as it was.
    // Returns 0 (also for a null stream).
    int parse_cpu_benchmarks(FILE* in);
    // Writes the "<cpu_benchmarks>" file. Returns 0 (also for a null stream).
    int write_cpu_benchmarks(FILE* out) const;
};
