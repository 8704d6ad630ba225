/*
 * Sets up the restore service's TCP listener and the backup side's connection to it.
 * StartRestoreService binds a single IPv4 listening socket and then accepts in an endless loop.
 * Peers that have gone, cannot be named or are refused are closed there. Every other connection
 * gets a heap start block and a thread running RunConnection, which sleeps until the turn that
 * Turns gave the peer's address, runs the procedure and frees the block. ConnectToServer resolves
 * the host and retries its first address every 15 seconds. The log repeats a failure of accept or
 * getpeername only once a minute.
 */
#include "media/SocketService.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <string>

#include "support/Log.h"

namespace {

// The gap between the starts of two connections from the same address; Turns adds it to every turn
// it grants.
const DWORD kPauseAfterAccept = 250;
// A failed accept (descriptors used up, for instance) is tried again after this pause, and the
// same failure is logged again only after a minute of it.
const DWORD kPauseAfterFailedAccept = 1000;
const DWORD kRepeatFailureLogMs = 60000;
// The pause between connect attempts, matching the 15 seconds named in the warnings.
const DWORD kConnectRetry = 15000;

// The block of one connection thread together with the procedure it runs and its turn.
struct ConnectionStart {
    LPTHREAD_START_ROUTINE procedure;
    SocketThreadParam param;
    DWORD turn;  // GetTickCount() at which the procedure may start
};

// The wrapper owns the start block and deletes it once the procedure returns. That is why the
// SocketThreadParam pointer is valid only while the procedure runs.
DWORD RunConnection(LPVOID arg) {
    ConnectionStart* start = static_cast<ConnectionStart*>(arg);
    // The difference is taken as signed so that a wrap of the tick count still works. A turn of 10
    // at a now of 0xFFFFFFF0 gives a 26 ms wait, and a turn already past gives a negative wait and
    // no sleep.
    const int32_t wait = static_cast<int32_t>(start->turn - GetTickCount());
    if (wait > 0) Sleep(static_cast<DWORD>(wait));
    DWORD code = start->procedure(&start->param);
    delete start;
    return code;
}

// The turns of the addresses: each address's connections start kPauseAfterAccept apart, in the
// order they were accepted (the streams of one backup rely on it), while other addresses' go on.
// The listener's thread alone uses it.
class Turns {
public:
    DWORD Next(const char* peerIp, DWORD now) {
        // Once more than 4096 addresses are held, entries whose turn has already come are dropped.
        // Those addresses would start at once in any case, so pruning changes no result.
        if (next_.size() > kPrune) {
            for (auto it = next_.begin(); it != next_.end();)
                it = static_cast<int32_t>(it->second - now) <= 0 ? next_.erase(it) : std::next(it);
        }
        auto it = next_.find(peerIp);
        // An address with no pending turn starts now, and one whose turn lies ahead waits for that
        // turn. Three accepts from one address at tick 1000 get turns 1000, 1250 and 1500.
        const DWORD turn = it == next_.end() || static_cast<int32_t>(it->second - now) <= 0 ? now : it->second;
        next_[peerIp] = turn + kPauseAfterAccept;
        return turn;
    }

private:
    static constexpr size_t kPrune = 4096;
    std::map<std::string, DWORD> next_;
};

// Zeroing first leaves every field not set here at the value getaddrinfo takes as "any".
addrinfo Hints(int flags, int family) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = flags;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return hints;
}

}  // namespace

