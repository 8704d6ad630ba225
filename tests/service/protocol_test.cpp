// The request block both sides read and write, the connection key and table, local copy names
// and the service's RESTORE batch.
#include "engine/service/service.h"
#include "engine/statements.h"
#include "engine/wire/connections.h"
#include "engine/wire/netmovers.h"
#include "engine/wire/request.h"
#include "support/Log.h"
#include "tests/support/Capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <array>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

// A move list as the backup side writes it: each quote doubled, and each target path starts with a
// %DATA% or %LOG% marker followed by a bare file name. The RefusedRequests cases show ParseRequest
// accepts this shape.
const char kList[] = ", MOVE ''Sales'' TO ''%DATA%Sales.mdf'', MOVE ''Sales_log'' TO ''%LOG%Sales_log.ldf''";

// Pads the text with zero bytes to a full kRequestBlockSize block, the size the service reads.
// Text longer than the block is cut to the block's size. ParseRequest then sees the text up to its
// first zero byte.
RequestFault Parse(const std::string& text, RestoreRequest* out) {
    std::string block(kRequestBlockSize, '\0');
    // Overwrites only the leading bytes, so the block keeps its full length and the rest stays
    // zero.
    block.replace(0, std::min(text.size(), block.size()), text.substr(0, block.size()));
    return ParseRequest(block.data(), block.size(), out);
}

// Empties the connection table, whatever a test left in it.
void ClearConnections() {
    // Takes g_connectionsLock, as every direct read or write of g_connections in these tests does,
    // because connection calls run on other threads too.
    std::lock_guard<std::mutex> hold(g_connectionsLock);
    g_connections.clear();
}

// Zero-initialising first leaves the weekday and milliseconds at zero. Names built from the result
// then depend only on the six given fields, which appear as a 14-digit yyyymmddhhmmss run.
SYSTEMTIME Time(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
    SYSTEMTIME t{};
    t.wYear = y, t.wMonth = mo, t.wDay = d, t.wHour = h, t.wMinute = mi, t.wSecond = s;
    return t;
}

// Checks that BuildRequestText and ParseRequest agree: the move list, a "|", then
// database#kind#count#index, a ":" and the version. Parsing the built text gives back every field
// unchanged.
TEST(Request, WhatTheBackupSideWritesTheServiceReadsBack) {
    struct Case {
        std::string list, db;
        bool isDatabase;
        uint32_t count, index;
        int32_t version;
        std::string text;
    };
    // The third case shows that quotes, brackets, a semicolon and "%s" in a database name travel
    // through the request as plain characters.
    const Case cases[] = {
        {kList, "Sales", true, 3, 2, 1500, std::string(kList) + "|Sales#DATABASE#3#2:1500"},
        {"", "Sales", false, 1, 1, 1600, "|Sales#LOG#1#1:1600"},  // a log backup's request begins with "|"
        {"", "O'Neil [x]; --%s", true, 8, 8, 0, "|O'Neil [x]; --%s#DATABASE#8#8:0"},
    };
    for (const Case& c : cases) {
        std::string text;
        // KindWord maps true to DATABASE and false to LOG, as the expected texts show.
        ASSERT_TRUE(BuildRequestText(c.list, c.db, KindWord(c.isDatabase), c.count, c.index, c.version, &text));
        EXPECT_EQ(text, c.text);
        RestoreRequest r;
        ASSERT_EQ(Parse(text, &r), RequestFault::None) << text;
        EXPECT_EQ(r.moveText, c.list);
        EXPECT_EQ(r.database, c.db);
        EXPECT_EQ(r.kind, KindWord(c.isDatabase));
        // Count and index are built from uint32_t values but parsed into int32_t, hence the casts.
        EXPECT_EQ(r.count, static_cast<int32_t>(c.count));
        EXPECT_EQ(r.index, static_cast<int32_t>(c.index));
        EXPECT_EQ(r.version, c.version);
    }
}

// BuildRequestText refuses a text that would take the whole block. Here "|#LOG#1#1:1500" is 14
// characters, so the database name of 8178 makes 8192 and is refused. One character fewer makes
// 8191 and is built.
TEST(Request, TextThatWouldFillTheBlockIsNotBuilt) {
    std::string text;
    const std::string db(8192 - std::string("|#LOG#1#1:1500").size(), 'd');
    EXPECT_FALSE(BuildRequestText("", db, "LOG", 1, 1, 1500, &text));
    EXPECT_TRUE(BuildRequestText("", db.substr(1), "LOG", 1, 1, 1500, &text));
    EXPECT_EQ(text.size(), 8191u);
}

// The registration key is the peer address, "#", then the parsed key text
// (database#kind#count#index). Stream 1 and stream 3 of one backup therefore register under keys
// that differ only in the last field.
TEST(Request, StreamsOfOneBackupDifferOnlyInTheirIndex) {
    std::string a, b;
    ASSERT_TRUE(BuildRequestText(kList, "Sales", "DATABASE", 3, 1, 1500, &a));
    ASSERT_TRUE(BuildRequestText(kList, "Sales", "DATABASE", 3, 3, 1500, &b));
    RestoreRequest ra, rb;
    ASSERT_EQ(Parse(a, &ra), RequestFault::None);
    ASSERT_EQ(Parse(b, &rb), RequestFault::None);
    // LookupKey rebuilds the same key from parsed fields and a chosen stream number. A device
    // thread can then find each stream's connection without the stream's own request text.
    EXPECT_EQ(RegistrationKey("10.0.0.5", ra.keyText), "10.0.0.5#Sales#DATABASE#3#1");
    EXPECT_EQ(RegistrationKey("10.0.0.5", rb.keyText), "10.0.0.5#Sales#DATABASE#3#3");
    // What a device thread of that restore looks up for stream 3.
    EXPECT_EQ(LookupKey("10.0.0.5", ra.database.c_str(), ra.kind.c_str(), ra.count, 3),
              RegistrationKey("10.0.0.5", rb.keyText));
}

