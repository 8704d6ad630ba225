#include <gtest/gtest.h>
#include <zlib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/CryptoMedia.h"
#include "media/MediaKey.h"
#include "tests/media/media_test_util.h"
#include "tests/support/Sockets.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestProcess.h"

namespace {

// Compares without printing megabytes on a mismatch.
::testing::AssertionResult SameBytes(const std::string& expected, const std::string& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    // Scans to the first differing byte, or to the shorter length when one string is a prefix of
    // the other: "abc" against "abcd" reports offset 3.
    size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
    return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes, got " << actual.size()
                                         << ", first difference at offset " << i;
}

// compress turns compression on, and useGzip picks the gzip format over zlib; an empty key means
// the stored form is not enciphered, which the standard-tool test relies on when it decodes such
// files with gunzip alone.
struct Chain {
    const char* label;
    bool compress;
    bool useGzip;
    const char* key;
};

// Covers each compression choice with and without a key, using keys shorter than, equal to and
// longer than sixteen bytes.
const Chain kChains[] = {
    {"plain", false, true, ""}, {"aes", false, true, "pass phrase"},
    {"gzip", true, true, ""},   {"gzip_aes", true, true, "a pass phrase longer than sixteen bytes"},
    {"zlib", true, false, ""},  {"zlib_aes", true, false, "k"},
};

// Writes the data in the given write sizes (cycled), with a hard flush after each write when
// `flushEach`, then closes and destroys the media.
void WriteMedia(const std::string& path, const Chain& c, const std::string& data, const std::vector<size_t>& sizes,
                int level = 6, bool flushEach = false) {
    // The second argument false opens the media for writing; ReadMedia passes true.
    CryptoMedia media(path.c_str(), false, c.compress, c.useGzip, level, c.key);
    size_t done = 0;
    for (size_t i = 0; done < data.size(); ++i) {
        // Write sizes cycle and the last one is cut to what remains: sizes {1, 7} over 10 bytes
        // give writes of 1, 7, 1 and 1.
        size_t n = std::min(sizes[i % sizes.size()], data.size() - done);
        // Write returns the count it took, which must be the whole request; a failed ASSERT here
        // returns only from this helper.
        ASSERT_EQ(static_cast<int32_t>(n), media.Write(data.data() + done, static_cast<int32_t>(n)));
        if (flushEach) media.Flush(true);
        done += n;
    }
    // The explicit Close finishes the stored form, such as a gzip trailer, before any test reads
    // the file.
    media.Close();
}

// Reads the whole media back in calls of readSize bytes.
std::string ReadMedia(const std::string& path, const Chain& c, int32_t readSize) {
    CryptoMedia media(path.c_str(), true, c.compress, c.useGzip, 6, c.key);
    std::string out;
    std::vector<char> buf(static_cast<size_t>(readSize));
    for (;;) {
        // A short read ends the loop, so data of an exact multiple of readSize costs one extra
        // read returning 0: 8192 bytes read 8192 at a time give reads of 8192 and then 0.
        int32_t got = media.Read(buf.data(), readSize);
        EXPECT_GE(got, 0);
        out.append(buf.data(), static_cast<size_t>(got));
        if (got < readSize) break;
    }
    // Once short, every later read returns 0 at once.
    EXPECT_EQ(0, media.Read(buf.data(), readSize));
    EXPECT_TRUE(media.IsEof());
    EXPECT_TRUE(media.IsDrained());
    media.Close();
    return out;
}

// Returns the derived key as hex, so tests can pass it to openssl or compare it with an expected
// text.
std::string KeyHex(const char* keyText) {
    uint8_t key[media_key::kKeySize];
    media_key::MakeKey(keyText, key);
    return mt::Hex(key, sizeof key);
}

// Gives openssl the same key and the media's initial counter as its IV, so openssl's CTR key
// stream matches the media's byte for byte; adding -d makes it decrypt.
std::string OpensslCtr(const char* keyText) {
    return "openssl enc -aes-128-ctr -K " + KeyHex(keyText) + " -iv " +
           mt::Hex(media_key::kInitialCounter, sizeof media_key::kInitialCounter);
}

struct Pattern {
    const char* label;
    size_t length;
    std::vector<size_t> writes;
    bool flushEach = false;  // a hard flush after every write: a gzip member each
};

// Write sizes straddle 8192 on both sides; other patterns are empty, an exact multiple of 8192,
// over a MiB in single writes, and hard-flushed after each write.
const Pattern kPatterns[] = {
    {"empty", 0, {8192}},
    {"one_20000_write", 20000, {20000}},
    {"odd_writes", 100003, {1, 7, 8191, 8192, 8193, 30000}},
    {"multiple_of_8192", 3 * 8192, {8192}},
    {"large_writes", 1500000, {1 << 20}},
    {"flushed_between_writes", 100003, {1, 8192, 30000, 5}, true},
};

// Lets gtest print parameters by their labels instead of dumping the structs' bytes.
void PrintTo(const Chain& c, std::ostream* os) { *os << c.label; }
void PrintTo(const Pattern& p, std::ostream* os) { *os << p.label; }

class CryptoMediaRoundTrip : public ::testing::TestWithParam<std::tuple<Chain, Pattern>> {};

TEST_P(CryptoMediaRoundTrip, ReadGivesBackWhatWriteStored) {
    const Chain& c = std::get<0>(GetParam());
    const Pattern& p = std::get<1>(GetParam());
    kestest::TempDir dir;
    const std::string path = dir / "m.bak";
    const std::string data = mt::PageData(p.length, 7);
    WriteMedia(path, c, data, p.writes, 6, p.flushEach);
    for (int32_t readSize : {1, 4097, 8192, 65536, 1 << 21}) {
        // One-byte reads are tried only on data of at most 30000 bytes.
        if (readSize == 1 && data.size() > 30000) continue;
        EXPECT_TRUE(SameBytes(data, ReadMedia(path, c, readSize))) << "read size " << readSize;
    }
    // Encryption alone changes no length.
    if (!c.compress) {
        // CTR mode adds no padding, so for both the plain and the aes chains the file is exactly
        // as long as the data.
        EXPECT_EQ(data.size(), kestest::readFile(path).size());
    }
}

// Test names join both labels, for example "gzip_aes_odd_writes".
INSTANTIATE_TEST_SUITE_P(Chains, CryptoMediaRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kChains), ::testing::ValuesIn(kPatterns)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
                         });

