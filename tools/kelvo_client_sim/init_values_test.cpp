// Init data values by name, and the text of init_data.xml.
#include "init_values.h"

#include <gtest/gtest.h>

namespace clientsim {
namespace {

TEST(InitSettings, AcceptedValues) {
    InitValues v;
    std::string err;
    ASSERT_TRUE(apply_init_setting(v, "result_name", "job_17_0", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "slot", "12", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "client_version", "8.0.4", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "ncpus", "2.5", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "checkpoint_period", "0.5", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "client_pid", "4321", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "shm_key", "0x4b1d", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "vbox_window", "yes", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "user_name", "A & <B>", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "pref.cpu_usage_limit", "50", &err)) << err;
    ASSERT_TRUE(apply_init_setting(v, "gpu_type", std::string(63, 'g'), &err)) << err;
    EXPECT_EQ(v.result_name, "job_17_0");
    EXPECT_EQ(v.slot, 12);
    EXPECT_EQ(v.major_version, 8);
    EXPECT_EQ(v.minor_version, 0);
    EXPECT_EQ(v.release, 4);
    EXPECT_DOUBLE_EQ(v.ncpus, 2.5);
    EXPECT_DOUBLE_EQ(v.checkpoint_period, 0.5);
    EXPECT_EQ(v.client_pid, 4321);
    EXPECT_EQ(v.shm_key, 0x4b1d);
    EXPECT_TRUE(v.vbox_window);
    EXPECT_EQ(v.user_name, "A & <B>");
    EXPECT_EQ(v.prefs.at("cpu_usage_limit"), "50");
}

TEST(InitSettings, RejectedValues) {
    const struct {
        const char* key;
        std::string value;
    } cases[] = {
        {"no_such", "1"},
        {"slot", "twelve"},
        {"slot", "12.5"},
        {"slot", "99999999999"},
        {"slot", ""},
        {"ncpus", "nan"},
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
    };
    for (const auto& c : cases) {
        InitValues v;
        std::string err;
        EXPECT_FALSE(apply_init_setting(v, c.key, c.value, &err)) << c.key << "=" << c.value;
        EXPECT_FALSE(err.empty()) << c.key;
    }
}

TEST(InitDataText, WritesTheFileFormat) {
    InitValues v;
    v.major_version = 7;
    v.minor_version = 20;
    v.release = 2;
    v.app_name = "guestwarden";
    v.user_name = "Tom & Jerry";
    v.wu_name = "wu1";
    v.result_name = "wu1_0";
    v.shm_key = -1;
    v.slot = 3;
    v.client_pid = 99;
    v.checkpoint_period = 60;
    v.ncpus = 2;
    v.prefs["cpu_usage_limit"] = "75";
    v.prefs["max_bytes_sec_up"] = "1000";
    EXPECT_EQ(init_data_text(v),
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
              "<global_preferences>\n"
              "   <cpu_usage_limit>75</cpu_usage_limit>\n"
              "   <max_bytes_sec_up>1000</max_bytes_sec_up>\n"
              "</global_preferences>\n"
              "</app_init_data>\n");
}

TEST(InitDataText, RawPreferenceElementsAreWrittenAsGiven) {
    InitValues v;
    v.project_preferences = "<project_preferences>\n<x>1</x>\n</project_preferences>\n";
    v.global_preferences =
        "<global_preferences>\n<cpu_usage_limit>10</cpu_usage_limit>\n"
        "</global_preferences>";
    v.prefs["cpu_usage_limit"] = "99";  // the whole element wins
    const std::string text = init_data_text(v);
    EXPECT_NE(text.find("<project_preferences>\n<project_preferences>\n<x>1</x>\n"
                        "</project_preferences>\n</project_preferences>\n"),
              std::string::npos);
    EXPECT_NE(text.find("<vbox_window>0</vbox_window>\n<global_preferences>\n"
                        "<cpu_usage_limit>10</cpu_usage_limit>\n</global_preferences>\n"
                        "</app_init_data>\n"),
              std::string::npos);
    EXPECT_EQ(text.find("99"), std::string::npos);
}

}  // namespace
}  // namespace clientsim
