// Creating and attaching the shared block as a mapped file and as a System V
// segment.
#include "shmem.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>

#include "app_ipc.h"
#include "error.h"
#include "test_dir.h"

namespace {

// Exercises both kinds of shared block the same way: create gives one address, attach gives a
// second view of the same memory, and a message sent through one view must be read through the
// other. Refused calls must return ERR_SHMGET and null the caller's pointer. The mapped-file tests
// each work in their own TestDir, while System V segments outlive the process, so those tests
// destroy their key before using it.
TEST(ShmemMmap, CreateThenAttachSharesTheBytes) {
    TestDir d;
    std::string path = d.file("kelvo_mmap_file");
    void* c = nullptr;
    ASSERT_EQ(create_shmem_mmap(path.c_str(), SHM_BLOCK_SIZE, &c), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::filesystem::file_size(path), SHM_BLOCK_SIZE);

    void* a = reinterpret_cast<void*>(1);
    size_t size = 0;
    ASSERT_EQ(attach_shmem_mmap(path.c_str(), &a, &size), 0);
    EXPECT_EQ(size, SHM_BLOCK_SIZE);
    auto* client = static_cast<SHM_BLOCK*>(c);
    auto* app = static_cast<SHM_BLOCK*>(a);
    ASSERT_TRUE(client->heartbeat.send_msg("<heartbeat/>"));
    char out[MSG_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(app->heartbeat.get_msg(out));
    EXPECT_STREQ(out, "<heartbeat/>");
    // Reading through the app's view clears the flag byte that the client's view sees, which frees
    // the slot for the next message.
    EXPECT_EQ(client->heartbeat.buf[0], 0);
    EXPECT_EQ(detach_shmem_mmap(a, size), 0);
    EXPECT_EQ(detach_shmem_mmap(c, SHM_BLOCK_SIZE), 0);
    EXPECT_EQ(destroy_shmem_mmap(0), 0);
}

TEST(ShmemMmap, AttachRefusesMissingAndEmptyFiles) {
    TestDir d;
    d.write("empty", "");
    for (const char* name : {"missing", "empty"}) {
        // Starts non-null so that the null check below proves the call itself wrote the pointer.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(attach_shmem_mmap(d.file(name).c_str(), &p), ERR_SHMGET) << name;
        EXPECT_EQ(p, nullptr) << name;
    }
}

TEST(ShmemMmap, AttachReportsTheSizeOfAShortFile) {
    TestDir d;
    d.write("short", std::string(100, '\0'));
    void* p = nullptr;
    size_t size = 0;
    // Attach succeeds on 100 bytes, so a caller must compare the size with SHM_BLOCK_SIZE before
    // using the memory as an SHM_BLOCK.
    ASSERT_EQ(attach_shmem_mmap(d.file("short").c_str(), &p, &size), 0);
    EXPECT_EQ(size, 100u);
    detach_shmem_mmap(p, size);
}

TEST(ShmemMmap, CreateRefusesSizeZeroAndKeepsALongerFile) {
    TestDir d;
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(create_shmem_mmap(d.file("f").c_str(), 0, &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    d.write("long", std::string(10000, 'q'));
    // The file's 10000 bytes exceed the 8192 asked for; create neither truncates it nor zeroes its
    // contents.
    ASSERT_EQ(create_shmem_mmap(d.file("long").c_str(), SHM_BLOCK_SIZE, &p), 0);
    EXPECT_EQ(std::filesystem::file_size(d.file("long")), 10000u);
    EXPECT_EQ(static_cast<char*>(p)[0], 'q');
    detach_shmem_mmap(p, SHM_BLOCK_SIZE);
}

key_t test_key() {
    // The low 24 bits come from the process id, so concurrent runs get separate segments: pid
    // 0x1234 gives key 0x4b001234.
    return static_cast<key_t>(0x4b000000 | (getpid() & 0xffffff));
}

TEST(ShmemSysV, CreateAttachDestroy) {
    key_t key = test_key();
    destroy_shmem(key);
    void* c = nullptr;
    ASSERT_EQ(create_shmem(key, SHM_BLOCK_SIZE, 0, &c), 0);
    void* a = nullptr;
    size_t size = 0;
    ASSERT_EQ(attach_shmem(key, &a, &size), 0);
    EXPECT_EQ(size, SHM_BLOCK_SIZE);
    ASSERT_TRUE(static_cast<SHM_BLOCK*>(c)->control_request.send_msg("<quit/>"));
    char out[MSG_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(static_cast<SHM_BLOCK*>(a)->control_request.get_msg(out));
    EXPECT_STREQ(out, "<quit/>");

    testing::internal::CaptureStderr();
    EXPECT_EQ(print_shmem_info(key), 0);
    std::string line = testing::internal::GetCapturedStderr();
    char expect_start[64];
    snprintf(expect_start, sizeof expect_start,
             "shmem key: %x\t\tid: ", static_cast<unsigned>(key));
    EXPECT_EQ(line.rfind(expect_start, 0), 0u) << line;
    // Both c and a are still attached here, hence nattach 2; this check has to precede the
    // detaches.
    EXPECT_NE(line.find(", size: 8192, nattach: 2\n"), std::string::npos) << line;

    EXPECT_EQ(detach_shmem(a), 0);
    EXPECT_EQ(detach_shmem(c), 0);
    EXPECT_EQ(destroy_shmem(key), 0);
    EXPECT_EQ(destroy_shmem(key), 0);  // already gone
}

TEST(ShmemSysV, MissingSegment) {
    // Flipping bit 16 gives a key other than the one CreateAttachDestroy uses in this process.
    key_t key = test_key() ^ 0x10000;
    destroy_shmem(key);
    testing::internal::CaptureStderr();
    EXPECT_EQ(print_shmem_info(key), ERR_SHMGET);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(attach_shmem(key, &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("shmget in attach_shmem: ", 0), 0u);
}

}  // namespace
