/*
 * Tests FileMedia: the mode text it builds from mode, compress flag, level and strategy, which
 * open modes write, append or read, the plain file's raw bytes, the gzip output a standard tool
 * decodes and the members that flushes end, write errors surfacing in Flush and Close, descriptors
 * released by dropped media, and damaged gzip data failing reads and close. Each test gets a fresh
 * temporary directory with one path in it, and ReadAll reads that path back in fixed-size pieces.
 */
#include <gtest/gtest.h>

#include <errno.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "media/FileMedia.h"
#include "tests/media/media_test_util.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestProcess.h"

namespace {

// Members initialize in declaration order, so `dir` must stay declared before `path`, which is
// built from it.
class FileMediaTest : public ::testing::Test {
protected:
    kestest::TempDir dir;
    const std::string path = dir / "m.bak";

    // Reads the file to its end; with `damaged`, a read must fail (-1) before the end and the
    // close must fail too.
    std::string ReadAll(int32_t compress, uint32_t readSize, bool damaged = false) {
        FileMedia media(path.c_str(), 0, compress, 1, 0);
        EXPECT_NE(nullptr, media.file);
        std::string out;
        std::vector<char> buf(readSize);
        int32_t got;
        // Reading goes on while a read fills the buffer; a short count ends it. For 300000 bytes
        // in 8192-byte pieces, 36 full reads give 294912 bytes and the 37th returns 5088.
        do {
            got = media.Read(buf.data(), readSize);
            if (got > 0) out.append(buf.data(), static_cast<size_t>(got));
        } while (got == static_cast<int32_t>(readSize));
        // If the last read already failed, -1 is what is compared; otherwise one more read at the
        // end must return 0 for a good file and fail for a damaged one.
        EXPECT_EQ(damaged ? -1 : 0, got < 0 ? -1 : media.Read(buf.data(), readSize));
        EXPECT_EQ(damaged ? EOF : 0, media.Close());
        return out;
    }
};

// The table shows that mode 1 writes, 2 appends and any other mode reads; that level 0 adds "T"
// only when writing; that level and strategy count only when compress is set; that strategies 1 to
// 4 add a letter and 5 adds none; and that level 12 is left out.
TEST(FileMediaModeText, FollowsTheSettings) {
    const struct {
        int32_t mode, compress, level, strategy;
        const char* text;
    } cases[] = {
        {0, 0, 1, 0, "rb"},   {1, 0, 1, 0, "wb"},   {2, 0, 1, 0, "ab"},   {7, 0, 1, 0, "rb"},  {-1, 0, 1, 0, "rb"},
        {1, 0, 0, 0, "wbT"},  {1, 1, 0, 2, "wbT"},  {0, 0, 0, 0, "rb"},   {0, 1, 6, 0, "rb6"}, {1, 1, 9, 1, "wb9f"},
        {1, 1, 1, 2, "wb1h"}, {2, 1, 5, 3, "ab5R"}, {1, 1, 12, 4, "wbF"}, {1, 1, 3, 5, "wb3"}, {1, 0, 9, 2, "wb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, FileMedia::ModeText(c.mode, c.compress, c.level, c.strategy))
            << c.mode << " " << c.compress << " " << c.level << " " << c.strategy;
}

TEST_F(FileMediaTest, OpenModes) {
    // Starts with "old" so that append mode can be seen keeping it.
    kestest::writeFile(path, "old");
    {
        FileMedia media(path.c_str(), 2, 0, 1, 0);
        ASSERT_NE(nullptr, media.file);
        EXPECT_EQ(4, media.Write("+new", 4));
        EXPECT_EQ(0, media.Close());
    }
    EXPECT_EQ("old+new", kestest::readFile(path));
    {
        // Any mode other than 1 and 2 reads.
        FileMedia media(path.c_str(), 5, 0, 1, 0);
        ASSERT_NE(nullptr, media.file);
        char buf[16];
        // A media opened to read accepts no bytes, so Write returns 0, while Read returns all 7
        // bytes of "old+new".
        EXPECT_EQ(0, media.Write("x", 1));
        EXPECT_EQ(7, media.Read(buf, 16));
        EXPECT_EQ(0, media.Close());
    }
    {
        // Mode 1 truncates: after the flush the file is empty, and a zero-length write returns 0.
        FileMedia media(path.c_str(), 1, 0, 1, 0);
        ASSERT_NE(nullptr, media.file);
        EXPECT_EQ(0, media.Write("", 0));
        EXPECT_EQ(0, media.Flush());
        EXPECT_EQ("", kestest::readFile(path));
        EXPECT_EQ(0, media.Close());
    }
    // Neither a missing file nor a missing folder opens, compressed or not; `file` stays null.
    for (int32_t compress : {0, 1}) {
        FileMedia missing((dir / "missing").c_str(), 0, compress, 1, 0);
        EXPECT_EQ(nullptr, missing.file);
        FileMedia noFolder((dir / "no/folder").c_str(), 1, compress, 6, 0);
        EXPECT_EQ(nullptr, noFolder.file);
    }
}

TEST_F(FileMediaTest, PlainFileHoldsTheRawStreamAndReadsStopAtItsEnd) {
    const std::string data = mt::PageData(100000, 1);
    {
        FileMedia media(path.c_str(), 1, 0, 1, 0);
        EXPECT_EQ(60000, media.Write(data.data(), 60000));
        // The flush puts the first 60000 bytes in the file before the media is closed.
        EXPECT_EQ(0, media.Flush());
        EXPECT_EQ(60000u, kestest::readFile(path).size());
        EXPECT_EQ(40000, media.Write(data.data() + 60000, 40000));
        EXPECT_EQ(0, media.Close());
    }
    EXPECT_TRUE(kestest::readFile(path) == data);
    FileMedia media(path.c_str(), 0, 0, 1, 0);
    std::vector<char> buf(65536);
    EXPECT_EQ(65536, media.Read(buf.data(), 65536));
    // 100000 bytes in 65536-byte reads give one full read, then 34464 bytes, then 0 at the end.
    EXPECT_EQ(100000 - 65536, media.Read(buf.data(), 65536));
    EXPECT_EQ(0, media.Read(buf.data(), 65536));
    EXPECT_EQ(0, media.Close());
}

TEST_F(FileMediaTest, CompressedFileIsGzipThatStandardToolsRead) {
    const std::string data = mt::PageData(300000, 2);
    const struct {
        int32_t level, strategy;
    } settings[] = {{1, 0}, {6, 0}, {9, 0}, {5, 1}, {3, 2}, {4, 3}, {2, 4}, {12, 0}};
    for (const auto& s : settings) {
        SCOPED_TRACE(testing::Message() << s.level << "/" << s.strategy);
        {
            FileMedia media(path.c_str(), 1, 1, s.level, s.strategy);
            ASSERT_NE(nullptr, media.file);
            // 300000 bytes go in as four 65536-byte pieces and a last one of 37856 bytes, each
            // returning its own length.
            for (size_t done = 0; done < data.size(); done += 65536)
                ASSERT_EQ(static_cast<int32_t>(std::min<size_t>(65536, data.size() - done)),
                          media.Write(data.data() + done,
                                      static_cast<uint32_t>(std::min<size_t>(65536, data.size() - done))));
            EXPECT_EQ(0, media.Close());
        }
        const std::string stored = kestest::readFile(path);
        // A gzip stream needs at least its 10-byte header and 8-byte trailer.
        ASSERT_GE(stored.size(), 18u);
        // The file begins with the gzip signature.
        EXPECT_EQ("\x1f\x8b", stored.substr(0, 2));
        // Page data compresses, so the file must be smaller than the input at every setting, level
        // 12 included.
        EXPECT_LT(stored.size(), data.size());
        const kestest::RunResult sh = kestest::shell("zcat < '" + path + "' > '" + dir / "out" + "'");
        ASSERT_EQ(0, sh.status) << sh.err;
        EXPECT_TRUE(kestest::readFile(dir / "out") == data);
        EXPECT_TRUE(ReadAll(1, 8192) == data);
        // 777 does not divide 300000, so reads end mid-block and the last one is short.
        EXPECT_TRUE(ReadAll(1, 777) == data);
    }
}

TEST_F(FileMediaTest, CompressedWriteAtLevelZeroStoresTheRawStream) {
    const std::string data = mt::PageData(50000, 3);
    {
        FileMedia media(path.c_str(), 1, 1, 0, 0);
        ASSERT_NE(nullptr, media.file);
        EXPECT_EQ(50000, media.Write(data.data(), 50000));
        EXPECT_EQ(0, media.Close());
    }
    // Level 0 writes the bytes unchanged, yet a compressed reader still returns them.
    EXPECT_TRUE(kestest::readFile(path) == data);
    EXPECT_TRUE(ReadAll(1, 8192) == data);
}

// The server counts what it flushed: after the flush the file is a whole gzip stream that a
// standard tool reads to its end while the media is still open (a process killed there leaves a
// file that restores), and the close adds nothing. Data after a flush goes on in the next member.
TEST_F(FileMediaTest, CompressedFlushEndsAMemberAndAppendAddsOne) {
    const std::string data = mt::PageData(80000, 4);
    // zcat must decode the whole file to exactly the first `want` bytes written.
    const auto zcat = [&](size_t want) {
        const kestest::RunResult sh = kestest::shell("zcat < '" + path + "' > '" + dir / "out" + "'");
        EXPECT_EQ(0, sh.status) << sh.err;
        EXPECT_TRUE(kestest::readFile(dir / "out") == data.substr(0, want));
    };
    {
        FileMedia media(path.c_str(), 1, 1, 6, 0);
        EXPECT_EQ(30000, media.Write(data.data(), 30000));
        EXPECT_EQ(0, media.Flush());
        zcat(30000);
        const size_t flushed = kestest::readFile(path).size();
        EXPECT_EQ(0, media.Flush());
        EXPECT_EQ(flushed, kestest::readFile(path).size());  // a second flush adds no empty member
        // A second reader of the same file, opened while the writer is still open, sees the 30000
        // flushed bytes and no more.
        FileMedia reader(path.c_str(), 0, 1, 6, 0);
        std::vector<char> buf(40000);
        EXPECT_EQ(30000, reader.Read(buf.data(), 40000));
        EXPECT_TRUE(std::string(buf.data(), 30000) == data.substr(0, 30000));
        EXPECT_EQ(0, reader.Close());
        // Bytes written after a flush go into a new member, which the next flush ends.
        EXPECT_EQ(10000, media.Write(data.data() + 30000, 10000));
        EXPECT_EQ(0, media.Flush());
        zcat(40000);
        const size_t ended = kestest::readFile(path).size();
        EXPECT_EQ(0, media.Close());
        // After a flush the close adds no bytes.
        EXPECT_EQ(ended, kestest::readFile(path).size());
    }
    {
        // Append mode adds a third member, and ReadAll reads across all three to the full 80000
        // bytes.
        FileMedia media(path.c_str(), 2, 1, 6, 0);
        EXPECT_EQ(40000, media.Write(data.data() + 40000, 40000));
        EXPECT_EQ(0, media.Close());
    }
    EXPECT_TRUE(ReadAll(1, 65536) == data);
}

TEST_F(FileMediaTest, WriteErrorsShowInFlushAndClose) {
    // Writes to /dev/full fail with ENOSPC.
    if (!kestest::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (int32_t compress : {0, 1}) {
        SCOPED_TRACE(compress);
        FileMedia flushed("/dev/full", 1, compress, 6, 0);
        ASSERT_NE(nullptr, flushed.file);
        // Write's count is not checked; the failure is expected at the flush.
        flushed.Write("some bytes", 10);
        errno = 0;
        EXPECT_EQ(EOF, flushed.Flush());
        EXPECT_EQ(ENOSPC, errno);
        EXPECT_EQ(EOF, flushed.Close());  // what the failed flush lost is not forgotten
        // Without a flush, the failure must show at the close.
        FileMedia closed("/dev/full", 1, compress, 6, 0);
        closed.Write("some bytes", 10);
        EXPECT_EQ(EOF, closed.Close());
    }
}

// The iterator's own descriptor is counted on every call, so counts from two calls still compare.
size_t OpenDescriptors() {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it)
        ++n;
    return n;
}

// A media that a path drops without its Close gives back its file (and the gzip stream's own
// descriptor); one that was closed is not closed twice.
TEST_F(FileMediaTest, DroppedMediaReleasesItsFiles) {
    // An empty file lets mode 0 open it.
    kestest::writeFile(path, std::string());
    const size_t before = OpenDescriptors();
    for (int32_t mode : {0, 1}) {
        for (int32_t compress : {0, 1}) {
            for (bool close : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "mode " << mode << " compress " << compress << " close " << close);
                {
                    FileMedia media(path.c_str(), mode, compress, 6, 0);
                    ASSERT_NE(nullptr, media.file);
                    // An open media holds at least one more descriptor.
                    EXPECT_LT(before, OpenDescriptors());
                    if (mode == 1) {
                        EXPECT_EQ(5, media.Write("bytes", 5));
                    }
                    if (close) {
                        EXPECT_EQ(0, media.Close());
                    }
                }
                // Leaving the scope, with or without Close, must restore the count.
                EXPECT_EQ(before, OpenDescriptors());
            }
        }
    }
}

// A damaged compressed file fails its read, not a short count that looks like the end of the
// data, and its close; the close also checks what a reader that stopped early left unread.
TEST_F(FileMediaTest, DamagedCompressedFileFailsItsClose) {
    const std::string data = mt::PageData(200000, 5);
    {
        FileMedia media(path.c_str(), 1, 1, 6, 0);
        media.Write(data.data(), static_cast<uint32_t>(data.size()));
        ASSERT_EQ(0, media.Close());
    }
    const std::string good = kestest::readFile(path);
    std::string middle = good, crc = good;
    // Flips one byte in the compressed body.
    middle[middle.size() / 2] ^= 0x55;
    // The gzip trailer is a CRC-32 followed by the length, so size - 8 is the CRC's first byte.
    crc[crc.size() - 8] ^= 0x01;
    const struct {
        const char* what;
        std::string stored;
    } cases[] = {
        {"a byte in the middle", middle},
        {"the CRC in the trailer", crc},
        {"the last bytes cut off", good.substr(0, good.size() - 3)},
        {"a second member cut short", good + good.substr(0, 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kestest::writeFile(path, c.stored);
        // Every case must fail a read and the close.
        ReadAll(1, 8192, true);
    }
    // A reader that stops early: the rest is checked at the close, and a good file passes.
    const std::string* const early[] = {&good, &crc};
    for (const std::string* stored : early) {
        kestest::writeFile(path, *stored);
        FileMedia media(path.c_str(), 0, 1, 1, 0);
        char buf[1000];
        const int32_t got = media.Read(buf, sizeof buf);  // a small file's damage may show here already
        if (stored == &good) {
            // Only the good file is sure to give a full first read.
            EXPECT_EQ(1000, got);
        }
        EXPECT_EQ(stored == &good ? 0 : EOF, media.Close());
    }
}

}  // namespace