int StartRestoreService(const char* port, LPTHREAD_START_ROUTINE procedure, AdmitPeerProc admit) {
    WSADATA wsaData;
    int rc = WSAStartup(MAKEWORD(2, 2), &wsaData);
    if (rc != 0) {
        Log::WError("WSAStartup failed with error: %d", rc);
        return -1;
    }
    // AI_PASSIVE with a null host yields the wildcard address, so the listener covers every local
    // IPv4 address. Only the first result is used.
    addrinfo hints = Hints(AI_PASSIVE, AF_INET);
    addrinfo* result = nullptr;
    rc = getaddrinfo(nullptr, port, &hints, &result);
    if (rc != 0) {
        Log::WError("getaddrinfo failed with error: %d", rc);
        WSACleanup();
        return -1;
    }
    SOCKET listenSocket = ::socket(result->ai_family, result->ai_socktype, result->ai_protocol);
    if (listenSocket == INVALID_SOCKET) {
        Log::WError("socket failed with error: %ld", static_cast<long>(WSAGetLastError()));
        freeaddrinfo(result);
        WSACleanup();
        return -1;
    }
    // A restart must not wait for the connections of the previous run to leave TIME_WAIT.
    if (SetListenerReuse(listenSocket) == SOCKET_ERROR)
        Log::WError("setsockopt failed with error: %d", WSAGetLastError());
    if (::bind(static_cast<int>(listenSocket), result->ai_addr, result->ai_addrlen) == SOCKET_ERROR) {
        Log::WError("bind failed with error: %d", WSAGetLastError());
        freeaddrinfo(result);
        closesocket(listenSocket);
        WSACleanup();
        return -1;
    }
    // The address list is released once bound; after this point, failures only need to close the
    // socket and clean up Winsock.
    freeaddrinfo(result);
    Log::WInfo("Start Restore Service on TCP-%s", port);
    if (::listen(static_cast<int>(listenSocket), SOMAXCONN) == SOCKET_ERROR) {
        Log::WError("listen failed with error: %d", WSAGetLastError());
        closesocket(listenSocket);
        WSACleanup();
        return -1;
    }
    int lastError = 0;
    DWORD lastLogged = 0;
    unsigned failures = 0;
    bool peerFailureLogged = false;
    DWORD peerFailureAt = 0;
    Turns turns;
    // The only way out of this loop is the return after a failed thread start.
    for (;;) {
        SOCKET client = ::accept(static_cast<int>(listenSocket), nullptr, nullptr);
        if (client == INVALID_SOCKET) {
            const int error = WSAGetLastError();
            const DWORD now = GetTickCount();
            // A new error code is logged at once, and the same code again only after
            // kRepeatFailureLogMs. Every failure is still counted and paused for.
            if (error != lastError || now - lastLogged >= kRepeatFailureLogMs) {
                Log::WError("accept failed with error: %d", error);
                lastError = error;
                lastLogged = now;
            }
            ++failures;
            Sleep(kPauseAfterFailedAccept);
            continue;
        }
        // The first successful accept after failures reports how many there were and resets the
        // throttle, so the next failure is logged at once.
        if (failures) {
            Log::WInfo("Accepting again after %u failed tries.", failures);
            failures = 0;
            lastError = 0;
        }
        // A peer that has gone already, or one that is refused, costs no thread and no turn, so
        // that a flood of them delays no one.
        if (PeerHasGone(client)) {
            closesocket(client);
            continue;
        }
        char peerIp[INET_ADDRSTRLEN] = "";
        unsigned peerPort = 0;
        if (!SocketPeer(client, peerIp, sizeof peerIp, &peerPort)) {
            // Peers that reset at once are no reason for a line each either.
            const DWORD now = GetTickCount();
            if (!peerFailureLogged || now - peerFailureAt >= kRepeatFailureLogMs) {
                Log::WError("getpeername failed with error: %d", WSAGetLastError());
                peerFailureLogged = true;
                peerFailureAt = now;
            }
            closesocket(client);
            continue;
        }
        // The admit check runs before any allocation or turn, so a refused peer costs only the
        // accept.
        if (admit && !admit(peerIp)) {
            closesocket(client);
            continue;
        }
        // nothrow makes a failed allocation take the same path as a failed thread start.
        ConnectionStart* start = new (std::nothrow) ConnectionStart;
        HANDLE thread = nullptr;
        if (start) {
            start->procedure = procedure;
            start->param.socket = client;
            GetSystemTime(&start->param.accepted);
            std::snprintf(start->param.peerIp, sizeof start->param.peerIp, "%s", peerIp);
            start->param.peerPort = peerPort;
            // The turn is taken only after every check has passed, so vanished or refused peers
            // never push back a later connection from their address.
            start->turn = turns.Next(peerIp, GetTickCount());
            thread = CreateThread(nullptr, 0, RunConnection, start, 0, nullptr);
        }
        // A connection that cannot be given a thread ends the whole service with -1.
        if (!thread) {
            delete start;
            Log::WError("Failed to create socket thread.");
            return -1;
        }
        // The listener never waits on its connection threads.
        CloseHandle(thread);
    }
}

