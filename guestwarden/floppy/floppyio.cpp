// The floppy channel (see floppyio.h): the unbuffered file stream under it,
// the exchange operations and their error reporting.
#include "floppyio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "util.h"

// ---- FloppyIOException ---------------------------------------------------

FloppyIOException::FloppyIOException(int c, std::string m) : code(c), message(std::move(m)) {}

const char* FloppyIOException::what() const noexcept {
    try {
        what_text_ = message + ". Error code = " + std::to_string(code);
    } catch (...) {
        return message.c_str();
    }
    return what_text_.c_str();
}

// The one instance each thrown exception is built from; the mutex keeps two
// objects that fail at once on different threads apart.
static FloppyIOException __FloppyIOExceptionSingleton;
static std::mutex floppy_exception_mutex;

// ---- FloppyFileBuf ---------------------------------------------------------

FloppyFileBuf::~FloppyFileBuf() {
    close();
}

bool FloppyFileBuf::open(const std::string& path, bool create, bool follow) {
    close();
    int flags = O_RDWR | O_CLOEXEC;
    if (create) flags |= O_CREAT | O_TRUNC;
    if (!follow) flags |= O_NOFOLLOW;
    do {
        fd_ = ::open(path.c_str(), flags, 0666);
    } while (fd_ < 0 && errno == EINTR);
    pos_ = 0;
    return fd_ >= 0;
}

void FloppyFileBuf::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pos_ = 0;
}

namespace {

// Moves up to `n` bytes at offset `pos` with `io` (pread or pwrite over the
// caller's buffer, given the bytes done so far), resuming after a partial
// transfer or a signal. Returns the bytes moved: fewer at the end of the file
// or after an error.
template <typename Io>
std::streamsize transfer(int fd, off_t pos, std::streamsize n, Io io) {
    std::streamsize done = 0;
    while (fd >= 0 && done < n) {
        ssize_t r = io(done, static_cast<size_t>(n - done), pos + done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += r;
    }
    return done;
}

}  // namespace

std::streamsize FloppyFileBuf::xsgetn(char* s, std::streamsize n) {
    std::streamsize done = transfer(fd_, pos_, n, [&](std::streamsize at, size_t len, off_t off) {
        return ::pread(fd_, s + at, len, off);
    });
    pos_ += done;
    return done;
}

std::streamsize FloppyFileBuf::xsputn(const char* s, std::streamsize n) {
    std::streamsize done = transfer(fd_, pos_, n, [&](std::streamsize at, size_t len, off_t off) {
        return ::pwrite(fd_, s + at, len, off);
    });
    pos_ += done;
    return done;
}

FloppyFileBuf::int_type FloppyFileBuf::underflow() {
    char c;
    off_t at = pos_;
    if (xsgetn(&c, 1) != 1) return traits_type::eof();
    pos_ = at;
    return traits_type::to_int_type(c);
}

FloppyFileBuf::int_type FloppyFileBuf::uflow() {
    char c;
    if (xsgetn(&c, 1) != 1) return traits_type::eof();
    return traits_type::to_int_type(c);
}

FloppyFileBuf::int_type FloppyFileBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

FloppyFileBuf::pos_type FloppyFileBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                               std::ios_base::openmode) {
    const pos_type fail = pos_type(off_type(-1));
    if (fd_ < 0) return fail;
    off_t base = pos_;
    if (dir == std::ios_base::beg) {
        base = 0;
    } else if (dir == std::ios_base::end) {
        struct stat st;
        if (fstat(fd_, &st) != 0) return fail;
        base = st.st_size;
    }
    if ((off > 0 && base > std::numeric_limits<off_t>::max() - off) || base + off < 0) return fail;
    pos_ = base + off;
    return pos_type(pos_);
}

FloppyFileBuf::pos_type FloppyFileBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

int FloppyFileBuf::sync() {
    return fd_ >= 0 ? 0 : -1;
}

// ---- FloppyStream ----------------------------------------------------------

FloppyStream::FloppyStream() : std::iostream(nullptr) {
    rdbuf(&buf_);
}

void FloppyStream::open(const std::string& path, bool create, bool follow) {
    if (buf_.open(path, create, follow))
        std::iostream::clear();
    else
        setstate(std::ios_base::failbit);
}

// ---- FloppyIO --------------------------------------------------------------

