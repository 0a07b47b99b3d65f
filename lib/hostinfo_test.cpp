// Tests of the host description record and the CPU benchmarks file.
#include "hostinfo.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "error.h"
#include "hostinfo_test_io.h"

namespace {

// The record is not cleared first, so a test that reads into the same `h` twice still sees values
// from the earlier read wherever the new text has none.
int read_host(const std::string& text, HOST_INFO& h, bool static_only = false) {
    return read_doc(text, [&](XML_PARSER& xp) { return h.parse(xp, static_only); });
}

// `net` and `coprocs` are handed on as the writer's two switches. A nonzero result is recorded as
// a test failure, but the text is still returned for comparison.
std::string write_host(const HOST_INFO& h, bool net, bool coprocs) {
    return written([&](MIOFILE& out) { EXPECT_EQ(h.write(out, net, coprocs), 0); });
}

// HOST_INFO is large; keep it off the test thread's stack.
std::unique_ptr<HOST_INFO> sample_host() {
    // Every member that the writer prints gets a value here except product_name, the coprocessors
    // and the OpenCL entries, which the tests add themselves. kHead, kNet and kBody below spell
    // out the same values, so a change here needs one there too.
    auto h = std::make_unique<HOST_INFO>();
    h->timezone = 3600;
    snprintf(h->domain_name, sizeof(h->domain_name), "%s", "example.org");
    snprintf(h->ip_addr, sizeof(h->ip_addr), "%s", "192.0.2.10");
    snprintf(h->host_cpid, sizeof(h->host_cpid), "%s", "0123456789abcdef0123456789abcdef");
    h->p_ncpus = 8;
    snprintf(h->p_vendor, sizeof(h->p_vendor), "%s", "GenuineIntel");
    // The "<" and "&" are there to make the writer escape something.
    snprintf(h->p_model, sizeof(h->p_model), "%s", "Intel(R) Core(TM) i7 <8th gen> & co");
    snprintf(h->p_features, sizeof(h->p_features), "%s", "fpu vme sse2");
    h->p_fpops = 3.5e9;
    h->p_iops = 1.2e10;
    h->p_membw = 1e9;
    // The half shows that a fraction survives the trip through the text.
    h->p_calculated = 1766000000.5;
    h->p_vm_extensions_disabled = true;
    h->m_nbytes = 17179869184.0;
    h->m_cache = 8388608;
    h->m_swap = 2147483648.0;
    h->d_total = 5e11;
    h->d_free = 1.25e11;
    // The literal is split because a hex escape takes in all the hex digits that follow: unsplit,
    // the "b" of "bian" would become part of \xa9. The two bytes are one UTF-8 letter.
    snprintf(h->os_name, sizeof(h->os_name), "%s",
             "Linux D\xc3\xa9"
             "bian");
    snprintf(h->os_version, sizeof(h->os_version), "%s",
             "Debian GNU/Linux 12 (bookworm) [6.1.0-13-amd64|libc 2.36]");
    snprintf(h->mac_address, sizeof(h->mac_address), "%s", "02:00:00:00:00:01");
    snprintf(h->virtualbox_version, sizeof(h->virtualbox_version), "%s", "7.0.12");
    return h;
}

// The expected text is cut where the writer has optional parts: kNet goes between kHead and kBody,
// and the end tag is left off so that a coprocs element can follow kBody.
const char kHead[] =
    "<host_info>\n"
    "    <timezone>3600</timezone>\n";
const char kNet[] =
    "    <domain_name>example.org</domain_name>\n"
    "    <ip_addr>192.0.2.10</ip_addr>\n";
// Only "<" and "&" of the model are escaped, while ">" stays as it is. The two bytes of the
// accented letter in os_name come out one by one, 0xC3 as &#195; and 0xA9 as &#169;.
const char kBody[] =
    "    <host_cpid>0123456789abcdef0123456789abcdef</host_cpid>\n"
    "    <p_ncpus>8</p_ncpus>\n"
    "    <p_vendor>GenuineIntel</p_vendor>\n"
    "    <p_model>Intel(R) Core(TM) i7 &lt;8th gen> &amp; co</p_model>\n"
    "    <p_features>fpu vme sse2</p_features>\n"
    "    <p_fpops>3500000000.000000</p_fpops>\n"
    "    <p_iops>12000000000.000000</p_iops>\n"
    "    <p_membw>1000000000.000000</p_membw>\n"
    "    <p_calculated>1766000000.500000</p_calculated>\n"
    "    <p_vm_extensions_disabled>1</p_vm_extensions_disabled>\n"
    "    <m_nbytes>17179869184.000000</m_nbytes>\n"
    "    <m_cache>8388608.000000</m_cache>\n"
    "    <m_swap>2147483648.000000</m_swap>\n"
    "    <d_total>500000000000.000000</d_total>\n"
    "    <d_free>125000000000.000000</d_free>\n"
    "    <os_name>Linux D&#195;&#169;bian</os_name>\n"
    "    <os_version>Debian GNU/Linux 12 (bookworm) [6.1.0-13-amd64|libc 2.36]</os_version>\n"
    "    <mac_address>02:00:00:00:00:01</mac_address>\n"
    "    <virtualbox_version>7.0.12</virtualbox_version>\n";

// The init data record copies its host and proxy records by plain
// assignment, so nothing in them may own a resource.
static_assert(std::is_trivially_copyable_v<HOST_INFO>);

// The two switches are tried in opposite settings, so each optional part is seen both present and
// absent.
TEST(HostInfo, WriterFormats) {
    auto h = sample_host();
    EXPECT_EQ(write_host(*h, true, false), std::string(kHead) + kNet + kBody + "</host_info>\n");
    // The coprocs element appears even though no device was added to the sample.
    EXPECT_EQ(write_host(*h, false, true),
              std::string(kHead) + kBody + "    <coprocs>\n    </coprocs>\n</host_info>\n");

    // With the MAC address and the VirtualBox version emptied, product_name must be followed
    // directly by the end tag, which shows that empty texts leave no element behind.
    snprintf(h->product_name, sizeof(h->product_name), "%s", "Think<Pad>");
    h->mac_address[0] = 0;
    h->virtualbox_version[0] = 0;
    std::string out = write_host(*h, false, false);
    EXPECT_NE(out.find("    <os_version>Debian GNU/Linux 12 (bookworm) "
                       "[6.1.0-13-amd64|libc 2.36]</os_version>\n"
                       "    <product_name>Think&lt;Pad></product_name>\n</host_info>\n"),
              std::string::npos)
        << out;
}

// Writes a filled record, reads it into a new one and writes that again. Comparing the two texts
// covers every written element at once, without a check for each member.
TEST(HostInfo, FullRoundTrip) {
    auto h = sample_host();
    COPROCS& cs = h->coprocs;
    cs.nvidia.fake((535 << 16) | (104 << 8) | 5, 4294967296.0, 4e9, 2);
    cs.ati.fake(2147483648.0, 2e9, 1);
    cs.intel_gpu.fake(1073741824.0, 1e9, 1);
    ASSERT_EQ(cs.add(cs.nvidia), 0);
    ASSERT_EQ(cs.add(cs.ati), 0);
    ASSERT_EQ(cs.add(cs.intel_gpu), 0);
    for (int i = 0; i < 2; ++i) {
        OPENCL_CPU_PROP& cpu = h->opencl_cpu_prop[i];
        snprintf(cpu.platform_vendor, sizeof(cpu.platform_vendor), "vendor %d", i);
        snprintf(cpu.opencl_prop.name, sizeof(cpu.opencl_prop.name), "cpu %d", i);
        snprintf(cpu.opencl_prop.opencl_device_version,
                 sizeof(cpu.opencl_prop.opencl_device_version), "%s", "OpenCL 1.2 (1.5)");
    }
    // The writer goes by this count alone, so filling the two entries above would not be enough to
    // get them written.
    h->opencl_cpu_prop_count = 2;
    h->mac_address[0] = 0;  // written only: it would not come back

    const std::string first = write_host(*h, true, true);
    auto back = std::make_unique<HOST_INFO>();
    ASSERT_EQ(read_host(first, *back), 0);
    EXPECT_EQ(write_host(*back, true, true), first);
    // These two look at the stored bytes themselves, to show that the reader turns the escapes
    // back into plain characters.
    EXPECT_STREQ(back->os_name,
                 "Linux D\xc3\xa9"
                 "bian");
    EXPECT_STREQ(back->p_model, "Intel(R) Core(TM) i7 <8th gen> & co");
    // Three were added, and a new record already starts with a count of 1, as the StaticItemsOnly
    // test shows.
    EXPECT_EQ(back->coprocs.count, 4);
    EXPECT_EQ(back->coprocs.nvidia.count, 2);
    EXPECT_TRUE(back->coprocs.nvidia.pci_infos[1].present);
    EXPECT_EQ(back->opencl_cpu_prop_count, 2);
    // Nothing above sets this member. It is derived from the version text "OpenCL 1.2 (1.5)",
    // where the 1.5 in brackets gives 150.
    EXPECT_EQ(back->opencl_cpu_prop[1].opencl_prop.opencl_driver_revision, 150);
}

// Covers the places where the stored value differs from the text: signs dropped, letters lowered,
// bad numbers refused and written-only elements passed over.
TEST(HostInfo, ReaderAdjustments) {
    auto h = std::make_unique<HOST_INFO>();
    ASSERT_EQ(read_host("<host_info>\n"
                        "  <p_fpops>-2e9</p_fpops><p_iops>-7</p_iops><p_membw>5</p_membw>\n"
                        "  <p_features>FPU VME SSE4_2 AVX</p_features>\n"
                        "  <p_ncpus>12x</p_ncpus><m_nbytes>lots</m_nbytes>\n"
                        "  <mac_address>02:00:00:00:00:02</mac_address>\n"
                        "  <product_name>Box</product_name>\n"
                        "</host_info>\n",
                        *h),
              0);
    EXPECT_EQ(h->p_fpops, 2e9);
    EXPECT_EQ(h->p_iops, 7);
    EXPECT_EQ(h->p_membw, 5);
    EXPECT_STREQ(h->p_features, "fpu vme sse4_2 avx");
    // "12x" is not taken as 12, nor "lots" as a number. Both members show the 0 that a new record
    // holds.
    EXPECT_EQ(h->p_ncpus, 0);
    EXPECT_EQ(h->m_nbytes, 0);
    // The reader has no test for these two names, so their elements pass as unknown tags.
    EXPECT_STREQ(h->mac_address, "");
    EXPECT_STREQ(h->product_name, "");
}

// The document mixes static items with others. The negative p_fpops shows that the sign is dropped
// in this mode as well, and the empty p_vm_extensions_disabled tag counts as true.
TEST(HostInfo, StaticItemsOnly) {
    auto h = std::make_unique<HOST_INFO>();
    ASSERT_EQ(read_host("<host_info><p_fpops>-1e9</p_fpops><p_calculated>17</p_calculated>"
                        "<p_vm_extensions_disabled/><host_cpid>abc</host_cpid>"
                        "<p_ncpus>4</p_ncpus><os_name>Linux</os_name>"
                        "<coprocs><coproc><type>k</type></coproc></coprocs>"
                        "<opencl_cpu_prop><platform_vendor>v</platform_vendor></opencl_cpu_prop>"
                        "</host_info>",
                        *h, true),
              0);
    EXPECT_EQ(h->p_fpops, 1e9);
    EXPECT_EQ(h->p_calculated, 17);
    EXPECT_TRUE(h->p_vm_extensions_disabled);
    EXPECT_STREQ(h->host_cpid, "abc");
    EXPECT_EQ(h->p_ncpus, 0);
    EXPECT_STREQ(h->os_name, "");
    // 1 is the count of a new record, so the coproc element in the document was not added.
    EXPECT_EQ(h->coprocs.count, 1);
    EXPECT_EQ(h->opencl_cpu_prop_count, 0);
}

// One invalid entry is followed by six valid ones, v0 to v5. The invalid one must not use up a
// slot, v0 to v3 fill the four slots, and v4 and v5 are read but dropped.
TEST(HostInfo, OpenclCpuEntriesAreBounded) {
    std::string doc = "<host_info>";
    doc += "<opencl_cpu_prop><opencl_cpu_info></opencl_cpu_info></opencl_cpu_prop>";  // invalid
    for (int i = 0; i < 6; ++i) {
        doc += "<opencl_cpu_prop><platform_vendor>v" + std::to_string(i) +
               "</platform_vendor></opencl_cpu_prop>";
    }
    doc += "</host_info>";
    auto h = std::make_unique<HOST_INFO>();
    ASSERT_EQ(read_host(doc, *h), 0);
    EXPECT_EQ(h->opencl_cpu_prop_count, 4);
    // Finding v0 in slot 0 shows that the slot of the failed entry was used again.
    EXPECT_STREQ(h->opencl_cpu_prop[0].platform_vendor, "v0");
    EXPECT_STREQ(h->opencl_cpu_prop[3].platform_vendor, "v3");
}

TEST(HostInfo, BadInputNeverBreaksTheReader) {
    // Deeply nested unknown elements: their children are still looked at.
    std::string nested = "<host_info>";
    // The 100 tags are opened here and closed in reverse order below, so p_ncpus sits at the
    // deepest point of a well-formed document.
    for (int i = 0; i < 100; ++i) nested += "<x" + std::to_string(i) + " a=\"1\">";
    nested += "<p_ncpus>4</p_ncpus>";
    for (int i = 99; i >= 0; --i) nested += "</x" + std::to_string(i) + ">";
    // Both texts are longer than their 256-byte members and must be cut to 255 characters plus the
    // terminator. The timezone after them shows that the rest of a cut text is consumed and
    // reading goes on normally.
    nested += "<os_name>" + std::string(300, 'o') + "</os_name>";
    nested += "<p_model>" + std::string(5000, 'm') + "</p_model>";
    nested += "<timezone>-3600</timezone></host_info>";
    auto h = std::make_unique<HOST_INFO>();
    ASSERT_EQ(read_host(nested, *h), 0);
    EXPECT_EQ(h->p_ncpus, 4);
    EXPECT_EQ(std::string(h->os_name), std::string(255, 'o'));
    EXPECT_EQ(std::string(h->p_model), std::string(255, 'm'));
    EXPECT_EQ(h->timezone, -3600);

    // A text beyond the parser's largest buffer cannot be read past: the
    // reader reports a parse error.
    EXPECT_EQ(read_host("<host_info><p_vendor>" + std::string(300000, 'v') +
                            "</p_vendor><p_ncpus>2</p_ncpus></host_info>",
                        *h),
              ERR_XML_PARSE);

    // Every cut of a full document reports the missing end.
    auto full = sample_host();
    // A coprocessor and an OpenCL entry are added so that some of the cuts fall inside the
    // elements that have readers of their own.
    full->coprocs.nvidia.fake(1, 1e9, 1e9, 1);
    ASSERT_EQ(full->coprocs.add(full->coprocs.nvidia), 0);
    full->opencl_cpu_prop_count = 1;
    snprintf(full->opencl_cpu_prop[0].platform_vendor,
             sizeof(full->opencl_cpu_prop[0].platform_vendor), "%s", "v");
    const std::string doc = write_host(*full, true, true);
    const size_t end = doc.find("</host_info>");
    const size_t start_tag = strlen("<host_info>");
    auto back = std::make_unique<HOST_INFO>();
    // The shortest cut keeps the 11 characters of the opening tag, and the longest stops just
    // before the end tag. `back` is shared by all rounds because only the return code matters; a
    // failure prints the length of the cut.
    for (size_t n = start_tag; n < end; ++n) {
        ASSERT_EQ(read_host(doc.substr(0, n), *back), ERR_XML_PARSE) << n;
    }
}

// Separates what clear_host_info() resets from what it leaves: the coprocessor list and the
// contents of the OpenCL entries stay, and only the count of those entries drops to 0.
TEST(HostInfo, ClearLeavesCoprocessorsAlone) {
    auto h = sample_host();
    COPROC c;
    snprintf(c.type, sizeof(c.type), "%s", "k");
    ASSERT_EQ(h->coprocs.add(c), 0);
    h->opencl_cpu_prop_count = 1;
    snprintf(h->opencl_cpu_prop[0].platform_vendor, 8, "%s", "v");
    h->clear_host_info();
    EXPECT_EQ(h->timezone, 0);
    EXPECT_STREQ(h->virtualbox_version, "");
    EXPECT_FALSE(h->p_vm_extensions_disabled);
    EXPECT_EQ(h->opencl_cpu_prop_count, 0);
    // This is the one that a new record starts with plus the one added above.
    EXPECT_EQ(h->coprocs.count, 2);
    EXPECT_STREQ(h->opencl_cpu_prop[0].platform_vendor, "v");
}

// The rewind also makes it valid to read from a stream that was just written. Afterwards the
// stream stands at its end, so a caller that wants to read it again must rewind first.
std::string file_text(FILE* f) {
    rewind(f);
    std::string text;
    // `c` is an int so that EOF stays distinct from every byte value.
    for (int c; (c = fgetc(f)) != EOF;) text += static_cast<char>(c);
    return text;
}

using Figures = std::array<double, 5>;
// Gathers the five figures of the benchmarks file in the order in which it lists them, so one
// comparison shows both what changed and what did not.
Figures figures(const HOST_INFO& h) {
    return {h.p_fpops, h.p_iops, h.p_membw, h.p_calculated, h.m_cache};
}

// The first half writes the file and reads it back into a new record. The second half reads a
// damaged file into that same record, so the figures from the first half serve as the old values.
TEST(HostInfo, CpuBenchmarksFile) {
    auto h = sample_host();
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(h->write_cpu_benchmarks(f), 0);
    EXPECT_EQ(file_text(f),
              "<cpu_benchmarks>\n"
              "    <p_fpops>3500000000.000000</p_fpops>\n"
              "    <p_iops>12000000000.000000</p_iops>\n"
              "    <p_membw>1000000000.000000</p_membw>\n"
              "    <p_calculated>1766000000.500000</p_calculated>\n"
              "    <m_cache>8388608.000000</m_cache>\n"
              "</cpu_benchmarks>\n");
    auto back = std::make_unique<HOST_INFO>();
    rewind(f);
    EXPECT_EQ(back->parse_cpu_benchmarks(f), 0);
    // Exact comparison works because these values need no more than the six decimals that the
    // writer prints.
    EXPECT_EQ(figures(*back), (Figures{3.5e9, 1.2e10, 1e9, 1766000000.5, 8388608}));
    fclose(f);

    // Bad figures keep the old values; nothing after the end line is read;
    // the first line is never looked at.
    f = tmpfile();
    ASSERT_NE(f, nullptr);
    // In turn: 9 is lost with the first line, "abc" has no number, "inf" is not finite and 1e999
    // overflows. Only the 42 is stored, since strtod() skips the leading spaces, and the last line
    // comes after the end tag.
    fputs(
        "<p_membw>9</p_membw>\n"
        "<p_fpops>abc</p_fpops>\n"
        "  <p_iops>inf</p_iops>\n"
        "<p_calculated>1e999</p_calculated>\n"
        "<m_cache>  42</m_cache>\n"
        "</cpu_benchmarks>\n"
        "<p_fpops>1</p_fpops>\n",
        f);
    rewind(f);
    EXPECT_EQ(back->parse_cpu_benchmarks(f), 0);
    EXPECT_EQ(figures(*back), (Figures{3.5e9, 1.2e10, 1e9, 1766000000.5, 42}));
    fclose(f);

    // A null stream counts as success in both directions.
    EXPECT_EQ(back->parse_cpu_benchmarks(nullptr), 0);
    EXPECT_EQ(back->write_cpu_benchmarks(nullptr), 0);
}

}  // namespace
