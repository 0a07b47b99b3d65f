// The client's side of the 8192-byte shared block: eight one-way message
// slots of 1024 bytes (flag byte at offset 0, NUL-terminated text at 1..1023).
//
// The layout is written here from the wire format alone, on purpose without
// the application runtime's own definitions, so that a layout fault on either
// side shows up when the two meet.
//
// `ChannelView` works on raw bytes, so the slot discipline can be tested on a
// plain buffer; `SharedBlock` owns a real mapping (a mapped file or a System V
// segment) and hands out views onto it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace clientsim {

inline constexpr std::size_t kChannelSize = 1024;
inline constexpr std::size_t kChannelTextMax = kChannelSize - 1;  // incl. the NUL
inline constexpr std::size_t kChannelCount = 8;
inline constexpr std::size_t kBlockSize = kChannelSize * kChannelCount;  // 8192

// Slot numbers, in block order. The direction is the application's view.
enum class Channel : int {
    control_request = 0,  // client -> application
    reserved_1 = 1,       // unused
    reserved_2 = 2,       // unused
    graphics_info = 3,    // application -> client
    heartbeat = 4,        // client -> application
    status_report = 5,    // application -> client
    trickle_up = 6,       // application -> client
    trickle_down = 7,     // client -> application
};

// The slot's name as the event log and the display write it ("control_request"...).
const char* channel_name(Channel c);
// Looks a slot up by that name; false if there is none.
bool channel_from_name(std::string_view name, Channel* out);

// One slot over caller-owned memory (`base` must point at 1024 valid bytes for
// as long as the view is used). Not thread-safe on its own: each slot has one
// writer and one reader; the flag is accessed with release/acquire ordering
// so that the other process sees the text before the flag.
class ChannelView {
  public:
    explicit ChannelView(unsigned char* base) : base_(base) {}

    // True when the flag byte is nonzero (a message waits).
    bool full() const;
    // Writes `text` (cut to 1022 characters, NUL added) and then sets the flag
    // to 1. Refuses (returns false, writes nothing) while the slot is full.
    // The text may hold any bytes; an embedded NUL ends it as the reader sees it.
    bool send(std::string_view text);
    // Writes the text and sets the flag whether or not the slot was full.
    void send_overwrite(std::string_view text);
    // The part of `text` that `send` puts into a slot (its first 1022 bytes).
    static std::string_view fitted(std::string_view text);
    // If a message waits: copies its text (up to the first NUL, at most 1023
    // bytes even if the writer left no NUL), clears the flag, returns true.
    // An empty slot returns false and leaves `out` untouched.
    bool take(std::string* out);

  private:
    void write_text(std::string_view text);
    unsigned char* base_;
};

// View of slot `c` in a block starting at `block` (8192 bytes).
inline ChannelView channel_at(unsigned char* block, Channel c) {
    return ChannelView(block + static_cast<std::size_t>(c) * kChannelSize);
}

// The block the client creates for one run. Move-only; the destructor unmaps
// (and, for a System V segment this object created, detaches and removes it;
// a mapped file stays in the slot). Methods are not thread-safe.
class SharedBlock {
  public:
    SharedBlock() = default;
    ~SharedBlock();
    SharedBlock(SharedBlock&& o) noexcept;
    SharedBlock& operator=(SharedBlock&& o) noexcept;
    SharedBlock(const SharedBlock&) = delete;
    SharedBlock& operator=(const SharedBlock&) = delete;

    // Creates (or empties) the file `path` with `size` zero bytes, mode 0660,
    // and maps it shared. `size` below 8192 makes a deliberately short block
    // for testing the application's checks; such a block gives no channels.
    // Returns false with a message in `err` on failure.
    bool create_mapped_file(const std::string& path, std::size_t size, std::string* err);
    // Creates a new System V segment under `key` (it must not exist yet),
    // mode 0660, `size` bytes (zeroed by the system), and attaches it.
    bool create_sysv(key_t key, std::size_t size, std::string* err);

    bool attached() const { return base_ != nullptr; }
    std::size_t size() const { return size_; }
    // True when the block is large enough to carry all eight slots.
    bool usable() const { return base_ != nullptr && size_ >= kBlockSize; }
    unsigned char* data() { return base_; }
    // Requires usable().
    ChannelView channel(Channel c) { return channel_at(base_, c); }

  private:
    void release();
    unsigned char* base_ = nullptr;
    std::size_t size_ = 0;
    bool sysv_ = false;
    int sysv_id_ = -1;
};

}  // namespace clientsim
