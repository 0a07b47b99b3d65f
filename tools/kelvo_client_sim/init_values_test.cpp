// Init data values by name.
#include "init_values.h"

#include <gtest/gtest.h>

namespace clientsim {
namespace {

// Applies every setting to one object and reads the fields afterwards, which also shows that the
// settings do not disturb one another. shm_key is set three times and therefore read after each
// change.
TEST(InitSettings, AcceptedValues) {
    InitValues v;
    std::string err;
    ASSERT_TRUE(apply_init_setting(v, "result_name", "job_17_0", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "slot", "12", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "client_version", "8.0.4", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "ncpus", "2.5", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "checkpoint_period", "0.5", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "client_pid", "4321", &err)) << err;
    // The 0x prefix selects base 16, so the field becomes 19229.
    ASSERT_TRUE(apply_init_setting(v, "shm_key", "0x4b1d", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "vbox_window", "yes", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "user_name", "A & <B>", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "pref.cpu_usage_limit", "50", &err)) << err;
    // 63 characters is the longest gpu_type accepted; the rejected cases below try 64.
    ASSERT_TRUE(apply_init_setting(v, "gpu_type", std::string(63, 'g'), &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "host.p_features", "fpu vmx sse2", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "host.p_vm_extensions_disabled", "true", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "proxy.http_server_port", "3128", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "proxy.use_socks_proxy", "yes", &err)) << err;
    // The password is of the escaped kind, so markup characters are accepted and kept as given.
    // The same characters in http_server_name or no_proxy are refused.
    ASSERT_TRUE(apply_init_setting(v, "proxy.socks5_user_passwd", "p<&>w", &err)) << err;
    EXPECT_EQ(v.result_name, "job_17_0");
    EXPECT_EQ(v.slot, 12);
    EXPECT_EQ(v.major_version, 8);
    EXPECT_EQ(v.minor_version, 0);
    EXPECT_EQ(v.release, 4);
    EXPECT_DOUBLE_EQ(v.ncpus, 2.5);
    EXPECT_DOUBLE_EQ(v.checkpoint_period, 0.5);
    EXPECT_EQ(v.client_pid, 4321);
    EXPECT_EQ(v.shm_key, 0x4b1d);
    ASSERT_TRUE(apply_init_setting(v, "shm_key", "0100", &err)) << err;
    EXPECT_EQ(v.shm_key, 100);  // decimal, not octal
    // The field holds 100 at this point, so reading -1 afterwards proves that the negative number
    // was stored and is not just the default.
    ASSERT_TRUE(apply_init_setting(v, "shm_key", "-1", &err)) << err;
    EXPECT_EQ(v.shm_key, -1);
    EXPECT_TRUE(v.vbox_window);
    EXPECT_EQ(v.user_name, "A & <B>");
    // Preferences stay text in the map, so the comparison is with "50" and not with a number.
    EXPECT_EQ(v.prefs.at("cpu_usage_limit"), "50");
    EXPECT_EQ(v.host.at("p_features"), "fpu vmx sse2");
    // The setting was given as "true"; record booleans are normalised to "1" when stored.
    EXPECT_EQ(v.host.at("p_vm_extensions_disabled"), "1");
    EXPECT_EQ(v.proxy.at("http_server_port"), "3128");
    EXPECT_EQ(v.proxy.at("use_socks_proxy"), "1");
    EXPECT_EQ(v.proxy.at("socks5_user_passwd"), "p<&>w");  // the writer escapes it
}

// Each case must return false and leave a message.
TEST(InitSettings, RejectedValues) {
    // The cases sit just past the accepted limits or break one rule each: 256 characters where 255
    // fit, a 0x without digits, 1e999 which overflows a double, versions with two, four, empty or
    // negative parts, and texts that would close their own element. The value is a std::string so
    // that the long ones can be generated.
    const struct {
        const char* key;
        std::string value;
    } cases[] = {
        {"no_such", "1"},
        {"slot", "twelve"},
        {"slot", "12.5"},
        {"slot", "99999999999"},
        {"slot", ""},
        {"shm_key", "0x"},
        {"shm_key", "0x-5"},
        {"shm_key", "12ab"},
        {"ncpus", "nan"},
        {"ncpus", "-5"},
        {"ncpus", "-0.5"},
        {"ncpus", "1e999"},
        {"vbox_window", "maybe"},
        {"client_version", "8.0"},
        {"client_version", "8.0.4.1"},
        {"client_version", "8..4"},
        {"client_version", "8.-1.4"},
        {"result_name", "a</result_name><slot>9"},
        {"project_dir", "a&b"},
        {"result_name", std::string(256, 'r')},
        {"gpu_type", std::string(64, 'g')},
        {"pref.", "1"},
        {"pref.bad name", "1"},
        {"pref.<x>", "1"},
        {"pref.cpu_usage_limit", "fifty"},
        {"host.p_features", "vmx</p_features>"},
        {"host.p_ncpus", "four"},
        {"host.no_such", "1"},
        {"proxy.http_server_name", "p</http_server_name>"},
        {"proxy.no_proxy", "a&b"},
        {"proxy.http_server_port", "80x"},
        {"proxy.use_http_auth", "maybe"},
        {"proxy.http_user_passwd", std::string(256, 'p')},
        {"proxy.present", "1"},
        {"proxy.autodetect_server_name", "x"},
    };
    for (const auto& c : cases) {
        // Fresh values and an empty message for every case: a text left over from an earlier
        // failure would otherwise satisfy the check that `err` is not empty.
        InitValues v;
        std::string err;
        // EXPECT lets the loop go on after a failure, and the printed key and value tell which
        // case it was.
        EXPECT_FALSE(apply_init_setting(v, c.key, c.value, &err)) << c.key << "=" << c.value;
        EXPECT_FALSE(err.empty()) << c.key;
    }
}

}  // namespace
}  // namespace clientsim
