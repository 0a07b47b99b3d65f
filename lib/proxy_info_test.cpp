// Tests of the proxy settings record.
#include "proxy_info.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "error.h"
#include "hostinfo_test_io.h"

namespace {

// Runs the proxy record through its text form in both directions: read_proxy hands a document to
// one of the two readers, and write_proxy returns what the writer puts out. sample_proxy and
// kSampleDoc are the same settings as a record and as text, so a change to one needs the matching
// change to the other. The sample also serves as a filled record on which the tests check that
// clear and the readers remove old values.
int read_proxy(const std::string& text, PROXY_INFO& p, bool config = false) {
    return read_doc(text,
                    [&](XML_PARSER& xp) { return config ? p.parse_config(xp) : p.parse(xp); });
}

// Checks the writer's result inside the callback, so every test that writes a record also checks
// for 0.
std::string write_proxy(const PROXY_INFO& p) {
    return written([&](MIOFILE& out) { EXPECT_EQ(p.write(out), 0); });
}

PROXY_INFO sample_proxy() {
    // The constructor's defaults stay for what is not set below: no autodetect server, hence no
    // such lines in the text, and present false until a reader sets it.
    PROXY_INFO p;
    p.use_http_proxy = true;
    p.use_http_auth = true;
    snprintf(p.http_server_name, sizeof(p.http_server_name), "%s", "proxy.example.org");
    p.http_server_port = 3128;
    snprintf(p.http_user_name, sizeof(p.http_user_name), "%s", "alice & bob");
    // The '<' and the two bytes of the accented letter need escaping. Each byte is written as a
    // number of its own, 0xc3 as 195 and 0xa9 as 169.
    snprintf(p.http_user_passwd, sizeof(p.http_user_passwd), "%s", "s3cr<t\xc3\xa9");
    snprintf(p.socks_server_name, sizeof(p.socks_server_name), "%s", "socks.example.org");
    p.socks_server_port = 1080;
    snprintf(p.socks5_user_name, sizeof(p.socks5_user_name), "%s", "carol");
    // The quotes and the '>' are written unchanged, so this text looks the same in the record and
    // in the document.
    snprintf(p.socks5_user_passwd, sizeof(p.socks5_user_passwd), "%s", "p\"w'd>");
    snprintf(p.no_proxy, sizeof(p.no_proxy), "%s", "localhost,.internal");
    return p;
}

// Compared byte for byte with the writer's output, so indentation, order of lines and final
// newline all count.
const char kSampleDoc[] =
    "<proxy_info>\n"
    "    <use_http_proxy/>\n"
    "    <use_http_auth/>\n"
    "    <socks_server_name>socks.example.org</socks_server_name>\n"
    "    <socks_server_port>1080</socks_server_port>\n"
    "    <http_server_name>proxy.example.org</http_server_name>\n"
    "    <http_server_port>3128</http_server_port>\n"
    "    <socks5_user_name>carol</socks5_user_name>\n"
    "    <socks5_user_passwd>p\"w'd></socks5_user_passwd>\n"
    "    <http_user_name>alice &amp; bob</http_user_name>\n"
    "    <http_user_passwd>s3cr&lt;t&#195;&#169;</http_user_passwd>\n"
    "    <no_proxy>localhost,.internal</no_proxy>\n"
    "</proxy_info>\n";

// The record can be copied as plain bytes. A member such as std::string would stop the build here.
static_assert(std::is_trivially_copyable_v<PROXY_INFO>);

TEST(ProxyInfo, ClearSetsDefaultPorts) {
    // Starts from filled settings, so that clear has something to remove.
    PROXY_INFO p = sample_proxy();
    p.clear();
    EXPECT_FALSE(p.present || p.use_http_proxy || p.use_http_auth || p.use_socks_proxy);
    EXPECT_EQ(p.http_server_port, 80);
    EXPECT_EQ(p.socks_server_port, 80);
    EXPECT_EQ(p.autodetect_port, 80);
    EXPECT_EQ(p.autodetect_protocol, 0);
    EXPECT_STREQ(p.http_user_passwd, "");
    EXPECT_STREQ(p.no_proxy, "");
}

TEST(ProxyInfo, WritesTheExactFormatAndReadsItBack) {
    PROXY_INFO p = sample_proxy();
    EXPECT_EQ(write_proxy(p), kSampleDoc);

    PROXY_INFO q;
    ASSERT_EQ(read_proxy(kSampleDoc, q), 0);
    // The sample record never had this set; the reader derives it from the server names.
    EXPECT_TRUE(q.present);
    EXPECT_TRUE(q.use_http_proxy);
    EXPECT_TRUE(q.use_http_auth);
    // A SOCKS server is given but its flag tag is not. Plain parse does not draw the conclusion
    // that parse_config would.
    EXPECT_FALSE(q.use_socks_proxy);
    EXPECT_STREQ(q.http_user_name, "alice & bob");
    EXPECT_STREQ(q.http_user_passwd, "s3cr<t\xc3\xa9");
    EXPECT_STREQ(q.socks5_user_passwd, "p\"w'd>");
    // Writing the record that was read gives the same text again, so nothing in it is lost on the
    // way.
    EXPECT_EQ(write_proxy(q), kSampleDoc);
}

TEST(ProxyInfo, AutodetectLinesOnlyWithAServer) {
    PROXY_INFO p;
    // Protocol and port alone must not bring out the lines; only the server name does.
    p.autodetect_protocol = 1;
    p.autodetect_port = 8080;
    const std::string without = write_proxy(p);
    EXPECT_EQ(without.find("autodetect"), std::string::npos);
    snprintf(p.autodetect_server_name, sizeof(p.autodetect_server_name), "%s", "wpad.lan");
    EXPECT_EQ(write_proxy(p),
              "<proxy_info>\n"
              "    <socks_server_name></socks_server_name>\n"
              "    <socks_server_port>80</socks_server_port>\n"
              "    <http_server_name></http_server_name>\n"
              "    <http_server_port>80</http_server_port>\n"
              "    <socks5_user_name></socks5_user_name>\n"
              "    <socks5_user_passwd></socks5_user_passwd>\n"
              "    <http_user_name></http_user_name>\n"
              "    <http_user_passwd></http_user_passwd>\n"
              "    <no_proxy></no_proxy>\n"
              "    <autodetect_protocol>1</autodetect_protocol>\n"
              "    <autodetect_server_name>wpad.lan</autodetect_server_name>\n"
              "    <autodetect_port>8080</autodetect_port>\n"
              "</proxy_info>\n");
    // The reader does not take them back.
    PROXY_INFO q;
    ASSERT_EQ(read_proxy(write_proxy(p), q), 0);
    EXPECT_STREQ(q.autodetect_server_name, "");
    // Neither the 8080 in the text nor the default 80: the reader zeroes the record and passes
    // over the autodetect tags.
    EXPECT_EQ(q.autodetect_port, 0);
}

TEST(ProxyInfo, ParseCases) {
    struct Case {
        const char* what;
        std::string doc;
        // Selects parse_config instead of parse.
        bool config;
        int result;
        bool present, http, socks, auth;
        // Ports that are not given come out as 0, not 80, and so does the port whose text is "x".
        int http_port, socks_port;
    } const cases[] = {
        {"only an HTTP server", "<proxy_info><http_server_name>p</http_server_name></proxy_info>",
         false, 0, true, false, false, false, 0, 0},
        {"only a SOCKS server, as configuration",
         "<proxy_info><socks_server_name>s</socks_server_name>"
         "<socks_server_port>1080</socks_server_port></proxy_info>",
         true, 0, true, false, true, false, 0, 1080},
        {"HTTP server and user, as configuration",
         "<proxy_info><http_server_name>p</http_server_name>"
         "<http_user_name>u</http_user_name></proxy_info>",
         true, 0, true, true, false, true, 0, 0},
        {"flags without servers",
         "<proxy_info><use_http_proxy/><use_socks_proxy>1</use_socks_proxy>"
         "<http_server_port>x</http_server_port></proxy_info>",
         false, 0, false, true, true, false, 0, 0},
        {"cut off", "<proxy_info><http_server_name>p</http_server_name>", false, ERR_XML_PARSE,
         false, false, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        // The sample has flags, ports and credentials set, so a value that the reader failed to
        // reset would show in the checks below. In the cut-off case the server name has been read,
        // yet present stays false because the end tag never came.
        PROXY_INFO p = sample_proxy();  // everything is reset by the reader
        EXPECT_EQ(read_proxy(c.doc, p, c.config), c.result) << c.what;
        EXPECT_EQ(p.present, c.present) << c.what;
        EXPECT_EQ(p.use_http_proxy, c.http) << c.what;
        EXPECT_EQ(p.use_socks_proxy, c.socks) << c.what;
        EXPECT_EQ(p.use_http_auth, c.auth) << c.what;
        EXPECT_EQ(p.http_server_port, c.http_port) << c.what;
        EXPECT_EQ(p.socks_server_port, c.socks_port) << c.what;
        // None of the documents gives a password, so the sample's must be gone, after a failed
        // read too.
        EXPECT_STREQ(p.http_user_passwd, "") << c.what;
    }
}

TEST(ProxyInfo, LongTextsAreCutAndSecretsStayQuiet) {
    // More than the 256-byte field can hold: 255 characters and the terminating zero remain, and
    // the read still succeeds.
    const std::string long_pw(600, 'x');
    const std::string doc = "<proxy_info><http_user_passwd>" + long_pw +
                            "</http_user_passwd><future><no_proxy>h</no_proxy></future>"
                            "</proxy_info>";
    PROXY_INFO p;
    // Both streams are captured around the read and the write, so a password printed by either
    // would be noticed.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_EQ(read_proxy(doc, p), 0);
    // The text is not needed; the call is made only to see whether writing prints anything.
    write_proxy(p);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::string(p.http_user_passwd), std::string(255, 'x'));
    // The tag stands inside an unknown element and is read all the same, because the reader skips
    // only the unknown tag itself, not its contents.
    EXPECT_STREQ(p.no_proxy, "h");
}

}  // namespace
