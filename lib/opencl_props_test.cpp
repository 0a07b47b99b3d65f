// Tests of the OpenCL device and CPU-platform records.
#include "opencl_props.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "error.h"
#include "hostinfo_test_io.h"

namespace {

// Fills the record that the write, read-back and description tests share. The two derived members,
// device_version_int and opencl_driver_revision, stay at the constructor's zero: they have no
// element of their own in the XML, so a test that needs them must obtain them from parse().
OPENCL_DEVICE_PROP sample_device() {
    OPENCL_DEVICE_PROP p;
    snprintf(p.name, sizeof(p.name), "%s", "Ellesmere");
    snprintf(p.vendor, sizeof(p.vendor), "%s", "Advanced Micro Devices, Inc.");
    p.vendor_id = 4098;
    p.available = 7;  // any nonzero value is written as 1
    p.half_fp_config = 0;
    p.single_fp_config = 191;
    p.double_fp_config = 63;
    p.endian_little = 1;
    p.execution_capabilities = 1;
    snprintf(p.extensions, sizeof(p.extensions), "%s", "cl_khr_fp64 cl_khr_int64_base_atomics");
    // 2^33 does not fit in 32 bits, so a writer or reader that narrowed the value would break the
    // expected texts. In the log line it becomes 8589934592 / 1048576 = 8192MB.
    p.global_mem_size = 8589934592ULL;
    p.local_mem_size = 32768;
    p.max_clock_frequency = 1340;
    p.max_compute_units = 36;
    snprintf(p.opencl_platform_version, sizeof(p.opencl_platform_version), "%s",
             "OpenCL 2.1 AMD-APP (3423.0)");
    // Differs from the platform and driver versions in both numbers, so a mix-up between the texts
    // shows. Here 1.2 gives 1*100 + 2 = 102 and (1445.5) gives 144550; the platform text would
    // give 201 and 342300.
    snprintf(p.opencl_device_version, sizeof(p.opencl_device_version), "%s",
             "OpenCL 1.2 AMD-APP (1445.5)");
    snprintf(p.opencl_driver_version, sizeof(p.opencl_driver_version), "%s", "3423.0 (PAL,LC)");
    // From here on the members reach the XML only in the full form, though the log line also uses
    // is_used, device_num, peak_flops and opencl_available_ram.
    p.is_used = OPENCL_DEVICE_USED;
    p.device_num = 1;
    p.peak_flops = 6.2e12;
    p.opencl_available_ram = 8.0e9;
    p.opencl_device_index = 2;
    return p;
}

// The comparison is byte for byte, so element order and indentation are part of the expected
// format.
const char kSampleShort[] =
    "   <coproc_opencl>\n"
    "      <name>Ellesmere</name>\n"
    "      <vendor>Advanced Micro Devices, Inc.</vendor>\n"
    "      <vendor_id>4098</vendor_id>\n"
    "      <available>1</available>\n"
    "      <half_fp_config>0</half_fp_config>\n"
    "      <single_fp_config>191</single_fp_config>\n"
    "      <double_fp_config>63</double_fp_config>\n"
    "      <endian_little>1</endian_little>\n"
    "      <execution_capabilities>1</execution_capabilities>\n"
    "      <extensions>cl_khr_fp64 cl_khr_int64_base_atomics</extensions>\n"
    "      <global_mem_size>8589934592</global_mem_size>\n"
    "      <local_mem_size>32768</local_mem_size>\n"
    "      <max_clock_frequency>1340</max_clock_frequency>\n"
    "      <max_compute_units>36</max_compute_units>\n"
    "      <opencl_platform_version>OpenCL 2.1 AMD-APP (3423.0)</opencl_platform_version>\n"
    "      <opencl_device_version>OpenCL 1.2 AMD-APP (1445.5)</opencl_device_version>\n"
    "      <opencl_driver_version>3423.0 (PAL,LC)</opencl_driver_version>\n"
    "   </coproc_opencl>\n";

// Carries its own closing tag, because it replaces the one cut from the end of kSampleShort.
const char kFullTail[] =
    "      <is_used>1</is_used>\n"
    "      <device_num>1</device_num>\n"
    "      <peak_flops>6200000000000.000000</peak_flops>\n"
    "      <opencl_available_ram>8000000000.000000</opencl_available_ram>\n"
    "      <opencl_device_index>2</opencl_device_index>\n"
    "   </coproc_opencl>\n";

TEST(OpenclDeviceProp, WritesShortAndFullForms) {
    OPENCL_DEVICE_PROP p = sample_device();
    EXPECT_EQ(written([&](MIOFILE& out) { p.write_xml(out, "coproc_opencl"); }), kSampleShort);

    std::string full(kSampleShort);
    // Removes the closing tag so that the extra children land inside the element, after the
    // short-form ones.
    full.erase(full.size() - strlen("   </coproc_opencl>\n"));
    full += kFullTail;
    EXPECT_EQ(written([&](MIOFILE& out) { p.write_xml(out, "coproc_opencl", true); }), full);
}

// Compares two written texts instead of single members: q starts cleared, so a nonzero value that
// the reader missed would come out as 0 or empty in the second text.
TEST(OpenclDeviceProp, FullFormReadsBackToTheSameBytes) {
    OPENCL_DEVICE_PROP p = sample_device();
    std::string first = written([&](MIOFILE& out) { p.write_xml(out, "coproc_opencl", true); });
    OPENCL_DEVICE_PROP q;
    ASSERT_EQ(read_doc(first, [&](XML_PARSER& xp) { return q.parse(xp, "/coproc_opencl"); }), 0);
    EXPECT_EQ(written([&](MIOFILE& out) { q.write_xml(out, "coproc_opencl", true); }), first);
    // The 7 set in the sample is normalised by the writer, so the original number cannot come
    // back.
    EXPECT_EQ(q.available, 1);
    EXPECT_EQ(q.global_mem_size, 8589934592ULL);
    // Neither this number nor the revision is in the text; parse() computes both from
    // opencl_device_version when it meets the end tag.
    EXPECT_EQ(q.device_version_int, 102);
    EXPECT_EQ(q.opencl_driver_revision, 144550);
}

// Each row runs both derivations on one text, and they fail differently: the version keeps its old
// value, the revision falls to 0. In "(22.43.24595)" the number ends at the second dot, so 22.43 *
// 100 gives 2243.
TEST(OpenclDeviceProp, DerivedVersionNumbers) {
    struct Case {
        const char* device_version;
        int version_int;  // the previous value 77 stays when the text has no version
        int revision;
    } const cases[] = {
        {"OpenCL 1.2 AMD-APP (1445.5)", 102, 144550},
        {"OpenCL 2.0", 200, 0},
        {"OpenCL 3.0 NEO (22.43.24595)", 300, 2243},
        {"OpenCL 1.2 CUDA", 102, 0},
        {"OpenCL1.1", 101, 0},
        {"CUDA 1.2 (3.5)", 77, 350},
        {"(12.5) OpenCL", 77, 0},  // a "(" in the first position is not searched
        {"OpenCL x.y (abc)", 77, 0},
        {"OpenCL 99999999999.0 (1e300)", 77, 0},
        {"OpenCL 21474837.0", 77, 0},  // major*100 does not fit an int
        {"", 77, 0},
    };
    for (const Case& c : cases) {
        OPENCL_DEVICE_PROP p;
        p.device_version_int = 77;
        // No row expects 99, so a revision left untouched instead of set to 0 is noticed.
        p.opencl_driver_revision = 99;
        snprintf(p.opencl_device_version, sizeof(p.opencl_device_version), "%s", c.device_version);
        // The returned value and the stored member are checked separately, since callers may rely
        // on either.
        EXPECT_EQ(p.get_device_version_int(), c.version_int) << c.device_version;
        EXPECT_EQ(p.device_version_int, c.version_int) << c.device_version;
        EXPECT_EQ(p.get_opencl_driver_revision(), c.revision) << c.device_version;
        EXPECT_EQ(p.opencl_driver_revision, c.revision) << c.device_version;
    }
}

TEST(OpenclDeviceProp, ReaderToleratesBadInput) {
    const std::string long_name(300, 'n');
    std::string nested;
    // Opens 100 unknown elements inside one another with a known element at the centre. It is
    // found only if the reader passes over unknown tags singly; skipping a whole unknown element
    // would swallow it.
    for (int i = 0; i < 100; ++i) nested += "<future" + std::to_string(i) + ">";
    nested += "<device_num>5</device_num>";
    // Closes in reverse order to keep the document well formed; these end tags are unknown items
    // to the reader too.
    for (int i = 99; i >= 0; --i) nested += "</future" + std::to_string(i) + ">";
    const std::string doc = "<coproc_opencl>\n<name>" + long_name +
                            "</name>\n<max_compute_units>12x</max_compute_units>\n"
                            "<vendor_id>0x10de</vendor_id>\n" +
                            nested + "<global_mem_size>-</global_mem_size>\n</coproc_opencl>\n";
    OPENCL_DEVICE_PROP p;
    // parse() does not clear the record first, so these presets survive when their elements hold
    // unusable text.
    p.max_compute_units = 4;
    p.global_mem_size = 9;
    ASSERT_EQ(read_doc(doc, [&](XML_PARSER& xp) { return p.parse(xp, "/coproc_opencl"); }), 0);
    // name holds 256 bytes, so 255 of the 300 characters remain beside the terminating NUL.
    EXPECT_EQ(std::string(p.name), std::string(255, 'n'));
    EXPECT_EQ(p.max_compute_units, 4u);  // "12x" does not convert
    EXPECT_EQ(p.global_mem_size, 9u);
    // A 0x prefix is accepted as hexadecimal, giving 4318.
    EXPECT_EQ(p.vendor_id, 0x10deu);
    EXPECT_EQ(p.device_num, 5);  // unknown elements are not skipped, only ignored

    std::string truncated(kSampleShort);
    // Half the text has no closing tag, so the input ends before the end tag is met.
    truncated.resize(truncated.size() / 2);
    OPENCL_DEVICE_PROP q;
    EXPECT_EQ(read_doc(truncated, [&](XML_PARSER& xp) { return q.parse(xp, "/coproc_opencl"); }),
              ERR_XML_PARSE);
}

TEST(OpenclDeviceProp, Descriptions) {
    OPENCL_DEVICE_PROP p = sample_device();
    // Figures follow from the sample: 8.0e9 / 1048576 = 7629.39, shown as 7629MB, and 6.2e12 / 1e9
    // = 6200 GFLOPS.
    const char details[] =
        "Ellesmere (driver version 3423.0 (PAL,LC), device version OpenCL 1.2 AMD-APP (1445.5), "
        "8192MB, 7629MB available, 6200 GFLOPS peak)";
    struct Case {
        int is_used;
        std::string text;
    } const cases[] = {
        {OPENCL_DEVICE_USED, std::string("OpenCL: AMD/ATI GPU 1: ") + details},
        {OPENCL_DEVICE_UNUSED, std::string("OpenCL: AMD/ATI GPU 1 (not used): ") + details},
        {OPENCL_DEVICE_IGNORED,
         std::string("OpenCL: AMD/ATI GPU 1 (ignored by config): ") + details},
    };
    for (const Case& c : cases) {
        p.is_used = c.is_used;
        char buf[512];
        p.description(buf, sizeof(buf), "AMD/ATI GPU");
        EXPECT_EQ(std::string(buf), c.text);
    }
    // Room for 15 characters and the NUL, which is exactly the length of "OpenCL: AMD/ATI"; the
    // rest is cut.
    char small[16];
    p.description(small, sizeof(small), "AMD/ATI GPU");
    EXPECT_STREQ(small, "OpenCL: AMD/ATI");
}

// Laid out exactly as the writer produces it, with the properties in short form, so one text
// serves as both input and expected output.
const char kCpuPropDoc[] =
    "<opencl_cpu_prop>\n"
    "   <platform_vendor>The pocl project</platform_vendor>\n"
    "   <opencl_cpu_info>\n"
    "      <name>cpu-haswell-AMD Ryzen 7</name>\n"
    "      <vendor>AuthenticAMD</vendor>\n"
    "      <vendor_id>4130</vendor_id>\n"
    "      <available>1</available>\n"
    "      <half_fp_config>0</half_fp_config>\n"
    "      <single_fp_config>6</single_fp_config>\n"
    "      <double_fp_config>63</double_fp_config>\n"
    "      <endian_little>1</endian_little>\n"
    "      <execution_capabilities>1</execution_capabilities>\n"
    "      <extensions>cl_khr_fp64</extensions>\n"
    "      <global_mem_size>16000000000</global_mem_size>\n"
    "      <local_mem_size>524288</local_mem_size>\n"
    "      <max_clock_frequency>4400</max_clock_frequency>\n"
    "      <max_compute_units>16</max_compute_units>\n"
    "      <opencl_platform_version>OpenCL 3.0 PoCL 3.1</opencl_platform_version>\n"
    "      <opencl_device_version>OpenCL 3.0 PoCL HSTR: cpu</opencl_device_version>\n"
    "      <opencl_driver_version>3.1</opencl_driver_version>\n"
    "   </opencl_cpu_info>\n"
    "</opencl_cpu_prop>\n";

TEST(OpenclCpuProp, ReadsAndWritesTheSameBytes) {
    OPENCL_CPU_PROP p;
    ASSERT_EQ(read_doc(kCpuPropDoc, [&](XML_PARSER& xp) { return p.parse(xp); }), 0);
    EXPECT_STREQ(p.platform_vendor, "The pocl project");
    EXPECT_EQ(p.opencl_prop.max_clock_frequency, 4400u);
    // Shows that the nested record derives its version as well: "OpenCL 3.0" gives 300.
    EXPECT_EQ(p.opencl_prop.device_version_int, 300);
    EXPECT_EQ(written([&](MIOFILE& out) { p.write_xml(out); }), kCpuPropDoc);

    char buf[256];
    p.description(buf, sizeof(buf));
    EXPECT_STREQ(buf,
                 "OpenCL CPU: cpu-haswell-AMD Ryzen 7 (OpenCL driver vendor: The pocl project, "
                 "driver version 3.1, device version OpenCL 3.0 PoCL HSTR: cpu)");
}

// The first document is complete but has no vendor, the second ends within the nested record, and
// the third ends while the outer reader still waits for its end tag. All three give the same error
// code.
TEST(OpenclCpuProp, Rejects) {
    struct Case {
        const char* what;
        std::string doc;
    } const cases[] = {
        {"no platform vendor",
         "<opencl_cpu_prop><opencl_cpu_info><name>x</name></opencl_cpu_info></opencl_cpu_prop>"},
        {"cut inside the properties",
         "<opencl_cpu_prop><platform_vendor>v</platform_vendor><opencl_cpu_info><name>x"},
        {"cut after the properties", "<opencl_cpu_prop><platform_vendor>v</platform_vendor>"},
    };
    for (const Case& c : cases) {
        // A new record for each document, so no vendor from an earlier row can influence the
        // result.
        OPENCL_CPU_PROP p;
        EXPECT_EQ(read_doc(c.doc, [&](XML_PARSER& xp) { return p.parse(xp); }), ERR_XML_PARSE)
            << c.what;
    }
}

}  // namespace
