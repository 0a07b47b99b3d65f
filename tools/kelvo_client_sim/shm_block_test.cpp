// The shared block's wire layout, byte for byte, and the slot discipline.
#include "shm_block.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace clientsim {
namespace {

// Checks the slot layout and the flag rules on plain byte vectors, then both ways of creating a
// real block. The layout tests set raw bytes against ChannelView in both directions: one sends and
// inspects the bytes, the other writes bytes by hand and takes the message. Most slot tests start
// from a zeroed block, while two fill it with another value so that a stray write or a missing NUL
// shows. The SharedBlock tests look at the result from outside the object, through stat, pread,
// shmget and shmat, and need a writable /tmp and System V shared memory.
TEST(ShmLayout, SizesAndSlotOffsets) {
    EXPECT_EQ(kChannelSize, 1024u);
    EXPECT_EQ(kBlockSize, 8192u);
    const struct {
        Channel c;
        // Written out as literals, not computed from kChannelSize, so that a changed constant or
        // slot number fails here; status_report, slot 5, must start at 5 * 1024 = 5120.
        std::size_t offset;
        const char* name;
    } slots[] = {
        {Channel::control_request, 0, "control_request"},
        {Channel::reserved_1, 1024, "reserved_1"},
        {Channel::reserved_2, 2048, "reserved_2"},
        {Channel::graphics_info, 3072, "graphics_info"},
        {Channel::heartbeat, 4096, "heartbeat"},
        {Channel::status_report, 5120, "status_report"},
        {Channel::trickle_up, 6144, "trickle_up"},
        {Channel::trickle_down, 7168, "trickle_down"},
    };
    for (const auto& s : slots) {
        std::vector<unsigned char> block(kBlockSize, 0);
        ASSERT_TRUE(channel_at(block.data(), s.c).send("<x/>")) << s.name;
        // Flag byte at the slot's offset, then the text and its NUL.
        EXPECT_EQ(block[s.offset], 1) << s.name;
        // Five bytes are compared: the four characters and the NUL that ends the literal.
        EXPECT_EQ(std::memcmp(&block[s.offset + 1], "<x/>", 5), 0) << s.name;
        // Nothing else in the block changed.
        for (std::size_t i = 0; i < kBlockSize; ++i) {
            // The message covers six bytes, s.offset to s.offset + 5: flag, four characters, NUL.
            // For heartbeat that is 4096 to 4101.
            if (i < s.offset || i > s.offset + 5) {
                ASSERT_EQ(block[i], 0) << s.name << " byte " << i;
            }
        }
        EXPECT_STREQ(channel_name(s.c), s.name);
        Channel back;
        ASSERT_TRUE(channel_from_name(s.name, &back));
        EXPECT_EQ(back, s.c);
    }
    Channel unused;
    // The whole name must match; beginning with a valid name is not enough.
    EXPECT_FALSE(channel_from_name("heartbeats", &unused));
}

TEST(ShmLayout, ReadsWhatTheOtherSideWroteAtTheOffsets) {
    std::vector<unsigned char> block(kBlockSize, 0);
    // The application's side, written by hand: status report slot at 5120.
    const char text[] = "<fraction_done>5.000000e-01</fraction_done>\n";
    // sizeof counts the NUL, so the text is terminated as send would leave it.
    std::memcpy(&block[5121], text, sizeof text);
    block[5120] = 1;
    std::string got;
    ASSERT_TRUE(channel_at(block.data(), Channel::status_report).take(&got));
    EXPECT_EQ(got, text);
    EXPECT_EQ(block[5120], 0);    // taking empties the slot
    EXPECT_EQ(block[5121], '<');  // and leaves the text as it was
}

TEST(ShmChannel, FullSlotRefusesAndKeepsTheEarlierMessage) {
    std::vector<unsigned char> block(kBlockSize, 0);
    ChannelView ch = channel_at(block.data(), Channel::control_request);
    EXPECT_FALSE(ch.full());
    ASSERT_TRUE(ch.send("<suspend/>"));
    EXPECT_TRUE(ch.full());
    // send tests the flag before it copies anything, so the refused text never reaches the slot;
    // the take below proves it by returning the first message.
    EXPECT_FALSE(ch.send("<resume/>"));
    std::string got = "untouched";
    ASSERT_TRUE(ch.take(&got));
    EXPECT_EQ(got, "<suspend/>");
    EXPECT_TRUE(ch.send("<resume/>"));
}

TEST(ShmChannel, EmptySlotLeavesTheOutputAlone) {
    std::vector<unsigned char> block(kBlockSize, 0);
    std::string got = "untouched";
    EXPECT_FALSE(channel_at(block.data(), Channel::heartbeat).take(&got));
    EXPECT_EQ(got, "untouched");
}

TEST(ShmChannel, LongTextIsCutTo1022Characters) {
    // A nonzero fill shows that the final NUL comes from send and was not there before.
    std::vector<unsigned char> block(kBlockSize, 0xAA);
    // Without this the fill would count as a set flag and send would refuse.
    block[4096] = 0;  // heartbeat slot empty
    const std::string longer(2000, 'h');
    ChannelView ch = channel_at(block.data(), Channel::heartbeat);
    ASSERT_TRUE(ch.send(longer));
    // Text starts one byte after the flag, so character 1022 lands at offset 1022 and the NUL at
    // 1023, which uses up the 1024 bytes.
    EXPECT_EQ(block[4096 + 1022], 'h');
    EXPECT_EQ(block[4096 + 1023], 0);  // the slot's last byte is the NUL
    EXPECT_EQ(block[5120], 0xAA);      // the next slot is not touched
    std::string got;
    ASSERT_TRUE(ch.take(&got));
    EXPECT_EQ(got, std::string(1022, 'h'));
}

TEST(ShmChannel, UnterminatedTextIsReadWithinTheSlot) {
    // A writer that left no NUL in the slot: at most 1023 bytes are read.
    std::vector<unsigned char> block(kBlockSize, 'z');
    block[6144] = 1;
    std::string got;
    ASSERT_TRUE(channel_at(block.data(), Channel::trickle_up).take(&got));
    // The following slot also holds 'z', so a read past the slot's end at 7167 would return a
    // longer string.
    EXPECT_EQ(got, std::string(1023, 'z'));
}

TEST(ShmChannel, OverwriteReplacesAnUnreadMessage) {
    std::vector<unsigned char> block(kBlockSize, 0);
    ChannelView ch = channel_at(block.data(), Channel::trickle_down);
    ASSERT_TRUE(ch.send("<have_trickle_down/>"));
    ch.send_overwrite("<upload_file_status/>");
    EXPECT_TRUE(ch.full());
    std::string got;
    ASSERT_TRUE(ch.take(&got));
    EXPECT_EQ(got, "<upload_file_status/>");
}

std::string temp_dir() {
    // mkdtemp replaces the X's in place, so this must be a writable array; the result is copied
    // into the returned string before the array goes away.
    char templ[] = "/tmp/clientsim_shm_test.XXXXXX";
    return mkdtemp(templ) ? templ : "";
}

TEST(SharedBlockFile, CreatesZeroedFileOfTheSizeAndSharesIt) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/kelvo_mmap_file";
    {
        // An earlier run's leftovers must not survive.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // The leading 1 would read as a waiting message in slot 0 if it survived.
        ASSERT_EQ(write(fd, "\x01junk", 5), 5);
        close(fd);
    }
    SharedBlock block;
    std::string err;
    ASSERT_TRUE(block.create_mapped_file(path, kBlockSize, &err)) << err;
    EXPECT_TRUE(block.usable());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8192);
    // The file already existed with mode 0600 and open ignores its mode argument then, so only the
    // fchmod in create_mapped_file can give 0660.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // Growing a file zero-fills only the added part; the first five bytes are zero only because
    // the mapping is cleared.
    for (std::size_t i = 0; i < kBlockSize; ++i) ASSERT_EQ(block.data()[i], 0) << i;

    ASSERT_TRUE(block.channel(Channel::control_request).send("<quit/>"));
    // Another process opening the file sees the message at offset 0.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[9] = {};
    ASSERT_EQ(pread(fd, buf, 9, 0), 9);
    close(fd);
    // Nine bytes: the flag, seven characters and the NUL.
    EXPECT_EQ(std::memcmp(buf, "\x01<quit/>\0", 9), 0);
    // SharedBlock leaves its file in place, so the test removes it; the mapping stays valid until
    // block is destroyed.
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(SharedBlockFile, ShortBlockIsNotUsable) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/kelvo_mmap_file";
    SharedBlock block;
    std::string err;
    ASSERT_TRUE(block.create_mapped_file(path, 100, &err)) << err;
    EXPECT_TRUE(block.attached());
    EXPECT_FALSE(block.usable());
    // Reusing the object first unmaps the 100-byte block. Size 0 succeeds without a mapping, hence
    // attached() is false although the call returned true.
    ASSERT_TRUE(block.create_mapped_file(path, 0, &err)) << err;
    EXPECT_FALSE(block.attached());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(SharedBlockFile, MissingDirectoryIsAnError) {
    SharedBlock block;
    std::string err;
    EXPECT_FALSE(block.create_mapped_file("/nonexistent_dir_x/kelvo_mmap_file", 8192, &err));
    EXPECT_NE(err.find("/nonexistent_dir_x/kelvo_mmap_file"), std::string::npos) << err;
}

