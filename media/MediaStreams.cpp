/*
 * Implements the media stream ends declared in MediaStreams.h. ReadAheadSink splits each decoded
 * put between the buffer a Read offered and the read-ahead string. MediaFileIn::Buf refills a 1
 * MiB buffer with read() whenever it runs dry. MediaFileOut::Buf collects writes in a 1 MiB buffer
 * and drains it when full; a piece too large for the buffer goes to the file in one write, and
 * Sync and Close first drain what is buffered. Both buffers keep only the first errno in their
 * error field, and once the input has failed it stays at its end.
 */
#include "media/MediaStreams.h"

#include "platform/win32/win32.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// Large reads and writes keep the per-call cost of the file system below the cost of the copy.
const size_t kFileBuffer = 1 << 20;
}  // namespace

size_t ReadAheadSink::Put2(const CryptoPP::byte* in, size_t length, int, bool) {
    // Signals arrive as empty puts, possibly without a pointer.
    if (length == 0) return 0;
    // Only the room the offer has left is filled directly; the rest goes to the read-ahead string.
    // With 1000 of 4096 filled, a 5000-byte put sends 3096 bytes to the buffer and 1904 to the
    // string.
    if (direct_ && filled_ < room_) {
        size_t n = length < room_ - filled_ ? length : room_ - filled_;
        std::memcpy(direct_ + filled_, in, n);
        filled_ += n;
        in += n;
        length -= n;
    }
    if (length) readAhead_->append(reinterpret_cast<const char*>(in), length);
    // Returns 0 because every byte has been taken, so the put never leaves anything behind.
    return 0;
}

MediaFileIn::Buf::Buf(const char* path) : fd(-1), error(0) {
    fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) error = path ? errno : EINVAL;
}

MediaFileIn::Buf::~Buf() {
    if (fd >= 0) ::close(fd);
}

MediaFileIn::Buf::int_type MediaFileIn::Buf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // A read that failed once is not tried again, which keeps the first error for Error().
    if (fd < 0 || error) return traits_type::eof();
    if (space.empty()) space.resize(kFileBuffer);
    ssize_t r;
    do {
        r = ::read(fd, space.data(), space.size());
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
        // A failed read that leaves errno at 0 is still recorded, as EIO.
        if (r < 0) error = errno ? errno : EIO;
        return traits_type::eof();
    }
    setg(space.data(), space.data(), space.data() + r);
    return traits_type::to_int_type(*gptr());
}

// buf_ is constructed only after the istream base, so the stream starts without a buffer. rdbuf
// attaches it afterwards and clears the state, which is why failbit is set after it.
MediaFileIn::MediaFileIn(const char* path) : std::istream(nullptr), buf_(path) {
    rdbuf(&buf_);
    if (!is_open()) setstate(std::ios_base::failbit);
}

MediaFileIn::~MediaFileIn() {}

MediaFileOut::Buf::Buf(const char* path) : fd(-1), error(0) {
    fd = path ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
    if (fd >= 0) {
        space.resize(kFileBuffer);
        setp(space.data(), space.data() + space.size());
    } else {
        error = path ? errno : EINVAL;
    }
}

MediaFileOut::Buf::~Buf() {
    if (fd >= 0) {
        Drain();
        ::close(fd);
    }
}

void MediaFileOut::Buf::Failed(int err) {
    // Only the first failure is kept; later ones do not replace it.
    if (!error) error = err ? err : EIO;
}

bool MediaFileOut::Buf::WriteAll(const char* p, size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            Failed(w < 0 ? errno : EIO);
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool MediaFileOut::Buf::Sync() {
    if (fd < 0) return false;
    bool ok = Drain();
    if (_commit(fd) != 0) {
        Failed(errno);
        ok = false;
    }
    return ok && !error;
}

bool MediaFileOut::Buf::Close() {
    if (fd < 0) return false;
    bool ok = Sync();
    if (::close(fd) != 0) {
        Failed(errno);
        ok = false;
    }
    fd = -1;
    return ok && !error;
}

bool MediaFileOut::Buf::Drain() {
    if (fd < 0) return false;
    size_t n = static_cast<size_t>(pptr() - pbase());
    // The buffer is emptied before the write is made, so bytes from a failed write are not written
    // again.
    setp(space.data(), space.data() + space.size());
    return WriteAll(space.data(), n);
}

MediaFileOut::Buf::int_type MediaFileOut::Buf::overflow(int_type c) {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize MediaFileOut::Buf::xsputn(const char* s, std::streamsize n) {
    if (fd < 0) return 0;
    size_t len = static_cast<size_t>(n);
    if (len <= static_cast<size_t>(epptr() - pptr())) {
        std::memcpy(pptr(), s, len);
        pbump(static_cast<int>(len));
        return n;
    }
    if (!Drain()) return 0;
    // After draining, a piece at least the size of the whole buffer is written straight to the
    // file without a copy. A smaller piece now fits in the emptied buffer.
    if (len >= space.size()) return WriteAll(s, len) ? n : 0;
    std::memcpy(pptr(), s, len);
    pbump(static_cast<int>(len));
    return n;
}

int MediaFileOut::Buf::sync() { return Drain() ? 0 : -1; }

MediaFileOut::MediaFileOut(const char* path) : std::ostream(nullptr), buf_(path) {
    rdbuf(&buf_);
    if (!is_open()) setstate(std::ios_base::failbit);
}

MediaFileOut::~MediaFileOut() {}
