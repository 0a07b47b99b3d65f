// Proxy settings record: reader, writer and reset.
#include "proxy_info.h"

#include <cstring>

#include "error.h"
#include "miofile.h"
#include "opencl_props.h"
#include "parse.h"

namespace {

// Room for a 255-character text with every byte escaped as "&#NNN;".
constexpr int ESCAPED_LEN = 2048;

// Moves proxy settings between the record and its XML element. The blank state set here, with
// ports 0, is the base for both clear, which then puts in the default ports, and parse, which
// fills in what the element holds. parse_config adds use flags derived from the names that parse
// found. The autodetect fields go one way only: write can put them out, but parse does not read
// them back.
void zero_all(PROXY_INFO& p) {
    p.present = p.use_http_proxy = p.use_http_auth = p.use_socks_proxy = false;
    p.http_server_name[0] = p.http_user_name[0] = p.http_user_passwd[0] = 0;
    p.socks_server_name[0] = p.socks5_user_name[0] = p.socks5_user_passwd[0] = 0;
    p.no_proxy[0] = p.autodetect_server_name[0] = 0;
    p.http_server_port = p.socks_server_port = p.autodetect_port = 0;
    p.autodetect_protocol = 0;
    p.reserved_flag_1 = p.reserved_flag_2 = p.reserved_flag_3 = false;
}

}  // namespace

void PROXY_INFO::clear() {
    // Has to come first, because it sets the ports to 0 and would wipe out the defaults below.
    zero_all(*this);
    http_server_port = 80;
    socks_server_port = 80;
    autodetect_port = 80;
}

int PROXY_INFO::parse(XML_PARSER& xp) {
    zero_all(*this);
    // Each pass handles one tag: the first reader that recognises it takes its value and starts
    // the next pass. A tag that no reader knows falls through to the end of the loop and is
    // skipped, but tags nested inside it are then read as if they stood directly in the element.
    while (!xp.next_item()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.current_item, "/proxy_info")) {
            // Set only at the end tag. Input that ends early leaves present false, although the
            // values read so far stay in the record.
            present = socks_server_name[0] || http_server_name[0];
            return 0;
        }
        if (xp.parse_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.parse_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.parse_bool("use_http_auth", use_http_auth)) continue;
        if (parse_text_cut(xp, "socks_server_name", socks_server_name, sizeof(socks_server_name))) {
            continue;
        }
        if (xp.parse_int("socks_server_port", socks_server_port)) continue;
        if (parse_text_cut(xp, "http_server_name", http_server_name, sizeof(http_server_name))) {
            continue;
        }
        if (xp.parse_int("http_server_port", http_server_port)) continue;
        if (parse_text_cut(xp, "socks5_user_name", socks5_user_name, sizeof(socks5_user_name))) {
            continue;
        }
        if (parse_text_cut(xp, "socks5_user_passwd", socks5_user_passwd,
                           sizeof(socks5_user_passwd))) {
            continue;
        }
        if (parse_text_cut(xp, "http_user_name", http_user_name, sizeof(http_user_name))) {
            continue;
        }
        if (parse_text_cut(xp, "http_user_passwd", http_user_passwd, sizeof(http_user_passwd))) {
            continue;
        }
        if (parse_text_cut(xp, "no_proxy", no_proxy, sizeof(no_proxy))) continue;
    }
    return ERR_XML_PARSE;
}

// Flags are only switched on, never off, so one given without its server stays set. A server name
// and a user name for HTTP give use_http_proxy and use_http_auth without any flag tags. This
// happens even when parse failed, and its error is passed on.
int PROXY_INFO::parse_config(XML_PARSER& xp) {
    int retval = parse(xp);
    if (http_server_name[0]) use_http_proxy = true;
    if (socks_server_name[0]) use_socks_proxy = true;
    if (http_user_name[0]) use_http_auth = true;
    return retval;
}

int PROXY_INFO::write(MIOFILE& out) const {
    // An escaped byte takes at most 6 characters, so a text needs up to 255 * 6 + 1 = 1531 of the
    // 2048.
    char s5un[ESCAPED_LEN], s5up[ESCAPED_LEN], hun[ESCAPED_LEN], hup[ESCAPED_LEN];
    xml_escape(socks5_user_name, s5un, sizeof(s5un));
    xml_escape(socks5_user_passwd, s5up, sizeof(s5up));
    xml_escape(http_user_name, hun, sizeof(hun));
    xml_escape(http_user_passwd, hup, sizeof(hup));
    // A flag is a whole line or nothing, because the reader takes a missing tag as false. present
    // is not written, since parse works it out again from the names. The arguments must keep the
    // order of the format string.
    out.printf(
        "<proxy_info>\n"
        "%s%s%s"
        "    <socks_server_name>%s</socks_server_name>\n"
        "    <socks_server_port>%d</socks_server_port>\n"
        "    <http_server_name>%s</http_server_name>\n"
        "    <http_server_port>%d</http_server_port>\n"
        "    <socks5_user_name>%s</socks5_user_name>\n"
        "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
        "    <http_user_name>%s</http_user_name>\n"
        "    <http_user_passwd>%s</http_user_passwd>\n"
        "    <no_proxy>%s</no_proxy>\n",
        use_http_proxy ? "    <use_http_proxy/>\n" : "",
        use_socks_proxy ? "    <use_socks_proxy/>\n" : "",
        use_http_auth ? "    <use_http_auth/>\n" : "", socks_server_name, socks_server_port,
        http_server_name, http_server_port, s5un, s5up, hun, hup, no_proxy);
    if (autodetect_server_name[0]) {
        out.printf(
            "    <autodetect_protocol>%d</autodetect_protocol>\n"
            "    <autodetect_server_name>%s</autodetect_server_name>\n"
            "    <autodetect_port>%d</autodetect_port>\n",
            autodetect_protocol, autodetect_server_name, autodetect_port);
    }
    // Stands apart from the main block so that the optional autodetect lines come before the end
    // tag.
    out.printf("</proxy_info>\n");
    return 0;
}