TEST(SharedBlockSysV, SegmentIsAttachableByKeyAndRemovedAtTheEnd) {
    std::random_device rd;
    key_t key = 0;
    SharedBlock block;
    std::string err;
    bool created = false;
    for (int tries = 0; tries < 20 && !created; ++tries) {
        // The fixed top byte keeps the key from being 0, which is IPC_PRIVATE and could not be
        // looked up. The low 24 bits are random because create_sysv refuses a key already in use;
        // another try then draws a new one.
        key = static_cast<key_t>(0x4b000000 | (rd() & 0xffffff));
        created = block.create_sysv(key, kBlockSize, &err);
    }
    ASSERT_TRUE(created) << err;
    ASSERT_TRUE(block.channel(Channel::heartbeat).send("<heartbeat/>"));
    // The application's way in: look the key up and attach.
    const int id = shmget(key, 0, 0);
    ASSERT_GE(id, 0);
    auto* other = static_cast<unsigned char*>(shmat(id, nullptr, 0));
    ASSERT_NE(other, reinterpret_cast<unsigned char*>(-1));
    EXPECT_EQ(other[4096], 1);
    EXPECT_STREQ(reinterpret_cast<char*>(other + 4097), "<heartbeat/>");
    // A removed segment lives on until its last detach, so this attachment must go first.
    shmdt(other);
    // A second creation under the same key is refused, not shared.
    SharedBlock second;
    // The failed object holds no segment id, so its destructor does not remove the first block's
    // segment.
    EXPECT_FALSE(second.create_sysv(key, kBlockSize, &err));
    block = SharedBlock();  // releases and removes
    EXPECT_LT(shmget(key, 0, 0), 0);
}

}  // namespace
}  // namespace clientsim