namespace {

// Size of an area or image whose bounds the caller may have changed: a
// negative size counts as empty.
size_t byte_count(int n) {
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Writes one flag byte through to the file; true when the stream stayed good.
bool write_flag(FloppyStream& stream, int offset, char value) {
    stream.seekp(offset);
    stream.put(value);
    stream.flush();
    return stream.good();
}

}  // namespace

FloppyIO::FloppyIO(const char* filename, int flags) {
    clear();
    stream = new FloppyStream();
    throw_errors = (flags & F_THROW) != 0;
    // A constructor that throws gets no destructor call: the stream is
    // released here.
    try {
        open_image(filename ? filename : "", flags);
    } catch (...) {
        delete stream;
        stream = nullptr;
        throw;
    }
}

void FloppyIO::open_image(const std::string& path, int flags) {
    // The guest opens whatever names its floppy drive (a device node or a
    // link to one); the host creates its image itself and never lets a link
    // redirect the truncation.
    bool follow = (flags & F_GUEST) != 0;

    // The stream throws on its own failures only once the file is open, so
    // that a missing file under F_NOCREATE is still created and an open that
    // fails is reported as -3 (thrown as FloppyIOException with F_THROW).
    if (flags & F_NOCREATE) {
        stream->open(path, false, follow);
        if (!stream->is_open()) {
            stream->clear();
            stream->open(path, true, follow);
            if (!stream->is_open()) {
                setError(-3,
                         "Error while creating floppy I/O file, because it wasn't found even "
                         "though F_NOCREATE was specified!");
                return;
            }
            flags &= ~F_KEEP;  // a new file: zero-fill it
        }
    } else {
        stream->open(path, true, follow);
        if (!stream->is_open()) {
            setError(-3, "Error while creating floppy I/O file!");
            return;
        }
    }
    if (throw_errors) stream->exceptions(std::ios_base::badbit | std::ios_base::failbit);

    bool guest = (flags & F_GUEST) != 0;
    in_offset = guest ? FLOPPY_HOST_AREA : FLOPPY_GUEST_AREA;
    in_size = FLOPPY_AREA_SIZE;
    out_offset = guest ? FLOPPY_GUEST_AREA : FLOPPY_HOST_AREA;
    out_size = FLOPPY_AREA_SIZE;
    in_flag_offset = guest ? FLOPPY_HOST_FLAG : FLOPPY_GUEST_FLAG;
    out_flag_offset = guest ? FLOPPY_GUEST_FLAG : FLOPPY_HOST_FLAG;
    image_size = FLOPPY_IMAGE_SIZE;
    sync_mode = (flags & F_SYNC) != 0;
    sync_timeout = 5;

    if (!(flags & F_KEEP)) reset();
}

FloppyIO::~FloppyIO() {
    if (stream) stream->close();
    delete stream;
    stream = nullptr;
}

int FloppyIO::send(std::string text) {
    std::vector<char> buffer(byte_count(out_size), '\0');
    if (!ready()) return setError(-4, "Stream is not ready!");

    size_t n = std::min(text.size(), buffer.empty() ? 0 : buffer.size() - 1);
    memcpy(buffer.data(), text.data(), n);

    const char* sending = "I/O Stream reported no-good state while sending!";
    if (!stream->good()) return setError(-1, sending);
    stream->seekp(out_offset);
    stream->write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (!stream->good()) return setError(-1, sending);
    // The flag goes after the text, so a side that sees it raised finds the
    // whole text in place.
    if (!write_flag(*stream, out_flag_offset, 1)) return setError(-1, sending);

    if (sync_mode) {
        int r = waitForSync(out_flag_offset, 0, sync_timeout);
        if (r < 0) return r;
    }
    return static_cast<int>(n);
}

int FloppyIO::receive(std::string* text) {
    if (!ready()) return setError(-4, "Stream is not ready!");
    if (sync_mode) {
        int r = waitForSync(in_flag_offset, 1, sync_timeout);
        if (r < 0) return r;
    }
    const char* receiving = "I/O Stream reported no-good state while receiving!";
    if (!stream->good()) return setError(-1, receiving);

    std::vector<char> buffer(byte_count(in_size), '\0');
    stream->seekg(in_offset);
    stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // An image cut short holds no complete area: nothing is taken from it.
    if (!stream->good()) return setError(-1, receiving);
    if (!write_flag(*stream, in_flag_offset, 0)) return setError(-1, receiving);

    // The other side's bytes are taken as they are, up to the first NUL.
    const void* nul = memchr(buffer.data(), '\0', buffer.size());
    size_t len =
        nul ? static_cast<size_t>(static_cast<const char*>(nul) - buffer.data()) : buffer.size();
    if (text) text->assign(buffer.data(), len);
    return static_cast<int>(len);
}

std::string FloppyIO::receive() {
    // Shared by every object: the text of the last successful call.
    static std::mutex ans_mutex;
    static std::string ansBuffer;
    std::string text;
    int r = receive(&text);
    std::lock_guard<std::mutex> lock(ans_mutex);
    if (r >= 0) ansBuffer = std::move(text);
    return ansBuffer;
}

int FloppyIO::waitForSync(int flag_offset, char expected, int timeout) {
    // Whole seconds, as the time-out counts them: the wait lasts at least
    // `timeout` seconds and at most one more.
    long long deadline = static_cast<long long>(monotonic_time()) + timeout;
    for (;;) {
        if (timeout != 0 && static_cast<long long>(monotonic_time()) > deadline)
            return setError(-2, "Timed-out while waiting for sync!");
        if (!stream || !stream->good())
            return setError(-1, "I/O Stream reported no-good state while waiting for sync!");
        char c = 0;
        stream->seekg(flag_offset);
        stream->read(&c, 1);
        if (stream->good() && c == expected) return 0;
        kelvo_sleep(0.25);
    }
}

void FloppyIO::reset() {
    if (!ready()) {
        setError(-4, "Stream is not ready!");
        return;
    }
    std::vector<char> zeros(byte_count(image_size), '\0');
    stream->seekp(0);
    stream->write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    stream->flush();
}

bool FloppyIO::ready() const {
    return error_code == 0 && stream && stream->good();
}

void FloppyIO::clear() {
    error_code = 0;
    error_text.clear();
    if (stream) stream->clear();
}

int FloppyIO::setError(int code, std::string message) {
    error_code = code;
    if (error_text.empty())
        error_text = message;
    else
        error_text = message + " (" + error_text + ")";
    if (throw_errors) {
        FloppyIOException e;
        {
            std::lock_guard<std::mutex> lock(floppy_exception_mutex);
            __FloppyIOExceptionSingleton.code = code;
            __FloppyIOExceptionSingleton.message = message;
            e = __FloppyIOExceptionSingleton;
        }
        throw e;
    }
    return code;
}
