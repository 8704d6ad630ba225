// The restore service's table of accepted connections, which ties each one to the device thread
// that serves its stream: a connection thread records its connection (and, for a stream 1, claims
// the database its restore writes), the network mover of the stream's device takes it. The keys
// come from the request (request.h).
#pragma once

#include "media/SocketService.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// One accepted connection in the table: waiting until a restore's device thread takes its socket,
// then in use by that thread until it removes the entry. A socket has one owner at a time: the
// connection thread that recorded it and then watches the waiting entry, or the device thread that
// took it. An entry dropped while it waits (its peer gone, replaced, or its place given to
// another peer) leaves the table at once; its socket is closed by the thread that watches it.
struct Registration {
    SocketThreadParam connection;
    uint64_t id = 0;  // tells this registration from a later one under the same key
    DWORD since = 0;  // GetTickCount() when recorded
    bool taken = false;
};

// Accepted connections by connection key, each with the socket of the very connection whose
// request produced the key. Every access holds g_connectionsLock.
extern std::map<std::string, Registration> g_connections;
extern std::mutex g_connectionsLock;
// Set once a restore has failed: the service then takes no new backup and ends once the restores
// still running have ended (ReleaseDatabase says when). g_connectionsLock guards it.
extern bool g_serviceEnding;

// At most this many connections wait in the table for their restore at once, and at most
// kMaxWaitingPerPeer of them come from one peer address. Once the room is full, a connection of a
// peer that holds fewer takes the place of the oldest waiting stream (not a stream 1) of the peer
// that holds the most, so that no peer, nor a few, can take them all.
constexpr size_t kMaxWaitingConnections = 128;
constexpr size_t kMaxWaitingPerPeer = 16;

// The streams of one backup arrive within a few seconds of each other (each address's connections
// are taken in turn, 250 ms apart). A waiting stream recorded this much earlier than the stream 1
// of the restore that looks for it came for another, older backup: no restore takes it.
constexpr DWORD kStreamSpreadMs = 10000;

enum class Registered {
    Yes,
    Duplicate,     // an entry of the key is in use, or a stream 1 of the key waits
    Full,          // kMaxWaitingConnections entries wait already, none that may give its place
    PeerFull,      // kMaxWaitingPerPeer entries of the key's peer wait already
    DatabaseBusy,  // a restore of the database runs, or its stream 1 waits for it
    Ending,        // a restore failed: the service takes no new backup (only later streams of the
                   // restores still running)
};
// Records a copy of `param` under `key` unless refused; *id then names the new entry. The key's
// peer is its text up to the first "#", its database the next field. A waiting entry of the same
// key that no restore has taken (a stream other than 1) is replaced: its socket is closed by the
// thread that watches it. With `restoreOf` (the database of a stream 1, whose connection starts the
// restore) the database is claimed in the same step, compared without regard to case as the
// server compares names; it stays claimed until ReleaseDatabase.
Registered RegisterConnection(const std::string& key, const SocketThreadParam& param, uint64_t* id,
                              const std::string* restoreOf = nullptr);
// Ends the claim of a database, once its restore has ended (`failed` when it failed or could not
// start) or will not run. After a failed restore the service takes no new backup; true when it
// must end now: a restore has failed and no other restore runs or waits for its streams.
bool ReleaseDatabase(const std::string& database, bool failed = false);
// Takes the waiting entry of `key`, waiting up to `waitMs` for a stream that has not connected yet
// (polling). An entry whose peer has closed or reset the connection without leaving a byte to read
// is dropped instead, and one recorded kStreamSpreadMs before its stream 1 is left: neither is
// ever given to a restore. The socket is the caller's from then on and the key stays in use until
// the caller removes it; INVALID_SOCKET when no such entry appears in time.
SOCKET TakeConnection(const std::string& key, uint32_t waitMs);
// Erases the entry of `key` only while it still holds `socket`, so that an entry a later
// connection recorded under the same key survives.
void RemoveConnection(const std::string& key, SOCKET socket);
// Watches the waiting entry `id` of `key` until it waits no more: taken by a restore, or closed
// and removed here once its peer has gone without leaving a byte to read, once it has waited
// `waitMs` since it was recorded (at once when that time has passed), or once it was dropped.
void WatchConnection(const std::string& key, uint64_t id, uint32_t waitMs);

// How long a service device thread waits for its stream's connection, and so how long a
// connection waits in the table for a restore to take it.
extern uint32_t g_connectionWaitMs;
// How long a stream, or a request, may deliver no byte before it fails: the movers' command wait.
extern uint32_t g_streamIdleMs;