// Maps malformed request texts to the RequestFault that ParseRequest reports. The key lies between
// the last "|" and a ":" that follows it. The count must be 1 to 32, the index 1 to the count, and
// the kind exactly DATABASE or LOG.
TEST(Request, RefusedRequests) {
    // A 256-character database name exceeds the field width, while 255 characters, the case after
    // it, parses.
    const std::string longName(256, 'n');
    struct Case {
        std::string text;
        RequestFault fault;
    };
    // The KeyMismatch cases parse into numbers, but their text differs from what those fields
    // print. RegistrationKey uses the text while LookupKey rebuilds it from the fields, so the two
    // keys would not meet. Trailing blanks before ":" are accepted. In the move list, quotes come
    // in pairs, a quote inside a name as four, and every path after its marker must be a bare name
    // without "/", "\" or "..".
    const Case cases[] = {
        {"", RequestFault::NoKey},
        {"garbage without any separator", RequestFault::NoKey},
        {"|Sales#DATABASE#1#1", RequestFault::NoKey},         // no ":"
        {"|:1500", RequestFault::NoKey},                      // ":" right after the last "|"
        {"|Sales#DATABASE#1#1:1500|", RequestFault::NoKey},   // the last ":" before the last "|"
        {"Sales#DATABASE#1#1:1500", RequestFault::MoveText},  // no "|": the whole text is the move list
        {"|Sales#DATABASE#1:1500", RequestFault::Fields},
        {"|#DATABASE#1#1:1500", RequestFault::Fields},  // empty database name
        {"|Sales##1#1:1500", RequestFault::Fields},
        {"|Sales#DATABASE#x#1:1500", RequestFault::Fields},
        {"|Sales#DATABASE#2147483648#1:1500", RequestFault::Fields},  // 2^31 does not fit the count
        {"|" + longName + "#DATABASE#1#1:1500", RequestFault::FieldWidth},
        {"|" + longName.substr(1) + "#DATABASE#1#1:1500", RequestFault::None},
        {"|Sales#DATABASEDATABASEDATABASE#1#1:1500", RequestFault::FieldWidth},  // 24 characters
        {"|Sales#DATABASE# 1#1:1500", RequestFault::KeyMismatch},
        {"|Sales#DATABASE#+1#1:1500", RequestFault::KeyMismatch},
        {"|Sales#DATABASE#01#1:1500", RequestFault::KeyMismatch},
        {"|Sales#DATABASE#1#1x:1500", RequestFault::KeyMismatch},
        {"|Sales#DATABASE#1#1  :1500", RequestFault::None},  // trailing blanks leave the key as it is
        {"|a|Sales#DATABASE#1#1:1500", RequestFault::KeyMismatch},
        {"|Sales#DATABASE; DROP TABLE t#1#1:1500", RequestFault::Kind},
        {"|Sales#database#1#1:1500", RequestFault::Kind},
        {"|Sales#LOG#0#1:1500", RequestFault::Count},
        {"|Sales#LOG#33#1:1500", RequestFault::Count},
        {"|Sales#LOG#32#32:1500", RequestFault::None},
        {"|Sales#LOG#-1#1:1500", RequestFault::Count},
        {"|Sales#LOG#2#0:1500", RequestFault::Index},
        {"|Sales#LOG#2#3:1500", RequestFault::Index},
        {"|../../etc/x#LOG#1#1:1500", RequestFault::DatabaseName},
        {"|a\\b#LOG#1#1:1500", RequestFault::DatabaseName},
        {"|a\tb#LOG#1#1:1500", RequestFault::DatabaseName},
        {"x|Sales#LOG#1#1:1500", RequestFault::MoveText},
        {", MOVE ''a'' TO ''C:\\a.mdf''|Sales#LOG#1#1:1500", RequestFault::MoveText},  // no marker
        {", MOVE ''a'' TO ''%DATA%a.mdf''', 'x')); DROP DATABASE master; --|Sales#DATABASE#1#1:1500",
         RequestFault::MoveText},
        {", MOVE ''a'b'' TO ''%DATA%a.mdf''|Sales#DATABASE#1#1:1500", RequestFault::MoveText},
        {", MOVE '''' TO ''%DATA%a.mdf''|Sales#DATABASE#1#1:1500", RequestFault::MoveText},
        {", MOVE ''a'' TO ''%LOG%''|Sales#DATABASE#1#1:1500", RequestFault::MoveText},
        {", MOVE ''a [%s]; --'' TO ''%DATA%a.mdf''|Sales#DATABASE#1#1:1500", RequestFault::None},
        // A quote in a name travels four times; any other run of quotes would end the literal early.
        {", MOVE ''O''''Brien'' TO ''%DATA%O''''Brien.mdf''|O'Brien#DATABASE#1#1:1500", RequestFault::None},
        {", MOVE ''''''a'''''' TO ''%LOG%''''''''''|x#DATABASE#1#1:1500", RequestFault::None},
        {", MOVE ''a'''b'' TO ''%DATA%a.mdf''|x#DATABASE#1#1:1500", RequestFault::MoveText},
        {", MOVE ''a''''' TO ''%DATA%a.mdf''|x#DATABASE#1#1:1500", RequestFault::MoveText},
        {", MOVE ''a'' TO ''%DATA%a''''', 'x')); --''|x#DATABASE#1#1:1500", RequestFault::MoveText},
        // A file name is bare: nothing may lead it out of the folder its marker stands for.
        {", MOVE ''a'' TO ''%DATA%../a.mdf''|Sales#DATABASE#1#1:1500", RequestFault::MoveText},
        {", MOVE ''a'' TO ''%DATA%..''|Sales#DATABASE#1#1:1500", RequestFault::MoveText},
        {", MOVE ''a'' TO ''%LOG%/var/log/a.ldf''|Sales#DATABASE#1#1:1500", RequestFault::MoveText},
        {", MOVE ''a'' TO ''%DATA%sub\\a.mdf''|Sales#DATABASE#1#1:1500", RequestFault::MoveText},
        {", MOVE ''a'' TO ''%DATA%a.mdf'', MOVE ''b'' TO ''%LOG%../../b.ldf''|Sales#DATABASE#1#1:1500",
         RequestFault::MoveText},
        {", MOVE ''a/b'' TO ''%DATA%a.b.mdf''|Sales#DATABASE#1#1:1500", RequestFault::None},  // a logical name
    };
    for (const Case& c : cases) {
        RestoreRequest r;
        // Parses a second time only to print the fault's text when the expectation fails.
        EXPECT_EQ(Parse(c.text, &r), c.fault) << c.text << " gave " << RequestFaultText(Parse(c.text, &r));
    }
}

