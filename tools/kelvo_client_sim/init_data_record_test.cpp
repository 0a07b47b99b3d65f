// The text of init_data.xml as the stand-in writes it, and that the
// application's reader gets the values back from it.
#include "init_data_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "app_init_data.h"

namespace clientsim {
namespace {

// Builds the values the first two tests share. The fields are set directly, without
// apply_init_setting, so nothing checks them here. Fields left out keep the InitValues defaults,
// which is why the expected text below also holds lines such as a resource_share_fraction of
// 1.000000.
InitValues sample() {
    InitValues v;
    v.major_version = 7;
    v.minor_version = 20;
    v.release = 2;
    v.app_name = "guestwarden";
    // The ampersand makes the name depend on escaping: the file must hold "Tom &amp; Jerry", and
    // the reader must give back the plain form.
    v.user_name = "Tom & Jerry";
    v.wu_name = "wu1";
    v.result_name = "wu1_0";
    v.shm_key = -1;
    v.slot = 3;
    v.client_pid = 99;
    v.checkpoint_period = 60;
    v.ncpus = 2;
    v.prefs["cpu_usage_limit"] = "75";
    // Host values not set here come from the machine running the test. Pinning these two gives the
    // tests host lines they can compare on any machine.
    v.host["p_features"] = "fpu vmx sse2";
    v.host["p_ncpus"] = "4";
    return v;
}

// Compares the start and the end of the text exactly and looks up single lines in between, because
// the rest of the host description differs from machine to machine.
TEST(InitDataText, WritesTheFileFormat) {
    std::string text, err;
    ASSERT_TRUE(init_data_text(sample(), &text, &err)) << err;
    // The expected text fixes the order of the elements and the number formats: doubles carry six
    // decimals (60 becomes 60.000000) and booleans are 0 or 1. Empty team_name, project_dir,
    // kelvo_dir and authenticator have no line at all, while an empty gpu_type is still written as
    // an empty element.
    const std::string head =
        "<app_init_data>\n"
        "<major_version>7</major_version>\n"
        "<minor_version>20</minor_version>\n"
        "<release>2</release>\n"
        "<app_version>0</app_version>\n"
        "<userid>0</userid>\n"
        "<teamid>0</teamid>\n"
        "<hostid>0</hostid>\n"
        "<app_name>guestwarden</app_name>\n"
        "<user_name>Tom &amp; Jerry</user_name>\n"
        "<wu_name>wu1</wu_name>\n"
        "<result_name>wu1_0</result_name>\n"
        "<shm_key>-1</shm_key>\n"
        "<slot>3</slot>\n"
        "<client_pid>99</client_pid>\n"
        "<wu_cpu_time>0.000000</wu_cpu_time>\n"
        "<starting_elapsed_time>0.000000</starting_elapsed_time>\n"
        "<using_sandbox>0</using_sandbox>\n"
        "<vm_extensions_disabled>0</vm_extensions_disabled>"
        "<user_total_credit>0.000000</user_total_credit>\n"
        "<user_expavg_credit>0.000000</user_expavg_credit>\n"
        "<host_total_credit>0.000000</host_total_credit>\n"
        "<host_expavg_credit>0.000000</host_expavg_credit>\n"
        "<resource_share_fraction>1.000000</resource_share_fraction>\n"
        "<checkpoint_period>60.000000</checkpoint_period>\n"
        "<fraction_done_start>0.000000</fraction_done_start>\n"
        "<fraction_done_end>1.000000</fraction_done_end>\n"
        "<gpu_type></gpu_type>\n"
        "<gpu_device_num>-1</gpu_device_num>\n"
        "<gpu_opencl_dev_index>-1</gpu_opencl_dev_index>\n"
        "<gpu_usage>0.000000</gpu_usage>\n"
        "<ncpus>2.000000</ncpus>\n"
        "<rsc_fpops_est>0.000000</rsc_fpops_est>\n"
        "<rsc_fpops_bound>0.000000</rsc_fpops_bound>\n"
        "<rsc_memory_bound>0.000000</rsc_memory_bound>\n"
        "<rsc_disk_bound>0.000000</rsc_disk_bound>\n"
        "<computation_deadline>0.000000</computation_deadline>\n"
        "<vbox_window>0</vbox_window>\n"
        "<host_info>\n";
    // substr stops at the end of a shorter text, so truncated output shows up as a readable
    // mismatch and does not throw.
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find("    <p_ncpus>4</p_ncpus>\n"), std::string::npos);
    EXPECT_NE(text.find("    <p_features>fpu vmx sse2</p_features>\n"), std::string::npos);
    EXPECT_NE(text.find("</host_info>\n<proxy_info>\n"), std::string::npos);
    // The preference was given as "75" and comes out as 75.000000, so it has passed through the
    // numeric preferences record and was not copied as text.
    EXPECT_NE(text.find("   <cpu_usage_limit>75.000000</cpu_usage_limit>\n"), std::string::npos);
    const std::string tail = "</global_preferences>\n</app_init_data>\n";
    // The subtraction below is unsigned. With a text shorter than the tail it would wrap to a huge
    // position and substr would throw, so the test has to stop here first.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// Round trip: writes the sample to memory, parses it with the application's own reader and
// compares the fields, so that writer and reader are checked against each other.
TEST(InitDataText, TheApplicationsReaderGetsTheValuesBack) {
    InitValues v = sample();
    v.project_preferences = "<project_preferences>\n<x>1</x>\n</project_preferences>\n";
    // Neither value is a default (0 and 1), so a reader that skipped these elements would be
    // noticed. Six decimals are enough to bring 0.2 and 0.6 back unchanged.
    v.fraction_done_start = 0.2;
    v.fraction_done_end = 0.6;
    std::string text, err;
    ASSERT_TRUE(init_data_text(v, &text, &err)) << err;
    // The stream reads directly from the string's buffer, so `text` must stay alive and unchanged
    // until fclose. The size leaves out the terminating null.
    std::FILE* f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    auto ai = std::make_unique<APP_INIT_DATA>();
    // EXPECT, not ASSERT: a failed parse must still reach the fclose below.
    EXPECT_EQ(parse_init_data_file(f, *ai), 0);
    std::fclose(f);
    EXPECT_STREQ(ai->result_name, "wu1_0");
    EXPECT_STREQ(ai->user_name, "Tom & Jerry");
    EXPECT_EQ(ai->slot, 3);
    EXPECT_EQ(ai->client_pid, 99);
    EXPECT_EQ(ai->shm_key, -1);
    EXPECT_DOUBLE_EQ(ai->checkpoint_period, 60);
    EXPECT_DOUBLE_EQ(ai->fraction_done_start, 0.2);
    EXPECT_DOUBLE_EQ(ai->fraction_done_end, 0.6);
    EXPECT_DOUBLE_EQ(ai->global_preferences.cpu_usage_limit, 75);
    EXPECT_EQ(ai->host_info.p_ncpus, 4);
    EXPECT_STREQ(ai->host_info.p_features, "fpu vmx sse2");
    // Building a std::string from a null pointer is undefined, so the test must end here if the
    // reader left no preferences.
    ASSERT_NE(ai->project_preferences, nullptr);
    EXPECT_NE(std::string(ai->project_preferences).find("<x>1</x>"), std::string::npos);
}

// Every proxy setting arrives in the application's record as given: the
// passwords and user names with the characters the file must escape, the
// flags, ports and names; without settings the record stays cleared.
TEST(InitDataText, TheProxySettingsReachTheApplicationsReader) {
    // The values use all three spellings of true (1, true, yes). The HTTP password mixes quotes,
    // markup characters, a byte that is not valid UTF-8 and a two-byte character; the SOCKS
    // password contains its own closing tag.
    const struct {
        const char* name;
        std::string value;
    } settings[] = {
        {"use_http_proxy", "1"},
        {"use_http_auth", "true"},
        {"http_server_name", "proxy.example.org"},
        {"http_server_port", "3128"},
        {"http_user_name", "alice & <bob>"},
        {"http_user_passwd", "h\"t'p<&>\xff\xc3\xa9 pw"},
        {"use_socks_proxy", "yes"},
        {"socks_server_name", "socks.example.org"},
        {"socks_server_port", "1080"},
        {"socks5_user_name", "carol"},
        {"socks5_user_passwd", "s0cks</socks5_user_passwd><x>"},
        {"no_proxy", "localhost,.internal"},
    };
    InitValues v;
    for (const auto& s : settings) {
        std::string err;
        // Goes through the by-name setter, so the test covers the whole path from a "proxy.NAME"
        // setting to the application's record.
        ASSERT_TRUE(apply_init_setting(v, std::string("proxy.") + s.name, s.value, &err)) << err;
    }
    // Writes the values, parses them and hands back the record. Only EXPECT is usable inside:
    // ASSERT returns without a value, which does not compile in a lambda that returns a pointer.
    // That is why a null stream is tested again by hand before use.
    auto read_back = [](const InitValues& values) {
        std::string text, err;
        EXPECT_TRUE(init_data_text(values, &text, &err)) << err;
        auto ai = std::make_unique<APP_INIT_DATA>();
        std::FILE* f = fmemopen(text.data(), text.size(), "r");
        EXPECT_NE(f, nullptr);
        if (f) {
            EXPECT_EQ(parse_init_data_file(f, *ai), 0);
            std::fclose(f);
        }
        return ai;
    };
    auto ai = read_back(v);
    const PROXY_INFO& p = ai->proxy_info;
    // "proxy.present" is not a name the setter accepts, so this flag has to follow from the other
    // settings.
    EXPECT_TRUE(p.present);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_TRUE(p.use_socks_proxy);
    EXPECT_STREQ(p.http_server_name, "proxy.example.org");
    EXPECT_EQ(p.http_server_port, 3128);
    EXPECT_STREQ(p.http_user_name, "alice & <bob>");
    EXPECT_STREQ(p.http_user_passwd, "h\"t'p<&>\xff\xc3\xa9 pw");
    EXPECT_STREQ(p.socks_server_name, "socks.example.org");
    EXPECT_EQ(p.socks_server_port, 1080);
    EXPECT_STREQ(p.socks5_user_name, "carol");
    // Written unescaped, the closing tag inside the password would end the element after "s0cks".
    EXPECT_STREQ(p.socks5_user_passwd, "s0cks</socks5_user_passwd><x>");
    EXPECT_STREQ(p.no_proxy, "localhost,.internal");

    auto none = read_back(InitValues());
    EXPECT_FALSE(none->proxy_info.present || none->proxy_info.use_http_proxy ||
                 none->proxy_info.use_socks_proxy);
    EXPECT_STREQ(none->proxy_info.http_user_passwd, "");
    EXPECT_EQ(none->proxy_info.http_server_port, 80);  // the cleared record's port, written
}

// Covers two ways init_data_text can fail: a preference name the record does not know, and a
// global_preferences element cut off in the middle.
TEST(InitDataText, PreferenceErrorsAreReported) {
    InitValues v;
    std::string text, err;
    // The misspelled name consists of letters and underscores, so apply_init_setting would accept
    // it as "pref.cpu_usage_limt". Only the step that fills the preferences record can tell that
    // it is unknown.
    v.prefs["cpu_usage_limt"] = "50";
    EXPECT_FALSE(init_data_text(v, &text, &err));
    EXPECT_EQ(err, "unknown computing preference 'cpu_usage_limt'");
    InitValues broken;
    broken.global_preferences = "<global_preferences>\n<cpu_usage_limit>5";
    EXPECT_FALSE(init_data_text(broken, &text, &err));
    // `err` still holds the first message when the second call starts. That message does not
    // contain "global_preferences", so a stale text cannot satisfy this check.
    EXPECT_NE(err.find("global_preferences"), std::string::npos) << err;
}

}  // namespace
}  // namespace clientsim