class CryptoMediaTest : public ::testing::Test {
protected:
    kestest::TempDir dir;
};

TEST_F(CryptoMediaTest, StoredFormIsReadByStandardTools) {
    const std::string raw = mt::PageData(300000, 3);
    kestest::writeFile(dir / "raw", raw);
    // The single quotes keep the shell from splitting or expanding the path.
    const std::string rawPath = "'" + dir / "raw" + "'";
    struct Case {
        Chain chain;
        std::string decode;  // shell command turning the media file (stdin) into the raw stream
    } cases[] = {
        {{"gzip", true, true, ""}, "gunzip -c"},
        {{"gzip", true, true, ""}, "zcat"},
        {{"aes", false, true, "pass phrase"}, OpensslCtr("pass phrase") + " -d"},
        {{"aes_long", false, true, "0123456789abcdefIGNORED"}, OpensslCtr("0123456789abcdef") + " -d"},
        {{"gzip_aes", true, true, "pass phrase"}, OpensslCtr("pass phrase") + " -d | gunzip -c"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.decode);
        const std::string media = dir / "m.bak";
        WriteMedia(media, k.chain, raw, {65536});
        // The parentheses make a whole decode pipeline read the media file as its standard input.
        const kestest::RunResult sh = kestest::shell("(" + k.decode + ") < '" + media + "' > '" + dir / "out" + "'");
        ASSERT_EQ(0, sh.status) << sh.err;
        EXPECT_TRUE(SameBytes(raw, kestest::readFile(dir / "out")));
    }
    // The other way round: what openssl makes of a gzip stream is read back by the media.
    const kestest::RunResult sh =
        kestest::shell("gzip -4 -c < " + rawPath + " | " + OpensslCtr("pass phrase") + " > '" + dir / "ext.bak" + "'");
    ASSERT_EQ(0, sh.status) << sh.err;
    EXPECT_TRUE(SameBytes(raw, ReadMedia(dir / "ext.bak", {"gzip_aes", true, true, "pass phrase"}, 65536)));
}

