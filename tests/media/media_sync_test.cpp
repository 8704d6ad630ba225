// A media's flush puts what was written on the disk, and a failed read is an error, not the end of
// the data. Run with the file-system fault shim preloaded (see CMakeLists.txt): every fsync of a
// file whose name holds "unsyncable" fails with EIO, "rofs" with EROFS, "einval" with EINVAL;
// every read of a file whose name holds "badread" fails with EIO, and of "lateread" from the
// third read on.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "media/CryptoMedia.h"
#include "media/FileMedia.h"
#include "tests/media/media_test_util.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace {

class MediaSync : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("KES_IOFAULT")) GTEST_SKIP() << "needs the fault shim preloaded";
    }
    kestest::TempDir dir;
};

// A flush of a media on the path (writing 10 bytes first when `write`): 0, or the errno it
// failed with.
struct Kind {
    const char* what;
    std::function<int(const std::string& path, bool write)> flush;
    // Writes `data` to a new media file, then reads it back in pieces of `piece` bytes until a
    // read fails (the errno) or the data ends (0); `got` receives what was read.
    std::function<int(const std::string& path, const std::string& data, size_t piece, std::string* got)> readBack;
};

int PlainFlush(const std::string& path, bool write, int32_t compress) {
    FileMedia m(path.c_str(), write ? 1 : 0, compress, compress ? 6 : 1, 0);
    EXPECT_NE(nullptr, m.file) << path;
    if (!m.file) return -1;
    if (write) {
        EXPECT_EQ(10, m.Write("some bytes", 10));
    }
    errno = 0;
    const int err = m.Flush() == 0 ? 0 : errno;
    m.Close();
    return err;
}

int ChainFlush(const std::string& path, bool write, bool compress, const char* key) {
    CryptoMedia m(path.c_str(), !write, compress, true, 6, key);
    if (write) {
        EXPECT_EQ(10, m.Write("some bytes", 10));
    }
    try {
        m.Flush(true);
    } catch (const CryptoPP::FileSink::WriteErr&) {
        return m.FileError();
    }
    return 0;
}

int PlainReadBack(const std::string& path, const std::string& data, size_t piece, std::string* got, int32_t compress) {
    {
        FileMedia w(path.c_str(), 1, compress, compress ? 6 : 1, 0);
        EXPECT_EQ(static_cast<int32_t>(data.size()), w.Write(data.data(), static_cast<uint32_t>(data.size())));
        EXPECT_EQ(0, w.Close());
    }
    FileMedia r(path.c_str(), 0, compress, 1, 0);
    std::vector<char> buf(piece);
    for (;;) {
        errno = 0;
        const int32_t n = r.Read(buf.data(), static_cast<uint32_t>(piece));
        if (n < 0) return errno;
        got->append(buf.data(), static_cast<size_t>(n));
        if (n < static_cast<int32_t>(piece)) return 0;
    }
}

int ChainReadBack(const std::string& path, const std::string& data, size_t piece, std::string* got, bool compress,
                  const char* key) {
    {
        CryptoMedia w(path.c_str(), false, compress, true, 6, key);
        w.Write(data.data(), static_cast<int32_t>(data.size()));
        w.Close();
    }
    CryptoMedia r(path.c_str(), true, compress, true, 6, key);
    std::vector<char> buf(piece);
    try {
        for (;;) {
            const int32_t n = r.Read(buf.data(), static_cast<int32_t>(piece));
            got->append(buf.data(), static_cast<size_t>(n));
            if (n < static_cast<int32_t>(piece)) return 0;
        }
    } catch (const CryptoPP::FileStore::ReadErr&) {
        return r.FileError();
    }
}

const Kind kKinds[] = {
    {"plain", [](const std::string& p, bool w) { return PlainFlush(p, w, 0); },
     [](const std::string& p, const std::string& d, size_t n, std::string* g) { return PlainReadBack(p, d, n, g, 0); }},
    {"zlib", [](const std::string& p, bool w) { return PlainFlush(p, w, 1); },
     [](const std::string& p, const std::string& d, size_t n, std::string* g) { return PlainReadBack(p, d, n, g, 1); }},
    {"gzip", [](const std::string& p, bool w) { return ChainFlush(p, w, true, ""); },
     [](const std::string& p, const std::string& d, size_t n, std::string* g) {
         return ChainReadBack(p, d, n, g, true, "");
     }},
    {"encrypted", [](const std::string& p, bool w) { return ChainFlush(p, w, false, "k3y"); },
     [](const std::string& p, const std::string& d, size_t n, std::string* g) {
         return ChainReadBack(p, d, n, g, false, "k3y");
     }},
    {"gzip + encrypted", [](const std::string& p, bool w) { return ChainFlush(p, w, true, "k3y"); },
     [](const std::string& p, const std::string& d, size_t n, std::string* g) {
         return ChainReadBack(p, d, n, g, true, "k3y");
     }},
};

// A writing media's flush fails when its file cannot be synced, whatever the reason the system
// gives; a device or a pipe, which hold nothing to sync, is no failure; a reading media's flush
// does not sync.
TEST_F(MediaSync, FlushSyncsTheWrittenFile) {
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // so that opening it to write does not wait
    ASSERT_GE(reader, 0);
    const struct {
        const char* name;
        int err;
    } files[] = {{"unsyncable.bak", EIO}, {"rofs.bak", EROFS}, {"einval.bak", EINVAL}, {"synced.bak", 0}};
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.what);
        for (const auto& f : files) EXPECT_EQ(f.err, k.flush(dir / f.name, true)) << f.name;
        EXPECT_EQ(0, k.flush("/dev/null", true));
        EXPECT_EQ(0, k.flush(fifo, true));
        char drain[4096];
        while (read(reader, drain, sizeof drain) > 0) {
        }
    }
    close(reader);
    // A reading FileMedia holds its file through the same stream a writing one syncs.
    const std::string stored = dir / "unsyncable-in.bak";
    kestest::writeFile(stored, "some bytes");
    for (int32_t compress : {0, 1}) {
        SCOPED_TRACE(compress);
        EXPECT_EQ(0, PlainFlush(stored, false, compress));
    }
}

// A read that fails, at the first read or after some data, gives the system's reason; it is never
// a short count that looks like the end of the data.
TEST_F(MediaSync, FailedReadIsAnErrorNotTheEnd) {
    const std::string data = mt::PageData(3 << 20, 8);
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.what);
        for (const char* name : {"badread.bak", "lateread.bak"}) {
            SCOPED_TRACE(name);
            std::string got;
            EXPECT_EQ(EIO, k.readBack(dir / name, data, 65536, &got));
            EXPECT_LT(got.size(), data.size());
        }
        std::string got;
        EXPECT_EQ(0, k.readBack(dir / "readable.bak", data, 65536, &got));
        EXPECT_TRUE(got == data);
    }
}

}  // namespace
