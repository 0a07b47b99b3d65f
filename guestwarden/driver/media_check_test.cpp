// Tests of the media check: the pure signature and link-file rules, and a
// table of files in a slot, each judged as start-up and the job check see it.
#include "media_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "test_dir.h"
#include "vbox.h"

namespace {

std::string vdi_head() {
    std::string h(512, 'x');
    const unsigned char magic[] = {0x7f, 0x10, 0xda, 0xbe};
    h.replace(64, 4, reinterpret_cast<const char*>(magic), 4);
    return h;
}

TEST(MediaCheck, SignaturesAndLinkFiles) {
    std::string iso(32774, '\0');
    iso.replace(32769, 5, "CD001");
    EXPECT_TRUE(has_medium_signature(vdi_head(), MEDIUM_FORMAT::vdi));
    EXPECT_FALSE(has_medium_signature(vdi_head(), MEDIUM_FORMAT::iso9660));
    EXPECT_TRUE(has_medium_signature(iso, MEDIUM_FORMAT::iso9660));
    EXPECT_FALSE(has_medium_signature(iso.substr(0, 32773), MEDIUM_FORMAT::iso9660));
    EXPECT_FALSE(has_medium_signature(vdi_head().substr(0, 67), MEDIUM_FORMAT::vdi));
    EXPECT_FALSE(has_medium_signature("", MEDIUM_FORMAT::vdi));
    EXPECT_FALSE(has_medium_signature("cpu 0.2\nat 21 poweroff\n", MEDIUM_FORMAT::vdi));

    EXPECT_TRUE(is_client_link_file("<soft_link>../../projects/p/vm_image.vdi</soft_link>\n"));
    EXPECT_TRUE(is_client_link_file("  <soft_link>x</soft_link>"));            // no line feed
    EXPECT_FALSE(is_client_link_file("cpu 0.2\n<soft_link>x</soft_link>\n"));  // not the first
    EXPECT_FALSE(is_client_link_file(""));
    EXPECT_FALSE(is_client_link_file(vdi_head()));
}

struct MEDIUM_CASE {
    const char* name;
    std::function<void(const TestDir&)> make;  // creates "m.vdi" (or not)
    MEDIUM_STATE state;
    const char* problem;  // part of medium_problem, empty for ok
};

TEST(MediaCheck, FilesInTheSlot) {
    const MEDIUM_CASE cases[] = {
        {"missing", [](const TestDir&) {}, MEDIUM_STATE::missing, "is not in the slot"},
        {"empty", [](const TestDir& d) { d.write("m.vdi", ""); }, MEDIUM_STATE::empty,
         "is empty (0 bytes)"},
        {"link file",
         [](const TestDir& d) { d.write("m.vdi", "<soft_link>/p/m.vdi</soft_link>\n"); },
         MEDIUM_STATE::link_file, "has to be copied into the slot, not linked"},
        {"symbolic link",
         [](const TestDir& d) {
             d.write("real.vdi", vdi_head());
             ASSERT_EQ(symlink("real.vdi", (d.path + "/m.vdi").c_str()), 0);
         },
         MEDIUM_STATE::not_regular, "is a symbolic link, not a regular file"},
        {"directory", [](const TestDir& d) { mkdir((d.path + "/m.vdi").c_str(), 0755); },
         MEDIUM_STATE::not_regular, "is a directory, not a regular file"},
        {"text guest", [](const TestDir& d) { d.write("m.vdi", "cpu 0.2\n"); }, MEDIUM_STATE::ok,
         ""},
        {"vdi", [](const TestDir& d) { d.write("m.vdi", vdi_head()); }, MEDIUM_STATE::ok, ""},
    };
    for (const MEDIUM_CASE& c : cases) {
        TestDir dir;
        c.make(dir);
        ScopedChdir cd(dir.path);
        MEDIUM_CHECK m = check_medium("disk image", "m.vdi", "", MEDIUM_FORMAT::vdi);
        EXPECT_EQ(m.state, c.state) << c.name;
        std::string problem = medium_problem(m);
        if (*c.problem) {
            EXPECT_EQ(problem.rfind("the disk image 'm.vdi' ", 0), 0u) << problem;
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
        } else {
            EXPECT_EQ(problem, "") << c.name;
        }
    }
    TestDir dir;
    dir.write("m.vdi", vdi_head());
    ScopedChdir cd(dir.path);
    MEDIUM_CHECK m = check_medium("disk image", "m.vdi", "", MEDIUM_FORMAT::vdi);
    EXPECT_TRUE(m.signature);
    EXPECT_EQ(m.size, 512);
}

// Which media a job needs follows what VM creation attaches.
TEST(MediaCheck, TheMediaVmCreationAttaches) {
    TestDir dir;
    dir.write("vm_image.vdi", vdi_head());
    ScopedChdir cd(dir.path);
    VBOX_VM vm;
    vm.image_filename = "vm_image.vdi";
    vm.iso_image_filename = "vm_isocontext.iso";
    vm.cache_disk_filename = "vm_cache.vdi";
    MEDIA_CHECK plain = check_job_media(vm);
    ASSERT_EQ(plain.media.size(), 1u);
    EXPECT_EQ(plain.media[0].file, "vm_image.vdi");
    EXPECT_TRUE(plain.usable);

    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    MEDIA_CHECK iso = check_job_media(vm);
    ASSERT_EQ(iso.media.size(), 2u);
    EXPECT_EQ(iso.media[0].file, "vm_isocontext.iso");
    EXPECT_EQ(iso.media[0].element, "enable_isocontextualization");
    EXPECT_EQ(iso.media[1].file, "vm_cache.vdi");
    EXPECT_FALSE(iso.usable);
    EXPECT_NE(medium_problem(iso.media[1]).find("or remove <enable_cache_disk/>"),
              std::string::npos);
}

}  // namespace
