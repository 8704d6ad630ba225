// The restore service's connection thread, and the rules it admits a peer and its stream by.
#include "engine/service/service.h"

#include "config/Config.h"
#include "engine/job.h"
#include "engine/statements.h"
#include "engine/wire/connections.h"
#include "engine/wire/netmovers.h"
#include "engine/wire/request.h"
#include "sql/Sql.h"
#include "support/Log.h"
#include "support/SysUtils.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// The service's connection string to its own server; false when it does not fit.
bool ServiceConnectionString(char* out, size_t room) {
    return ComposeConnectionString(out, room, ConnKey::Service, g_config.IsTrustedConn, g_odbcDriver, g_config.Instance,
                                   g_config.User, g_config.Pass);
}

// The local server's resolution of the request's move list; *usable false when the query failed
// or gave no list (an empty text, or "NULL": the server has no default data or log folder).
std::string ResolveMoveList(const std::string& moveText, bool* usable) {
    *usable = false;
    char connStr[kConnStringRoom];
    if (!ServiceConnectionString(connStr, sizeof connStr)) {
        Log::WError("The connection string does not fit its %d characters.", static_cast<int>(sizeof connStr - 1));
        return std::string();
    }
    bool failed = false;
    std::string resolved = QuerySQL(connStr, ResolveClausesQuery(moveText).c_str(), true, &failed);
    *usable = !failed && !resolved.empty() && resolved != "NULL";
    return *usable ? resolved : std::string();
}

// Whether the local server has the database; a query that fails counts as no, and sets *failed
// when given.
bool ServerHasDatabase(const std::string& database, bool* failed = nullptr) {
    char connStr[kConnStringRoom];
    bool queryFailed = true;
    std::string answer;
    if (!ServiceConnectionString(connStr, sizeof connStr))
        Log::WError("The connection string does not fit its %d characters.", static_cast<int>(sizeof connStr - 1));
    else
        answer = QuerySQL(connStr, DatabaseExistsQuery(database).c_str(), true, &queryFailed);
    if (failed) *failed = queryFailed;
    return !queryFailed && ReadInt32(answer.c_str()) == 1;
}

// A refused request is closed without an answer; the reason has been logged as a warning.
DWORD Refuse(SOCKET s) {
    // The odd spelling is on purpose: log watchers match the line as it stands.
    Log::WError("Invalid Requested. Connection is closed.");
    closesocket(s);
    return 0;
}

// How a stream 1's restore ended, once its thread is done with it.
enum class Outcome { Restored, Failed, NotRun };

// Ends stream 1's claim on its database. The lines tell a script that streams a chain when the
// next backup of the database can come, or that the chain is broken; after a failed restore the
// service ends once no other restore runs.
void EndClaim(const std::string& database, Outcome outcome) {
    const bool endNow = ReleaseDatabase(database, outcome == Outcome::Failed);
    switch (outcome) {
        case Outcome::Restored:
            Log::WInfo("The restore of the database [%s] has ended; its next backup can come.", database.c_str());
            break;
        case Outcome::Failed:
            Log::WError(
                "The restore of the database [%s] failed; the service takes no new backup and ends with status 255 "
                "once the restores still running have ended.",
                database.c_str());
            break;
        case Outcome::NotRun:
            Log::WInfo("Nothing was restored into the database [%s]; its next backup can come.", database.c_str());
            break;
    }
    if (!endNow) return;
    Log::WError("No restore runs any more: the service ends with status 255 after a failed restore.");
    ExitProcess(static_cast<UINT>(-1));
}

// Connections that have not sent their request yet, by peer address and in all; the listener
// admits a connection only within both bounds.
std::mutex s_intakeLock;
std::map<std::string, size_t> s_intakeOfPeer;
size_t s_intake = 0;

