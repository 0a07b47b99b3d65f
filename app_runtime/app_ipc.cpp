// Slot discipline of the shared block: bounded copies, and the flag byte
// stored with release and loaded with acquire so that the text written
// before it is visible to the other side.
#include "app_ipc.h"

#include <atomic>
#include <cstring>

APP_CLIENT_SHM* app_client_shm = nullptr;

namespace {

std::atomic_ref<char> flag_of(char* buf) {
    return std::atomic_ref<char>(buf[0]);
}

// Copies at most MSG_CHANNEL_TEXT_SIZE - 1 characters of src and a NUL into
// dst; never reads src beyond that many bytes.
void copy_text(char* dst, const char* src) {
    size_t n = strnlen(src, MSG_CHANNEL_TEXT_SIZE - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

}  // namespace

bool MSG_CHANNEL::get_msg(char* out) {
    if (flag_of(buf).load(std::memory_order_acquire) == 0) return false;
    copy_text(out, buf + 1);
    flag_of(buf).store(0, std::memory_order_release);
    return true;
}

bool MSG_CHANNEL::send_msg(const char* text) {
    if (flag_of(buf).load(std::memory_order_acquire) != 0) return false;
    copy_text(buf + 1, text);
    flag_of(buf).store(1, std::memory_order_release);
    return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* text) {
    copy_text(buf + 1, text);
    flag_of(buf).store(1, std::memory_order_release);
}

bool MSG_CHANNEL::has_msg() const {
    return std::atomic_ref<char>(const_cast<char&>(buf[0])).load(std::memory_order_acquire) != 0;
}

void APP_CLIENT_SHM::reset_msgs() {
    if (shm) memset(static_cast<void*>(shm), 0, sizeof(SHM_BLOCK));
}
