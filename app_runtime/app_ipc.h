// The shared block between the kelvo client and the application, and its
// message slots.
//
// The block is a wire format shared with the client: eight 1024-byte slots
// back to back, each a flag byte followed by a NUL-terminated text of at most
// 1022 characters. Each slot is one-way with exactly one writer and one
// reader; there are no locks. The writer stores the text and then sets the
// flag (release); the reader sees the flag (acquire), copies the text and then
// clears the flag (release). That store order is the only synchronisation
// between the two processes and between the runtime's two threads.
#pragma once

#include <cstddef>

// Size of one slot; the text part holds MSG_CHANNEL_TEXT_SIZE bytes including
// its terminating NUL.
constexpr size_t MSG_CHANNEL_SIZE = 1024;
constexpr size_t MSG_CHANNEL_TEXT_SIZE = MSG_CHANNEL_SIZE - 1;

// One slot. buf[0] is the flag (0 = empty), buf[1..1023] the text.
// The operations are lock-free, allocate nothing and never block. A slot
// may be used by one writer thread and one reader thread at a time.
struct MSG_CHANNEL {
    char buf[MSG_CHANNEL_SIZE];

    // Takes the message if one is present: copies its text into out, which
    // must hold MSG_CHANNEL_TEXT_SIZE bytes (at most 1022 characters and a
    // NUL; the text is cut there even if the slot holds no NUL), then empties
    // the slot and returns true. On an empty slot returns false and leaves
    // out untouched.
    bool get_msg(char* out);

    // Sends text if the slot is empty: copies at most 1022 characters, then
    // marks the slot full and returns true. If the previous message has not
    // been taken, returns false and writes nothing.
    bool send_msg(const char* text);

    // Copies the text (cut as above) and marks the slot full whether or not
    // an earlier message was still there.
    void send_msg_overwrite(const char* text);

    // True while a message waits in the slot.
    bool has_msg() const;
};

// The whole block, exactly 8192 bytes, in the client's order.
struct SHM_BLOCK {
    MSG_CHANNEL control_request;  // client -> application
    MSG_CHANNEL reserved_1;       // never touched by the application
    MSG_CHANNEL reserved_2;       // never touched by the application
    MSG_CHANNEL graphics_info;    // application -> client
    MSG_CHANNEL heartbeat;        // client -> application
    MSG_CHANNEL status_report;    // application -> client
    MSG_CHANNEL trickle_up;       // application -> client
    MSG_CHANNEL trickle_down;     // client -> application
};

constexpr size_t SHM_BLOCK_SIZE = 8192;
static_assert(sizeof(MSG_CHANNEL) == 1024);
static_assert(sizeof(SHM_BLOCK) == SHM_BLOCK_SIZE);
static_assert(offsetof(SHM_BLOCK, control_request) == 0);
static_assert(offsetof(SHM_BLOCK, graphics_info) == 3072);
static_assert(offsetof(SHM_BLOCK, heartbeat) == 4096);
static_assert(offsetof(SHM_BLOCK, status_report) == 5120);
static_assert(offsetof(SHM_BLOCK, trickle_up) == 6144);
static_assert(offsetof(SHM_BLOCK, trickle_down) == 7168);

// The application's handle on the attached block. `shm` is null until the
// block is attached; the handle does not own the mapping.
struct APP_CLIENT_SHM {
    SHM_BLOCK* shm = nullptr;

    // Clears all 8192 bytes (every slot empty). The creator's operation: the
    // application never calls it on the client's block.
    void reset_msgs();
};

// The runtime's one handle; null in standalone mode. Set once at start-up
// on the main thread, before the timer thread exists, and never freed.
extern APP_CLIENT_SHM* app_client_shm;