// A connection's place in the intake, from its admission until its request has come.
class Intake {
public:
    explicit Intake(const char* peerIp) : peer_(peerIp) {}
    ~Intake() { Leave(); }
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;
    // False when the peer, or all peers together, have as many waiting for their request already.
    static bool Enter(const char* peerIp, bool* peerFull) {
        std::lock_guard<std::mutex> hold(s_intakeLock);
        size_t& ofPeer = s_intakeOfPeer[peerIp];
        *peerFull = ofPeer >= kMaxIntakePerPeer;
        if (*peerFull || s_intake >= kMaxIntake) {
            if (ofPeer == 0) s_intakeOfPeer.erase(peerIp);
            return false;
        }
        ++ofPeer;
        ++s_intake;
        return true;
    }
    void Leave() {
        if (left_) return;
        left_ = true;
        std::lock_guard<std::mutex> hold(s_intakeLock);
        auto it = s_intakeOfPeer.find(peer_);
        // A connection handed over without the listener's admission (nothing counted) leaves none.
        if (it == s_intakeOfPeer.end()) return;
        if (--it->second == 0) s_intakeOfPeer.erase(it);
        --s_intake;
    }

private:
    const std::string peer_;
    bool left_ = false;
};

}  // namespace

bool VersionAccepted(int32_t localVersion, int32_t incomingVersion) {
    const int64_t d = static_cast<int64_t>(localVersion) - incomingVersion;
    if (d > 400 && incomingVersion > 800) return false;
    if (d > 300 && incomingVersion < 900) return false;
    return d >= 0;
}

bool PeerAllowed(const std::string& allowedPeers, const char* peerIp) {
    if (allowedPeers.size() <= 6) return true;
    return allowedPeers.find(std::string(",") + peerIp + ",") != std::string::npos;
}

void DenialLog::Sweep(DWORD now) {
    for (auto it = quiet_.begin(); it != quiet_.end();) {
        if (now - it->second.since < kQuietMs) {
            ++it;
            continue;
        }
        if (it->second.repeats)
            Log::WWarn("Connection[%s] denied %u more times %s within a minute.", it->first.c_str(), it->second.repeats,
                       reason_);
        it = quiet_.erase(it);
    }
    if (overflowing_ && now - overflow_.since >= kQuietMs) {
        Log::WWarn("%u connections from addresses beyond the %u remembered were denied %s within a minute.",
                   overflow_.repeats, static_cast<unsigned>(kMaxAddresses), reason_);
        overflowing_ = false;
    }
}

void DenialLog::Refused(const char* peerIp, DWORD now) {
    Sweep(now);
    auto it = quiet_.find(peerIp);
    if (it != quiet_.end()) {
        if (it->second.repeats++ == 0)
            Log::WWarn("Further connections from [%s] are denied without a line each for a minute.", peerIp);
        return;
    }
    if (quiet_.size() < kMaxAddresses) {
        Log::WError("Connection[%s] denied %s.", peerIp, reason_);
        quiet_[peerIp] = Quiet{now, 0};
        return;
    }
    if (overflowing_) {
        ++overflow_.repeats;
        return;
    }
    Log::WError("Connection[%s] denied %s.", peerIp, reason_);
    Log::WWarn(
        "More than %u addresses were denied within a minute: the refusals of further ones are summed into "
        "one line a minute.",
        static_cast<unsigned>(kMaxAddresses));
    overflowing_ = true;
    overflow_ = Quiet{now, 1};
}

int32_t RecvAll(SOCKET socket, char* buffer, int32_t n, uint32_t boundMs) {
    const size_t want = n > 0 ? static_cast<size_t>(n) : 0;
    int error = 0;
    const size_t count = RecvWithin(socket, buffer, want, boundMs, &error);
    if (count < want) {
        printf("Failed to receive data, sock error code = %d, Err=%d\n", SocketPendingError(socket), error);
        fflush(stdout);
    }
    return static_cast<int32_t>(count);
}

