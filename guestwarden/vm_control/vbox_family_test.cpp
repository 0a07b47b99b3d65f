// The release families: which row a version text falls in, the row of a
// version newer than any known, and what the rows say.
#include "vbox_family.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(VboxFamily, EachVersionFallsInItsFamily) {
    struct Case {
        const char* version;
        const char* family;
    } cases[] = {
        {"4.1.18r78361", "older"},
        {"unknown", "older"},
        {"", "older"},
        {"7.2", "older"},  // not three numbers
        {"4.2.0r80737", "4.2"},
        {"4.3.40r117224", "4.3"},
        {"5.0.40r115130", "5.x"},
        {"5.2.44r139111", "5.x"},
        {"6.0.24r139119", "6.0"},
        {"6.1.26_Ubuntur145957", "6.1"},
        {"6.1.16_Ubuntu", "6.1"},
        {"7.0.14r161095", "7.0"},
        {"7.1.4r165100", "7.1"},
        {"7.2.6r172322", "7.2"},
        // Newer than the newest family known: behaves as it.
        {"7.3.0r180000", "7.2"},
        {"8.0.2r190000", "7.2"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(vbox_family(c.version).name, c.family) << c.version;
    }
    EXPECT_STREQ(newest_vbox_family().name, "7.2");
}

TEST(VboxFamily, OptionSpellingsAndFeaturesByFamily) {
    EXPECT_STREQ(vbox_family("6.0.24").audio_option, "--audio");
    EXPECT_STREQ(vbox_family("7.0.0").audio_option, "--audio-driver");
    EXPECT_STREQ(vbox_family("6.0.24").clipboard_option, "--clipboard");
    EXPECT_STREQ(vbox_family("6.1.0").clipboard_option, "--clipboard-mode");
    EXPECT_STREQ(vbox_family("4.2.16").port_count_option, "--sataportcount");
    EXPECT_STREQ(vbox_family("4.3.40").port_count_option, "--portcount");
    EXPECT_FALSE(vbox_family("4.1.18").bandwidth_groups);
    EXPECT_TRUE(vbox_family("4.2.0").bandwidth_groups);
    // The families are in order, each one later than the one before.
    for (size_t i = 2; i < VBOX_FAMILIES_COUNT; ++i) {
        const VBOX_FAMILY& a = VBOX_FAMILIES[i - 1];
        const VBOX_FAMILY& b = VBOX_FAMILIES[i];
        EXPECT_TRUE(b.major > a.major || (b.major == a.major && b.minor > a.minor)) << b.name;
    }
}

TEST(VboxFamily, RemoteDesktopIsVirtualBoxsOwnFrom726) {
    struct Case {
        const char* version;
        bool builtin;
    } cases[] = {
        {"7.1.4r165100", false}, {"7.2.0r168000", false},  {"7.2.4r170995", false},
        {"7.2.6r172322", true},  {"7.2.10", true},         {"7.3.0", true},
        {"8.0.0", true},         {"6.1.26_Ubuntu", false}, {"unknown", false},
    };
    for (const Case& c : cases) EXPECT_EQ(vbox_has_builtin_vrde(c.version), c.builtin) << c.version;
}

}  // namespace
