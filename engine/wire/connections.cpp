#include "engine/wire/connections.h"

#include "support/Log.h"

#include <cctype>
#include <set>

namespace {

// The table's entry of `key`, null when it has none; the caller holds g_connectionsLock.
Registration* EntryOf(const std::string& key) {
    auto it = g_connections.find(key);
    return it == g_connections.end() ? nullptr : &it->second;
}

// Databases whose restore runs or whose stream 1 waits, folded to upper case, and the sockets of
// entries dropped while they waited, by entry id, until their watchers close them.
// g_connectionsLock guards both.
std::set<std::string> s_restoring;
std::map<uint64_t, SOCKET> s_dropped;

// A database name as the server compares it: without regard to case.
std::string FoldedName(const std::string& name) {
    std::string folded = name;
    for (char& c : folded) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return folded;
}

// The fields of a connection key: peer#database#kind#count#index. The peer comes with its "#", so
// that an address that only begins with another's is another peer.
std::string PeerOf(const std::string& key) { return key.substr(0, key.find('#') + 1); }
std::string DatabaseOf(const std::string& key) {
    const size_t from = key.find('#') + 1;
    return key.substr(from, key.find('#', from) - from);
}
bool IsStreamOne(const std::string& key) { return key.size() > 2 && key.compare(key.size() - 2, 2, "#1") == 0; }
std::string StreamOneKey(const std::string& key) { return key.substr(0, key.rfind('#')) + "#1"; }

// Takes a waiting entry out of the table; its watcher closes its socket. The caller holds the lock.
void Drop(std::map<std::string, Registration>::iterator it) {
    s_dropped[it->second.id] = it->second.connection.socket;
    g_connections.erase(it);
}

// Whether a waiting stream came for an older backup than the restore that looks for it: recorded
// long before that restore's stream 1. The caller holds the lock.
bool CameForAnOlderBackup(const std::string& key, const Registration& r) {
    if (IsStreamOne(key)) return false;
    const Registration* one = EntryOf(StreamOneKey(key));
    return one && static_cast<int32_t>(one->since - r.since) > static_cast<int32_t>(kStreamSpreadMs);
}

// Once the room is full: the oldest waiting stream (not a stream 1, which its restore takes at
// once) of the peer that holds the most gives its place, when that peer holds more than `holds`,
// what the newcomer's peer holds. The caller holds the lock.
bool GivePlace(const std::string& newcomerPeer, size_t holds) {
    std::map<std::string, size_t> held;
    for (const auto& entry : g_connections)
        if (!entry.second.taken && !IsStreamOne(entry.first)) ++held[PeerOf(entry.first)];
    auto most = held.end();
    for (auto it = held.begin(); it != held.end(); ++it)
        if (most == held.end() || it->second > most->second) most = it;
    if (most == held.end() || most->second <= holds) return false;
    auto oldest = g_connections.end();
    for (auto it = g_connections.begin(); it != g_connections.end(); ++it) {
        if (it->second.taken || IsStreamOne(it->first) || PeerOf(it->first) != most->first) continue;
        if (oldest == g_connections.end() || it->second.id < oldest->second.id) oldest = it;
    }
    Log::WWarn(
        "Connection[%s] gives its place in the waiting room to a connection from [%s]: %u connections wait "
        "for their restore already.",
        oldest->first.c_str(), newcomerPeer.substr(0, newcomerPeer.size() - 1).c_str(),
        static_cast<unsigned>(kMaxWaitingConnections));
    Drop(oldest);
    return true;
}

}  // namespace