bool ConnectToServer(const char* host, const char* port, SOCKET* connectSocket) {
    *connectSocket = INVALID_SOCKET;
    WSADATA wsaData;
    int rc = WSAStartup(MAKEWORD(2, 2), &wsaData);
    if (rc != 0) {
        Log::WError("WSAStartup failed with error: %d", rc);
        return false;
    }
    // AF_UNSPEC lets the host resolve to IPv4 or IPv6.
    addrinfo hints = Hints(0, AF_UNSPEC);
    addrinfo* result = nullptr;
    rc = getaddrinfo(host, port, &hints, &result);
    if (rc != 0) {
        Log::WError("getaddrinfo failed with error: %d", rc);
        WSACleanup();
        return false;
    }
    // Only the first address is ever tried.
    for (bool named = false;; named = true) {
        *connectSocket = ::socket(result->ai_family, result->ai_socktype, result->ai_protocol);
        if (*connectSocket == INVALID_SOCKET) {
            Log::WError("socket failed with error: %ld", static_cast<long>(WSAGetLastError()));
            freeaddrinfo(result);
            WSACleanup();
            return false;
        }
        // On success the loop ends with the connected socket in *connectSocket, owned by the
        // caller.
        if (::connect(static_cast<int>(*connectSocket), result->ai_addr, result->ai_addrlen) != SOCKET_ERROR) break;
        // The error is read before closesocket, which could overwrite it.
        const int error = WSAGetLastError();
        closesocket(*connectSocket);
        *connectSocket = INVALID_SOCKET;
        // The fixed line says nothing of where or why; the first failure names both.
        if (!named)
            Log::WWarn("The restore service at %s:%s cannot be reached (%s); trying again every 15 seconds.", host,
                       port, std::strerror(error));
        Log::WWarn("Restore Service is not ready. Will retry in 15 seconds.");
        Sleep(kConnectRetry);
    }
    freeaddrinfo(result);
    return true;
}

// Unlike ConnectToServer, this tries each resolved address once and gives up when none connects.
void SocketClientTest() {
    WSADATA wsaData;
    int rc = WSAStartup(MAKEWORD(2, 2), &wsaData);
    if (rc != 0) {
        std::printf("WSAStartup failed with error: %d\n", rc);
        return;
    }
    addrinfo hints = Hints(0, AF_UNSPEC);
    addrinfo* result = nullptr;
    rc = getaddrinfo("127.0.0.1", "8000", &hints, &result);
    if (rc != 0) {
        std::printf("getaddrinfo failed with error: %d\n", rc);
        WSACleanup();
        return;
    }
    SOCKET s = INVALID_SOCKET;
    for (addrinfo* p = result; p; p = p->ai_next) {
        s = ::socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (s == INVALID_SOCKET) {
            std::printf("socket failed with error: %ld\n", static_cast<long>(WSAGetLastError()));
            freeaddrinfo(result);
            WSACleanup();
            return;
        }
        if (::connect(static_cast<int>(s), p->ai_addr, p->ai_addrlen) != SOCKET_ERROR) break;
        closesocket(s);
        s = INVALID_SOCKET;
    }
    freeaddrinfo(result);
    if (s == INVALID_SOCKET) {
        std::printf("Unable to connect to server!\n");
        WSACleanup();
        return;
    }
    static const char kMessage[] = "this is a test";
    // sizeof minus one leaves the terminating NUL unsent.
    long sent = static_cast<long>(::send(static_cast<int>(s), kMessage, sizeof kMessage - 1, 0));
    if (sent == SOCKET_ERROR) {
        std::printf("send failed with error: %d\n", WSAGetLastError());
        closesocket(s);
        WSACleanup();
        return;
    }
    std::printf("Bytes Sent: %ld\n", sent);
    // Shutting down only the send side tells the peer the message is complete, while the loop
    // below keeps reading its answer until it closes.
    if (::shutdown(static_cast<int>(s), SD_SEND) == SOCKET_ERROR) {
        std::printf("shutdown failed with error: %d\n", WSAGetLastError());
        closesocket(s);
        WSACleanup();
        return;
    }
    char buf[8192];
    for (;;) {
        int got = static_cast<int>(::recv(static_cast<int>(s), buf, sizeof buf, 0));
        if (got > 0) {
            std::printf("Bytes received: %d\n", got);
        } else if (got == 0) {
            std::printf("Connection closed\n");
            break;
        } else {
            std::printf("recv failed with error: %d\n", WSAGetLastError());
            break;
        }
    }
    closesocket(s);
    WSACleanup();
}