// With no zero byte anywhere in the block, ParseRequest finds no key rather than reading past the
// given size.
TEST(Request, ReadsOnlyUpToTheFirstZeroByteAndWithinTheBlock) {
    std::string block(kRequestBlockSize, 'x');  // no zero byte at all
    RestoreRequest r;
    EXPECT_EQ(ParseRequest(block.data(), block.size(), &r), RequestFault::NoKey);

    std::string text = "|Sales#LOG#1#1:1500";
    text += '\0';
    text += "|Other#LOG#1#1:1600";
    // Only the text before the first zero byte counts, so the second request after it is ignored.
    ASSERT_EQ(Parse(text, &r), RequestFault::None);
    EXPECT_EQ(r.database, "Sales");
    EXPECT_EQ(r.version, 1500);
}

TEST(Request, VersionTextIsItsLeadingNumber) {
    // The version is read as its leading number: leading white space and one sign next to the
    // digits are allowed. Anything after the digits is ignored, no digits give 0, and values
    // beyond int32_t are clamped to its limits. "- 5" gives 0 because the sign is not next to a
    // digit.
    const std::pair<std::string, int32_t> cases[] = {
        {"1500", 1500},
        {"1500abc", 1500},
        {"", 0},
        {"abc", 0},
        {" -7", -7},
        {"\t+12x", 12},
        {"- 5", 0},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
    };
    for (const auto& c : cases) {
        RestoreRequest r;
        ASSERT_EQ(Parse("|Sales#LOG#1#1:" + c.first, &r), RequestFault::None);
        EXPECT_EQ(r.version, c.second) << c.first;
    }
}

TEST(Service, VersionRule) {
    struct Case {
        int32_t local, incoming;
        bool accepted;
    };
    // An incoming version above the local one is refused, and so is one too far below. For a local
    // 1500 the floor is 1100, while 1000 and 850 accept 300 below and no further.
    const Case cases[] = {
        {1500, 1500, true},  {1500, 1100, true}, {1500, 1099, false}, {1500, 1600, false},
        {1500, 1050, false}, {1000, 700, true},  {1000, 699, false},  {850, 850, true},
        {850, 550, true},    {850, 549, false},  {0, 0, true},        {0, 1500, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VersionAccepted(c.local, c.incoming), c.accepted) << c.local << " <- " << c.incoming;
}

TEST(Service, AllowList) {
    struct Case {
        std::string list;
        const char* peer;
        bool allowed;
    };
    // The list is written with commas around every address, and a peer must match one whole entry.
    // A list of six characters or fewer admits everyone.
    const Case cases[] = {
        {",,", "10.1.2.3", true},
        {",1.2.,", "10.1.2.3", true},  // at most 6 characters admits every peer
        {",10.1.2.3,", "10.1.2.3", true},
        {",10.1.2.3,", "10.1.2.30", false},  // only begins with the allowed address
        {",10.1.2.30,", "10.1.2.3", false},
        {",127.0.0.1,10.1.2.3,", "10.1.2.3", true},
        {",127.0.0.1, 10.1.2.3,", "10.1.2.3", false},  // a blank after a comma never matches
    };
    for (const Case& c : cases) EXPECT_EQ(PeerAllowed(c.list, c.peer), c.allowed) << c.list << " " << c.peer;
}

// A single key holds at most one socket, whether it is waiting or already taken. TakeConnection
// with a zero bound returns INVALID_SOCKET at once when nothing waits.
TEST(Service, ConnectionTable) {
    int pair[2], other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    // socketpair gives real descriptors, so the table holds sockets that the test can later check
    // and close itself.
    SocketThreadParam first{static_cast<SOCKET>(pair[0]), {}};
    SocketThreadParam second{static_cast<SOCKET>(other[0]), {}};
    const std::string key = "10.0.0.5#T#LOG#1#1";
    uint64_t id = 0;

    // The empty table yields nothing before the first registration.
    EXPECT_EQ(TakeConnection(key, 0), INVALID_SOCKET);
    EXPECT_EQ(RegisterConnection(key, first, &id), Registered::Yes);
    // One socket per key: a second connection under a waiting key, or one in use, is refused.
    EXPECT_EQ(RegisterConnection(key, second, &id), Registered::Duplicate);
    EXPECT_EQ(TakeConnection(key, 0), first.socket);
    EXPECT_EQ(TakeConnection(key, 0), INVALID_SOCKET);  // taken once, by one restore only
    EXPECT_EQ(RegisterConnection(key, second, &id), Registered::Duplicate);
    // RemoveConnection removes the entry only when the socket given is the one it holds.
    RemoveConnection(key, second.socket);  // not the socket the entry holds: it stays
    EXPECT_EQ(RegisterConnection(key, second, &id), Registered::Duplicate);
    RemoveConnection(key, first.socket);
    EXPECT_EQ(RegisterConnection(key, second, &id), Registered::Yes);  // the key is free again
    EXPECT_EQ(TakeConnection(key, 0), second.socket);
    RemoveConnection(key, second.socket);

    // A stream that connects while its device thread already looks is found within the bound.
    std::thread late([&] {
        // The registration arrives 200 ms after the lookup started. TakeConnection with a 5000 ms
        // bound must keep looking and return this later socket, not give up at first sight of an
        // empty table.
        Sleep(200);
        RegisterConnection(key, first, &id);
    });
    EXPECT_EQ(TakeConnection(key, 5000), first.socket);
    late.join();
    RemoveConnection(key, first.socket);
    // Each of the four descriptors, both ends of both pairs, is closed here.
    for (int fd : {pair[0], pair[1], other[0], other[1]}) close(fd);
}

// The messages a call logs, without their time prefix.
std::vector<std::string> Logged(const std::function<void()>& f) {
    // Log lines are printed only from info level upward. The level goes back to fatal afterwards,
    // so calls outside Logged print nothing.
    Log::SetLogLevel(Log::LOG_INFO);
    const std::string out = kestest::capturedStdout(f);
    Log::SetLogLevel(Log::LOG_FATAL);
    std::vector<std::string> lines;
    size_t start = 0;
    // Only lines ending in a newline are collected. Each loses its first ten characters, the time
    // prefix.
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out.substr(start, nl - start).substr(10));
    return lines;
}