Registered RegisterConnection(const std::string& key, const SocketThreadParam& param, uint64_t* id,
                              const std::string* restoreOf) {
    static uint64_t lastId = 0;
    const std::string peer = PeerOf(key);
    std::lock_guard<std::mutex> hold(g_connectionsLock);
    size_t waiting = 0, waitingOfPeer = 0;
    for (const auto& entry : g_connections) {
        Log::WDebug("Before adding[%s] %s", key.c_str(), entry.first.c_str());
        if (entry.second.taken) continue;
        ++waiting;
        if (entry.first.compare(0, peer.size(), peer) == 0) ++waitingOfPeer;
    }
    // Two restores must never share one socket, nor two sockets one key. A stream 1 that waits is
    // its restore's: that restore is about to take it.
    auto existing = g_connections.find(key);
    if (existing != g_connections.end() && (existing->second.taken || IsStreamOne(key))) return Registered::Duplicate;
    // After a failed restore only the streams of the restores still running come in.
    if (g_serviceEnding && (restoreOf || !s_restoring.count(FoldedName(DatabaseOf(key))))) return Registered::Ending;
    // Two restores of one database at once would both report success, and the last would win.
    if (restoreOf && s_restoring.count(FoldedName(*restoreOf))) return Registered::DatabaseBusy;
    if (existing != g_connections.end()) {
        // Its peer connects the stream again: the earlier connection came for a backup that gave up.
        Log::WWarn("Connection[%s] is replaced by a later connection of the same stream; the earlier one is closed.",
                   key.c_str());
        Drop(existing);
    } else {
        if (waitingOfPeer >= kMaxWaitingPerPeer) return Registered::PeerFull;
        if (waiting >= kMaxWaitingConnections && !GivePlace(peer, waitingOfPeer)) return Registered::Full;
    }
    if (restoreOf) s_restoring.insert(FoldedName(*restoreOf));
    Registration& r = g_connections[key];
    r.connection = param;
    r.id = *id = ++lastId;
    r.since = GetTickCount();
    r.taken = false;
    return Registered::Yes;
}

bool ReleaseDatabase(const std::string& database, bool failed) {
    std::lock_guard<std::mutex> hold(g_connectionsLock);
    s_restoring.erase(FoldedName(database));
    if (failed) g_serviceEnding = true;
    return g_serviceEnding && s_restoring.empty();
}

SOCKET TakeConnection(const std::string& key, uint32_t waitMs) {
    const uint32_t step = 50;
    for (uint32_t waited = 0;; waited += step) {
        {
            std::lock_guard<std::mutex> hold(g_connectionsLock);
            auto it = g_connections.find(key);
            if (it != g_connections.end() && !it->second.taken) {
                // A stream the server would read from a dead connection fails the whole restore.
                if (PeerHasGone(it->second.connection.socket)) {
                    Log::WWarn("Connection[%s] was closed by its peer before a restore took it.", key.c_str());
                    Drop(it);
                } else if (!CameForAnOlderBackup(key, it->second)) {
                    it->second.taken = true;
                    return it->second.connection.socket;
                }
            }
        }
        if (waited >= waitMs) return INVALID_SOCKET;
        Sleep(step);
    }
}

void RemoveConnection(const std::string& key, SOCKET socket) {
    std::lock_guard<std::mutex> hold(g_connectionsLock);
    const Registration* r = EntryOf(key);
    if (r && r->connection.socket == socket) g_connections.erase(key);
}

void WatchConnection(const std::string& key, uint64_t id, uint32_t waitMs) {
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(g_connectionsLock);
            const auto dropped = s_dropped.find(id);
            if (dropped != s_dropped.end()) {
                closesocket(dropped->second);
                s_dropped.erase(dropped);
                return;
            }
            const Registration* r = EntryOf(key);
            if (!r || r->id != id || r->taken) return;
            // A peer that closed with bytes still unread may have sent its whole stream: only the
            // time bound ends such an entry.
            const bool gone = PeerHasGone(r->connection.socket);
            if (gone || GetTickCount() - r->since >= waitMs) {
                if (gone)
                    Log::WWarn("Connection[%s] was closed by its peer before a restore took it.", key.c_str());
                else
                    Log::WWarn("Connection[%s] was not taken by a restore within %u ms; it is closed.", key.c_str(),
                               waitMs);
                closesocket(r->connection.socket);
                g_connections.erase(key);
                return;
            }
        }
        Sleep(250);
    }
}
