// Tests of the coprocessor records: formats, peak-speed rules, list rules,
// type names and descriptions.
#include "coproc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "error.h"
#include "hostinfo_test_io.h"

namespace {

// Packs 535.104.5 into the drvVersion layout: 535 * 65536 + 104 * 256 + 5 = 35088389, the number
// that kNvidiaDoc and the summary text must show.
constexpr int kDriver535_104_5 = (535 << 16) | (104 << 8) | 5;

// Byte-for-byte output for the record that fake() builds with one instance. It serves as the
// writer's expected text, as the reader's input and as a slice of the whole-list document, so a
// change in spacing, element order or number format shows up in several tests. There is no type
// element, since the reader gets "NVIDIA" from clear(). The peak is 1500000 kHz * 1000 * 16
// processors * 48 cores * 2 = 2.304e12.
const char kNvidiaDoc[] =
    "<coproc_cuda>\n"
    "   <count>1</count>\n"
    "   <name>Fake NVIDIA GPU</name>\n"
    "   <available_ram>4000000000.000000</available_ram>\n"
    "   <have_cuda>1</have_cuda>\n"
    "   <have_opencl>0</have_opencl>\n"
    "   <peak_flops>2304000000000.000000</peak_flops>\n"
    "   <cudaVersion>12020</cudaVersion>\n"
    "   <drvVersion>35088389</drvVersion>\n"
    "   <totalGlobalMem>4294967296.000000</totalGlobalMem>\n"
    "   <sharedMemPerBlock>49152.000000</sharedMemPerBlock>\n"
    "   <regsPerBlock>65536</regsPerBlock>\n"
    "   <warpSize>32</warpSize>\n"
    "   <memPitch>2147483647.000000</memPitch>\n"
    "   <maxThreadsPerBlock>1024</maxThreadsPerBlock>\n"
    "   <maxThreadsDim>1024 1024 64</maxThreadsDim>\n"
    "   <maxGridSize>2147483647 65535 65535</maxGridSize>\n"
    "   <clockRate>1500000</clockRate>\n"
    "   <totalConstMem>65536.000000</totalConstMem>\n"
    "   <major>2</major>\n"
    "   <minor>1</minor>\n"
    "   <textureAlignment>512.000000</textureAlignment>\n"
    "   <deviceOverlap>1</deviceOverlap>\n"
    "   <multiProcessorCount>16</multiProcessorCount>\n"
    "<pci_info>\n"
    "   <bus_id>1</bus_id>\n"
    "   <device_id>0</device_id>\n"
    "   <domain_id>0</domain_id>\n"
    "</pci_info>\n"
    "</coproc_cuda>\n";

// Expected text of fake_ati() written with the scheduler-request flag, hence the three request
// lines before peak_flops. RoundTrip cuts those lines out again by searching for "   <req_secs>"
// and "   <peak_flops>", so their order and indentation matter there too. The peak is 20 SIMD * 64
// * 850 MHz * 5 = 5.44e12. A detected runtime is written as an empty element, and one that was not
// detected leaves no line.
const char kAtiDoc[] =
    "<coproc_ati>\n"
    "   <count>2</count>\n"
    "   <name>Fake ATI GPU</name>\n"
    "   <available_ram>2000000000.000000</available_ram>\n"
    "   <have_cal>1</have_cal>\n"
    "   <have_opencl>0</have_opencl>\n"
    "   <req_secs>120.000000</req_secs>\n"
    "   <req_instances>1.500000</req_instances>\n"
    "   <estimated_delay>-1.000000</estimated_delay>\n"
    "   <peak_flops>5440000000000.000000</peak_flops>\n"
    "   <CALVersion>1.4.1848</CALVersion>\n"
    "   <target>8</target>\n"
    "   <localRAM>2048</localRAM>\n"
    "   <uncachedRemoteRAM>1024</uncachedRemoteRAM>\n"
    "   <cachedRemoteRAM>512</cachedRemoteRAM>\n"
    "   <engineClock>850</engineClock>\n"
    "   <memoryClock>1200</memoryClock>\n"
    "   <wavefrontSize>64</wavefrontSize>\n"
    "   <numberOfSIMD>20</numberOfSIMD>\n"
    "   <doublePrecision>1</doublePrecision>\n"
    "   <pitch_alignment>256</pitch_alignment>\n"
    "   <surface_alignment>256</surface_alignment>\n"
    "   <maxResource1DWidth>16384</maxResource1DWidth>\n"
    "   <maxResource2DWidth>16384</maxResource2DWidth>\n"
    "   <maxResource2DHeight>16384</maxResource2DHeight>\n"
    "    <atirt_detected/>\n"
    "</coproc_ati>\n";

// The peak comes from the nested OpenCL figures: 24 units * 1150 MHz * 8 = 220800 MFLOPS, or
// 2.208e11. available_ram differs from global_mem_size on purpose of the rule that the reader
// replaces just a zero available_ram, so reading and rewriting must keep 1000000000.
const char kIntelDoc[] =
    "<coproc_intel_gpu>\n"
    "   <count>1</count>\n"
    "   <name>Fake INTEL GPU</name>\n"
    "   <available_ram>1000000000.000000</available_ram>\n"
    "   <have_opencl>1</have_opencl>\n"
    "   <peak_flops>220800000000.000000</peak_flops>\n"
    "   <version>1.2.3</version>\n"
    "   <coproc_opencl>\n"
    "      <name>Fake INTEL GPU</name>\n"
    "      <vendor>Intel(R) Corporation</vendor>\n"
    "      <vendor_id>32902</vendor_id>\n"
    "      <available>1</available>\n"
    "      <half_fp_config>0</half_fp_config>\n"
    "      <single_fp_config>0</single_fp_config>\n"
    "      <double_fp_config>0</double_fp_config>\n"
    "      <endian_little>1</endian_little>\n"
    "      <execution_capabilities>0</execution_capabilities>\n"
    "      <extensions></extensions>\n"
    "      <global_mem_size>1073741824</global_mem_size>\n"
    "      <local_mem_size>65536</local_mem_size>\n"
    "      <max_clock_frequency>1150</max_clock_frequency>\n"
    "      <max_compute_units>24</max_compute_units>\n"
    "      <opencl_platform_version>OpenCL 3.0</opencl_platform_version>\n"
    "      <opencl_device_version>OpenCL 3.0 NEO (22.43.24595)</opencl_device_version>\n"
    "      <opencl_driver_version>22.43.24595</opencl_driver_version>\n"
    "   </coproc_opencl>\n"
    "</coproc_intel_gpu>\n";

// Builds the record behind kAtiDoc. The runtime flag and the request figures are set after fake(),
// so nothing it fills in can overwrite them. estimated_delay is left alone and keeps the -1 that
// clear() gives vendor records, which is the value the document shows.
COPROC_ATI fake_ati() {
    COPROC_ATI ati;
    ati.fake(2147483648.0, 2e9, 2);
    ati.atirt_detected = true;
    ati.req_secs = 120;
    ati.req_instances = 1.5;
    return ati;
}

// The two directions are not mirror images. Number 0 gives "CPU", but the name "CPU" gives -1, and
// both "CUDA" and "NVIDIA" give 1 while 1 is written back as "NVIDIA". Matching is case-sensitive,
// and the names meant for people are not accepted as input.
TEST(CoprocTypeNames, Table) {
    struct Case {
        int num;
        const char* xml;
        const char* human;
    } const cases[] = {
        {0, "CPU", "CPU"},         {1, "NVIDIA", "NVIDIA GPU"},
        {2, "ATI", "AMD/ATI GPU"}, {3, "intel_gpu", "Intel GPU"},
        {4, "unknown", "unknown"}, {-1, "unknown", "unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(proc_type_name_xml(c.num), c.xml) << c.num;
        EXPECT_STREQ(proc_type_name(c.num), c.human) << c.num;
    }
    struct Name {
        const char* name;
        int num;
    } const names[] = {
        {"CUDA", 1},    {"NVIDIA", 1},     {"ATI", 2}, {"intel_gpu", 3}, {"CPU", -1},
        {"nvidia", -1}, {"Intel GPU", -1}, {"", -1},   {nullptr, -1},
    };
    for (const Name& n : names) {
        EXPECT_EQ(coproc_type_name_to_num(n.name), n.num) << (n.name ? n.name : "(null)");
    }
}

// Follows one generic record from construction through reading to writing, then checks the two
// ways a read can fail.
TEST(Coproc, ConstructionAndGenericFormat) {
    COPROC c;
    EXPECT_EQ(c.device_nums[0], 0);
    EXPECT_EQ(c.device_nums[63], 63);
    EXPECT_TRUE(c.running_graphics_app[0]);
    EXPECT_TRUE(c.running_graphics_app[63]);
    // The base record starts at 0; the vendor records override this with -1 in their own clear().
    EXPECT_EQ(c.estimated_delay, 0);

    // Three numbers are given for a table of 64, so the read must replace the first three slots
    // and leave the others at their construction values.
    ASSERT_EQ(read_doc("<coproc>\n <type>miner_asic</type>\n <count>3</count>\n"
                       " <peak_flops>1e12</peak_flops>\n <device_nums>7 5 3</device_nums>\n"
                       "</coproc>\n",
                       [&](XML_PARSER& xp) { return c.parse(xp); }),
              0);
    EXPECT_STREQ(c.type, "miner_asic");
    EXPECT_EQ(c.count, 3);
    EXPECT_EQ(c.peak_flops, 1e12);
    EXPECT_EQ(c.device_nums[0], 7);
    EXPECT_EQ(c.device_nums[2], 3);
    EXPECT_EQ(c.device_nums[3], 3);  // the rest keep their places

    // These are set after parse() because it resets the record and does not read request figures.
    c.req_secs = 60;
    c.req_instances = 2;
    c.estimated_delay = 0.5;
    // Without the flag the request figures stay out of the text. peak_flops and device_nums were
    // read above but are not written for a generic kind, so they do not survive a round trip.
    EXPECT_EQ(written([&](MIOFILE& out) { c.write_xml(out); }),
              "<coproc>\n   <type>miner_asic</type>\n   <count>3</count>\n</coproc>\n");
    EXPECT_EQ(written([&](MIOFILE& out) { c.write_xml(out, true); }),
              "<coproc>\n   <type>miner_asic</type>\n   <count>3</count>\n"
              "   <req_secs>60.000000</req_secs>\n   <req_instances>2.000000</req_instances>\n"
              "   <estimated_delay>0.500000</estimated_delay>\n</coproc>\n");

    // have_opencl alone decides whether the block appears; the properties themselves are still
    // empty, which is why the name element has no text.
    c.have_opencl = true;
    std::string with_opencl = written([&](MIOFILE& out) { c.write_xml(out); });
    EXPECT_NE(with_opencl.find("   <coproc_opencl>\n      <name></name>\n"), std::string::npos);

    COPROC d;
    // The element is complete but has no type. An entry without a type could not be told apart in
    // a COPROCS, so this counts as a parse error.
    EXPECT_EQ(
        read_doc("<coproc><count>2</count></coproc>", [&](XML_PARSER& xp) { return d.parse(xp); }),
        ERR_XML_PARSE);
    // Here the type is present but the end tag is missing: the same code for a different cause.
    // Reusing d is fine because parse() resets it first.
    EXPECT_EQ(read_doc("<coproc><type>x</type>", [&](XML_PARSER& xp) { return d.parse(xp); }),
              ERR_XML_PARSE);
}

// count is a double in a request, so a fraction of an instance such as 0.5 must be kept.
TEST(CoprocReq, Parse) {
    COPROC_REQ r;
    EXPECT_EQ(read_doc("<coproc><type>NVIDIA</type><count>0.5</count></coproc>",
                       [&](XML_PARSER& xp) { return r.parse(xp); }),
              0);
    EXPECT_STREQ(r.type, "NVIDIA");
    EXPECT_EQ(r.count, 0.5);
    EXPECT_EQ(
        read_doc("<coproc><count>2</count></coproc>", [&](XML_PARSER& xp) { return r.parse(xp); }),
        ERR_XML_PARSE);
    // A failed read does not restore the earlier contents: the "NVIDIA" from the first read is
    // gone, and the count read before the failure remains. Callers have to look at the return
    // code, not at the fields.
    EXPECT_STREQ(r.type, "");
    EXPECT_EQ(r.count, 2);
}

// Compares whole documents instead of searching for pieces, because the records must be written
// back byte for byte. The ATI case covers the request form, the other two the plain form.
TEST(CoprocVendor, WritersProduceTheExactFormat) {
    COPROC_NVIDIA nv;
    nv.fake(kDriver535_104_5, 4294967296.0, 4e9, 1);
    EXPECT_EQ(written([&](MIOFILE& out) { nv.write_xml(out); }), kNvidiaDoc);

    COPROC_ATI ati = fake_ati();
    EXPECT_EQ(written([&](MIOFILE& out) { ati.write_xml(out, true); }), kAtiDoc);

    COPROC_INTEL intel;
    intel.fake(1073741824.0, 1e9, 1);
    EXPECT_EQ(written([&](MIOFILE& out) { intel.write_xml(out); }), kIntelDoc);
}

// Reads each expected document and writes it again. Equal text shows that the reader picks up what
// the writer emits and that non-zero peak and memory values are not estimated afresh.
TEST(CoprocVendor, ReadersAcceptWhatTheWritersProduce) {
    COPROC_NVIDIA nv;
    ASSERT_EQ(read_doc(kNvidiaDoc, [&](XML_PARSER& xp) { return nv.parse(xp); }), 0);
    EXPECT_STREQ(nv.type, "NVIDIA");
    // This is the largest 32-bit int, so the reader has to take the full range without overflow.
    EXPECT_EQ(nv.maxGridSize[0], 2147483647);
    EXPECT_TRUE(nv.pci_infos[0].present);
    EXPECT_EQ(nv.pci_infos[0].bus_id, 1);
    // present separates an instance that was read from one that was not; the ids cannot do that,
    // since 0 is a valid value for them.
    EXPECT_FALSE(nv.pci_infos[1].present);
    EXPECT_EQ(written([&](MIOFILE& out) { nv.write_xml(out); }), kNvidiaDoc);

    COPROC_ATI ati;
    ASSERT_EQ(read_doc(kAtiDoc, [&](XML_PARSER& xp) { return ati.parse(xp); }), 0);
    // version_num has no element of its own and is derived at the end tag: 1 * 10000000 + 4 *
    // 10000 + 1848 = 10041848.
    EXPECT_EQ(ati.version_num, 10041848);
    EXPECT_TRUE(ati.atirt_detected);
    EXPECT_FALSE(ati.amdrt_detected);
    EXPECT_EQ(written([&](MIOFILE& out) { ati.write_xml(out, true); }), kAtiDoc);

    COPROC_INTEL intel;
    ASSERT_EQ(read_doc(kIntelDoc, [&](XML_PARSER& xp) { return intel.parse(xp); }), 0);
    EXPECT_STREQ(intel.type, "intel_gpu");
    // Derived from the device version text, where "OpenCL 3.0" gives 300.
    EXPECT_EQ(intel.opencl_prop.device_version_int, 300);
    EXPECT_EQ(written([&](MIOFILE& out) { intel.write_xml(out); }), kIntelDoc);
}

// Feeds sparse or odd input to see what the readers fill in at the end tag and how they treat
// values they cannot use as written.
TEST(CoprocVendor, ReaderDerivations) {
    COPROC_NVIDIA nv;
    // The list "5 x 7" stops at the first item that is not a number: slot 0 gets 5 and slot 1
    // stays 0. With no clock rate and no OpenCL figures, the peak falls to 5e10.
    ASSERT_EQ(read_doc("<coproc_cuda><totalGlobalMem>2e9</totalGlobalMem>"
                       "<maxThreadsDim>5 x 7</maxThreadsDim></coproc_cuda>",
                       [&](XML_PARSER& xp) { return nv.parse(xp); }),
              0);
    EXPECT_EQ(nv.available_ram, 2e9);
    EXPECT_EQ(nv.peak_flops, 5e10);
    EXPECT_EQ(nv.maxThreadsDim[0], 5);
    EXPECT_EQ(nv.maxThreadsDim[1], 0);
    EXPECT_EQ(nv.estimated_delay, -1);

    COPROC_ATI ati;
    // Each value tests one rule. 512 MB becomes 512 * 1048576 = 536870912 bytes; 7 is reduced to
    // the flag value 1; "2.0" has two parts instead of three, so version_num stays 0; 4000000000
    // is above the signed int range but fits the unsigned clock field. The clock alone gives no
    // peak, as the SIMD count is 0, so the fallback applies.
    ASSERT_EQ(read_doc("<coproc_ati><localRAM>512</localRAM><doublePrecision>7</doublePrecision>"
                       "<CALVersion>2.0</CALVersion><engineClock>4000000000</engineClock>"
                       "<amdrt_detected/></coproc_ati>",
                       [&](XML_PARSER& xp) { return ati.parse(xp); }),
              0);
    EXPECT_EQ(ati.available_ram, 536870912.0);
    EXPECT_EQ(ati.doublePrecision, 1);
    EXPECT_EQ(ati.version_num, 0);
    EXPECT_EQ(ati.engineClock, 4000000000u);
    EXPECT_TRUE(ati.amdrt_detected);
    EXPECT_EQ(ati.peak_flops, 5e10);

    COPROC_INTEL intel;
    // The global memory size is above the signed 32-bit range and must reach available_ram whole.
    // Without units and clock the Intel fallback is 4.5e10, not the 5e10 of the other two kinds.
    ASSERT_EQ(read_doc("<coproc_intel_gpu><coproc_opencl><global_mem_size>3000000000"
                       "</global_mem_size></coproc_opencl></coproc_intel_gpu>",
                       [&](XML_PARSER& xp) { return intel.parse(xp); }),
              0);
    EXPECT_EQ(intel.available_ram, 3e9);
    EXPECT_EQ(intel.peak_flops, 4.5e10);

    COPROC_INTEL cut;
    // The nested element is not closed, so the outer end tag does not complete the record and the
    // input runs out first. The failure inside the nested element must reach the caller.
    EXPECT_EQ(read_doc("<coproc_intel_gpu><coproc_opencl><name>x</name></coproc_intel_gpu>",
                       [&](XML_PARSER& xp) { return cut.parse(xp); }),
              ERR_XML_PARSE);
}

// Calls set_peak_flops() directly. The rule is kHz * 1000 * processors * cores * operations, where
// cores and operations depend on the compute capability: 8 cores and 3 operations for major 1, and
// in the other rows 2 operations with 32, 48, 192 or 128 cores.
TEST(CoprocPeakFlops, NvidiaRules) {
    struct Case {
        int clock_khz, processors, major, minor;
        uint32_t cl_units, cl_mhz;
        double expected;
    } const cases[] = {
        {1500000, 16, 2, 1, 0, 0, 2.304e12},   // 1500000*1000*16*48*2
        {1500000, 16, 2, 0, 0, 0, 1.536e12},   // 32 cores
        {1000000, 10, 1, 3, 0, 0, 2.4e11},     // 8 cores, 3 operations
        {1000000, 10, 3, 5, 0, 0, 3.84e12},    // 192 cores
        {1000000, 10, 7, 5, 0, 0, 2.56e12},    // 128 cores
        {1000000, 10, 7, 5, 99, 99, 2.56e12},  // the clock rate wins over OpenCL
        {0, 10, 7, 5, 20, 1000, 3.2e11},       // 20*1000*16 MFLOPS
        // 65536*65536*16 wraps to 0 in 32 bits: the fallback applies
        {0, 0, 0, 0, 65536, 65536, 5e10},
        {0, 0, 0, 0, 0, 0, 5e10},
        {-1000, 10, 2, 1, 0, 0, 5e10},  // not above 0
    };
    for (const Case& c : cases) {
        // A new record per row keeps figures from an earlier row from leaking into the next
        // estimate.
        COPROC_NVIDIA nv;
        nv.clockRate = c.clock_khz;
        nv.multiProcessorCount = c.processors;
        nv.major = c.major;
        nv.minor = c.minor;
        nv.opencl_prop.max_compute_units = c.cl_units;
        nv.opencl_prop.max_clock_frequency = c.cl_mhz;
        nv.set_peak_flops();
        // Exact comparison works because the expected values are whole numbers far below 2^53,
        // which a double holds without rounding.
        EXPECT_EQ(nv.peak_flops, c.expected) << c.clock_khz << " " << c.major << "." << c.minor;
    }
}

// One table drives both kinds because they share the OpenCL inputs but differ in factor (80 and 8)
// and in fallback (5e10 and 4.5e10).
TEST(CoprocPeakFlops, AtiAndIntelRules) {
    // In the last row both ATI routes fail: the SIMD product wraps to 0, and so does 2^29 * 1 * 80
    // in 32 bits, which leaves 5e10. In the first row the SIMD figures count for ATI alone, so
    // Intel takes its fallback.
    struct Case {
        int simd, wavefront;
        unsigned engine_mhz;
        uint32_t cl_units, cl_mhz;
        double ati, intel;
    } const cases[] = {
        {20, 64, 850, 0, 0, 5.44e12, 4.5e10},
        {0, 64, 850, 36, 1340, 3.8592e12, 3.8592e11},  // 36*1340*80 and *8 MFLOPS
        {0, 0, 0, 0, 1340, 5e10, 4.5e10},
        // 2^16 * 2^16 * 5 wraps to 0; 2^29 * 8 wraps to 0
        {65536, 65536, 1, 536870912, 1, 5e10, 4.5e10},
    };
    for (const Case& c : cases) {
        COPROC_ATI ati;
        ati.numberOfSIMD = c.simd;
        ati.wavefrontSize = c.wavefront;
        ati.engineClock = c.engine_mhz;
        ati.opencl_prop.max_compute_units = c.cl_units;
        ati.opencl_prop.max_clock_frequency = c.cl_mhz;
        ati.set_peak_flops();
        EXPECT_EQ(ati.peak_flops, c.ati) << c.simd << " " << c.cl_units;

        // The Intel record has no set_peak_flops() of its own; the estimate is made at the end tag
        // inside parse(), so the figures have to go in as XML.
        std::string doc = "<coproc_intel_gpu><coproc_opencl><max_compute_units>" +
                          std::to_string(c.cl_units) + "</max_compute_units><max_clock_frequency>" +
                          std::to_string(c.cl_mhz) +
                          "</max_clock_frequency></coproc_opencl></coproc_intel_gpu>";
        COPROC_INTEL intel;
        ASSERT_EQ(read_doc(doc, [&](XML_PARSER& xp) { return intel.parse(xp); }), 0);
        EXPECT_EQ(intel.peak_flops, c.intel) << doc;
    }
}

// Checks the list rules: the CPU entry is there from the start, a kind can be added once, and the
// table holds 8 entries.
TEST(Coprocs, ConstructionAndAdd) {
    COPROCS cs;
    EXPECT_EQ(cs.count, 1);
    EXPECT_STREQ(cs.coprocs[0].type, "CPU");
    // The vendor records carry their type from construction although none is listed yet; count
    // covers coprocs alone.
    EXPECT_STREQ(cs.nvidia.type, "NVIDIA");
    EXPECT_STREQ(cs.ati.type, "ATI");
    EXPECT_STREQ(cs.intel_gpu.type, "intel_gpu");
    EXPECT_EQ(cs.nvidia.estimated_delay, -1);

    COPROC c;
    snprintf(c.type, sizeof(c.type), "%s", "kind0");
    EXPECT_EQ(cs.add(c), 0);
    // The rejected entry does not take a slot. The same c is changed and added again below, which
    // works because add() stores a copy.
    EXPECT_EQ(cs.add(c), ERR_DUPLICATE_COPROC);
    snprintf(c.type, sizeof(c.type), "%s", "CPU");  // only entries after the CPU are compared
    EXPECT_EQ(cs.add(c), 0);
    // At this point the list holds the CPU, kind0 and the added "CPU", so kind1 to kind5 fill the
    // remaining five slots. Starting at 1 avoids a clash with kind0.
    for (int i = 1; cs.count < MAX_RSC; ++i) {
        snprintf(c.type, sizeof(c.type), "kind%d", i);
        ASSERT_EQ(cs.add(c), 0);
    }
    // A name not used so far, so that the refusal can come from the full table and not from the
    // duplicate rule.
    snprintf(c.type, sizeof(c.type), "%s", "one more");
    EXPECT_EQ(cs.add(c), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(cs.count, 8);
    EXPECT_EQ(ERR_DUPLICATE_COPROC, -220);

    cs.clear();
    EXPECT_EQ(cs.count, 1);
    // clear() empties the slots beyond count as well, so no old type is left behind in them.
    EXPECT_STREQ(cs.coprocs[1].type, "");
}

// A host's coprocessors as the client lists them: one of each vendor kind
// and a generic kind.
void fill_sample(COPROCS& cs) {
    // The vendor records must be filled before they are added, because the list takes a copy of
    // their base part; a later change to cs.nvidia would not show in coprocs.
    cs.nvidia.fake(kDriver535_104_5, 4294967296.0, 4e9, 1);
    cs.ati = fake_ati();
    cs.intel_gpu.fake(1073741824.0, 1e9, 1);
    COPROC generic;
    snprintf(generic.type, sizeof(generic.type), "%s", "miner_asic");
    generic.count = 3;
    // Passing a vendor record as a COPROC keeps just the base fields in the list. Its device
    // properties stay in cs.nvidia, and the list writer goes there for them. The order of these
    // calls is the order of the written elements. ASSERT_EQ returns from the enclosing function on
    // failure, which is why this helper has to return void.
    ASSERT_EQ(cs.add(cs.nvidia), 0);
    ASSERT_EQ(cs.add(cs.ati), 0);
    ASSERT_EQ(cs.add(cs.intel_gpu), 0);
    ASSERT_EQ(cs.add(generic), 0);
}

// Writes a mixed list, reads it into a second object and writes it again; the two texts must be
// identical.
TEST(Coprocs, RoundTrip) {
    COPROCS cs;
    fill_sample(cs);
    const std::string first = written([&](MIOFILE& out) { cs.write_xml(out); });
    const std::string expected_ati(kAtiDoc);
    std::string ati_without_request = expected_ati;
    // Removes the stretch from the first request line up to peak_flops, which turns the request
    // form of the ATI document into the plain form written here.
    ati_without_request.erase(
        ati_without_request.find("   <req_secs>"),
        expected_ati.find("   <peak_flops>") - expected_ati.find("   <req_secs>"));
    // The CPU entry is not written, and vendor elements keep their own indentation inside the
    // list.
    EXPECT_EQ(first, std::string("    <coprocs>\n") + kNvidiaDoc + ati_without_request + kIntelDoc +
                         "<coproc>\n   <type>miner_asic</type>\n   <count>3</count>\n"
                         "</coproc>\n    </coprocs>\n");

    COPROCS back;
    ASSERT_EQ(read_doc(first, [&](XML_PARSER& xp) { return back.parse(xp); }), 0);
    // Four elements were read, and the CPU entry is put back by clear() at the start of parse().
    ASSERT_EQ(back.count, 5);
    EXPECT_STREQ(back.coprocs[1].type, "NVIDIA");
    EXPECT_STREQ(back.coprocs[2].type, "ATI");
    EXPECT_STREQ(back.coprocs[3].type, "intel_gpu");
    EXPECT_STREQ(back.coprocs[4].type, "miner_asic");
    // The listed copy must be taken after the vendor record was read, or the peak speed would be
    // missing here.
    EXPECT_EQ(back.coprocs[1].peak_flops, 2.304e12);
    EXPECT_EQ(written([&](MIOFILE& out) { back.write_xml(out); }), first);
}

// Reuses one COPROCS for all the documents, so each count below also shows that parse() starts
// from an empty list.
TEST(Coprocs, ParseEdgeCases) {
    // Peak speed from the clock rate, and the two fallbacks.
    COPROCS cs;
    ASSERT_EQ(read_doc("<coprocs><coproc_cuda><clockRate>1500000</clockRate>"
                       "<multiProcessorCount>16</multiProcessorCount><major>2</major>"
                       "<minor>1</minor></coproc_cuda></coprocs>",
                       [&](XML_PARSER& xp) { return cs.parse(xp); }),
              0);
    EXPECT_EQ(cs.nvidia.peak_flops, 2.304e12);
    // The record has no count element and still gets an entry beside the CPU: being listed depends
    // on a successful read, not on the number of instances.
    EXPECT_EQ(cs.count, 2);
    EXPECT_EQ(cs.coprocs[1].peak_flops, 2.304e12);

    ASSERT_EQ(read_doc("<coprocs><coproc_cuda><count>1</count></coproc_cuda>"
                       "<coproc_intel_gpu><count>1</count></coproc_intel_gpu></coprocs>",
                       [&](XML_PARSER& xp) { return cs.parse(xp); }),
              0);
    EXPECT_EQ(cs.nvidia.peak_flops, 5e10);
    EXPECT_EQ(cs.intel_gpu.peak_flops, 4.5e10);
    EXPECT_EQ(cs.count, 3);

    // A generic entry without a type is reported and dropped.
    testing::internal::CaptureStderr();
    // One bad generic entry must not spoil the host's other records, so the whole read still
    // returns 0. The report goes to standard error, which is why capturing starts before this call
    // and is collected right after it.
    int rv = read_doc("<coprocs><coproc><count>4</count></coproc></coprocs>",
                      [&](XML_PARSER& xp) { return cs.parse(xp); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to parse <coproc>: -112\n");
    EXPECT_EQ(rv, 0);
    EXPECT_EQ(cs.count, 1);

    // No more than 8 entries, duplicates included.
    std::string many = "<coprocs>";
    // All twelve have the same type, yet duplicates are not what stops them: the CPU and the first
    // seven fill the table, and the other five are dropped without making the read fail.
    for (int i = 0; i < 12; ++i) many += "<coproc><type>k</type></coproc>";
    many += "</coprocs>";
    ASSERT_EQ(read_doc(many, [&](XML_PARSER& xp) { return cs.parse(xp); }), 0);
    EXPECT_EQ(cs.count, 8);

    // A vendor record cut off is cleared and not listed.
    EXPECT_EQ(read_doc("<coprocs><coproc_ati><name>cut</name>",
                       [&](XML_PARSER& xp) { return cs.parse(xp); }),
              ERR_XML_PARSE);
    // The half-read ATI record leaves no entry, and its name is wiped too. Its type is back at
    // "ATI" because clear() sets it.
    EXPECT_EQ(cs.count, 1);
    EXPECT_STREQ(cs.ati.name, "");
    EXPECT_STREQ(cs.ati.type, "ATI");
}

// Offers more pci_info elements (70) than the instance table has slots (64) and a count (100)
// above both, to check the bounds on reading and on writing.
TEST(Coprocs, PciInstancesAreBounded) {
    std::string doc = "<coproc_cuda><count>100</count>";
    for (int i = 0; i < 70; ++i) {
        doc += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
    }
    doc += "</coproc_cuda>";
    COPROC_NVIDIA nv;
    ASSERT_EQ(read_doc(doc, [&](XML_PARSER& xp) { return nv.parse(xp); }), 0);
    // The bus ids equal the order of the elements, so 63 in the last slot shows that the first 64
    // were kept and the later six did not overwrite it.
    EXPECT_EQ(nv.pci_infos[63].bus_id, 63);
    EXPECT_TRUE(nv.pci_infos[63].present);

    // count is larger than the instance table: only the table is written.
    std::string out = written([&](MIOFILE& o) { nv.write_xml(o); });
    size_t n = 0;
    // Searching from at + 1 moves past the match just counted. The end tag does not match because
    // of its slash.
    for (size_t at = out.find("<pci_info>"); at != std::string::npos;
         at = out.find("<pci_info>", at + 1)) {
        ++n;
    }
    EXPECT_EQ(n, 64u);
    // In the request form the PCI elements are left out altogether, whatever the count.
    EXPECT_EQ(written([&](MIOFILE& o) { nv.write_xml(o, true); }).find("<pci_info>"),
              std::string::npos);
}

// Uses round sample values so that the version, unit and rounding rules can be checked by hand.
TEST(Coprocs, DescriptionsAndSummary) {
    COPROCS cs;
    fill_sample(cs);
    char buf[512];
    // The texts decode the stored numbers: 12020 becomes 12.2, and the driver number is split back
    // into 535.104.5. Memory is shown in units of 1048576 bytes and rounded, so 4e9 bytes give
    // 3814.7, printed as 3815; the peak is divided by 1e9.
    cs.nvidia.description(buf, sizeof(buf));
    EXPECT_STREQ(buf,
                 "Fake NVIDIA GPU (driver version 535.104.5, CUDA version 12.2, compute "
                 "capability 2.1, 4096MB, 3815MB available, 2304 GFLOPS peak)");
    // A driver or CUDA version of 0 is printed as "unknown", while a compute capability of 0 is
    // printed as 0.0.
    COPROC_NVIDIA unknown;
    snprintf(unknown.name, sizeof(unknown.name), "%s", "GT 9");
    unknown.description(buf, sizeof(buf));
    EXPECT_STREQ(buf,
                 "GT 9 (driver version unknown, CUDA version unknown, compute capability 0.0, "
                 "0MB, 0MB available, 0 GFLOPS peak)");
    cs.ati.description(buf, sizeof(buf));
    EXPECT_STREQ(buf,
                 "Fake ATI GPU (CAL version 1.4.1848, 2048MB, 1907MB available, 5440 GFLOPS "
                 "peak)");

    // Unlike the descriptions, the summary gives the CUDA and driver versions as raw numbers and
    // the total memory, not the available part. The generic miner_asic entry is absent because
    // only the vendor kinds are covered. The last Intel figure is taken from driver version 22.43,
    // giving 2243.
    cs.summary_string(buf, sizeof(buf));
    EXPECT_STREQ(buf,
                 "[CUDA|Fake NVIDIA GPU|1|4096MB|12020|35088389]"
                 "[CAL|Fake ATI GPU|2|2048MB|1.4.1848|10041848]"
                 "[INTEL|Fake INTEL GPU|1|1024MB|1.2.3|2243]");
    // Room for 19 characters and the terminating NUL, so the cut falls in the middle of the device
    // name.
    char small[20];
    cs.summary_string(small, sizeof(small));
    EXPECT_STREQ(small, "[CUDA|Fake NVIDIA G");  // cut to the buffer, still terminated
    // A freshly built object has vendor records with no instances, so all three parts are skipped
    // and the buffer must still be set to an empty text.
    COPROCS none;
    none.summary_string(buf, sizeof(buf));
    EXPECT_STREQ(buf, "");
}

}  // namespace