// Whether a descriptor is still open in this process.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Connected socket pairs for table entries: [0] stands for the accepted socket, [1] for the peer.
struct Pairs {
    // Each element keeps both ends of one pair. Next hands the table end [0] and keeps [1] for
    // playing the peer.
    std::vector<std::array<int, 2>> fds;
    SocketThreadParam Next() {
        std::array<int, 2> p{};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p.data()), 0);
        fds.push_back(p);
        return SocketThreadParam{static_cast<SOCKET>(p[0]), {}};
    }
    // Closes only what is still open, since the table's watchers may already have closed some of
    // the table ends.
    ~Pairs() {
        for (const auto& p : fds)
            for (int fd : p)
                if (IsOpen(fd)) close(fd);
    }
};

// Spreads peer numbers over addresses, 200 per third byte: peer 999 gives 10.0.4.199. The database
// name T<i> keeps one peer's keys apart. Count 2 and index 2 make these later streams, which,
// unlike a stream 1, may give up their place.
std::string WaitingKey(size_t peer, size_t i) {
    return "10.0." + std::to_string(peer / 200) + "." + std::to_string(peer % 200) + "#T" + std::to_string(i) +
           "#LOG#2#2";
}

TEST(Service, WaitingRoomIsSharedAmongThePeers) {
    // The number of peers that can each fill their whole share before the room is full.
    const size_t sharers = kMaxWaitingConnections / kMaxWaitingPerPeer;
    struct Case {
        const char* what;
        size_t peers, each;    // the room filled by `peers` peers holding `each` entries
        size_t newcomerHolds;  // entries the newcomer's own peer holds among them
        Registered result;
    };
    // When the room is full, a newcomer is admitted only by taking a place from a peer that holds
    // more than its own peer does. If its peer already holds as many as any other, the
    // registration is Full.
    const Case cases[] = {
        {"a few peers hold their share: the one that holds the most gives a place", sharers, kMaxWaitingPerPeer, 0,
         Registered::Yes},
        {"every peer holds one, and so does the newcomer's", kMaxWaitingConnections, 1, 1, Registered::Full},
        {"every peer holds one, the newcomer's none", kMaxWaitingConnections, 1, 0, Registered::Yes},
    };
    for (const Case& c : cases) {
        Pairs pairs;
        uint64_t id = 0;
        std::vector<std::pair<std::string, uint64_t>> first;  // the oldest entry of each peer
        // Peers take turns inside each round, so first[0] is peer 0's round-0 entry, the oldest in
        // the table.
        for (size_t i = 0; i < c.each; ++i)
            for (size_t peer = 0; peer < c.peers; ++peer) {
                ASSERT_EQ(RegisterConnection(WaitingKey(peer, i), pairs.Next(), &id), Registered::Yes) << c.what;
                if (i == 0) first.emplace_back(WaitingKey(peer, i), id);
            }
        // Peer 0 is one of the peers that filled the room. 999 is used for the newcomer whose
        // peer, per the case, holds nothing.
        const size_t newcomerPeer = c.newcomerHolds ? 0 : 999;
        const std::vector<std::string> lines = Logged([&] {
            EXPECT_EQ(RegisterConnection(WaitingKey(newcomerPeer, 99), pairs.Next(), &id), c.result) << c.what;
        });
        if (c.result == Registered::Yes) {
            // The oldest entry of the first peer that holds the most gave its place; its watcher
            // closes its socket at once.
            ASSERT_EQ(lines.size(), 1u) << c.what;
            EXPECT_NE(lines[0].find("Connection[" + first[0].first + "] gives its place"), std::string::npos)
                << lines[0];
            // The displaced entry is gone, so the watch for its id returns and closes its socket.
            // pairs.fds[0] is the pair created first, the one that entry held.
            WatchConnection(first[0].first, first[0].second, 60000);
            EXPECT_FALSE(IsOpen(pairs.fds[0][0])) << c.what;
            EXPECT_EQ(TakeConnection(first[0].first, 0), INVALID_SOCKET) << c.what;
        }
        ClearConnections();
    }

    // A stream 1 gives no place: its restore is about to take it. A taken entry waits no more.
    Pairs pairs;
    uint64_t id = 0;
    // A room filled only with stream 1 entries has no place to give, so the newcomer is Full.
    // Taking one entry ends its wait and frees a place in the room.
    for (size_t peer = 0; peer < kMaxWaitingConnections; ++peer)
        ASSERT_EQ(RegisterConnection("10.1.0." + std::to_string(peer) + "#T#LOG#1#1", pairs.Next(), &id),
                  Registered::Yes);
    EXPECT_EQ(RegisterConnection(WaitingKey(0, 0), pairs.Next(), &id), Registered::Full);
    EXPECT_NE(TakeConnection("10.1.0.0#T#LOG#1#1", 0), INVALID_SOCKET);
    EXPECT_EQ(RegisterConnection(WaitingKey(0, 0), pairs.Next(), &id), Registered::Yes);
    ClearConnections();
}