TEST_F(CryptoMediaTest, EncryptedFileEqualsOpensslOutput) {
    // Long enough for the counter to carry out of its low half.
    const std::string raw = mt::PageData(70000, 11);
    kestest::writeFile(dir / "raw", raw);
    // Keys shorter than sixteen bytes and exactly sixteen bytes long.
    for (const char* key : {"pass phrase", "x", "exactly16bytes!!"}) {
        SCOPED_TRACE(key);
        WriteMedia(dir / "m.bak", {"aes", false, true, key}, raw, {20000});
        const kestest::RunResult sh =
            kestest::shell(OpensslCtr(key) + " < '" + dir / "raw" + "' > '" + dir / "ossl" + "'");
        ASSERT_EQ(0, sh.status) << sh.err;
        // The whole cipher text must equal openssl's output for the same raw input.
        EXPECT_TRUE(SameBytes(kestest::readFile(dir / "ossl"), kestest::readFile(dir / "m.bak")));
    }
}

TEST_F(CryptoMediaTest, OnlyTheFirstSixteenKeyBytesCount) {
    const std::string raw = mt::PageData(20000, 5);
    // These chains compress, so identical files show that compression gives the same output each
    // time and that the keys match; c differs only in its sixteenth byte.
    WriteMedia(dir / "a", {"", true, true, "0123456789abcdef-one"}, raw, {8192});
    WriteMedia(dir / "b", {"", true, true, "0123456789abcdef-two"}, raw, {8192});
    WriteMedia(dir / "c", {"", true, true, "0123456789abcdeX-one"}, raw, {8192});
    EXPECT_TRUE(SameBytes(kestest::readFile(dir / "a"), kestest::readFile(dir / "b")));
    EXPECT_FALSE(SameBytes(kestest::readFile(dir / "a"), kestest::readFile(dir / "c")));
    // A long text's first sixteen bytes become the key unchanged.
    EXPECT_EQ("30313233343536373839616263646566", KeyHex("0123456789abcdef-one"));
    // A short text is completed with the fill bytes.
    std::string expected =
        mt::Hex(reinterpret_cast<const uint8_t*>("abc"), 3) + mt::Hex(media_key::kKeyFill + 3, media_key::kKeySize - 3);
    EXPECT_EQ(expected, KeyHex("abc"));
}

TEST_F(CryptoMediaTest, WrongKeyReadsWrongBytesWithoutCompression) {
    const std::string raw = mt::PageData(20000, 5);
    WriteMedia(dir / "m", {"", false, true, "right"}, raw, {8192});
    // Without compression nothing detects a wrong key: the read succeeds, the length matches and
    // only the bytes differ.
    std::string got = ReadMedia(dir / "m", {"", false, true, "wrong"}, 8192);
    EXPECT_EQ(raw.size(), got.size());
    EXPECT_FALSE(SameBytes(raw, got));
}

TEST_F(CryptoMediaTest, GzipHeaderCarriesLevelInExtraFlags) {
    const struct {
        int level;
        uint8_t extraFlags;
    } cases[] = {{1, 0x04}, {9, 0x02}, {0, 0x00}, {5, 0x00}, {6, 0x00}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.level);
        WriteMedia(dir / "m", {"", true, true, ""}, "some text some text", {100}, k.level);
        const std::string file = kestest::readFile(dir / "m");
        // 18 bytes are the 10-byte gzip header plus the 8-byte trailer.
        ASSERT_GE(file.size(), 18u);
        // Magic, deflate method 8, no flags, a zero modification time, the XFL byte and an OS
        // field of 0.
        const uint8_t header[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, k.extraFlags, 0};
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(header), 10), file.substr(0, 10));
        // The trailer: CRC-32 and length of the raw stream, least significant byte first.
        uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("some text some text"), 19));
        const uint8_t trailer[8] = {
            uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24), 19, 0, 0, 0};
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(trailer), 8), file.substr(file.size() - 8));
    }
}

TEST_F(CryptoMediaTest, LevelOutsideZeroToNineFailsAtConstructionLeavingEmptyFile) {
    for (int level : {10, -1}) {
        for (bool compress : {true, false}) {
            for (bool useGzip : {true, false}) {
                SCOPED_TRACE(testing::Message() << level << compress << useGzip);
                const std::string path = dir / "m";
                kestest::writeFile(path, "old content");
                // The level is checked even when compress is false, and only after the file has
                // been opened for writing, so the old content is already gone and an empty file
                // stays.
                EXPECT_THROW(CryptoMedia(path.c_str(), false, compress, useGzip, level, "key"),
                             CryptoPP::InvalidArgument);
                EXPECT_TRUE(kestest::fileExists(path));
                EXPECT_EQ("", kestest::readFile(path));
            }
        }
    }
}

