// Host description record: reader, writer and the CPU benchmarks file.
#include "hostinfo.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "error.h"
#include "miofile.h"
#include "parse.h"

namespace {

// Escaped copies: every byte may become "&#NNN;" (6 bytes), and xml_escape
// keeps 8 bytes spare.
constexpr int ESCAPED_TEXT_LEN = 256 * 6 + 16;
// p_features holds at most 1023 characters, which escape to 6138 bytes at worst. With the
// terminator and the 8 spare bytes that makes 6147, within the 6160 reserved here. If the member
// grows, this must grow with it.
constexpr int ESCAPED_FEATURES_LEN = 1024 * 6 + 16;

// A benchmark figure: a negative value stands for its absolute value.
bool parse_abs_double(XML_PARSER& xp, const char* name, double& x) {
    // False means that the current item is not `name`, so HOST_INFO::parse goes on to try the next
    // name.
    if (!xp.parse_double(name, x)) return false;
    if (x < 0) x = -x;
    return true;
}

}  // namespace

// The constructor relies on this for its starting values, so a new scalar or text member without
// an initializer needs a line here. Texts are emptied through their first byte only; the bytes
// behind it stay as they were.
void HOST_INFO::clear_host_info() {
    timezone = 0;
    domain_name[0] = 0;
    spare_text[0] = 0;
    ip_addr[0] = 0;
    host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = 0;
    p_model[0] = 0;
    p_features[0] = 0;
    p_fpops = p_iops = p_membw = p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = m_cache = m_swap = 0;
    d_total = d_free = 0;
    os_name[0] = 0;
    os_version[0] = 0;
    product_name[0] = 0;
    mac_address[0] = 0;
    virtualbox_version[0] = 0;
    // Dropping the count is enough to retire the OpenCL entries: write() stops at it and parse()
    // fills from slot 0 again.
    opencl_cpu_prop_count = 0;
}

// Each item is tried against one name after another; the first match takes it and starts the next
// round. An unknown tag matches nothing and is passed by alone, not with its children, so a known
// element nested inside it is still stored.
int HOST_INFO::parse(XML_PARSER& xp, bool static_items_only) {
    while (!xp.next_item()) {
        if (!xp.item_is_tag) continue;
        // This is the only successful way out. When the input ends first, the values stored so far
        // stay in the record.
        if (!strcmp(xp.current_item, "/host_info")) return 0;
        if (parse_abs_double(xp, "p_fpops", p_fpops)) continue;
        if (parse_abs_double(xp, "p_iops", p_iops)) continue;
        if (parse_abs_double(xp, "p_membw", p_membw)) continue;
        if (xp.parse_double("p_calculated", p_calculated)) continue;
        if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (parse_text_cut(xp, "host_cpid", host_cpid, sizeof(host_cpid))) continue;
        // The tests above this line are the static items, so moving a test across it changes what
        // a static read stores. In that mode coprocs is not handed to its own reader, and its
        // children come round this loop as separate items.
        if (static_items_only) continue;

        if (xp.parse_int("timezone", timezone)) continue;
        if (parse_text_cut(xp, "domain_name", domain_name, sizeof(domain_name))) continue;
        if (parse_text_cut(xp, "ip_addr", ip_addr, sizeof(ip_addr))) continue;
        if (xp.parse_int("p_ncpus", p_ncpus)) continue;
        if (parse_text_cut(xp, "p_vendor", p_vendor, sizeof(p_vendor))) continue;
        if (parse_text_cut(xp, "p_model", p_model, sizeof(p_model))) continue;
        if (parse_text_cut(xp, "p_features", p_features, sizeof(p_features))) {
            // tolower() is defined only for EOF and the unsigned char range; where char is signed,
            // a byte above 127 would be passed as a negative number without the inner cast.
            for (char* p = p_features; *p; ++p) {
                *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
            }
            continue;
        }
        if (xp.parse_double("m_nbytes", m_nbytes)) continue;
        if (xp.parse_double("m_cache", m_cache)) continue;
        if (xp.parse_double("m_swap", m_swap)) continue;
        if (xp.parse_double("d_total", d_total)) continue;
        if (xp.parse_double("d_free", d_free)) continue;
        if (parse_text_cut(xp, "os_name", os_name, sizeof(os_name))) continue;
        if (parse_text_cut(xp, "os_version", os_version, sizeof(os_version))) continue;
        if (parse_text_cut(xp, "virtualbox_version", virtualbox_version,
                           sizeof(virtualbox_version))) {
            continue;
        }
        if (!strcmp(xp.current_item, "coprocs")) {
            // The result is not used. If the input ends inside the element, the next call of
            // next_item() ends the loop and the error return below reports it.
            coprocs.parse(xp);
            continue;
        }
        if (!strcmp(xp.current_item, "opencl_cpu_prop")) {
            // The count is a public member, so a negative value is raised to 0 before it serves as
            // an index.
            if (opencl_cpu_prop_count < 0) opencl_cpu_prop_count = 0;
            if (opencl_cpu_prop_count < MAX_OPENCL_CPU_PLATFORMS) {
                OPENCL_CPU_PROP& entry = opencl_cpu_prop[opencl_cpu_prop_count];
                // The entry is read straight into the first free slot and counted only on success.
                // A failed one is cleared, and its slot goes to the next element.
                if (entry.parse(xp) == 0) {
                    ++opencl_cpu_prop_count;
                } else {
                    entry.clear();
                }
            } else {
                // With all four slots taken the element is still read, into a throwaway object, so
                // that its children do not reach the name tests of this loop.
                OPENCL_CPU_PROP scratch;
                scratch.parse(xp);
            }
            continue;
        }
    }
    return ERR_XML_PARSE;
}

