// The client's side of the shared block: slot discipline and the two ways of
// creating the block (a mapped file in the slot, or a System V segment).
#include "shm_block.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace clientsim {

namespace {

const char* const kChannelNames[kChannelCount] = {
    "control_request", "reserved_1",    "reserved_2", "graphics_info",
    "heartbeat",       "status_report", "trickle_up", "trickle_down",
};

std::string sys_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

const char* channel_name(Channel c) {
    const auto i = static_cast<std::size_t>(c);
    return i < kChannelCount ? kChannelNames[i] : "?";
}

bool channel_from_name(std::string_view name, Channel* out) {
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        if (name == kChannelNames[i]) {
            *out = static_cast<Channel>(i);
            return true;
        }
    }
    return false;
}

bool ChannelView::full() const {
    return std::atomic_ref<unsigned char>(base_[0]).load(std::memory_order_acquire) != 0;
}

std::string_view ChannelView::fitted(std::string_view text) {
    return text.substr(0, kChannelTextMax - 1);
}

void ChannelView::write_text(std::string_view text) {
    const std::string_view part = fitted(text);
    std::memcpy(base_ + 1, part.data(), part.size());
    base_[1 + part.size()] = '\0';
}

bool ChannelView::send(std::string_view text) {
    if (full()) return false;
    write_text(text);
    std::atomic_ref<unsigned char>(base_[0]).store(1, std::memory_order_release);
    return true;
}

void ChannelView::send_overwrite(std::string_view text) {
    write_text(text);
    std::atomic_ref<unsigned char>(base_[0]).store(1, std::memory_order_release);
}

bool ChannelView::take(std::string* out) {
    if (!full()) return false;
    const char* text = reinterpret_cast<const char*>(base_ + 1);
    out->assign(text, strnlen(text, kChannelTextMax));
    std::atomic_ref<unsigned char>(base_[0]).store(0, std::memory_order_release);
    return true;
}

SharedBlock::~SharedBlock() {
    release();
}

SharedBlock::SharedBlock(SharedBlock&& o) noexcept {
    *this = std::move(o);
}

SharedBlock& SharedBlock::operator=(SharedBlock&& o) noexcept {
    if (this != &o) {
        release();
        base_ = o.base_;
        size_ = o.size_;
        sysv_ = o.sysv_;
        sysv_id_ = o.sysv_id_;
        o.base_ = nullptr;
        o.size_ = 0;
        o.sysv_ = false;
        o.sysv_id_ = -1;
    }
    return *this;
}

void SharedBlock::release() {
    if (sysv_) {
        if (base_) shmdt(base_);
        if (sysv_id_ >= 0) shmctl(sysv_id_, IPC_RMID, nullptr);
    } else if (base_) {
        munmap(base_, size_);
    }
    base_ = nullptr;
    size_ = 0;
    sysv_ = false;
    sysv_id_ = -1;
}

bool SharedBlock::create_mapped_file(const std::string& path, std::size_t size, std::string* err) {
    release();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) {
        *err = sys_error("cannot create " + path);
        return false;
    }
    // The file is sized in one step and cleared through the mapping, never
    // truncated to nothing first: another process that still maps a block
    // left by an earlier run must not fault on a vanished page. The mode is
    // set whatever the umask or an earlier file said.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fchmod(fd, 0660) != 0) {
        *err = sys_error("cannot size " + path);
        close(fd);
        return false;
    }
    if (size == 0) {  // nothing to map: an empty file is what was asked for
        close(fd);
        return true;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        *err = sys_error("cannot map " + path);
        return false;
    }
    std::memset(p, 0, size);
    base_ = static_cast<unsigned char*>(p);
    size_ = size;
    return true;
}

bool SharedBlock::create_sysv(key_t key, std::size_t size, std::string* err) {
    release();
    const int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0660);
    if (id < 0) {
        *err = sys_error("cannot create shared memory segment for key " + std::to_string(key));
        return false;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        *err = sys_error("cannot attach shared memory segment");
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    base_ = static_cast<unsigned char*>(p);
    size_ = size;
    sysv_ = true;
    sysv_id_ = id;
    return true;
}

}  // namespace clientsim
