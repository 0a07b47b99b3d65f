// The floppy channel: short texts passed between the host and the guest
// through a file that VirtualBox attaches to the VM as a virtual floppy disk.
//
// The exchange image is 28672 bytes; offsets as seen from the host:
//
//   0      14335 bytes  host-to-guest area (text padded with NULs; its last
//                       byte is always NUL)
//   14335  14335 bytes  guest-to-host area (text up to its first NUL)
//   28670  1 byte       host-to-guest flag: 1 = new text; the guest sets 0
//                       once it has read it
//   28671  1 byte       guest-to-host flag: 1 = new text; the host sets 0
//
// A new image is all zero bytes. A FloppyIO is one side of the exchange: the
// host side by default, the guest side with F_GUEST (same file, the two areas
// and the two flags exchanged). `send` writes this side's area and raises its
// flag; `receive` reads the other side's area and lowers the other side's
// flag. In synchronised mode (F_SYNC) `send` waits until the other side has
// lowered the flag and `receive` until the other side has raised its own,
// each for at most `sync_timeout` seconds, polling every 0.25 seconds.
//
// Errors: every operation returns a negative code (-1 stream failure, -2
// time-out, -3 the file cannot be created, -4 the object is already in error
// or its stream is not good), records it in `error_code` and prepends its
// text to `error_text`. From then on every operation fails with -4 until
// `clear` is called. With F_THROW the same code and text are thrown as a
// FloppyIOException instead, and the stream's own bad or failed states throw
// std::ios_base::failure; without it nothing here throws.
//
// The file: the path comes from the caller (for the host, the slot directory
// and the image's name). The host side creates it with the default file mode
// (0666 less the process's umask), never follows a symbolic link in its last
// component (a link planted there is refused, not truncated through), and
// keeps one descriptor, close-on-exec, for the object's lifetime. Every read
// and write goes straight to the file without buffering, so each poll of a
// flag sees what the other side wrote.
//
// Thread-safety: one object belongs to one thread. Different objects may be
// used from different threads (the shared exception instance and the shared
// buffer of `receive()` are guarded).
#pragma once

#include <sys/types.h>

#include <exception>
#include <istream>
#include <streambuf>
#include <string>

// Constructor flags, combined by OR.
constexpr int F_KEEP = 1;      // keep the file's contents (else zero-filled on opening)
constexpr int F_NOCREATE = 2;  // open an existing file without truncating it; a missing
                               // one is created after all, and then zero-filled
constexpr int F_SYNC = 4;      // synchronised mode (see above)
constexpr int F_THROW = 8;     // errors throw FloppyIOException
constexpr int F_GUEST = 16;    // guest-side layout

// Image layout (host view).
constexpr int FLOPPY_IMAGE_SIZE = 28672;
constexpr int FLOPPY_AREA_SIZE = 14335;
constexpr int FLOPPY_HOST_AREA = 0;       // host-to-guest area
constexpr int FLOPPY_GUEST_AREA = 14335;  // guest-to-host area
constexpr int FLOPPY_HOST_FLAG = 28670;   // raised by the host
constexpr int FLOPPY_GUEST_FLAG = 28671;  // raised by the guest
static_assert(FLOPPY_GUEST_AREA == FLOPPY_HOST_AREA + FLOPPY_AREA_SIZE);
static_assert(FLOPPY_HOST_FLAG == FLOPPY_GUEST_AREA + FLOPPY_AREA_SIZE);
static_assert(FLOPPY_GUEST_FLAG == FLOPPY_HOST_FLAG + 1);
static_assert(FLOPPY_IMAGE_SIZE == FLOPPY_GUEST_FLAG + 1);

// What a FloppyIO throws with F_THROW.
class FloppyIOException : public std::exception {
  public:
    int code = 0;
    std::string message;

    FloppyIOException() = default;
    FloppyIOException(int code, std::string message);
    virtual ~FloppyIOException() = default;
    // `message`, ". Error code = " and `code` in decimal; valid as long as
    // this object (and until the next call of `what` on it).
    const char* what() const noexcept override;

  private:
    mutable std::string what_text_;
};

