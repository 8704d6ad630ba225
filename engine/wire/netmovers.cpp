#include "engine/wire/netmovers.h"

#include "config/Config.h"
#include "engine/commandloop.h"
#include "engine/job.h"
#include "engine/wire/connections.h"
#include "engine/wire/request.h"
#include "media/SocketService.h"
#include "support/Log.h"
#include "support/SysUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// A network mover waits 90 s for the server's next command.
const CommandRules kNetRules{90000, "0x"};

// "/" between a folder and a name unless the folder already ends in it.
std::string Join(const char* folder) {
    std::string f = folder;
    if (f.empty() || f.back() != '/') f += '/';
    return f;
}

std::string Stamp(const SYSTEMTIME& t) {
    char buf[32];
    snprintf(buf, sizeof buf, "%d%02d%02d%02d%02d%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return buf;
}

// The optional copy of a stream in LocalFolder: exactly the bytes the server wrote or was given.
// The copy is a side product: a write, sync or close that fails is said at once and once more
// when the copy ends, but the stream goes on and does not fail for it.
class LocalCopy {
public:
    LocalCopy(const std::string& database, const std::string& kind, uint32_t index) : index_(index) {
        if (!WantsLocalCopy(g_config.LocalFolder)) return;
        SYSTEMTIME now;
        GetLocalTime(&now);
        if (!LocalCopyName(g_config.LocalFolder, database, kind, now, index, &name_)) {
            Log::WError("The local copy of stream %u would need a name over %d characters; no copy is made.", index,
                        static_cast<int>(kMaxLocalCopyName));
            return;
        }
        // Others may read and write the copy while it grows.
        file_ = CreateFileA(name_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        Log::WInfo("Write backup stream to file[%s].", name_.c_str());
        if (!IsOpen()) Log::WError("Cannot open [%s]; the stream goes on without a local copy.", name_.c_str());
    }
    ~LocalCopy() { Close(); }
    LocalCopy(const LocalCopy&) = delete;
    LocalCopy& operator=(const LocalCopy&) = delete;

    void Write(const void* data, size_t size) {
        if (!IsOpen() || size == 0) return;
        if (!WriteFile(file_, data, static_cast<DWORD>(size), nullptr, nullptr)) {
            Log::WError("Failed to write backup stream to [%s].", name_.c_str());
            Lost("written", GetLastError());
            CloseHandle(file_);
            file_ = INVALID_HANDLE_VALUE;
        }
    }
    // Syncs the copy to the disk and closes it; a copy that is not whole says so now.
    void Close() {
        if (IsOpen()) {
            if (!FlushFileBuffers(file_)) Lost("synced to the disk", GetLastError());
            if (!CloseHandle(file_)) Lost("closed", GetLastError());
            file_ = INVALID_HANDLE_VALUE;
        }
        if (lost_) {
            Log::WError(
                "The local copy [%s] of stream %u is not whole: it could not be %s (%s). The stream itself does not "
                "depend on it.",
                name_.c_str(), index_, lost_, lostReason_.c_str());
            lost_ = nullptr;
        }
    }

private:
    bool IsOpen() const { return file_ != INVALID_HANDLE_VALUE; }
    // The first failure is the one named at the end.
    void Lost(const char* what, DWORD error) {
        if (lost_) return;
        lost_ = what;
        lostReason_ = ErrorText(error);
        RTrim(lostReason_);
        if (lostReason_.empty()) lostReason_ = "error " + std::to_string(error);
    }

    const uint32_t index_;
    std::string name_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    const char* lost_ = nullptr;
    std::string lostReason_;
};

// A connection as the network movers use it: clear-error commands touch neither the socket nor
// the copy. Only the bytes of the mover's own direction are counted.
class Connection : public MoverMedia {
public:
    Connection(SOCKET s, LocalCopy& copy) : s_(s), copy_(copy) {}
    bool Flush() override { return true; }
    uint64_t Total() const { return total_; }

protected:
    void Count(int64_t n, DWORD size) {
        if (n > 0 && n <= static_cast<int64_t>(size)) total_ += static_cast<uint64_t>(n);
    }
    const SOCKET s_;
    LocalCopy& copy_;

private:
    uint64_t total_ = 0;
};

// Why a stream to the restore service failed.
enum class ServiceFault {
    None,
    NoAnswer,
    ClosedBeforeAnswer,
    WrongAnswer,
    Refused,
    Reset,
    NotRead,
    SendFailed,
    BytesAfterAnswer,
    NotClosed,
    WriteAfterEnd
};

// The closing blocks of the backup run's streams. The service closes a stream once its restore's
// device has ended, and that takes every stream's closing block: so a stream waits for the close
// at its flush only when its closing block was the run's last (the server may hold back the other
// streams' flushes until this one is done), and otherwise once its device has ended.
class RunClosings {
public:
    // A stream of the run starts; the first of a run starts the count anew.
    void Enter() {
        std::lock_guard<std::mutex> hold(m_);
        if (active_++ == 0) sent_ = 0;
    }
    void Leave() {
        std::lock_guard<std::mutex> hold(m_);
        --active_;
    }
    // Counts one closing block sent; true when it is the last of `count`.
    bool Sent(uint32_t count) {
        std::lock_guard<std::mutex> hold(m_);
        return ++sent_ == count;
    }

private:
    std::mutex m_;
    uint32_t active_ = 0;
    uint32_t sent_ = 0;
};
RunClosings s_runClosings;

// The backup side: the request and its answer, then the server's writes to the restore service
// and into the copy, then the closing block at the server's flush, the end of its data. The
// stream counts as taken only when the service has answered with the request, has sent nothing
// more, and closes the connection after the closing block, as it does once its restore's device
// has ended; anything else breaks the stream, so that the server fails the statement while it
// still can.
class ToService : public Connection {
public:
    ToService(SOCKET s, LocalCopy& copy, const std::string& port, uint32_t count, uint32_t index)
        : Connection(s, copy), port_(port), count_(count), index_(index) {}

    // Sends the request block and takes the service's answer within the idle bound. The request
    // is also the closing block.
    void Open(const char* request) {
        memcpy(closing_, request, sizeof closing_);
        if (!SendAll(request, kRequestBlockSize)) return;
        char answer[kRequestBlockSize];
        int error = 0;
        if (RecvWithin(s_, answer, sizeof answer, g_streamIdleMs, &error) < sizeof answer) {
            // A refusal closes (or, with the request unread, resets) the connection.
            Fail(IsReceiveTimeout(error) ? ServiceFault::NoAnswer : ServiceFault::ClosedBeforeAnswer);
            return;
        }
        if (memcmp(answer, request, sizeof answer) != 0) {
            Fail(ServiceFault::WrongAnswer);
            return;
        }
        answered_ = true;
        Log::WTrace("Thread[%u] - Agreed to start service.", GetCurrentThreadId());
        Sleep(125);
        // A service that refuses the stream closes right after its answer.
        Check();
    }

    int64_t Write(const BYTE* b, DWORD n) override {
        copy_.Write(b, n);  // what the server wrote, also when the send fails
        if (closingSent_) Fail(ServiceFault::WriteAfterEnd);
        if (Broken()) return -1;
        const size_t sent = Send(b, n);
        Count(static_cast<int64_t>(sent), n);
        return static_cast<int64_t>(sent);
    }
    int64_t Read(BYTE* b, DWORD n) override { return Broken() ? -1 : SocketRecv(s_, b, n, 0); }
    // The server flushes a stream after its last buffer and counts the backup once its flushes
    // have succeeded: the closing block goes now, and the last of the run waits for the close.
    bool Flush() override {
        if (!closingSent_) {
            Check();
            if (Broken() || !SendClosing()) return false;
            if (lastClosing_) return AwaitClose();
        }
        return !Broken();
    }
    bool Broken() const override { return fault_ != ServiceFault::None; }

    // Finishes a stream the server has closed normally: the closing block, when no flush sent it,
    // and the wait for the service's close, when no flush waited. A broken stream gets no closing
    // block, so that no service takes what came for a whole stream.
    void Finish() {
        if (Broken()) return;
        if (!closingSent_ && !SendClosing()) return;
        if (!closeAwaited_) AwaitClose();
    }

private:
    // Looks at the connection without waiting: before the closing block, a close is a refusal
    // and a reset or any byte from the service a failure.
    void Check() {
        if (Broken()) return;
        if (SocketHasBytes(s_)) {
            Fail(ServiceFault::BytesAfterAnswer);
            return;
        }
        const int pending = SocketPendingError(s_);
        if (pending != 0) {
            FailOnError(pending);
            return;
        }
        switch (SocketPeerState(s_)) {
            case PeerState::Open: break;
            case PeerState::Closed: Fail(ServiceFault::Refused); break;
            case PeerState::Reset: Fail(ServiceFault::Reset); break;
        }
    }

    // The closing block, then the end of the sending side: a service that reads past the end of
    // the stream meets it as it met the close of the previous build.
    bool SendClosing() {
        closingSent_ = true;
        if (!SendAll(closing_, sizeof closing_)) return false;
        SocketShutdown(s_, SD_SEND);
        lastClosing_ = s_runClosings.Sent(count_);
        Log::WTrace("Thread[%u] - Closing block of stream %u sent.", GetCurrentThreadId(), index_);
        return true;
    }

    // Waits for the service to close the stream: a close is the one success; a reset, a byte, or
    // no close within the idle bound fail it.
    bool AwaitClose() {
        closeAwaited_ = true;
        const DWORD start = GetTickCount();
        char byte;
        int error = 0;
        if (RecvWithin(s_, &byte, 1, g_streamIdleMs, &error) > 0) {
            Fail(ServiceFault::BytesAfterAnswer);
        } else if (error == 0) {
            Log::WDebug("Thread[%u] - The restore service closed stream %u %u ms after its closing block.",
                        GetCurrentThreadId(), index_, static_cast<unsigned>(GetTickCount() - start));
        } else if (IsReceiveTimeout(error)) {
            Fail(ServiceFault::NotClosed);
        } else {
            FailOnError(error);
        }
        return !Broken();
    }

    // Sends the whole buffer; gives the bytes sent, fewer once the stream has failed.
    size_t Send(const void* data, size_t size) {
        const char* p = static_cast<const char*>(data);
        size_t done = 0;
        while (done < size) {
            const int n = SocketSend(s_, p + done, size - done, 0);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            const int error = n < 0 ? WSAGetLastError() : 0;
            if (error == WSAEINTR) continue;
            // A send bound by the time-out fails the way a bound receive does.
            if (IsReceiveTimeout(error))
                Fail(ServiceFault::NotRead);
            else if (!answered_)
                Fail(ServiceFault::ClosedBeforeAnswer);
            else
                FailOnError(error);
            break;
        }
        return done;
    }
    bool SendAll(const char* data, size_t size) { return Send(data, size) == size; }

    // A failed socket call after the answer. A reset that follows the service's close, provoked by
    // data sent after it, is told apart by its error: the connection had already been closed.
    void FailOnError(int error) {
        if (error == WSAECONNRESET)
            Fail(ServiceFault::Reset);
        else if (error == EPIPE)
            Fail(ServiceFault::Refused);
        else
            Fail(ServiceFault::SendFailed, error);
    }

    // The first failure breaks the stream and is the one logged.
    void Fail(ServiceFault fault, int error = 0) {
        if (Broken()) return;
        fault_ = fault;
        const char* host = g_job.host.c_str();
        const char* port = port_.c_str();
        switch (fault) {
            case ServiceFault::None: break;
            case ServiceFault::NoAnswer:
                Log::WError("The restore service at %s:%s did not answer stream %u within %u ms.", host, port, index_,
                            g_streamIdleMs);
                break;
            case ServiceFault::ClosedBeforeAnswer:
                Log::WError(
                    "The restore service at %s:%s closed stream %u before its answer: it refused the request "
                    "(see the service's log).",
                    host, port, index_);
                break;
            case ServiceFault::WrongAnswer:
                Log::WError("The restore service at %s:%s answered stream %u with another block than its request.",
                            host, port, index_);
                break;
            case ServiceFault::Refused:
                Log::WError(
                    "The restore service at %s:%s closed stream %u after its answer: it refused the stream "
                    "(see the service's log).",
                    host, port, index_);
                break;
            case ServiceFault::Reset:
                Log::WError("The restore service at %s:%s reset stream %u.", host, port, index_);
                break;
            case ServiceFault::NotRead:
                Log::WError("The restore service at %s:%s read nothing of stream %u for %u ms.", host, port, index_,
                            g_streamIdleMs);
                break;
            case ServiceFault::SendFailed:
                Log::WError("Stream %u to the restore service at %s:%s failed: %s.", index_, host, port,
                            strerror(error));
                break;
            case ServiceFault::BytesAfterAnswer:
                Log::WError(
                    "The restore service at %s:%s sent bytes on stream %u after its answer, which no restore service "
                    "does; the stream fails.",
                    host, port, index_);
                break;
            case ServiceFault::NotClosed:
                Log::WError(
                    "The restore service at %s:%s did not close stream %u within %u ms of its closing block: its "
                    "restore did not end (see the service's log).",
                    host, port, index_, g_streamIdleMs);
                break;
            case ServiceFault::WriteAfterEnd:
                Log::WError(
                    "The server wrote to stream %u after its flush, when its closing block had gone to the restore "
                    "service at %s:%s; the stream fails.",
                    index_, host, port);
                break;
        }
    }

    const std::string port_;
    const uint32_t count_;
    const uint32_t index_;
    bool answered_ = false;
    bool closingSent_ = false;
    bool lastClosing_ = false;  // this stream's closing block was the run's last
    bool closeAwaited_ = false;
    ServiceFault fault_ = ServiceFault::None;
    char closing_[kRequestBlockSize];
};

// The service side: the server's reads are filled from the backup run's connection, each whole
// unless the stream ends or the peer ends or falls silent, and what the server is given goes into
// the copy. The stream ends at the closing block, the peer's request block sent again: the last
// block's worth of bytes is held back until more data shows it is stream data, and once the bytes
// received end with this stream's request block, the stream has ended right before it.
class FromPeer : public Connection {
public:
    FromPeer(SOCKET s, LocalCopy& copy, const char* peer, const std::string& key, uint32_t index)
        : Connection(s, copy), peer_(peer), key_(key), index_(index) {}

    int64_t Read(BYTE* b, DWORD n) override {
        // Once the peer has fallen silent, every later read fails at once like a broken stream;
        // a stream whose connection never came has been said so already.
        if (idle_ || s_ == INVALID_SOCKET) return -1;
        char* out = reinterpret_cast<char*>(b);
        // The bytes held back come first; whatever does not fit stays held, ahead of what comes.
        size_t filled = std::min<size_t>(heldLen_, n);
        memcpy(out, held_, filled);
        memmove(held_, held_ + filled, heldLen_ - filled);
        heldLen_ -= filled;
        // The buffer is stream data once a whole block has come after it.
        while (!ended_ && !closed_ && !(filled == n && heldLen_ == kRequestBlockSize)) {
            const bool intoBuffer = filled < n;
            char* into = intoBuffer ? out + filled : held_ + heldLen_;
            const size_t room = intoBuffer ? n - filled : kRequestBlockSize - heldLen_;
            const int got = SocketRecv(s_, into, room, 0);
            if (got > 0) {
                (intoBuffer ? filled : heldLen_) += static_cast<size_t>(got);
                if (EndsWithClosingBlock(out, filled)) {
                    filled -= kRequestBlockSize - heldLen_;
                    heldLen_ = 0;
                    ended_ = true;
                }
                continue;
            }
            const int error = got < 0 ? WSAGetLastError() : 0;
            if (error == WSAEINTR) continue;
            closed_ = true;
            if (got < 0 && IsReceiveTimeout(error)) {
                idle_ = true;
                Log::WError("Thread[%u] - No byte of stream %u came for %u ms; the stream fails.", GetCurrentThreadId(),
                            index_, g_streamIdleMs);
            } else {
                Cut(error);
            }
        }
        copy_.Write(out, filled);
        // The copy holds every byte that arrived, also those a cut stream left held back.
        if (cut_) copy_.Write(held_, heldLen_);
        Count(static_cast<int64_t>(filled), n);
        return static_cast<int64_t>(filled);
    }
    int64_t Write(const BYTE* b, DWORD n) override { return SocketSend(s_, b, n, 0); }
    // A stream that ended without its closing block fails the server's read instead of ending
    // like the end of a file: what came is not known to be the whole stream.
    bool Broken() const override { return cut_; }
    // Whether the peer may still send its closing block: the stream has neither ended nor stopped.
    bool AwaitsClosingBlock() const { return !ended_ && !closed_; }
    // Whether the stream failed: cut, or silent for too long.
    bool Failed() const { return cut_ || idle_; }

private:
    void Cut(int error) {
        cut_ = true;
        const unsigned thread = GetCurrentThreadId();
        if (error == 0)
            Log::WError(
                "Thread[%u] - Stream %u ended without its closing block: the backup side stopped, so the stream was "
                "cut and its restore fails.",
                thread, index_);
        else if (error == WSAECONNRESET)
            Log::WError(
                "Thread[%u] - Stream %u was reset before its closing block: the stream was cut and its "
                "restore fails.",
                thread, index_);
        else
            Log::WError(
                "Thread[%u] - Stream %u failed before its closing block (%s): the stream was cut and its "
                "restore fails.",
                thread, index_, strerror(error));
    }

    // Whether the bytes received so far (the buffer's `filled`, then the held ones) end with a
    // request block of this very stream. A backup side's block ends with a zero byte.
    bool EndsWithClosingBlock(const char* out, size_t filled) {
        if (filled + heldLen_ < kRequestBlockSize) return false;
        const char* block = out + filled - kRequestBlockSize;
        if (heldLen_ > 0) {
            if (held_[heldLen_ - 1] != 0) return false;
            const size_t front = kRequestBlockSize - heldLen_;
            memcpy(scratch_, out + filled - front, front);
            memcpy(scratch_ + front, held_, heldLen_);
            block = scratch_;
        } else if (block[kRequestBlockSize - 1] != 0) {
            return false;
        }
        RestoreRequest r;
        return ParseRequest(block, kRequestBlockSize, &r) == RequestFault::None &&
               LookupKey(peer_, r.database.c_str(), r.kind.c_str(), static_cast<uint32_t>(r.count),
                         static_cast<uint32_t>(r.index)) == key_;
    }

    const char* const peer_;
    const std::string key_;
    const uint32_t index_;
    char held_[kRequestBlockSize];
    size_t heldLen_ = 0;
    char scratch_[kRequestBlockSize];
    bool ended_ = false;   // the closing block has come
    bool closed_ = false;  // nothing more comes: the peer closed, failed or fell silent
    bool idle_ = false;
    bool cut_ = false;  // the peer closed or failed before the closing block
};

}  // namespace

bool WantsLocalCopy(const char* folder) { return strlen(folder) > 3; }

bool LocalCopyName(const char* folder, const std::string& database, const std::string& kind, const SYSTEMTIME& now,
                   uint32_t index, std::string* name) {
    const char letter = kind.empty() ? 0 : kind[0];
    std::string n = Join(folder) + database + "_";
    if (letter) n += letter;
    n += "_" + Stamp(now) + "_" + std::to_string(index) + (letter == 'D' ? ".bak" : ".trn");
    if (n.size() > kMaxLocalCopyName) return false;
    *name = n;
    return true;
}

size_t RecvWithin(SOCKET s, char* buffer, size_t n, uint32_t boundMs, int* error) {
    const DWORD start = GetTickCount();
    size_t count = 0;
    *error = 0;
    while (count < n) {
        const DWORD spent = GetTickCount() - start;
        if (spent >= boundMs) {
            *error = WSAETIMEDOUT;
            break;
        }
        SetReceiveTimeout(s, boundMs - spent);
        const int got = SocketRecv(s, buffer + count, n - count < 1024 ? n - count : 1024, 0);
        if (got > 0) {
            count += static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && WSAGetLastError() == WSAEINTR) continue;
        *error = got < 0 ? WSAGetLastError() : 0;
        break;
    }
    SetReceiveTimeout(s, boundMs);
    return count;
}

int SendStreamToService(IClientVirtualDevice* device, uint32_t count, uint32_t index) {
    const std::string& database = g_job.database;
    const char* kind = KindWord(g_job.isDatabase);
    const std::string port = std::to_string(g_job.port);
    LocalCopy copy(database, kind, index);

    char block[kRequestBlockSize] = {};
    std::string request;
    if (!BuildRequestText(g_moveClauses, database, kind, count, index, g_config.LocalVersion, &request)) {
        Log::WError("The restore request of stream %u does not fit its %d bytes.", index,
                    static_cast<int>(kRequestBlockSize));
        ExitProcess(static_cast<UINT>(-1));
    }
    SOCKET s = INVALID_SOCKET;
    if (!ConnectToServer(g_job.host.c_str(), port.c_str(), &s)) {
        Log::WError("Backup connection failed to create socket.");
        ExitProcess(static_cast<UINT>(-1));
    }
    // A service that falls silent, or stops reading, fails the stream like a broken one instead
    // of holding the backup for ever.
    SetReceiveTimeout(s, g_streamIdleMs);
    SetSendTimeout(s, g_streamIdleMs);
    request.copy(block, request.size());
    const unsigned thread = GetCurrentThreadId();
    Log::WTrace("Thread[%u] - Connected to restore service.", thread);

    s_runClosings.Enter();
    ToService connection(s, copy, port, count, index);
    connection.Open(block);
    // A stream that is already broken fails the server's first command.
    const HRESULT status = ServeCommands(device, connection, kNetRules);
    if (status != VD_E_CLOSE && !connection.Broken())
        Log::WError("Unexpected termination: 0x%X", static_cast<unsigned>(status));
    Log::WTrace("Thread[%u] - Backup Steam sent %lluKB.", thread,
                static_cast<unsigned long long>(connection.Total() / 1024));
    if (status == VD_E_CLOSE) connection.Finish();
    s_runClosings.Leave();
    copy.Close();
    closesocket(s);
    return status == VD_E_CLOSE && !connection.Broken() ? 0 : -1;
}

void ReceiveStreamFromPeer(const char* database, const char* kind, IClientVirtualDevice* device, const char* peer,
                           uint32_t count, uint32_t index) {
    LocalCopy copy(database, kind, index);
    const std::string key = LookupKey(peer, database, kind, count, index);
    // A later stream of the backup may not have connected yet; it never takes another one's socket.
    const SOCKET s = TakeConnection(key, g_connectionWaitMs);
    if (s == INVALID_SOCKET) {
        Log::WError("No connection arrived for [%s] within %u ms; stream %u fails.", key.c_str(), g_connectionWaitMs,
                    index);
    } else {
        SetReceiveTimeout(s, g_streamIdleMs);
        // The backup side takes a close for a restored stream: until the device has ended
        // normally, any end of this socket, the process's included, resets the connection.
        SetResetOnClose(s, true);
    }
    Sleep(125);

    const unsigned thread = GetCurrentThreadId();
    FromPeer connection(s, copy, peer, key, index);
    const HRESULT status = ServeCommands(device, connection, kNetRules);
    if (status != VD_E_CLOSE && !connection.Broken())
        Log::WError("Unexpected Termination: 0x%X", static_cast<unsigned>(status));
    Log::WTrace("Thread[%u] - Received %lluKB from Backup Steam.", thread,
                static_cast<unsigned long long>(connection.Total() / 1024));
    if (s != INVALID_SOCKET) {
        const bool restored = status == VD_E_CLOSE && !connection.Failed();
        // A device that ended before the stream did may still have a closing block to take.
        if (restored && connection.AwaitsClosingBlock()) {
            char block[kRequestBlockSize];
            SocketRecv(s, block, sizeof block, 0);
        }
        if (restored) SetResetOnClose(s, false);
        RemoveConnection(key, s);
        closesocket(s);
    }
    copy.Close();
}