TEST(Service, NoRestoreTakesAStaleOrDeadConnection) {
    // kStreamSpreadMs bounds how much earlier than its stream 1 a later stream may have been
    // recorded and still belong to the same backup.
    const DWORD spread = kStreamSpreadMs;
    const std::string one = "10.0.0.5#S#DATABASE#2#1", two = "10.0.0.5#S#DATABASE#2#2";
    // Ages an entry as if it had been recorded `ms` earlier.
    auto age = [](const std::string& key, DWORD ms) {
        // Moves the entry's since time back under the lock, the same as an entry that really
        // arrived ms earlier.
        std::lock_guard<std::mutex> hold(g_connectionsLock);
        g_connections[key].since -= ms;
    };
    struct Case {
        const char* what;
        std::string key;  // the entry a restore looks for
        bool peerCloses;
        DWORD olderThanStreamOne;  // how much earlier than stream 1 it was recorded
        bool taken;
    };
    // Half the spread earlier is taken, while spread plus a second earlier is not. An entry whose
    // peer has closed is never handed out, whichever stream it is.
    const Case cases[] = {
        {"stream 2 of its own backup", two, false, spread / 2, true},
        {"stream 2 recorded for an older backup", two, false, spread + 1000, false},
        {"stream 2 whose peer has closed", two, true, 0, false},
        {"stream 1 whose peer has closed", one, true, 0, false},
    };
    for (const Case& c : cases) {
        Pairs pairs;
        uint64_t idOne = 0, idTwo = 0;
        // Stream 2 registers first, so pairs.fds[0] belongs to it and fds[1] to stream 1. The peer
        // and socket indexes below follow that order.
        ASSERT_EQ(RegisterConnection(two, pairs.Next(), &idTwo), Registered::Yes);
        ASSERT_EQ(RegisterConnection(one, pairs.Next(), &idOne), Registered::Yes);
        age(two, c.olderThanStreamOne);
        const int peer = pairs.fds[c.key == one ? 1 : 0][1];
        if (c.peerCloses) close(peer);
        // The 200 ms bound lets a refused lookup end soon, so these cases stay fast.
        const SOCKET got = TakeConnection(c.key, 200);
        EXPECT_EQ(got != INVALID_SOCKET, c.taken) << c.what;
        if (c.peerCloses) {
            // Dropped: the key is free at once, and the watcher closes the socket.
            EXPECT_EQ(g_connections.count(c.key), 0u) << c.what;
            WatchConnection(c.key, c.key == one ? idOne : idTwo, 60000);
            EXPECT_FALSE(IsOpen(pairs.fds[c.key == one ? 1 : 0][0])) << c.what;
        }
        ClearConnections();
    }

    // A stream 2 that waits is replaced by a later registration of its key from its peer: the
    // restore takes the later one, and the earlier one's watcher closes its socket.
    Pairs pairs;
    uint64_t earlier = 0, later = 0;
    const SocketThreadParam stale = pairs.Next(), fresh = pairs.Next();
    // Unlike the stream 1 key in ConnectionTable, a waiting stream 2 is replaced by a new
    // registration from its peer rather than refused.
    ASSERT_EQ(RegisterConnection(two, stale, &earlier), Registered::Yes);
    EXPECT_EQ(RegisterConnection(two, fresh, &later), Registered::Yes);
    // The watch is tied to the id of the replaced registration. That entry no longer exists, so
    // the watch ends and closes the stale socket.
    WatchConnection(two, earlier, 60000);
    EXPECT_FALSE(IsOpen(static_cast<int>(stale.socket)));
    EXPECT_EQ(TakeConnection(two, 0), fresh.socket);
    // Once taken it is in use: a further registration is refused.
    EXPECT_EQ(RegisterConnection(two, pairs.Next(), &later), Registered::Duplicate);
    ClearConnections();
}

TEST(Service, AfterAFailedRestoreOnlyTheRunningRestoresGoOn) {
    // Only the results of registration and the database claims matter here, so no real socket is
    // needed.
    const SocketThreadParam param{INVALID_SOCKET, {}};
    const std::string sales = "Sales", orders = "Orders", stock = "Stock";
    uint64_t id = 0;
    ASSERT_EQ(RegisterConnection("10.0.0.5#Sales#DATABASE#2#1", param, &id, &sales), Registered::Yes);
    ASSERT_EQ(RegisterConnection("10.0.0.6#Orders#DATABASE#1#1", param, &id, &orders), Registered::Yes);
    // Clearing the table leaves the database claims in place. That is why the later SALES stream
    // below still counts as part of a running restore.
    ClearConnections();
    // Releasing a failed restore starts the service ending. It returns false because the Sales
    // restore still runs.
    EXPECT_FALSE(ReleaseDatabase(orders, true));  // Sales still restores
    struct Case {
        const char* what;
        std::string key;
        const std::string* restoreOf;
        Registered result;
    };
    // While ending, only later streams of a running restore register. The database is matched
    // regardless of case, so SALES reaches Sales.
    const Case cases[] = {
        {"a later stream of the running restore", "10.0.0.5#SALES#DATABASE#2#2", nullptr, Registered::Yes},
        {"a new backup", "10.0.0.7#Stock#DATABASE#1#1", &stock, Registered::Ending},
        {"a stream of no running restore", "10.0.0.7#Stock#DATABASE#2#2", nullptr, Registered::Ending},
    };
    for (const Case& c : cases) EXPECT_EQ(RegisterConnection(c.key, param, &id, c.restoreOf), c.result) << c.what;
    // Returns true once the last running restore has released its database.
    EXPECT_TRUE(ReleaseDatabase(sales));  // the last restore has ended: the service ends now
    ClearConnections();
    std::lock_guard<std::mutex> hold(g_connectionsLock);
    // Resets the flag under the table's lock so later tests can register again.
    g_serviceEnding = false;
}

TEST(Service, OnePeerTakesAtMostItsShareOfTheWaitingRoom) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const SocketThreadParam param{static_cast<SOCKET>(pair[0]), {}};
    uint64_t id = 0;
    auto key = [](const char* peer, size_t i) { return std::string(peer) + "#T" + std::to_string(i) + "#LOG#2#2"; };
    // One socket serves every entry, since none of them is watched or closed here.
    for (size_t i = 0; i < kMaxWaitingPerPeer; ++i)
        ASSERT_EQ(RegisterConnection(key("10.0.0.5", i), param, &id), Registered::Yes);
    // The peer already holds kMaxWaitingPerPeer entries, so one more is refused with PeerFull.
    EXPECT_EQ(RegisterConnection(key("10.0.0.5", 99), param, &id), Registered::PeerFull);
    // An address that only begins with the peer's is another peer.
    EXPECT_EQ(RegisterConnection(key("10.0.0.50", 0), param, &id), Registered::Yes);
    // A taken entry no longer counts toward the peer's share, so the next registration fits.
    EXPECT_EQ(TakeConnection(key("10.0.0.5", 0), 0), param.socket);
    EXPECT_EQ(RegisterConnection(key("10.0.0.5", 99), param, &id), Registered::Yes);
    ClearConnections();
    close(pair[0]);
    close(pair[1]);
}