TEST_F(CryptoMediaTest, CallsInTheWrongDirectionThrowTheirTexts) {
    const std::string path = dir / "m";
    char buf[16] = {};
    {
        CryptoMedia writer(path.c_str(), false, true, true, 6, "k");
        try {
            writer.Read(buf, 16);
            FAIL() << "no throw";
        } catch (const char* text) {
            // Wrong-direction calls throw plain C strings rather than exception objects.
            EXPECT_STREQ("Media is not writable in Read Mode.", text);
        }
        // The media is left as it was.
        EXPECT_EQ(3, writer.Write("abc", 3));
        writer.Close();
    }
    CryptoMedia reader(path.c_str(), true, true, true, 6, "k");
    try {
        reader.Write(buf, 16);
        FAIL() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ("Media is not open in write mode.", text);
    }
    // Likewise the refused Write leaves the reader at its start, so all 3 stored bytes come back.
    EXPECT_EQ(3, reader.Read(buf, 16));
    EXPECT_EQ("abc", std::string(buf, 3));
}

TEST_F(CryptoMediaTest, FilesThatCannotBeOpenedThrowFromTheConstructor) {
    // Opening a missing file to read throws FileStore::OpenErr; creating a file in a missing
    // folder throws FileSink::OpenErr.
    EXPECT_THROW(CryptoMedia((dir / "missing").c_str(), true, false, true, 6, ""), CryptoPP::FileStore::OpenErr);
    EXPECT_THROW(CryptoMedia((dir / "no/such/dir").c_str(), false, true, true, 6, "k"), CryptoPP::FileSink::OpenErr);
}

TEST_F(CryptoMediaTest, WriteErrorsOfTheFileReachTheCaller) {
    // Writes to /dev/full fail with ENOSPC.
    if (!kestest::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::string data = mt::PageData(3 << 20, 4);
    {
        CryptoMedia media("/dev/full", false, false, true, 6, "k");
        EXPECT_EQ(0, media.Write(data.data(), 0));
        // With a key and no compression, a 100-byte Write reports success and the failure first
        // shows at the hard flush.
        EXPECT_EQ(100, media.Write(data.data(), 100));
        EXPECT_THROW(media.Flush(true), CryptoPP::FileSink::WriteErr);
    }
    {
        CryptoMedia media("/dev/full", false, false, true, 6, "");
        // A single 3 MiB Write already pushes bytes to the file and throws from Write itself.
        EXPECT_THROW(media.Write(data.data(), static_cast<int32_t>(data.size())), CryptoPP::FileSink::WriteErr);
    }
    CryptoMedia media("/dev/full", false, true, true, 6, "");
    media.Write(data.data(), 1000);
    // With gzip and no key, 1000 written bytes give no error until Close.
    EXPECT_THROW(media.Close(), CryptoPP::FileSink::WriteErr);
}

TEST_F(CryptoMediaTest, DamagedCompressedFileFailsWithTheLibrarysException) {
    const std::string raw = mt::PageData(50000, 9);
    const Chain gz = {"gzip", true, true, ""};
    WriteMedia(dir / "good", gz, raw, {8192});
    const std::string good = kestest::readFile(dir / "good");
    struct Damage {
        const char* label;
        std::string file;
    } damages[] = {
        {"bad magic", "\x1f\x8c" + good.substr(2)},
        {"bad crc", good.substr(0, good.size() - 8) + std::string(1, char(good[good.size() - 8] ^ 1)) +
                        good.substr(good.size() - 7)},
        {"bad length", good.substr(0, good.size() - 4) + std::string(1, char(good[good.size() - 4] ^ 1)) +
                           good.substr(good.size() - 3)},
        {"cut short", good.substr(0, good.size() / 2)},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.label);
        kestest::writeFile(dir / "bad", d.file);
        EXPECT_THROW(
            {
                CryptoMedia media((dir / "bad").c_str(), true, true, true, 6, "");
                std::vector<char> buf(8192);
                while (media.Read(buf.data(), 8192) == 8192) {
                }
                media.Close();
            },
            CryptoPP::Exception);
    }
}

