// The restore service's side of a connection: the thread that admits a peer, reads its request,
// records the connection and composes the restore, and the run of that restore for stream 1.
#pragma once

#include "engine/devicethreads.h"
#include "platform/win32/win32.h"
#include "platform/winsock/winsock.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// Connections that have not sent their request yet, from one peer address and from all: beyond
// these the listener closes a new connection at once, so that idle connections hold neither
// threads nor descriptors without bound.
constexpr size_t kMaxIntakePerPeer = 32;
constexpr size_t kMaxIntake = 256;

// The version rule: a stream is accepted only from a server of the same or a lower version, at
// most 400 lower for an incoming version of 900 or more and at most 300 lower below that.
bool VersionAccepted(int32_t localVersion, int32_t incomingVersion);

// True when the allow-list (",a,b,") admits the peer: a list of at most 6 characters admits all.
bool PeerAllowed(const std::string& allowedPeers, const char* peerIp);

// The log of refused peers, bounded under a flood: the first refusal of an address is logged, its
// repeats within the next minute are counted (one Warn line says so) and their number is logged
// once that minute has passed, at the next call of either member. At most kMaxAddresses addresses
// are remembered; the refusals of the addresses beyond them are summed the same way into one line
// a minute. `reason` completes "Connection[ip] denied ..." (for instance "for source auth error").
// Not thread-safe: the listener alone uses it.
class DenialLog {
public:
    static constexpr DWORD kQuietMs = 60000;
    static constexpr size_t kMaxAddresses = 1024;
    explicit DenialLog(const char* reason) : reason_(reason) {}
    // `now` is GetTickCount().
    void Refused(const char* peerIp, DWORD now);
    // Logs the counts of the minutes that have passed.
    void Sweep(DWORD now);

private:
    struct Quiet {
        DWORD since;
        unsigned repeats;
    };
    const char* reason_;
    std::map<std::string, Quiet> quiet_;
    bool overflowing_ = false;  // refusals beyond the remembered addresses are being summed
    Quiet overflow_{0, 0};
};

// The listener's admission check, right after accept: whether the allow-list admits the peer and
// the intake has room for it (the connection then counts in it until its request has come). A
// refusal is logged (bounded under a flood, see DenialLog). Called by the listener's thread only.
bool AdmitRestorePeer(const char* peerIp);

// Thread procedure of one accepted connection; its parameter is the listener's SocketThreadParam.
// The thread keeps watch over the connection it records until a restore takes it (stream 1's
// thread runs that restore first). Always 0.
DWORD HandleRestoreConnection(LPVOID param);

// Receives up to `n` bytes in pieces of at most 1024 within `boundMs` for all of them; returns how
// many arrived. An early end (the peer closed, a failed receive, the bound passed) is reported on
// standard output. The socket's receives stay bounded by `boundMs` afterwards.
int32_t RecvAll(SOCKET socket, char* buffer, int32_t n, uint32_t boundMs);

// Runs the restore of one incoming backup through a device set of its own. `tmpl` is the whole
// batch with the device list's place, the two characters "%s", at `marker`; `info` names the
// database, kind, peer and stream count that its device threads look their connections up by.
// True when the restore succeeded; false when it failed or could not start (logged).
bool RunRestoreSession(const char* tmpl, size_t marker, uint32_t count, StreamInfo* info);
