// The guest's context in the floppy exchange image: what set_floppy_image
// writes for each format, and the VM record's two floppy calls, checked
// against the image file's bytes in a temporary slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app_init_data.h"
#include "capture_stderr.h"
#include "driver.h"
#include "floppyio.h"
#include "test_dir.h"
#include "vbox.h"

namespace {

class FloppyContext : public ::testing::Test {
  protected:
    TestDir dir;
    ScopedChdir cd{dir.path};
    VBOX_VM vm;
    APP_INIT_DATA aid;

    void SetUp() override {
        ASSERT_TRUE(cd.ok);
        vm.enable_floppyio = true;
        vm.floppy_io = new FloppyIO("vm_floppy.img", 0);
        ASSERT_TRUE(vm.floppy_io->ready());
    }
    std::string image() const { return dir.read("vm_floppy.img"); }
    // The host-to-guest text up to its first NUL.
    std::string to_guest() const {
        std::string img = image();
        std::string area = img.substr(FLOPPY_HOST_AREA, FLOPPY_AREA_SIZE);
        return area.substr(0, area.find('\0'));
    }
    bool flag_raised() const { return image().at(FLOPPY_HOST_FLAG) == 1; }
    void user(const char* name, int userid, int hostid, double user_credit, double host_credit) {
        snprintf(aid.user_name, sizeof aid.user_name, "%s", name);
        snprintf(aid.authenticator, sizeof aid.authenticator, "%s", "0123abcd");
        aid.userid = userid;
        aid.hostid = hostid;
        aid.user_total_credit = user_credit;
        aid.host_total_credit = host_credit;
    }
};

TEST_F(FloppyContext, NothingIsWrittenWithTheChannelOff) {
    vm.enable_floppyio = false;
    vm.enable_tarn_dataformat = true;
    user("alice", 42, 7, 1, 2);
    dir.write("init_data.xml", "<app_init_data/>\n");
    set_floppy_image(aid, vm);
    EXPECT_EQ(image(), std::string(FLOPPY_IMAGE_SIZE, '\0'));
}

struct LineCase {
    const char* name;
    const char* user_name;
    double user_credit, host_credit;
    const char* expected;
};

TEST_F(FloppyContext, TheLineFormatHasSixNameValueLines) {
    const LineCase cases[] = {
        {"plain", "alice", 1234.5, 0,
         "KELVO_USERNAME=alice\nKELVO_AUTHENTICATOR=0123abcd\nKELVO_USERID=42\n"
         "KELVO_HOSTID=7\nKELVO_USER_TOTAL_CREDIT=1234.5\nKELVO_HOST_TOTAL_CREDIT=0\n"},
        {"credit written with 17 digits", "alice", 0.1, 2.5e-7,
         "KELVO_USERNAME=alice\nKELVO_AUTHENTICATOR=0123abcd\nKELVO_USERID=42\n"
         "KELVO_HOSTID=7\nKELVO_USER_TOTAL_CREDIT=0.10000000000000001\n"
         "KELVO_HOST_TOTAL_CREDIT=2.4999999999999999e-07\n"},
        {"empty user name", "", 0, 0,
         "KELVO_USERNAME=\nKELVO_AUTHENTICATOR=0123abcd\nKELVO_USERID=42\n"
         "KELVO_HOSTID=7\nKELVO_USER_TOTAL_CREDIT=0\nKELVO_HOST_TOTAL_CREDIT=0\n"},
    };
    vm.enable_tarn_dataformat = true;
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        user(c.user_name, 42, 7, c.user_credit, c.host_credit);
        set_floppy_image(aid, vm);
        EXPECT_EQ(to_guest(), c.expected);
        EXPECT_TRUE(flag_raised());
    }
}

TEST_F(FloppyContext, TheDefaultFormatIsTheInitDataFileCutToTheArea) {
    std::string init_data = "<app_init_data>\n" + std::string(20000, 'x') + "\n</app_init_data>\n";
    dir.write("init_data.xml", init_data);
    set_floppy_image(aid, vm);
    EXPECT_EQ(to_guest(), init_data.substr(0, FLOPPY_AREA_SIZE - 1));
    EXPECT_EQ(image().at(FLOPPY_AREA_SIZE - 1), '\0');
    EXPECT_TRUE(flag_raised());
}

TEST_F(FloppyContext, AMissingInitDataFileIsLoggedAndAnEmptyTextSent) {
    CapturedStderr log;
    set_floppy_image(aid, vm);
    EXPECT_NE(log.text().find("can't write init_data.xml to floppy abstration device\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(to_guest(), "");
    EXPECT_TRUE(flag_raised()) << "the empty text is handed over all the same";
}

TEST_F(FloppyContext, ReadFloppyGivesWhatTheGuestWrote) {
    {
        FloppyIO guest("vm_floppy.img", F_GUEST | F_KEEP | F_NOCREATE);
        ASSERT_EQ(guest.send("hello host"), 10);
    }
    std::string text;
    EXPECT_EQ(vm.read_floppy(text), 0);
    EXPECT_EQ(text, "hello host");
    EXPECT_EQ(image().at(FLOPPY_GUEST_FLAG), 0) << "the guest's flag is lowered";
}

TEST(FloppyCalls, WithoutAChannelBothAnswerOneAndChangeNothing) {
    TestDir dir;
    ScopedChdir cd(dir.path);
    struct Case {
        const char* name;
        bool enabled;
        bool with_object;
    };
    const Case cases[] = {{"channel off", false, true}, {"no channel object", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VBOX_VM vm;
        vm.enable_floppyio = c.enabled;
        if (c.with_object) vm.floppy_io = new FloppyIO("vm_floppy.img", 0);
        std::string text = "unchanged";
        EXPECT_EQ(vm.write_floppy(text), 1);
        EXPECT_EQ(vm.read_floppy(text), 1);
        EXPECT_EQ(text, "unchanged");
        if (c.with_object) {
            EXPECT_EQ(dir.read("vm_floppy.img"), std::string(FLOPPY_IMAGE_SIZE, '\0'));
        }
    }
}

}  // namespace
