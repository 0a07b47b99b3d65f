// The guest's side of the exchange image against the host's FloppyIO, on a
// plain file standing in for the floppy drive.
#include "exchange_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "floppyio.h"
#include "guest_job.h"
#include "test_dir.h"

namespace gw_guest {
namespace {

class Exchange : public ::testing::Test {
  protected:
    TestDir dir;
    std::string image = dir.file("vm_floppy.img");
    std::string mirror = dir.file("mirror.img");
};

TEST_F(Exchange, ContextInAndAnswerOutThroughTheGuestLayout) {
    FloppyIO host(image.c_str(), 0);
    ASSERT_TRUE(host.ready());
    ASSERT_EQ(host.send("KELVO_USERNAME=alice\n"), 21);
    ExchangeDevice dev;
    ASSERT_EQ(dev.open(image), 0);
    EXPECT_FALSE(dev.is_floppy());
    std::string disk;
    ASSERT_EQ(dev.read_image(disk), 0);
    EXPECT_TRUE(host_flag_raised(disk));

    std::string text;
    ASSERT_EQ(exchange_receive(dev, mirror, text), 0);
    EXPECT_EQ(text, "KELVO_USERNAME=alice\n");
    ASSERT_EQ(dev.read_image(disk), 0);
    EXPECT_FALSE(host_flag_raised(disk)) << "the guest lowers the host's flag";

    ASSERT_EQ(exchange_send(dev, mirror, "got it"), 0);
    std::string answer;
    EXPECT_EQ(host.receive(&answer), 6);
    EXPECT_EQ(answer, "got it");
    ASSERT_EQ(dev.read_image(disk), 0);
    EXPECT_EQ(disk[FLOPPY_GUEST_FLAG], 0) << "the host lowered the guest's flag";
}

// Only the sectors the guest changed go back: what the host wrote in the
// meantime into other sectors stays (a whole-image write-back would put the
// guest's stale copy over it).
TEST_F(Exchange, SectorsTheGuestLeftAloneKeepTheHostsLaterWrites) {
    FloppyIO host(image.c_str(), 0);
    ASSERT_TRUE(host.ready());
    ExchangeDevice dev;
    ASSERT_EQ(dev.open(image), 0);
    std::string before;
    ASSERT_EQ(dev.read_image(before), 0);
    std::string after = before;
    after.replace(FLOPPY_GUEST_AREA + 600, 5, "guest");  // sector 29 only
    ASSERT_EQ(host.send("newer host text"), 15);         // sectors 0 and 55
    ASSERT_EQ(dev.write_changes(before, after), 0);
    std::string disk;
    ASSERT_EQ(dev.read_image(disk), 0);
    EXPECT_EQ(disk.substr(0, 15), "newer host text");
    EXPECT_TRUE(host_flag_raised(disk));
    EXPECT_EQ(disk.substr(FLOPPY_GUEST_AREA + 600, 5), "guest");
}

TEST_F(Exchange, ErrorsAreCodesNotCrashes) {
    ExchangeDevice dev;
    std::string disk;
    EXPECT_EQ(dev.read_image(disk), EBADF) << "not open";
    EXPECT_EQ(dev.open(dir.file("missing.img")), ENOENT);
    dir.write("short.img", std::string(FLOPPY_IMAGE_SIZE - 512, '\0'));
    ASSERT_EQ(dev.open(dir.file("short.img")), 0);
    EXPECT_EQ(dev.read_image(disk), EIO) << "an image shorter than the layout";
    EXPECT_EQ(dev.write_changes("short", std::string(FLOPPY_IMAGE_SIZE, '\0')), EINVAL);
    std::string text = "left alone";
    EXPECT_EQ(exchange_receive(dev, mirror, text), EIO);
    EXPECT_EQ(text, "left alone");
}

}  // namespace
}  // namespace gw_guest