bool AdmitRestorePeer(const char* peerIp) {
    static DenialLog denials("for source auth error");
    static const std::string peerFullText =
        "while " + std::to_string(kMaxIntakePerPeer) + " connections of this peer have sent no request yet";
    static const std::string fullText = "while " + std::to_string(kMaxIntake) + " connections have sent no request yet";
    static DenialLog peerFull(peerFullText.c_str());
    static DenialLog full(fullText.c_str());
    const DWORD now = GetTickCount();
    if (!PeerAllowed(g_allowedPeers, peerIp)) {
        denials.Refused(peerIp, now);
        return false;
    }
    denials.Sweep(now);
    bool ofPeer = false;
    if (!Intake::Enter(peerIp, &ofPeer)) {
        (ofPeer ? peerFull : full).Refused(peerIp, now);
        return false;
    }
    peerFull.Sweep(now);
    full.Sweep(now);
    return true;
}

DWORD HandleRestoreConnection(LPVOID param) {
    // The listener releases its block once this returns; the table keeps a copy of its own.
    const SocketThreadParam own = *static_cast<SocketThreadParam*>(param);
    const SOCKET s = own.socket;

    char peerIp[INET_ADDRSTRLEN] = "";
    unsigned peerPort = own.peerPort;
    if (own.peerIp[0]) {
        snprintf(peerIp, sizeof peerIp, "%s", own.peerIp);
    } else if (!SocketPeer(s, peerIp, sizeof peerIp, &peerPort)) {
        Log::WError("getpeername failed with error: %d", WSAGetLastError());
        closesocket(s);
        return 0;
    }
    Intake intake(peerIp);

    if (!PeerAllowed(g_allowedPeers, peerIp)) {
        Log::WError("Connection[%s] denied for source auth error.", peerIp);
        closesocket(s);
        return 0;
    }
    Log::WInfo("Connection from[%s:%u] is accepted.", peerIp, peerPort);

    // A peer that falls silent or trickles holds neither this thread nor, later, a restore for ever.
    char block[kRequestBlockSize] = {};
    const int32_t got = RecvAll(s, block, static_cast<int32_t>(sizeof block), g_streamIdleMs);
    intake.Leave();
    // A block cut short (the peer closed or fell silent) is no request, whatever its text reads.
    if (got < static_cast<int32_t>(sizeof block)) {
        Log::WWarn("Request from [%s]: the request block ended after %d of %u bytes.", peerIp, static_cast<int>(got),
                   static_cast<unsigned>(sizeof block));
        return Refuse(s);
    }

    RestoreRequest request;
    const RequestFault fault = ParseRequest(block, sizeof block, &request);
    if (fault != RequestFault::None) {
        Log::WWarn("Request from [%s]: %s.", peerIp, RequestFaultText(fault));
        return Refuse(s);
    }

    Log::WDebug("Local Version:%d\tIncoming Version:%d", g_config.LocalVersion, request.version);
    if (!VersionAccepted(g_config.LocalVersion, request.version)) {
        // The odd spelling is on purpose: log watchers match the line as it stands.
        Log::WError("Incompetible SQL Versions. Connection is closed.");
        // No pause: the backup side must meet the close before it sends its stream.
        SocketSend(s, block, sizeof block, MSG_WAITALL);
        SocketShutdown(s, SD_BOTH);
        closesocket(s);
        return 0;
    }

    // Without a file list the RESTORE places the files where the stream's recorded paths say, and
    // a peer writes the stream: only a database the server has already may be restored so.
    if (request.moveText.empty() && !ServerHasDatabase(request.database)) {
        Log::WWarn("Request from [%s]: no file list, and the server has no database [%s].", peerIp,
                   request.database.c_str());
        return Refuse(s);
    }

    const std::string key = RegistrationKey(peerIp, request.keyText);
    uint64_t id = 0;
    const bool first = request.index == 1;
    switch (RegisterConnection(key, own, &id, first ? &request.database : nullptr)) {
        case Registered::Yes: break;
        case Registered::Duplicate:
            Log::WWarn("Request from [%s]: a connection of the same key [%s] waits or is in use.", peerIp, key.c_str());
            return Refuse(s);
        case Registered::Full:
            Log::WWarn("Request from [%s]: %u connections wait for their restore already.", peerIp,
                       static_cast<unsigned>(kMaxWaitingConnections));
            return Refuse(s);
        case Registered::PeerFull:
            Log::WWarn("Request from [%s]: %u connections of this peer wait for their restore already.", peerIp,
                       static_cast<unsigned>(kMaxWaitingPerPeer));
            return Refuse(s);
        case Registered::DatabaseBusy:
            Log::WWarn("Request from [%s]: a restore of the database [%s] runs or waits for its streams already.",
                       peerIp, request.database.c_str());
            return Refuse(s);
        case Registered::Ending:
            Log::WWarn(
                "Request from [%s]: a restore failed; the service takes no new backup and ends once its "
                "running restores have ended.",
                peerIp);
            return Refuse(s);
    }
    // From here on the entry waits in the table; whatever happens, it is watched until it waits no
    // more, and stream 1's claim on its database is ended.
    const auto giveUp = [&](Outcome outcome) {
        WatchConnection(key, id, 0);
        if (first) EndClaim(request.database, outcome);
        return DWORD{0};
    };

    Log::WDebug("Sending Auth Resp to Backup thread.");
    const int sent = SocketSend(s, block, sizeof block, 0);
    if (sent != static_cast<int>(sizeof block)) {
        Log::WError("The answer to [%s] could not be sent (%s); no restore takes the stream.", key.c_str(),
                    sent < 0 ? strerror(WSAGetLastError()) : "cut short");
        return giveUp(Outcome::NotRun);
    }
    Log::WDebug("Finished to send Auth Resp to Backup thread.");

    // A list the server cannot resolve would leave the files at the paths the stream records.
    std::string resolved;
    if (!request.moveText.empty()) {
        bool usable = false;
        resolved = ResolveMoveList(request.moveText, &usable);
        if (!usable) {
            Log::WError(
                "The file list of [%s] could not be resolved on this server (the query failed, or the server has no "
                "default data or log folder); the request is taken as one without a list.",
                key.c_str());
            bool failed = false;
            if (!ServerHasDatabase(request.database, &failed)) {
                Log::WWarn("Request from [%s]: no usable file list, and the server has no database [%s].", peerIp,
                           request.database.c_str());
                // The odd spelling is on purpose: log watchers match the line as it stands.
                Log::WError("Invalid Requested. Connection is closed.");
                // A server that answers no query (a refused login) refuses the restore itself.
                return giveUp(failed ? Outcome::Failed : Outcome::NotRun);
            }
        }
    }

    std::string middle;
    if (strlen(g_config.Standby) > 1) {
        if (!FolderExists(g_config.Standby)) {
            // The odd spelling is on purpose: log watchers match the line as it stands.
            Log::WError("Critical Error - The direcotry for standby file [%s] did NOT exist.", g_config.Standby);
            ExitProcess(1);
        }
        SYSTEMTIME now;
        GetLocalTime(&now);
        middle = StandbyOption(g_config.Standby, request.database, g_config.BKType[0], now);
    } else {
        middle = strchr(g_config.ROption, 'N') ? "NORECOVERY" : "RECOVERY";
    }
    const bool replace = strchr(g_config.ROption, 'P') && g_config.BKType[0] == 'F';
    const RestoreTemplate tmpl = ComposeServiceRestore(request.kind, request.database, replace, middle, resolved);

    if (!first) {
        WatchConnection(key, id, g_connectionWaitMs);
        return 0;
    }
    // A backup side that gave up while its request waited (a stopped service resumed) has left
    // nothing to restore: its restore would fail on the dead connection.
    if (PeerHasGone(s)) {
        Log::WWarn("Connection[%s] was closed by its peer before its restore began; no restore runs.", key.c_str());
        return giveUp(Outcome::NotRun);
    }
    StreamInfo info{request.database.c_str(), request.kind.c_str(), peerIp, static_cast<uint32_t>(request.count)};
    const bool restored =
        RunRestoreSession(tmpl.text.c_str(), tmpl.marker, static_cast<uint32_t>(request.count), &info);
    // A restore that did not start has not taken this stream: nothing will.
    return giveUp(restored ? Outcome::Restored : Outcome::Failed);
}