// The server counts what it flushed: after a hard flush the file on the disk is a whole stream
// that standard tools read to its end while the media is still open (a process killed there
// leaves a file that restores), and the close adds nothing. Data after a flush goes on in a new
// gzip member under the same key stream.
TEST_F(CryptoMediaTest, HardFlushPutsAWholeStreamOnTheDisk) {
    const std::string raw = mt::PageData(100000, 13);
    const std::string path = dir / "m";
    const struct {
        Chain chain;
        std::string decode;  // shell command turning the media file (stdin) into the raw stream
    } cases[] = {
        {{"gzip", true, true, ""}, "gzip -dc"},
        {{"gzip_aes", true, true, "pass phrase"}, OpensslCtr("pass phrase") + " -d | gzip -dc"},
        {{"aes", false, true, "pass phrase"}, OpensslCtr("pass phrase") + " -d"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.chain.label);
        // Decodes the file with the outside tool while the media is still open and compares the
        // output with the first want bytes written.
        const auto decodes = [&](size_t want) {
            const kestest::RunResult sh = kestest::shell("(" + k.decode + ") < '" + path + "' > '" + dir / "out" + "'");
            EXPECT_EQ(0, sh.status) << sh.err;
            EXPECT_TRUE(SameBytes(raw.substr(0, want), kestest::readFile(dir / "out")));
        };
        CryptoMedia media(path.c_str(), false, k.chain.compress, true, 6, k.chain.key);
        media.Write(raw.data(), 60000);
        media.Flush(true);
        decodes(60000);
        const size_t flushed = kestest::readFile(path).size();
        media.Flush(true);
        // A hard flush with nothing new written adds no bytes.
        EXPECT_EQ(flushed, kestest::readFile(path).size()) << "a second flush added bytes";
        // The second chunk starts a second gzip member; gzip -dc joins the members, and the key
        // stream runs on across them, so openssl deciphers the whole file in one pass.
        media.Write(raw.data() + 60000, 40000);
        media.Flush(true);
        decodes(100000);
        const size_t ended = kestest::readFile(path).size();
        media.Close();
        EXPECT_EQ(ended, kestest::readFile(path).size()) << "the close added bytes";
        EXPECT_TRUE(SameBytes(raw, ReadMedia(path, k.chain, 8192)));
    }
    // The zlib format holds one stream only: a hard flush there ends a deflate block and adds an
    // empty stored block (a sync point) after which everything written so far inflates.
    CryptoMedia media(path.c_str(), false, true, false, 6, "");
    media.Write(raw.data(), 30000);
    media.Flush(true);
    const std::string partial = kestest::readFile(path);
    ASSERT_GE(partial.size(), 4u);
    // 00 00 ff ff ends the empty stored block that a zlib sync or full flush emits.
    EXPECT_EQ(std::string("\x00\x00\xff\xff", 4), partial.substr(partial.size() - 4));
    z_stream z;
    std::memset(&z, 0, sizeof z);
    ASSERT_EQ(Z_OK, inflateInit(&z));
    // The buffer holds more than the 30000 bytes flushed, so output space cannot stop the inflate
    // early.
    std::string out(40000, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(partial.data()));
    z.avail_in = static_cast<uInt>(partial.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    // The stream has not ended, so inflate may stop with Z_OK or Z_BUF_ERROR; either is fine once
    // total_out shows all 30000 bytes.
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
    EXPECT_EQ(30000u, z.total_out);
    EXPECT_TRUE(SameBytes(raw.substr(0, 30000), out.substr(0, 30000)));
    inflateEnd(&z);
    media.Write(raw.data() + 30000, 10000);
    media.Close();
    // After Close the zlib stream ends and gives back all 40000 bytes written in two calls.
    EXPECT_TRUE(SameBytes(raw.substr(0, 40000), ReadMedia(path, {"zlib", true, false, ""}, 8192)));
}

// Closing a reading media with compression checks the whole gzip member, also the part its reader
// left unread: a good file closes, a damaged trailer or a cut file throws.
TEST_F(CryptoMediaTest, CloseChecksTheWholeMember) {
    const std::string raw = mt::PageData(200000, 17);
    WriteMedia(dir / "m", {"", true, true, ""}, raw, {8192});
    const std::string good = kestest::readFile(dir / "m");
    std::string crc = good;
    crc[crc.size() - 8] ^= 0x01;
    const struct {
        const char* what;
        std::string stored;
        bool throws;
    } cases[] = {
        {"good", good, false},
        {"a damaged CRC", crc, true},
        {"the last bytes cut off", good.substr(0, good.size() - 4), true},
        {"two whole members", good + good, false},
        {"a second member cut short", good + good.substr(0, 100), true},
        {"bytes after the member", good + "xyz", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kestest::writeFile(dir / "m", c.stored);
        // A 100-byte read leaves nearly all of the member unread, and 300000 reads past the first
        // member, so Close itself must check whatever remains.
        for (int32_t first : {100, 300000}) {
            CryptoMedia media((dir / "m").c_str(), true, true, true, 6, "");
            std::vector<char> buf(static_cast<size_t>(first));
            // The case passes when the damaged files, and only those, throw from either the Read
            // or the Close.
            try {
                media.Read(buf.data(), first);
                media.Close();
                EXPECT_FALSE(c.throws) << "read " << first;
            } catch (const CryptoPP::Exception&) {
                EXPECT_TRUE(c.throws) << "read " << first;
            }
        }
    }
}

// A writing media whose file cannot take its last bytes fails its Close, with the system's reason.
TEST_F(CryptoMediaTest, FullDiskAtTheEndFailsTheClose) {
    for (const Chain& c : kChains) {
        SCOPED_TRACE(c.label);
        CryptoMedia media("/dev/full", false, c.compress, c.useGzip, 6, c.key);
        EXPECT_EQ(1000, media.Write(mt::PageData(1000, 3).data(), 1000));
        EXPECT_THROW(media.Close(), CryptoPP::FileSink::WriteErr);
        // FileError returns the system's errno from the failed write, here ENOSPC, for every
        // chain.
        EXPECT_EQ(ENOSPC, media.FileError());
    }
}

// A writing media named "tcp://..." sends to the fixed address 127.0.0.1:8080.
TEST_F(CryptoMediaTest, TcpNameSendsTheStoredFormToLocalPort8080) {
    // Skips the test when port 8080 cannot be bound.
    const int fd = kestest::bindTcp(8080, false);
    if (fd < 0) GTEST_SKIP() << "port 8080 is in use";
    const std::string raw = mt::PageData(100000, 21);
    // Bound but not listening: the connect is refused and the first data to reach the sink fails.
    {
        CryptoMedia media("tcp://refused", false, false, true, 6, "k");
        // The refused connection surfaces as FileSink::WriteErr from the first Write, not from the
        // constructor.
        EXPECT_THROW(media.Write(raw.data(), 100), CryptoPP::FileSink::WriteErr);
    }
    ASSERT_EQ(0, ::listen(fd, 1));
    // Neither the letter case of the prefix nor the host and port after it change where the data
    // goes.
    for (const char* name : {"tcp://host:1234", "TCP://ignored"}) {
        SCOPED_TRACE(name);
        std::string received;
        // The peer accepts one connection and collects bytes until the sender closes it.
        std::thread peer([&] {
            int c = ::accept(fd, nullptr, nullptr);
            char buf[65536];
            ssize_t r;
            while ((r = ::recv(c, buf, sizeof buf, 0)) > 0) received.append(buf, static_cast<size_t>(r));
            ::close(c);
        });
        // The reference file is written in 30000-byte writes while the socket media writes 30000
        // and then 70000, so a match also shows that the stored form does not depend on write
        // sizes.
        WriteMedia(dir / "m", {"file", true, true, "k"}, raw, {30000});
        {
            CryptoMedia media(name, false, true, true, 6, "k");
            EXPECT_EQ(30000, media.Write(raw.data(), 30000));
            EXPECT_EQ(70000, media.Write(raw.data() + 30000, 70000));
            media.Close();
        }
        // Joined only after Close, which ends the stream so that recv returns 0.
        peer.join();
        EXPECT_TRUE(SameBytes(kestest::readFile(dir / "m"), received));
        EXPECT_FALSE(kestest::fileExists(name));
    }
    ::close(fd);
}

}  // namespace