TEST(Service, OneRestoreOfADatabaseAtATime) {
    const SocketThreadParam param{INVALID_SOCKET, {}};
    uint64_t id = 0;
    const std::string sales = "Sales", upper = "SALES", orders = "Orders";
    struct Case {
        const char* what;
        std::string key;
        const std::string* restoreOf;  // a stream 1 claims its database
        Registered result;
    };
    // A non-null restoreOf makes the registration claim that database, matched regardless of case.
    // A null one registers a later stream without a claim. A DatabaseBusy registration leaves no
    // table entry.
    const std::vector<Case> cases = {
        {"the first restore", "10.0.0.5#Sales#DATABASE#2#1", &sales, Registered::Yes},
        {"another peer, another case", "10.0.0.6#SALES#DATABASE#1#1", &upper, Registered::DatabaseBusy},
        {"the same peer, another case", "10.0.0.5#SALES#LOG#1#1", &upper, Registered::DatabaseBusy},
        {"a later stream of the first", "10.0.0.5#Sales#DATABASE#2#2", nullptr, Registered::Yes},
        {"another database", "10.0.0.6#Orders#DATABASE#1#1", &orders, Registered::Yes},
        // A request refused for its key claims nothing: Orders stays the first restore's.
        {"a duplicate key", "10.0.0.5#Sales#DATABASE#2#1", &orders, Registered::Duplicate},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RegisterConnection(c.key, param, &id, c.restoreOf), c.result) << c.what;
        std::lock_guard<std::mutex> hold(g_connectionsLock);
        // Every registration except DatabaseBusy, including the Duplicate whose key was already
        // present, leaves exactly one entry under its key.
        EXPECT_EQ(g_connections.count(c.key), c.result == Registered::DatabaseBusy ? 0u : 1u) << c.what;
    }
    // Release matches regardless of case, so "sales" frees the claim on Sales.
    ReleaseDatabase("sales");  // the restore has ended
    EXPECT_EQ(RegisterConnection("10.0.0.6#SALES#DATABASE#1#1", param, &id, &upper), Registered::Yes);
    // Orders is still claimed by the first restore, so lower-case "orders" is busy.
    EXPECT_EQ(RegisterConnection("10.0.0.7#orders#DATABASE#1#1", param, &id, &orders), Registered::DatabaseBusy);
    ReleaseDatabase(upper);
    ReleaseDatabase(orders);
    ClearConnections();
}

TEST(Service, RefusedPeersAreLoggedBoundedUnderAFlood) {
    const std::string denied9 = "Connection[10.0.0.9] denied for source auth error.";
    const std::string denied8 = "Connection[10.0.0.8] denied for source auth error.";
    struct Step {
        const char* peer;  // null: a peer was admitted
        DWORD at;
        std::vector<std::string> lines;
    };
    const Step steps[] = {
        {"10.0.0.9", 0, {denied9}},
        {"10.0.0.9", 10, {"Further connections from [10.0.0.9] are denied without a line each for a minute."}},
        {"10.0.0.9", 20, {}},
        {"10.0.0.8", 30, {denied8}},
        {nullptr, 59999, {}},
        {nullptr, 60000, {"Connection[10.0.0.9] denied 2 more times for source auth error within a minute."}},
        {"10.0.0.9", 60001, {denied9}},
        {"10.0.0.8", 60030, {denied8}},  // its minute passed without a repeat: nothing to count
    };
    // The text given here is placed into every line logged for a refusal.
    DenialLog denials("for source auth error");
    for (const Step& step : steps) {
        const auto lines = Logged([&] { step.peer ? denials.Refused(step.peer, step.at) : denials.Sweep(step.at); });
        EXPECT_EQ(lines, step.lines) << step.at;
    }

    // Beyond the addresses it remembers, refusals are summed into one line a minute.
    DenialLog full("for source auth error");
    Logged([&] {
        // Fills the remembered addresses at time 0. The refusals below, all within its first
        // minute, find no room.
        for (size_t i = 0; i < DenialLog::kMaxAddresses; ++i) full.Refused(("10.1." + std::to_string(i)).c_str(), 0);
    });
    const auto flood = Logged([&] {
        // 5000 refusals over 2000 new addresses. The expected output is one line for the first new
        // address and one notice, not a line each.
        for (int i = 0; i < 5000; ++i) full.Refused(("10.2." + std::to_string(i % 2000)).c_str(), 1 + i % 50);
    });
    EXPECT_EQ(flood, (std::vector<std::string>{
                         "Connection[10.2.0] denied for source auth error.",
                         "More than 1024 addresses were denied within a minute: the refusals of further ones are "
                         "summed into one line a minute.",
                     }));
    // A sweep past the minute reports the summed refusals and frees the table.
    const auto sum = Logged([&] { full.Sweep(60001); });
    EXPECT_EQ(sum,
              std::vector<std::string>{"5000 connections from addresses beyond the 1024 remembered were denied for "
                                       "source auth error within a minute."});
    // The table is free again: the next refusal of a new address has its line.
    const auto next = Logged([&] { full.Refused("10.3.0.1", 60002); });
    EXPECT_EQ(next, std::vector<std::string>{"Connection[10.3.0.1] denied for source auth error."});
}

TEST(Service, ARequestBlockHasOneBoundForAllOfIt) {
    struct Case {
        const char* what;
        DWORD pauseMs;  // between the bytes; 0: the whole block at once
        bool whole;
    };
    const Case cases[] = {
        {"the whole block at once", 0, true},
        {"a byte every 20 ms", 20, false},  // each byte well within the bound, the block far beyond it
    };
    for (const Case& c : cases) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        std::atomic<bool> stop{false};
        // The peer either sends the whole block at once, or sends one byte every pauseMs until
        // stop is set.
        std::thread peer([&] {
            if (!c.pauseMs) {
                const std::string all(kRequestBlockSize, 'x');
                send(pair[1], all.data(), all.size(), 0);
                return;
            }
            while (!stop) {
                send(pair[1], "x", 1, 0);
                Sleep(c.pauseMs);
            }
        });
        char block[kRequestBlockSize] = {};
        kestest::StdoutCapture capture;
        const DWORD start = GetTickCount();
        // The 300 ms bound covers the whole block, not each receive. A byte every 20 ms keeps
        // every single receive short, yet the call stops at about 300 ms with fewer bytes than
        // asked.
        const int32_t got = RecvAll(static_cast<SOCKET>(pair[0]), block, sizeof block, 300);
        const DWORD took = GetTickCount() - start;
        const std::string console = capture.Take();
        // The sender stops and is joined before both ends are closed, so it never sends on a
        // closed descriptor.
        stop = true;
        peer.join();
        if (c.whole) {
            EXPECT_EQ(got, static_cast<int32_t>(kRequestBlockSize)) << c.what;
            EXPECT_EQ(console, "") << c.what;
        } else {
            EXPECT_GT(got, 0) << c.what;
            EXPECT_LT(got, static_cast<int32_t>(kRequestBlockSize)) << c.what;
            EXPECT_GE(took, 300u) << c.what;
            EXPECT_LT(took, 5000u) << c.what;
            EXPECT_NE(console.find("Failed to receive data"), std::string::npos) << c.what;
        }
        close(pair[0]);
        close(pair[1]);
    }
}

