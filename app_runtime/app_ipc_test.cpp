// Slot discipline of the shared block.
#include "app_ipc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(MsgChannel, FullSlotRefusesAndKeepsEarlierMessage) {
    MSG_CHANNEL ch{};
    char out[MSG_CHANNEL_TEXT_SIZE];
    EXPECT_TRUE(ch.send_msg("<suspend/>"));
    EXPECT_FALSE(ch.send_msg("<resume/>"));
    ASSERT_TRUE(ch.get_msg(out));
    EXPECT_STREQ(out, "<suspend/>");
    EXPECT_EQ(ch.buf[0], 0);
    EXPECT_TRUE(ch.send_msg("<resume/>"));
    ASSERT_TRUE(ch.get_msg(out));
    EXPECT_STREQ(out, "<resume/>");
}

TEST(MsgChannel, EmptySlotLeavesOutputUntouched) {
    MSG_CHANNEL ch{};
    char out[MSG_CHANNEL_TEXT_SIZE];
    memset(out, 'x', sizeof out);
    EXPECT_FALSE(ch.get_msg(out));
    for (char c : out) ASSERT_EQ(c, 'x');
}

TEST(MsgChannel, LongTextArrivesCut) {
    MSG_CHANNEL ch{};
    std::string text;
    for (int i = 0; i < 2000; i++) text += static_cast<char>('a' + i % 26);
    char out[MSG_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(ch.send_msg(text.c_str()));
    ASSERT_TRUE(ch.get_msg(out));
    EXPECT_EQ(strlen(out), 1022u);
    EXPECT_EQ(std::string(out), text.substr(0, 1022));  // the first 1022, not any 1022
}

TEST(MsgChannel, SlotWithoutNulIsReadWithinItsBounds) {
    // The other side may leave arbitrary bytes: the copy stops at the slot's
    // end (1022 characters), never beyond.
    struct {
        MSG_CHANNEL ch;
        char guard[64];
    } s;
    memset(&s, 'z', sizeof s);
    s.ch.buf[0] = 1;
    memset(s.guard, 'G', sizeof s.guard);
    char out[MSG_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(s.ch.get_msg(out));
    EXPECT_EQ(strlen(out), 1022u);
    EXPECT_EQ(std::string(out).find('G'), std::string::npos);
}

TEST(MsgChannel, OverwriteReplacesUnreadMessage) {
    MSG_CHANNEL ch{};
    char out[MSG_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(ch.send_msg("first"));
    ch.send_msg_overwrite("second");
    EXPECT_NE(ch.buf[0], 0);
    ASSERT_TRUE(ch.get_msg(out));
    EXPECT_STREQ(out, "second");
}

TEST(ShmBlock, ResetEmptiesEverySlot) {
    SHM_BLOCK block;
    memset(&block, 0x5a, sizeof block);
    APP_CLIENT_SHM h;
    h.shm = &block;
    h.reset_msgs();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&block);
    for (size_t i = 0; i < sizeof block; i++) ASSERT_EQ(p[i], 0) << i;
}

TEST(MsgChannel, WriterAndReaderThreadsSeeWholeMessages) {
    // A writer and a reader on one slot: every message the reader takes is
    // one the writer completed (exercised under the thread sanitizer too).
    // Each side sleeps a moment when the slot is not ready for it, as the
    // runtime and the client do: a side that spun would starve the other
    // on a loaded machine. The sleeps add no ordering between the threads.
    MSG_CHANNEL ch{};
    const int n = 2000;
    const auto pause = std::chrono::microseconds(20);
    std::thread writer([&] {
        char text[64];
        for (int i = 0; i < n; i++) {
            snprintf(text, sizeof text, "<seq>%d</seq><pad>%d</pad>", i, i * 7);
            while (!ch.send_msg(text)) std::this_thread::sleep_for(pause);
        }
    });
    char out[MSG_CHANNEL_TEXT_SIZE];
    int expected = 0;
    while (expected < n) {
        if (!ch.get_msg(out)) {
            std::this_thread::sleep_for(pause);
            continue;
        }
        int seq = -1, pad = -1;
        ASSERT_EQ(sscanf(out, "<seq>%d</seq><pad>%d</pad>", &seq, &pad), 2) << out;
        ASSERT_EQ(seq, expected);
        ASSERT_EQ(pad, expected * 7);
        expected++;
    }
    writer.join();
}

}  // namespace