// The escape buffers take about 12 KB of stack: four of 1552 bytes and one of 6160. The order of
// the elements is fixed, and the tests compare the text byte by byte.
int HOST_INFO::write(MIOFILE& out, bool include_net_info, bool include_coprocs) const {
    char vendor[ESCAPED_TEXT_LEN], model[ESCAPED_TEXT_LEN], features[ESCAPED_FEATURES_LEN];
    char osname[ESCAPED_TEXT_LEN], osversion[ESCAPED_TEXT_LEN];
    xml_escape(p_vendor, vendor, sizeof(vendor));
    xml_escape(p_model, model, sizeof(model));
    xml_escape(p_features, features, sizeof(features));
    xml_escape(os_name, osname, sizeof(osname));
    xml_escape(os_version, osversion, sizeof(osversion));

    out.printf(
        "<host_info>\n"
        "    <timezone>%d</timezone>\n",
        timezone);
    if (include_net_info) {
        out.printf(
            "    <domain_name>%s</domain_name>\n"
            "    <ip_addr>%s</ip_addr>\n",
            domain_name, ip_addr);
    }
    // The 17 arguments must stay in the order of the conversions. %f keeps six decimals, so
    // 1766000000.5 becomes 1766000000.500000 and anything finer is rounded away.
    out.printf(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n",
        host_cpid, p_ncpus, vendor, model, features, p_fpops, p_iops, p_membw, p_calculated,
        p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap, d_total, d_free, osname,
        osversion);
    // From here to the VirtualBox version, an empty text leaves its element out altogether, unlike
    // the texts above, which are written even when empty.
    if (product_name[0]) {
        char escaped[ESCAPED_TEXT_LEN];
        xml_escape(product_name, escaped, sizeof(escaped));
        out.printf("    <product_name>%s</product_name>\n", escaped);
    }
    if (mac_address[0]) out.printf("    <mac_address>%s</mac_address>\n", mac_address);
    if (virtualbox_version[0]) {
        char escaped[ESCAPED_TEXT_LEN];
        xml_escape(virtualbox_version, escaped, sizeof(escaped));
        out.printf("    <virtualbox_version>%s</virtualbox_version>\n", escaped);
    }
    if (include_coprocs) coprocs.write_xml(out, false);
    // The limit is applied to a copy because the method is const. A negative count simply gives no
    // rounds.
    int n = opencl_cpu_prop_count;
    if (n > MAX_OPENCL_CPU_PLATFORMS) n = MAX_OPENCL_CPU_PLATFORMS;
    for (int i = 0; i < n; ++i) opencl_cpu_prop[i].write_xml(out);
    out.printf("</host_info>\n");
    return 0;
}

// Each line is searched for the tags in the table, and the number behind the first tag found goes
// to that tag's member. At most one figure is taken from a line.
int HOST_INFO::parse_cpu_benchmarks(FILE* in) {
    if (!in) return 0;
    struct Figure {
        const char* tag;
        double* member;
    } const figures[] = {
        {"<p_fpops>", &p_fpops},           {"<p_iops>", &p_iops},   {"<p_membw>", &p_membw},
        {"<p_calculated>", &p_calculated}, {"<m_cache>", &m_cache},
    };
    char line[256];
    // An empty stream ends here with the figures unchanged.
    if (!fgets(line, sizeof(line), in)) return 0;  // the "<cpu_benchmarks>" line
    while (fgets(line, sizeof(line), in)) {
        if (strstr(line, "</cpu_benchmarks>")) break;
        for (const Figure& f : figures) {
            const char* p = strstr(line, f.tag);
            if (!p) continue;
            p += strlen(f.tag);
            char* end = nullptr;
            // strtod() sets errno on a range error but does not reset it on success, so an older
            // error would otherwise reject a good figure.
            errno = 0;
            double x = strtod(p, &end);
            // The three tests catch different input: "abc" converts nothing, "1e999" overflows and
            // sets errno, and "inf" converts without an error but is not finite. Text after the
            // number, such as the closing tag, is not looked at.
            if (end != p && errno == 0 && std::isfinite(x)) *f.member = x;
            break;
        }
    }
    return 0;
}

// The layout serves parse_cpu_benchmarks(), which drops the first line and takes one figure per
// line. The stream is neither rewound nor closed; that is left to the caller.
int HOST_INFO::write_cpu_benchmarks(FILE* out) const {
    if (!out) return 0;
    fprintf(out,
            "<cpu_benchmarks>\n"
            "    <p_fpops>%f</p_fpops>\n"
            "    <p_iops>%f</p_iops>\n"
            "    <p_membw>%f</p_membw>\n"
            "    <p_calculated>%f</p_calculated>\n"
            "    <m_cache>%f</m_cache>\n"
            "</cpu_benchmarks>\n",
            p_fpops, p_iops, p_membw, p_calculated, m_cache);
    return 0;
}