// A byte stream over one file descriptor with no buffering: reads and
// writes are positioned reads and writes at the stream's position, which
// `seekg` and `seekp` (one position for both) set. A short read sets eofbit
// and failbit, a failed or short write badbit, as for a file stream.
class FloppyFileBuf : public std::streambuf {
  public:
    FloppyFileBuf() = default;
    ~FloppyFileBuf() override;
    FloppyFileBuf(const FloppyFileBuf&) = delete;
    FloppyFileBuf& operator=(const FloppyFileBuf&) = delete;

    // Opens `path` for reading and writing, close-on-exec. With `create`
    // the file is created when missing (mode 0666 less the umask) and
    // truncated; without `follow` a symbolic link as the last component is
    // refused. Closes any file open before. False on failure.
    bool open(const std::string& path, bool create, bool follow);
    bool is_open() const { return fd_ >= 0; }
    void close();

  protected:
    std::streamsize xsgetn(char* s, std::streamsize n) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type underflow() override;
    int_type uflow() override;
    int_type overflow(int_type c) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    int sync() override;

  private:
    int fd_ = -1;
    off_t pos_ = 0;
};

// The image file as a standard stream (std::iostream over FloppyFileBuf).
// `open` clears the stream's state on success and sets failbit on failure,
// as std::fstream::open does.
class FloppyStream : public std::iostream {
  public:
    FloppyStream();
    void open(const std::string& path, bool create, bool follow);
    bool is_open() const { return buf_.is_open(); }
    void close() { buf_.close(); }

  private:
    FloppyFileBuf buf_;
};

class FloppyIO {
  public:
    // Layout of this side; set by a constructor that opened the file (a
    // failed one leaves them 0).
    int in_offset = 0;               // area this side reads: 14335 (guest side: 0)
    int in_size = 0;                 // 14335
    int out_offset = 0;              // area this side writes: 0 (guest side: 14335)
    int out_size = 0;                // 14335
    int in_flag_offset = 0;          // flag raised by the other side: 28671 (guest side: 28670)
    int out_flag_offset = 0;         // flag raised by this side: 28670 (guest side: 28671)
    bool sync_mode = false;          // F_SYNC given
    int sync_timeout = 0;            // seconds a synchronised wait may last (5); 0 = no limit
    int error_code = 0;              // last error, 0 = none
    std::string error_text;          // accumulated error texts, newest first
    bool throw_errors = false;       // F_THROW given
    FloppyStream* stream = nullptr;  // the image file; owned, never null after construction
    int image_size = 0;              // 28672

    // Opens (and by default creates or truncates, then zero-fills) the
    // image `filename` with the F_* `flags`. On failure the object is in
    // error (-3, see `ready`); with F_THROW the error is thrown instead.
    FloppyIO(const char* filename, int flags);
    // Closes and releases the stream.
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // Writes `text` into this side's area (at most out_size - 1 = 14334
    // bytes of it, the rest of the area NUL), raises this side's flag and,
    // in synchronised mode, waits for the other side to lower it. Returns
    // the number of text bytes written, or -4, -1 or -2.
    int send(std::string text);

    // Reads the other side's area (in synchronised mode after waiting for
    // its flag to rise) and lowers the other side's flag. `*text` (when not
    // null) gets the area's content up to its first NUL, or the whole area
    // when it holds none; it is left untouched on failure. Returns the
    // text's length, or -4, -1 or -2. Without synchronised mode the flag is
    // not looked at: a fresh image gives the empty text.
    int receive(std::string* text);

    // The same, returning the text. The result code is dropped: after a
    // failure this returns the text of the last successful call of this
    // form again, whichever object made it (empty before the first).
    std::string receive();

    // Polls the byte at `flag_offset` every 0.25 seconds until it equals
    // `expected`: 0; -2 when `timeout` seconds (whole seconds on the wall
    // clock; 0 = no limit) have passed first; -1 when the stream fails.
    int waitForSync(int flag_offset, char expected, int timeout);

    // Zero-fills the whole image; -4 is recorded when the object is in
    // error.
    void reset();

    // No error recorded and the stream in a good state.
    bool ready() const;

    // Forgets the recorded error and clears the stream's state.
    void clear();

    // Records `code` and prepends `message` to `error_text` ("message
    // (older texts)"); returns the code or, with F_THROW, throws it.
    int setError(int code, std::string message);

  private:
    // The constructor's work once the stream exists.
    void open_image(const std::string& path, int flags);
};
