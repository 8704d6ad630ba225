// The media set of a backup: written under temporary names, put in place only by a commit, and
// never at the cost of the previous set or of another run's files.
#include "engine/mediaset.h"
#include "platform/win32/win32.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kestest::TempDir;

// The folder's names, sorted.
std::vector<std::string> Names(const TempDir& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir / "*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do names.push_back(fd.cFileName);
    while (FindNextFileA(h, &fd));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

// A previous set of two media files and its options file.
struct PreviousSet {
    explicit PreviousSet(const TempDir& dir) : a(dir / "s_1.bak"), b(dir / "s_2.bak"), opts(a + "_opts") {
        kestest::writeFile(a, "old a");
        kestest::writeFile(b, "old b");
        kestest::writeFile(opts, "old list");
    }
    std::string a, b, opts;
};

void WriteSet(const PreviousSet& s, bool withOptions) {
    kestest::writeFile(MediaWritePath(s.a), "new a");
    kestest::writeFile(MediaWritePath(s.b), "new b");
    if (withOptions) {
        kestest::writeFile(MediaWritePath(s.opts), "new list");
    }
}

TEST(EngineMediaSet, WrittenAsideAndPutInPlaceOnlyByTheCommit) {
    for (bool keepOptions : {true, false}) {
        SCOPED_TRACE(keepOptions);
        TempDir dir;
        PreviousSet s(dir);
        ASSERT_TRUE(ClaimMediaSet({s.a, s.b}, s.opts));
        EXPECT_EQ(MediaWritePath(s.a), s.a + kTempSuffix);
        EXPECT_EQ(MediaWritePath(dir / "other.bak"), dir / "other.bak");
        WriteSet(s, keepOptions);
        // Flushed for the server, a stream file takes its second name.
        ASSERT_TRUE(NoteMediaFlushed(s.a));
        ASSERT_TRUE(NoteMediaFlushed(s.a));
        EXPECT_EQ(MediaWritePath(s.a), s.a + kFlushedSuffix);
        EXPECT_FALSE(kestest::fileExists(s.a + kTempSuffix));
        EXPECT_EQ(kestest::readFile(s.a + kFlushedSuffix), "new a");
        // Until the commit the previous set is whole.
        EXPECT_EQ(kestest::readFile(s.a), "old a");
        EXPECT_EQ(kestest::readFile(s.opts), "old list");
        ASSERT_TRUE(CommitMediaSet(keepOptions));
        EXPECT_EQ(kestest::readFile(s.a), "new a");
        EXPECT_EQ(kestest::readFile(s.b), "new b");
        if (keepOptions)
            EXPECT_EQ(kestest::readFile(s.opts), "new list");
        else
            EXPECT_FALSE(kestest::fileExists(s.opts)) << "an earlier list stayed beside the new set";
        const std::vector<std::string> want = keepOptions
                                                  ? std::vector<std::string>{"s_1.bak", "s_1.bak_opts", "s_2.bak"}
                                                  : std::vector<std::string>{"s_1.bak", "s_2.bak"};
        EXPECT_EQ(Names(dir), want);
        EXPECT_EQ(MediaWritePath(s.a), s.a);  // the set is over
    }
}

TEST(EngineMediaSet, DiscardLeavesTheFolderAsItWas) {
    TempDir dir;
    PreviousSet s(dir);
    const std::vector<std::string> before = Names(dir);
    ASSERT_TRUE(ClaimMediaSet({s.a, s.b, dir / "s_3.bak"}, s.opts));
    WriteSet(s, true);
    DiscardMediaSet();
    EXPECT_EQ(Names(dir), before);
    EXPECT_EQ(kestest::readFile(s.a), "old a");
    EXPECT_EQ(kestest::readFile(s.opts), "old list");
}

// Refusals touch nothing of another run and release what the refused claim took.
TEST(EngineMediaSet, RefusedClaimsTouchNothingOfAnotherRun) {
    TempDir dir;
    PreviousSet s(dir);
    ASSERT_TRUE(CreateDirectoryA((dir / "folder").c_str(), nullptr));
    ASSERT_EQ(symlink("s_1.bak", (dir / "link.bak").c_str()), 0);
    // Another run holds s_2.bak's temporary file and has written into it.
    const std::string othersTemp = s.b + kTempSuffix;
    HANDLE other = CreateFileA(othersTemp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    kestest::writeFile(othersTemp, "the other run's data");
    const struct {
        const char* what;
        std::vector<std::string> files;
    } cases[] = {
        {"a file another run writes", {s.a, s.b}},
        {"a file named twice", {s.a, dir / "x.bak", s.a}},
        {"a file named in two spellings", {s.a, dir / "./s_1.bak"}},
        {"a file named and linked to", {dir / "link.bak", s.a}},
        {"the options file named as a media file", {s.a, s.opts}},
        {"a folder that does not exist", {s.a, dir / "none/x.bak"}},
        {"a folder", {s.a, dir / "folder"}},
        {"a name too long for the file system", {s.a, dir / std::string(256, 'n')}},
        {"no name", {s.a, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(ClaimMediaSet(c.files, s.opts));
        EXPECT_EQ(Names(dir), (std::vector<std::string>{"folder", "link.bak", "s_1.bak", "s_1.bak_opts", "s_2.bak",
                                                        "s_2.bak" + std::string(kTempSuffix)}));
        EXPECT_EQ(kestest::readFile(othersTemp), "the other run's data");
        EXPECT_EQ(kestest::readFile(s.a), "old a");
    }
    CloseHandle(other);
    // Once its holder is gone, a leftover is no reason to refuse: it is taken over and emptied.
    ASSERT_TRUE(ClaimMediaSet({s.a, s.b}, ""));
    EXPECT_EQ(kestest::readFile(othersTemp), "");
    DiscardMediaSet();
    EXPECT_FALSE(kestest::fileExists(othersTemp));
}

// A link is followed: the set replaces the file it leads to and the link stays. A device is
// written in place and left alone by the commit.
TEST(EngineMediaSet, LinksAndDevices) {
    TempDir dir;
    ASSERT_TRUE(CreateDirectoryA((dir / "real").c_str(), nullptr));
    kestest::writeFile(dir / "real/s.bak", "old");
    ASSERT_EQ(symlink("real/s.bak", (dir / "link.bak").c_str()), 0);
    ASSERT_TRUE(ClaimMediaSet({dir / "link.bak", "/dev/null"}, ""));
    EXPECT_EQ(MediaWritePath(dir / "link.bak"), dir / "real/s.bak" + kTempSuffix);
    EXPECT_EQ(MediaWritePath("/dev/null"), "/dev/null");
    kestest::writeFile(MediaWritePath(dir / "link.bak"), "new");
    ASSERT_TRUE(CommitMediaSet(false));
    char target[256] = {};
    EXPECT_GT(readlink((dir / "link.bak").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "real/s.bak");
    EXPECT_EQ(kestest::readFile(dir / "real/s.bak"), "new");
    EXPECT_TRUE(GetFileAttributesA("/dev/null") & FILE_ATTRIBUTE_DEVICE);
}

// A name at the file system's limit is valid: its temporary file and its record get shorter names
// of their own, the same for every run.
TEST(EngineMediaSet, SuffixedNamesStayWithinTheNameLimit) {
    const std::string longest(255, 'a');
    const std::string cutTail = std::string(254, 'a') + "b";  // differs only past any cut
    for (const char* folder : {"", "/some/folder/"}) {
        SCOPED_TRACE(folder);
        const std::string f = folder;
        EXPECT_EQ(SuffixedName(f + "s.bak", kTempSuffix, 255), f + "s.bak" + kTempSuffix);
        const std::string a = SuffixedName(f + longest, kTempSuffix, 255);
        EXPECT_EQ(a.size(), f.size() + 255);
        EXPECT_EQ(a.compare(0, f.size(), f), 0) << "not in the same folder: " << a;
        EXPECT_EQ(a.substr(a.size() - strlen(kTempSuffix)), kTempSuffix);
        EXPECT_EQ(a, SuffixedName(f + longest, kTempSuffix, 255)) << "not the same for every run";
        EXPECT_NE(a, SuffixedName(f + cutTail, kTempSuffix, 255)) << "two files share a temporary name";
        EXPECT_NE(a, SuffixedName(f + longest, kRecordSuffix, 255));
    }
    // Just over the limit with the suffix.
    const std::string name(255 - strlen(kTempSuffix) + 1, 'c');
    EXPECT_EQ(SuffixedName(name, kTempSuffix, 255).size(), 255u);
}

// A record is whole or it is none: a cut anywhere, or a changed byte, leaves no record.
TEST(EngineMediaSet, CommitRecordReadsBackWholeOrNotAtAll) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        CommitRecord r;
        r.version = version;
        r.id = "20240102030405.006-0000abcd-1";
        r.renames = {{"/b k/a 1.bak.kestrune-tmp", "/b k/a 1.bak"}, {"/x/12:3\n4.bak.t", "/x/12:3\n4.bak"}};
        r.renames.emplace_back("/x/line\nbreak.t", std::string("/x/line\nbreak"));
        r.renames.emplace_back(std::string("/x/new\nline.t"), std::string("/x/new\nline"));
        r.removals = {"/b k/a 1.bak_opts"};
        if (version == 2) r.parts = {"../other/a 2.bak"};
        const std::string text = FormatCommitRecord(r);
        CommitRecord back;
        ASSERT_TRUE(ParseCommitRecord(text, &back));
        EXPECT_EQ(back.version, version);
        EXPECT_EQ(back.id, r.id);
        EXPECT_EQ(back.renames, r.renames);
        EXPECT_EQ(back.removals, r.removals);
        EXPECT_EQ(back.parts, r.parts);
        for (size_t n = 0; n < text.size(); ++n) {
            CommitRecord none;
            EXPECT_FALSE(ParseCommitRecord(text.substr(0, n), &none)) << "a record cut at " << n << " counts";
            std::string changed = text;
            changed[n] ^= 0x01;
            EXPECT_FALSE(ParseCommitRecord(changed, &none)) << "a record changed at " << n << " counts";
        }
        EXPECT_FALSE(ParseCommitRecord(text + "x", &back));
        CommitRecord empty;
        empty.version = version;
        EXPECT_FALSE(ParseCommitRecord(FormatCommitRecord(empty), &back)) << "a record that renames nothing";
    }
}

// What an interrupted commit left: two final files, their flushed files and records. Only a whole
// commit is completed; anything else loses its records, and its flushed files, which may hold a
// backup the server counted, are kept aside while the previous set stays.
TEST(EngineMediaSet, RollForwardCompletesOnlyAWholeCommit) {
    enum Left { kWhole, kFirstRenamed, kOldBuild, kOneRecord, kCutRecord };
    const struct {
        const char* what;
        Left left;
        bool completed;
    } cases[] = {
        {"every record, nothing renamed yet", kWhole, true},
        {"every record, the first file renamed", kFirstRenamed, true},
        {"an earlier build's records: absolute names, temporary files", kOldBuild, true},
        {"the second record not yet written", kOneRecord, false},
        {"a record cut short", kCutRecord, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        PreviousSet s(dir);
        const char* suffix = c.left == kOldBuild ? kTempSuffix : kFlushedSuffix;
        const std::string ta = s.a + suffix, tb = s.b + suffix;
        kestest::writeFile(ta, "new a");
        kestest::writeFile(tb, "new b");
        CommitRecord r;
        r.id = "1";
        if (c.left == kOldBuild) {
            r.version = 1;
            r.renames = {{ta, s.a}, {tb, s.b}};
            r.removals = {s.opts};
        } else {
            r.renames = {{"s_1.bak" + std::string(suffix), "s_1.bak"}, {"s_2.bak" + std::string(suffix), "s_2.bak"}};
            r.removals = {"s_1.bak_opts"};
        }
        const std::string text = FormatCommitRecord(r);
        kestest::writeFile(s.a + kRecordSuffix, c.left == kCutRecord ? text.substr(0, text.size() - 3) : text);
        if (c.left != kOneRecord) kestest::writeFile(s.b + kRecordSuffix, text);
        if (c.left == kFirstRenamed) {
            ASSERT_TRUE(MoveFileExA(ta.c_str(), s.a.c_str(), MOVEFILE_REPLACE_EXISTING));
        }

        // A run that names only the second file finds the whole set through the record beside it.
        const std::vector<std::string> named = c.left == kOneRecord   ? std::vector<std::string>{s.a}
                                               : c.left == kCutRecord ? std::vector<std::string>{s.a, s.b}
                                                                      : std::vector<std::string>{s.b};
        ASSERT_TRUE(RollForwardMediaSets(named));
        EXPECT_FALSE(kestest::fileExists(s.a + kRecordSuffix));
        EXPECT_FALSE(kestest::fileExists(s.b + kRecordSuffix));
        const std::vector<std::string> names = Names(dir);
        if (c.completed) {
            EXPECT_EQ(kestest::readFile(s.a), "new a");
            EXPECT_EQ(kestest::readFile(s.b), "new b");
            EXPECT_FALSE(kestest::fileExists(s.opts)) << "the earlier list stayed beside the new set";
            EXPECT_EQ(names, (std::vector<std::string>{"s_1.bak", "s_2.bak"}));
        } else {
            EXPECT_EQ(kestest::readFile(s.a), "old a");
            EXPECT_EQ(kestest::readFile(s.b), "old b");
            EXPECT_EQ(kestest::readFile(s.opts), "old list");
            ASSERT_EQ(names.size(), 5u) << "the flushed files are not kept aside";
            EXPECT_EQ(names[1].rfind("s_1.bak" + std::string(kKeptSuffix), 0), 0u) << names[1];
            EXPECT_EQ(kestest::readFile(dir / names[1]), "new a");
            EXPECT_EQ(names[4].rfind("s_2.bak" + std::string(kKeptSuffix), 0), 0u) << names[4];
            EXPECT_EQ(kestest::readFile(dir / names[4]), "new b");
        }
        // Done once: a second look finds nothing to do.
        ASSERT_TRUE(RollForwardMediaSets({s.a, s.b}));
        EXPECT_EQ(Names(dir), names);
    }
}

// A record that names anything but the set's own files beside it is refused whole: nothing it
// names is touched, no open waits on a pipe and no read outgrows the record bound. A backup stops
// there; a restore or verify reads the files as they are.
TEST(EngineMediaSet, CraftedRecordsTouchNothing) {
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> renames;
        std::vector<std::string> removals;
        int version;
    } cases[] = {
        {"a removal in another folder", {{"s_1.bak.kestrune-flushed", "s_1.bak"}}, {"../away/w.bak_opts"}, 2},
        {"a removal by an absolute name", {{"s_1.bak.kestrune-flushed", "s_1.bak"}}, {"AWAY/w.bak_opts"}, 2},
        {"the removal of another file's options", {{"s_1.bak.kestrune-flushed", "s_1.bak"}}, {"s_2.bak_opts"}, 2},
        {"a device as a temporary file", {{"/dev/zero", "s_1.bak"}}, {}, 2},
        {"an old record naming a device", {{"/dev/zero", "DIR/s_1.bak"}}, {}, 1},
        {"an old record's removal elsewhere", {{"DIR/s_1.bak.kestrune-tmp", "DIR/s_1.bak"}}, {"AWAY/w.bak_opts"}, 1},
        {"a file renamed over another", {{"s_2.bak", "s_1.bak"}}, {}, 2},
        {"a pipe at the temporary name", {{"s_1.bak.kestrune-tmp", "s_1.bak"}}, {}, 2},
        {"a folder as the removal", {{"s_1.bak.kestrune-flushed", "s_1.bak"}}, {"s_1.bak_opts"}, 2},
        {"a record beside none of its files", {{"s_2.bak.kestrune-flushed", "s_2.bak"}}, {}, 2},
        {"a folder at the record's name", {}, {}, 2},
        {"a record past the bound", {}, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TempDir away;
        const std::string a = dir / "s_1.bak", b = dir / "s_2.bak", victim = away / "w.bak_opts";
        kestest::writeFile(a, "old a");
        kestest::writeFile(b, "old b");
        kestest::writeFile(dir / "s_2.bak_opts", "b's list");
        kestest::writeFile(a + kFlushedSuffix, "new a");
        kestest::writeFile(b + kFlushedSuffix, "new b");
        kestest::writeFile(victim, "someone's list");
        ASSERT_EQ(mkfifo((a + kTempSuffix).c_str(), 0600), 0);
        const std::string record = a + kRecordSuffix;
        if (!strcmp(c.what, "a folder as the removal")) {
            ASSERT_TRUE(CreateDirectoryA((a + "_opts").c_str(), nullptr));
        }
        if (!strcmp(c.what, "a folder at the record's name")) {
            ASSERT_TRUE(CreateDirectoryA(record.c_str(), nullptr));
        } else if (!strcmp(c.what, "a record past the bound")) {
            kestest::writeFile(record, "kestrune commit record 2\n");
            ASSERT_EQ(truncate(record.c_str(), 200 << 20), 0);
        } else {
            CommitRecord r;
            r.version = c.version;
            r.id = "1";
            auto expand = [&](std::string n) {
                for (const auto& [from, to] : {std::pair<std::string, std::string>{"AWAY", away.path()},
                                               std::pair<std::string, std::string>{"DIR", dir.path()}})
                    if (n.rfind(from, 0) == 0) n = to + n.substr(from.size());
                return n;
            };
            for (const auto& rn : c.renames) r.renames.emplace_back(expand(rn.first), expand(rn.second));
            for (const auto& f : c.removals) r.removals.push_back(expand(f));
            kestest::writeFile(record, FormatCommitRecord(r));
        }
        const std::vector<std::string> before = Names(dir);
        EXPECT_FALSE(RollForwardMediaSets({a}));
        EXPECT_TRUE(PrepareMediaSetsForReading({a}));
        EXPECT_FALSE(ClaimMediaSet({a, b}, a + "_opts"));
        EXPECT_EQ(Names(dir), before);
        EXPECT_EQ(kestest::readFile(a), "old a");
        EXPECT_EQ(kestest::readFile(a + kFlushedSuffix), "new a");
        EXPECT_EQ(kestest::readFile(b + kFlushedSuffix), "new b");
        EXPECT_EQ(kestest::readFile(dir / "s_2.bak_opts"), "b's list");
        EXPECT_EQ(kestest::readFile(victim), "someone's list");
    }
}

// A kept first file takes its options file along as "<kept first file>_opts", the name a restore
// of it reads, whatever the name's length: when the next claim keeps a dead run's flushed files
// aside (a temporary file never flushed is taken over instead), and when a live run keeps its
// counted set.
TEST(EngineMediaSet, AKeptFirstFileTakesItsOptionsFileAlong) {
    for (bool deadRun : {true, false}) {
        for (const std::string& base : {std::string("s"), std::string(240, 's')}) {
            SCOPED_TRACE(std::string(deadRun ? "a dead run's files, " : "a live run's set, ") +
                         std::to_string(base.size()));
            TempDir dir;
            const std::string a = dir / (base + "_1.bak"), b = dir / (base + "_2.bak");
            if (deadRun) {
                kestest::writeFile(a, "old a");
                kestest::writeFile(b, "old b");
                kestest::writeFile(SuffixedName(a, kFlushedSuffix, 255), "new a");
                kestest::writeFile(SuffixedName(a + "_opts", kTempSuffix, 255), "new list");
                kestest::writeFile(SuffixedName(b, kTempSuffix, 255), "dead b, never flushed");
                ASSERT_TRUE(ClaimMediaSet({a, b}, a + "_opts"));
                EXPECT_EQ(kestest::readFile(MediaWritePath(b)), "") << "a file never flushed is taken over";
            } else {
                ASSERT_TRUE(ClaimMediaSet({a, b}, a + "_opts"));
                kestest::writeFile(MediaWritePath(a), "new a");
                kestest::writeFile(MediaWritePath(b), "new b");
                kestest::writeFile(MediaWritePath(a + "_opts"), "new list");
                ASSERT_TRUE(NoteMediaFlushed(a) && NoteMediaFlushed(b));
                NoteBackupCounted();
            }
            DiscardMediaSet();
            const std::vector<std::string> names = Names(dir);
            std::string first;
            for (const std::string& n : names)
                if (kestest::readFile(dir / n) == "new a") first = n;
            ASSERT_FALSE(first.empty()) << ::testing::PrintToString(names);
            EXPECT_NE(first, base + "_1.bak");
            EXPECT_EQ(kestest::readFile(dir / (first + "_opts")), "new list") << ::testing::PrintToString(names);
            EXPECT_EQ(names.size(), deadRun ? 4u : 3u) << ::testing::PrintToString(names);
        }
    }
}

// A set that is not committed: kept aside only when the server may have counted it (it did, or
// it did not say while every stream was flushed for it); a stop fails every later flush.
TEST(EngineMediaSet, AnUncommittedSetIsKeptOnlyWhenItMayBeCounted) {
    enum Outcome { kUnknown, kCounted, kNotCounted };
    const struct {
        const char* what;
        int flushed;
        Outcome outcome;
        bool kept;
    } cases[] = {
        {"one stream not flushed, no outcome", 1, kUnknown, false},
        {"every stream flushed, no outcome", 2, kUnknown, true},
        {"every stream flushed, the statement failed", 2, kNotCounted, false},
        {"counted", 2, kCounted, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        PreviousSet s(dir);
        ASSERT_TRUE(ClaimMediaSet({s.a, s.b}, s.opts));
        WriteSet(s, true);
        for (int k = 0; k < c.flushed; ++k) ASSERT_TRUE(NoteMediaFlushed(k ? s.b : s.a));
        if (c.outcome == kCounted) NoteBackupCounted();
        if (c.outcome == kNotCounted) NoteBackupNotCounted();
        DiscardMediaSet();
        const std::vector<std::string> names = Names(dir);
        EXPECT_EQ(names.size(), c.kept ? 6u : 3u) << ::testing::PrintToString(names);
        EXPECT_EQ(kestest::readFile(s.a), "old a");
        EXPECT_EQ(kestest::readFile(s.opts), "old list");
        EXPECT_FALSE(NoteMediaFlushed(s.a)) << "a flush after the set's end completed";
    }
    TempDir dir;
    PreviousSet s(dir);
    ASSERT_TRUE(ClaimMediaSet({s.a, s.b}, ""));
    ASSERT_TRUE(NoteMediaFlushed(s.a));
    EXPECT_FALSE(StopMediaSetUnlessCounted());
    EXPECT_FALSE(NoteMediaFlushed(s.b)) << "a flush after the stop completed";
    // So the server cannot have counted it, whatever the statement says.
    DiscardMediaSet();
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"s_1.bak", "s_1.bak_opts", "s_2.bak"}));
}

// Whichever thread ends the process, the temporary files of a set not committed go with it.
void ClaimWriteAndEnd(const std::string& a) {
    if (!ClaimMediaSet({a}, a + "_opts")) exit(1);
    kestest::writeFile(MediaWritePath(a), "half a set");
    HANDLE t = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { ExitProcess(7); }, nullptr, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    exit(2);
}

TEST(EngineMediaSetDeathTest, AnEndingFromAnyThreadRemovesTheTemporaryFiles) {
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // The child of a death test runs this test again from its start: it writes into the parent's
    // folder, which it finds in the environment, so that the parent looks at what it left.
    const char kShared[] = "KES_MEDIASET_DEATH_DIR";
    if (const char* folder = getenv(kShared)) {
        ClaimWriteAndEnd(std::string(folder) + "/s_1.bak");
        return;
    }
    TempDir dir;
    const std::string a = dir / "s_1.bak";
    kestest::writeFile(a, "old a");
    setenv(kShared, dir.path().c_str(), 1);
    EXPECT_EXIT(ClaimWriteAndEnd(a), ::testing::ExitedWithCode(7), "");
    unsetenv(kShared);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"s_1.bak"});
    EXPECT_EQ(kestest::readFile(a), "old a");
}

}  // namespace