// The backup side tells a refusal (closed or reset) from a silent service by why the receive of
// the answer stopped short.
TEST(Service, ABoundedReceiveSaysWhyItStoppedShort) {
    // SendsAll and FallsSilent leave the peer open, and ClosesEarly closes it after its 10 bytes.
    enum class Peer { SendsAll, ClosesEarly, FallsSilent };
    struct Case {
        const char* what;
        Peer peer;
        size_t got;
        bool timedOut;
    };
    const Case cases[] = {
        {"the whole block", Peer::SendsAll, 3000, false},
        {"10 bytes, then closed", Peer::ClosesEarly, 10, false},
        {"10 bytes, then nothing", Peer::FallsSilent, 10, true},
    };
    for (const Case& c : cases) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        const std::string bytes(c.peer == Peer::SendsAll ? 3000 : 10, 'x');
        // All bytes are queued before the receive starts, so the receive sees them at once. The
        // assert confirms the pair took all of them.
        ASSERT_EQ(send(pair[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        if (c.peer == Peer::ClosesEarly) close(pair[1]);
        char buffer[3000];
        int error = -1;
        const DWORD start = GetTickCount();
        // RecvWithin returns the bytes it has so far and reports why it stopped through error. A
        // closed peer gives error 0, while silence gives an error that IsReceiveTimeout recognises
        // after the 200 ms bound.
        EXPECT_EQ(RecvWithin(static_cast<SOCKET>(pair[0]), buffer, sizeof buffer, 200, &error), c.got) << c.what;
        EXPECT_EQ(IsReceiveTimeout(error), c.timedOut) << c.what << ": error " << error;
        if (c.peer == Peer::ClosesEarly) {
            EXPECT_EQ(error, 0) << c.what;
        }
        if (c.timedOut) {
            EXPECT_GE(GetTickCount() - start, 200u) << c.what;
        }
        close(pair[0]);
        if (c.peer != Peer::ClosesEarly) close(pair[1]);
    }
}

TEST(Service, WaitingConnectionEndsWhenTakenOrGivenUp) {
    struct Case {
        const char* what;
        bool peerSends;  // the peer sent a byte that is still unread
        bool peerCloses;
        bool taken;  // a restore takes the entry meanwhile
        uint32_t waitMs;
        bool closed;      // the watch closed and removed the entry
        DWORD atLeastMs;  // how long the watch lasted at least
    };
    // A closed peer ends the watch at once, but with a byte still unread the watch lasts its full
    // bound. A silent peer is closed at the bound, and a zero bound closes at once. A taken entry
    // ends the watch without closing, and the key stays in use.
    const Case cases[] = {
        {"peer gone", false, true, false, 60000, true, 0},
        {"peer gone, its bytes unread", true, true, false, 400, true, 400},
        {"peer silent", false, false, false, 400, true, 400},
        {"nothing waits for it any more", false, false, false, 0, true, 0},
        {"taken", false, false, true, 60000, false, 0},
    };
    for (const Case& c : cases) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        const std::string key = "10.0.0.5#W#LOG#2#2";
        uint64_t id = 0;
        ASSERT_EQ(RegisterConnection(key, SocketThreadParam{static_cast<SOCKET>(pair[0]), {}}, &id), Registered::Yes);
        if (c.peerSends) send(pair[1], "x", 1, 0);
        if (c.peerCloses) close(pair[1]);
        std::thread restore;
        // The restore takes the entry while the watch runs. The watch must then return without
        // closing the socket the restore now holds.
        if (c.taken) restore = std::thread([&] { EXPECT_EQ(TakeConnection(key, 5000), static_cast<SOCKET>(pair[0])); });
        const DWORD start = GetTickCount();
        WatchConnection(key, id, c.waitMs);
        const DWORD took = GetTickCount() - start;
        if (restore.joinable()) restore.join();

        EXPECT_GE(took, c.atLeastMs) << c.what;
        EXPECT_LT(took, c.atLeastMs + 5000) << c.what;
        EXPECT_EQ(!IsOpen(pair[0]), c.closed) << c.what;
        uint64_t again = 0;
        // A closed watch has removed the entry, so the key registers again. A taken entry still
        // holds the key, which gives Duplicate.
        EXPECT_EQ(RegisterConnection(key, SocketThreadParam{INVALID_SOCKET, {}}, &again),
                  c.closed ? Registered::Yes : Registered::Duplicate)
            << c.what;
        ClearConnections();
        // When the watch did not close the table end, the test closes it.
        if (!c.closed) close(pair[0]);
        if (!c.peerCloses) close(pair[1]);
    }
}

TEST(LocalCopy, Names) {
    const SYSTEMTIME t = Time(2026, 3, 4, 5, 6, 7);
    struct Case {
        const char* folder;
        const char* kind;
        uint32_t index;
        std::string name;
    };
    // The name is the folder, a "/" added only when missing, then database_, D or L, _, the
    // 14-digit timestamp, _index, and .bak for DATABASE or .trn for LOG.
    const Case cases[] = {
        {"/tmp/cp", "DATABASE", 2, "/tmp/cp/Sales_D_20260304050607_2.bak"},
        {"/tmp/cp/", "LOG", 1, "/tmp/cp/Sales_L_20260304050607_1.trn"},
        {"/abc", "DATABASE", 1, "/abc/Sales_D_20260304050607_1.bak"},  // 4 characters without a "/" at the end
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(WantsLocalCopy(c.folder));
        std::string name;
        ASSERT_TRUE(LocalCopyName(c.folder, "Sales", c.kind, t, c.index, &name));
        EXPECT_EQ(name, c.name);
    }
    // A folder of fewer than four characters, including the empty one, means no local copy.
    EXPECT_FALSE(WantsLocalCopy("/ab"));
    EXPECT_FALSE(WantsLocalCopy(""));

    // 511 characters is the longest name.
    std::string name;
    // "/x/_D_" plus the 14 timestamp digits plus "_1.bak" is 26 characters, so 485 d's give
    // exactly 511. One more d gives 512, which LocalCopyName refuses.
    const std::string fits(511 - std::string("/x/_D_20260304050607_1.bak").size(), 'd');
    EXPECT_TRUE(LocalCopyName("/x", fits, "DATABASE", t, 1, &name));
    EXPECT_EQ(name.size(), 511u);
    EXPECT_FALSE(LocalCopyName("/x", fits + "d", "DATABASE", t, 1, &name));
}

TEST(Statement, WellFormedRequestGivesTheServiceRestore) {
    const char resolved[] = ", MOVE 'Sales' TO '/var/data/Sales.mdf', MOVE 'Sales_log' TO '/var/log/Sales_log.ldf'";
    // The true argument adds REPLACE, as the expected text shows. A database that is online,
    // read-only and in standby is first set to single user. After the restore, a single-user
    // database is set back to multi user.
    RestoreTemplate t = ComposeServiceRestore("DATABASE", "Sales", true, "NORECOVERY", resolved);
    const std::string expected =
        "IF EXISTS(SELECT 1 FROM sys.databases WHERE name='Sales' AND is_read_only=1 AND is_in_standby=1 AND "
        "state=0) ALTER DATABASE [Sales] SET SINGLE_USER WITH ROLLBACK IMMEDIATE; RESTORE DATABASE [Sales] FROM %s "
        "WITH STATS=5, REPLACE, NORECOVERY" +
        std::string(resolved) +
        "; IF EXISTS(SELECT 1 FROM sys.databases WHERE name='Sales' AND user_access=1) ALTER DATABASE [Sales] SET "
        "MULTI_USER WITH ROLLBACK IMMEDIATE; ";
    EXPECT_EQ(t.text, expected);
    // marker is the offset of the "%s" where FillDeviceList puts the device list.
    EXPECT_EQ(t.text.substr(t.marker, 2), "%s");

    const std::wstring set = L"{0A1B2C3D-0000-1111-2222-333344445555}";
    // The first device takes the set name as given, and each further one appends its position from
    // 1 on. Every entry begins with a space, which is why two spaces follow FROM once filled.
    EXPECT_EQ(DeviceList(set.c_str(), 1), " VIRTUAL_DEVICE='{0A1B2C3D-0000-1111-2222-333344445555}'");
    EXPECT_EQ(DeviceList(L"G", 3), " VIRTUAL_DEVICE='G', VIRTUAL_DEVICE='G1', VIRTUAL_DEVICE='G2'");
    // FillDeviceList writes at t.marker instead of searching for "%s", so a "%s" in names or move
    // text stays as written.
    const std::string filled = FillDeviceList(t, DeviceList(L"G", 2));
    EXPECT_NE(filled.find("RESTORE DATABASE [Sales] FROM  VIRTUAL_DEVICE='G', VIRTUAL_DEVICE='G1' WITH STATS=5, "),
              std::string::npos);
}

TEST(Statement, NamesFromThePeerStayInsideTheirQuotes) {
    const std::string db = "x'] %s; DROP DATABASE master; --";
    RestoreTemplate t = ComposeServiceRestore("LOG", db, false, "RECOVERY", ", MOVE 'a' TO '%s/a.mdf'");
    // In literals the database name has its quotes doubled, and inside brackets its "]" is
    // doubled. Its "%s" and the move list's "%s" are left alone because the device list goes only
    // at the marker.
    const std::string filled = FillDeviceList(t, " VIRTUAL_DEVICE='G'");
    EXPECT_NE(filled.find("name='x''] %s; DROP DATABASE master; --' AND is_read_only"), std::string::npos) << filled;
    EXPECT_NE(filled.find("ALTER DATABASE [x']] %s; DROP DATABASE master; --] SET SINGLE_USER"), std::string::npos);
    EXPECT_NE(filled.find("RESTORE LOG [x']] %s; DROP DATABASE master; --] FROM  VIRTUAL_DEVICE='G' WITH STATS=5, "
                          "RECOVERY, MOVE 'a' TO '%s/a.mdf'; "),
              std::string::npos)
        << filled;
    // DatabaseExistsQuery doubles the name's quotes in the same way and selects 1 or 0.
    EXPECT_EQ(DatabaseExistsQuery(db),
              "IF EXISTS(SELECT 1 FROM sys.databases WHERE name='x''] %s; DROP DATABASE master; --') SELECT 1 ELSE "
              "SELECT 0");
}

TEST(Statement, ResolvedNullIsNotPlaced) {
    // A resolved move list of "NULL" adds nothing, so the recovery option is followed straight by
    // the closing statements.
    RestoreTemplate t = ComposeServiceRestore("DATABASE", "Sales", false, "RECOVERY", "NULL");
    EXPECT_NE(t.text.find("WITH STATS=5, RECOVERY; IF EXISTS"), std::string::npos) << t.text;
}

TEST(Statement, StandbyOption) {
    const SYSTEMTIME t = Time(2026, 12, 31, 23, 59, 58);
    EXPECT_EQ(StandbyOption("/srv/sb", "Sales", 'F', t), "Standby='/srv/sb/Sales_F_20261231235958.dat'");
    // A "/" is added only when the folder lacks one. The database name has its quotes doubled
    // inside the quoted path, followed by _, the given letter, the timestamp and .dat.
    EXPECT_EQ(StandbyOption("/srv/sb/", "O'Neil", 'L', t), "Standby='/srv/sb/O''Neil_L_20261231235958.dat'");
}

}  // namespace
