/*
 * Tests a layer that offers Win32 calls for threads, events, critical sections, profile files,
 * files, error codes, system queries, process exit, named mutexes and console colours, checking
 * each against the behaviour the Win32 names promise. The binary is its own helper: main sends
 * "--child <mode> ..." runs to childMain before Google Test starts, and tests that need a second
 * process run g_self that way and compare its stdout or exit status. Most thread tests share small
 * structs such as Gate or Waiters with the threads they start, so those structs must outlive the
 * threads. The mutex tests set KESTRUNE_LOCK_DIR for themselves and their children, then unset it.
 */
#include "platform/win32/win32.h"
#include "platform/win32/internal.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using kestest::TempDir;

namespace {

// Set by main only in the parent, before RUN_ALL_TESTS, so every test that starts a child can rely
// on it. In a child run it stays empty because childMain returns first.
std::string g_self;  // this test program, run again as a child

// ---------------------------------------------------------------- threads

DWORD returnParam(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

// Holds a thread at a known point: the manual-reset event starts unsignalled, so waitForGate
// blocks until the test calls SetEvent. done is atomic so the test can poll it while the thread
// runs. Its destructor closes the event, so a Gate must outlive every thread waiting on it.
struct Gate {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> done{false};
    DWORD seenId = 0;
    ~Gate() { CloseHandle(go); }
};

// Records the thread's own id before blocking, so the test can compare it with the id CreateThread
// reported. The return value 99 is the exit code the tests expect.
DWORD waitForGate(LPVOID p) {
    Gate* g = static_cast<Gate*>(p);
    g->seenId = GetCurrentThreadId();
    WaitForSingleObject(g->go, INFINITE);
    g->done = true;
    return 99;
}

// Adds 1 so a thread started through _beginthreadex ends with 100, which tells its result apart
// from the 99 of a CreateThread thread.
unsigned crtWaitForGate(void* p) { return waitForGate(p) + 1; }

// The thread is blocked on the gate, so its exit code reads STILL_ACTIVE and a timed wait expires.
// Once the gate opens, the handle is signalled and the code becomes the procedure's 99.
TEST(Win32Thread, ExitCodeStillActiveThenResult) {
    Gate g;
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, waitForGate, &g, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    // A 30 ms wait that times out shows the handle stays unsignalled while the procedure is still
    // running.
    EXPECT_EQ(WaitForSingleObject(t, 30), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(g.go);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 99u);
    // seenId was written by the thread itself. Reading it after the wait returned shows the id
    // given to the caller is the one the thread sees.
    EXPECT_EQ(g.seenId, id);
    EXPECT_NE(GetCurrentThreadId(), id);
    EXPECT_TRUE(CloseHandle(t));
}

// 0xFFFFFFFF passed through the parameter comes back as the DWORD exit code. Read as int32_t it
// must be -1, so all 32 bits survive and none are cut or sign-mangled.
TEST(Win32Thread, NegativeExitCodeKeepsItsBits) {
    HANDLE t =
        CreateThread(nullptr, 0, returnParam, reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0xFFFFFFFF)), 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(static_cast<int32_t>(code), -1);
    CloseHandle(t);
}

// Two CRT threads wait on separate gates. Opening b's gate first lets wait-any report index 1
// while wait-all still times out. Only after a's gate opens does wait-all succeed.
TEST(Win32Thread, BeginThreadExHandlesWaitAllAndAny) {
    Gate a, b;
    unsigned idA = 0;
    uintptr_t ha = _beginthreadex(nullptr, 0, crtWaitForGate, &a, 0, &idA);
    uintptr_t hb = _beginthreadex(nullptr, 0, crtWaitForGate, &b, 0, nullptr);
    ASSERT_NE(ha, 0u);
    ASSERT_NE(hb, 0u);
    EXPECT_NE(idA, 0u);
    HANDLE hs[2] = {reinterpret_cast<HANDLE>(ha), reinterpret_cast<HANDLE>(hb)};
    // Neither gate is open yet, so both forms of wait must time out. Here wait-any gets 20 ms.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(b.go);
    // b's handle is hs[1], so wait-any reports WAIT_OBJECT_0 + 1.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0 + 1));
    EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(a.go);
    EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    // Both ended: wait-any reports the lowest index.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeThread(hs[0], &code);
    // The procedure's 99 plus the 1 added by crtWaitForGate.
    EXPECT_EQ(code, 100u);
    CloseHandle(hs[0]);
    CloseHandle(hs[1]);
}

// Each case stores a call's result together with the last error read right after it. Braced
// initialisers are evaluated left to right, so each GetLastError sees the call made just before it
// in the same brace.
TEST(Win32Thread, RefusedCallsAndHandles) {
    Gate g;
    HANDLE ev = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    int local = 0;
    // The address of a stack variable, which is never a handle the layer gave out.
    HANDLE bogus = reinterpret_cast<HANDLE>(&local);
    struct Case {
        const char* what;
        DWORD result;
        DWORD expected;
        DWORD error;
    };
    std::vector<Case> cases;
    // Cleared so that the first case's nonzero error can only come from its own call.
    SetLastError(0);
    cases.push_back({"bogus handle", WaitForSingleObject(bogus, 0), WAIT_FAILED, GetLastError()});
    cases.push_back({"NULL handle", WaitForSingleObject(nullptr, 0), WAIT_FAILED, GetLastError()});
    cases.push_back({"count 0", WaitForMultipleObjects(0, &ev, TRUE, 0), WAIT_FAILED, GetLastError()});
    // One more handle than a single wait accepts. All entries are the same signalled event, so
    // only the count can make the wait fail.
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many) h = ev;
    cases.push_back(
        {"count 65", WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, TRUE, 0), WAIT_FAILED, GetLastError()});
    HANDLE mixed[2] = {ev, bogus};
    // One bad handle fails the whole wait-any, even though the event in slot 0 is signalled.
    cases.push_back({"one bad of two", WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED, GetLastError()});
    cases.push_back({"close bogus", static_cast<DWORD>(CloseHandle(bogus)), FALSE, GetLastError()});
    // An event handle is not a thread, so asking for its exit code is refused.
    cases.push_back({"exit code of event", static_cast<DWORD>(GetExitCodeThread(ev, nullptr)), FALSE, GetLastError()});
    // A nonzero creation flags value is refused. The null result is turned into 1 so that it fits
    // the DWORD comparison.
    cases.push_back(
        {"creation flags", CreateThread(nullptr, 0, waitForGate, &g, 4, nullptr) == nullptr, 1, GetLastError()});
    // Each refused call must both report failure and leave a nonzero last error.
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
        EXPECT_NE(c.error, 0u) << c.what;
    }
    // The event survived the refused waits.
    EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(CloseHandle(ev));
    // A handle closed once is refused the second time with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(ev));  // closed twice
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Closing the handle only drops the caller's reference: the thread keeps running and finishes once
// the gate opens. The test polls up to 500 × 2 ms, about one second.
TEST(Win32Thread, HandleClosedWhileRunningThreadEndsCleanly) {
    Gate g;
    HANDLE t = CreateThread(nullptr, 0, waitForGate, &g, 0, nullptr);
    ASSERT_TRUE(CloseHandle(t));
    SetEvent(g.go);
    for (int i = 0; i < 500 && !g.done; ++i) Sleep(2);
    EXPECT_TRUE(g.done);
}

// TerminateThread signals the handle at once with code 7, while the body it abandoned is still
// blocked on the gate.
TEST(Win32Thread, TerminateMarksEndedAndDiscardsTheLaterResult) {
    Gate g;
    HANDLE t = CreateThread(nullptr, 0, waitForGate, &g, 0, nullptr);
    ASSERT_TRUE(TerminateThread(t, 7));
    EXPECT_EQ(WaitForSingleObject(t, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 7u);
    // Terminating a thread that has already ended still succeeds, but the first exit code stays.
    EXPECT_TRUE(TerminateThread(t, 8));  // already ended: the first code stays
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 7u);
    // The abandoned body still runs; when it returns its 99 is discarded.
    EXPECT_FALSE(g.done);
    SetEvent(g.go);
    for (int i = 0; i < 500 && !g.done; ++i) Sleep(2);
    ASSERT_TRUE(g.done);
    // Gives the released body time to return its 99, so the check below would catch that 99
    // overwriting the 7.
    Sleep(20);
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
}

// What a thread releases after its procedure returns (its thread-local objects here, the runtime's
// own buffers in general) is released before a wait on its handle returns.
std::atomic<bool> g_threadLocalGone{false};
// The 200 ms sleep comes before the flag is set. A handle signalled before thread-local
// destructors finish would therefore let the test see false.
struct SlowThreadLocal {
    ~SlowThreadLocal() {
        Sleep(200);
        g_threadLocalGone = true;
    }
};

// The static thread_local is built on first use in this thread and destroyed when the thread ends.
// Taking its address forces it to be built.
DWORD usesThreadLocal(LPVOID) {
    static thread_local SlowThreadLocal slow;
    (void)&slow;
    return 5;
}

// Reset first so a repeated run of this test starts from false.
TEST(Win32Thread, HandleSignalledOnlyAfterTheThreadHasWhollyEnded) {
    g_threadLocalGone = false;
    HANDLE t = CreateThread(nullptr, 0, usesThreadLocal, nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(g_threadLocalGone);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 5u);
    CloseHandle(t);
}

// The thread reads the last error as its first act and returns it, so its exit code shows the
// value a new thread starts with: 0, not the caller's 1234.
TEST(Win32Thread, LastErrorIsPerThread) {
    SetLastError(1234);
    HANDLE t = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return GetLastError(); }, nullptr, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    // Starts at 1 so that an exit code never written would fail the check for 0.
    DWORD code = 1;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_EQ(code, 0u);
    CloseHandle(t);
}

// ---------------------------------------------------------------- events and locks

TEST(Win32Event, ManualStaysSignalledAutoIsConsumed) {
    // manual starts unsignalled. autoEv, the auto-reset event, starts signalled.
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE autoEv = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    ResetEvent(manual);
    // After ResetEvent the manual event stays unsignalled, so a 10 ms wait times out.
    EXPECT_EQ(WaitForSingleObject(manual, 10), static_cast<DWORD>(WAIT_TIMEOUT));

    // The first successful wait consumes the auto-reset event, so the second wait times out.
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Wait-any consumes only the object it reports.
    HANDLE autoB = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    // Both auto events are now signalled. Each wait-any consumes only slot 0, then slot 1, and the
    // third wait finds neither.
    SetEvent(autoEv);
    HANDLE both[2] = {autoEv, autoB};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0 + 1));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(manual);
    CloseHandle(autoEv);
    CloseHandle(autoB);
}

// The helper thread sleeps 30 ms and then sets the event, so the main thread is most likely
// already blocked when the set happens. The wait is capped at 10 s.
TEST(Win32Event, WaiterWakesOnSetFromAnotherThread) {
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            Sleep(30);
            SetEvent(static_cast<HANDLE>(p));
            return 0;
        },
        ev, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(ev, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(ev);
}

// Shared by six waiting threads. woken counts the waits that succeeded and is atomic because they
// all increment it.
struct Waiters {
    HANDLE ev;
    std::atomic<int> woken{0};
};

// Counts only successful waits. A failed wait returns 1 without counting, so it can't pass for a
// release.
DWORD waitAndCount(LPVOID p) {
    Waiters* w = static_cast<Waiters*>(p);
    if (WaitForSingleObject(w->ev, INFINITE) != WAIT_OBJECT_0) return 1;
    ++w->woken;
    return 0;
}

// Six threads wait on the same event, once manual-reset and once auto-reset.
TEST(Win32Event, ManualReleasesEveryWaiterAutoReleasesOne) {
    for (BOOL manual : {TRUE, FALSE}) {
        Waiters w;
        w.ev = CreateEventA(nullptr, manual, FALSE, nullptr);
        HANDLE ts[6];
        for (HANDLE& t : ts) t = CreateThread(nullptr, 0, waitAndCount, &w, 0, nullptr);
        // The 20 ms pause gives the threads time to reach their waits before the set.
        Sleep(20);
        SetEvent(w.ev);
        if (manual) {
            EXPECT_EQ(WaitForMultipleObjects(6, ts, TRUE, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
            EXPECT_EQ(w.woken, 6);
        } else {
            // Trace for the auto-reset event: after the set above, wait up to 2 s for woken to
            // reach 1, then 20 ms more for any extra waiter, expect exactly 1, and set again. This
            // repeats up to k = 6, whose final set finds no waiter left.
            for (int k = 1; k <= 6; ++k) {
                for (int i = 0; i < 2000 && w.woken < k; ++i) Sleep(1);
                Sleep(20);
                EXPECT_EQ(w.woken, k) << "one set must release exactly one waiter";
                SetEvent(w.ev);
            }
            EXPECT_EQ(WaitForMultipleObjects(6, ts, TRUE, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        }
        for (HANDLE t : ts) CloseHandle(t);
        CloseHandle(w.ev);
    }
}

// value is a plain long, so only the critical section keeps the increments from being lost.
struct Counter {
    CRITICAL_SECTION cs;
    long value = 0;
};

// Each iteration enters twice and leaves twice, so the section must count recursive entries and
// free only on the last leave. The increment is split into a read and a write, which would lose
// counts if two threads ran it at once.
DWORD bumpRecursively(LPVOID p) {
    Counter* c = static_cast<Counter*>(p);
    for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&c->cs);
        EnterCriticalSection(&c->cs);  // recursive: the owner may enter again
        long v = c->value;
        c->value = v + 1;
        LeaveCriticalSection(&c->cs);
        LeaveCriticalSection(&c->cs);
    }
    return 0;
}

TEST(Win32CriticalSection, RecursiveAndExclusive) {
    Counter c;
    InitializeCriticalSection(&c.cs);
    HANDLE ts[4];
    for (HANDLE& t : ts) t = CreateThread(nullptr, 0, bumpRecursively, &c, 0, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(4, ts, TRUE, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    // 4 threads × 20000 increments = 80000. Any lost update leaves it lower.
    EXPECT_EQ(c.value, 80000);
    for (HANDLE t : ts) CloseHandle(t);
    DeleteCriticalSection(&c.cs);
}

// ---------------------------------------------------------------- profile files

TEST(Win32Profile, ReadsLikeTheProfileFunctions) {
    // The file mixes a UTF-8 byte order mark, CRLF and LF line ends, a comment, padded names and
    // values, a quoted value, a value containing '=', a repeated key, a section name repeated in
    // another case, and a last line with no line end.
    TempDir dir;
    std::string ini = dir / "config.ini";
    kestest::writeFile(ini,
                       "\xEF\xBB\xBF; settings\r\n"
                       "[Default]\r\n"
                       "Action=R\r\n"
                       "  Instance  =  SRV\\INST  \r\n"
                       "Files=\r\n"
                       ";DB=commented\r\n"
                       "Quoted=\"  keep blanks  \"\r\n"
                       "Eq=a=b\r\n"
                       "Action=second\r\n"
                       "[ other ]\n"
                       "db=fromother\n"
                       "[DEFAULT]\n"
                       "Late=not read\n"
                       "[Last]\n"
                       "NoNewline=end");
    // size is the buffer length passed to the call, terminator included. expected is what must be
    // copied into the buffer.
    struct Case {
        const char* section;
        const char* key;
        const char* def;
        DWORD size;
        const char* expected;
    };
    const Case cases[] = {
        {"Default", "Action", "x", 64, "R"},            // the first of a repeated key wins
        {"default", "ACTION", "x", 64, "R"},            // names match without regard to case
        {"Default", "Instance", "x", 64, "SRV\\INST"},  // blanks around names and values go
        {"Default", "Instance", "x", 4, "SRV"},         // cut to size - 1
        {"Default", "Instance", "x", 1, ""},            // room for the terminator only
        {"Default", "Files", "x", 64, ""},              // present but empty: empty, not the default
        {"Default", "DB", "dflt  ", 64, "dflt"},        // comment line; default loses trailing blanks
        {"Default", "Quoted", "x", 64, "  keep blanks  "},
        {"Default", "Eq", "x", 64, "a=b"},
        {"Other", "DB", "x", 64, "fromother"},  // blanks inside the brackets go
        {"Default", "Late", "x", 64, "x"},      // only the first section of a name is read
        {"Missing", "Action", "dflt", 64, "dflt"},
        {"Last", "NoNewline", "x", 64, "end"},
    };
    // The buffer is prefilled with '#' so that any byte written at or past the given size stays
    // visible. 80 bytes exceed the largest size, 64.
    for (const Case& c : cases) {
        char buf[80];
        memset(buf, '#', sizeof buf);
        DWORD n = GetPrivateProfileStringA(c.section, c.key, c.def, buf, c.size, ini.c_str());
        EXPECT_STREQ(buf, c.expected) << c.section << "/" << c.key << " size " << c.size;
        // The count excludes the terminator. For Instance with size 4 that is "SRV", 3 characters.
        EXPECT_EQ(n, strlen(c.expected)) << c.section << "/" << c.key;
        // buf[c.size] is the first byte past the room allowed, so it must still be '#'.
        EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer: " << c.key;
    }
    char buf[16];
    // With no file, the default is copied and its length, 4 for "none", is returned.
    EXPECT_EQ(GetPrivateProfileStringA("Default", "Action", "none", buf, sizeof buf, (dir / "absent.ini").c_str()), 4u);
    EXPECT_STREQ(buf, "none");
    // A null default gives an empty string and 0.
    EXPECT_EQ(GetPrivateProfileStringA("Default", "Action", nullptr, buf, sizeof buf, (dir / "absent.ini").c_str()),
              0u);
    EXPECT_STREQ(buf, "");
}

// ---------------------------------------------------------------- files

TEST(Win32Files, AttributesDirectoriesAndLookUp) {
    // Covers directory creation, attribute queries and FindFirstFile/FindNextFile, including their
    // error codes.
    TempDir dir;
    std::string file = dir / "a.bak", sub = dir / "sub";
    kestest::writeFile(file, "12345");
    ASSERT_TRUE(CreateDirectoryA(sub.c_str(), nullptr));
    // Creating an existing directory fails with ERROR_ALREADY_EXISTS.
    EXPECT_FALSE(CreateDirectoryA(sub.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // A missing parent folder is reported as ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(CreateDirectoryA((dir / "no/such").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    EXPECT_TRUE(GetFileAttributesA(sub.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    DWORD fa = GetFileAttributesA(file.c_str());
    EXPECT_NE(fa, INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(fa & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesA((dir / "missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // An empty path has no attributes.
    EXPECT_EQ(GetFileAttributesA(""), INVALID_FILE_ATTRIBUTES);

    WIN32_FILE_ATTRIBUTE_DATA ad;
    ASSERT_TRUE(GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &ad));
    // The file holds "12345", so the size is 5 and the high half is 0.
    EXPECT_EQ(ad.nFileSizeLow, 5u);
    EXPECT_EQ(ad.nFileSizeHigh, 0u);

    WIN32_FIND_DATAA fd;
    // A plain path with no wildcard finds just that file, so the next search step reports
    // ERROR_NO_MORE_FILES.
    HANDLE h = FindFirstFileA(file.c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(fd.cFileName, "a.bak");
    EXPECT_EQ(fd.nFileSizeLow, 5u);
    EXPECT_FALSE(FindNextFileA(h, &fd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    EXPECT_EQ(FindFirstFileA((dir / "missing").c_str(), &fd), INVALID_HANDLE_VALUE);

    kestest::writeFile(dir / "b.bak", "");
    kestest::writeFile(dir / "c.trn", "");
    std::vector<std::string> found;
    // The order of the matches is not fixed, so they are sorted before comparing. c.trn must not
    // match *.bak.
    h = FindFirstFileA((dir / "*.bak").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do found.push_back(fd.cFileName);
    while (FindNextFileA(h, &fd));
    FindClose(h);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"a.bak", "b.bak"}));
    // A pattern that matches nothing gives INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(FindFirstFileA((dir / "*.zip").c_str(), &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// ---------------------------------------------------------------- system

// A file held by a handle without FILE_SHARE_WRITE: refused to every other such open, of this
// process or another, without being cut; free again once closed or once its holder died.
TEST(Win32Files, HeldFileRefusesOtherHoldersUntilClosed) {
    TempDir dir;
    const std::string path = dir / "a.bak.part";
    // This handle writes and shares reads only, so it is the holder that the later opens conflict
    // with.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    kestest::writeFile(path, "first run's data");
    // The child's CREATE_ALWAYS open prints 32, the value of ERROR_SHARING_VIOLATION, so a hold is
    // seen across processes.
    EXPECT_EQ(kestest::run({g_self, "--child", "hold", path}).out, "32\n");
    // In the same process, an open that shares nothing is refused as well.
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(kestest::readFile(path), "first run's data");  // the refused opens cut nothing
    // An ordinary open is not refused.
    HANDLE shared = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    // An open that grants FILE_SHARE_WRITE does not count as a second holder, so it is allowed.
    EXPECT_NE(shared, INVALID_HANDLE_VALUE);
    CloseHandle(shared);
    // The hold is on the file, not the name: moved away, the name is free for a new file.
    const std::string moved = dir / "a.bak";
    // The file is renamed while held. The hold moves with the file, so the old name becomes free.
    ASSERT_TRUE(MoveFileExA(path.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    // A child can now create a new file at the old name and prints 0.
    EXPECT_EQ(kestest::run({g_self, "--child", "hold", path}).out, "0\n");
    // The renamed file is still held by h, so the child is refused with 32.
    EXPECT_EQ(kestest::run({g_self, "--child", "hold", moved}).out, "32\n");
    CloseHandle(h);
    // With h closed, the child's CREATE_ALWAYS succeeds and empties the file, as the next check
    // shows.
    EXPECT_EQ(kestest::run({g_self, "--child", "hold", moved}).out, "0\n");
    EXPECT_EQ(kestest::readFile(moved), "");  // CREATE_ALWAYS cut it once held
    // A symbolic link at the path is refused.
    ASSERT_EQ(symlink(moved.c_str(), (dir / "link").c_str()), 0);
    // An open through a symbolic link fails with ERROR_CANT_RESOLVE_FILENAME.
    EXPECT_EQ(CreateFileA((dir / "link").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
    // A missing parent folder fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(CreateFileA((dir / "no/such").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Win32Files, CutSyncMoveAndDelete) {
    // Covers truncation, flushing, MoveFileEx with and without replace, DeleteFile, the device
    // attribute and _commit.
    TempDir dir;
    const std::string a = dir / "a", b = dir / "b";
    kestest::writeFile(a, "old content");
    // OPEN_ALWAYS on an existing file keeps its content.
    HANDLE h = CreateFileA(a.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(kestest::readFile(a), "old content");  // OPEN_ALWAYS keeps it
    // A freshly opened handle sits at offset 0, so SetEndOfFile cuts the file to empty.
    EXPECT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(kestest::readFile(a), "");
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    // A closed handle is refused with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(SetEndOfFile(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    kestest::writeFile(a, "new");
    kestest::writeFile(b, "previous");
    // Without MOVEFILE_REPLACE_EXISTING an existing target is refused and left as it was.
    EXPECT_FALSE(MoveFileExA(a.c_str(), b.c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(kestest::readFile(b), "previous");
    EXPECT_TRUE(MoveFileExA(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(kestest::readFile(b), "new");
    EXPECT_EQ(GetFileAttributesA(a.c_str()), INVALID_FILE_ATTRIBUTES);
    // The source was moved away, so a second move fails with ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(MoveFileExA(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    EXPECT_TRUE(DeleteFileA(b.c_str()));
    EXPECT_FALSE(DeleteFileA(b.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // DeleteFile refuses a directory.
    EXPECT_FALSE(DeleteFileA(dir.path().c_str()));

    // A character device such as /dev/null carries FILE_ATTRIBUTE_DEVICE, and a directory does
    // not.
    EXPECT_TRUE(GetFileAttributesA("/dev/null") & FILE_ATTRIBUTE_DEVICE);
    EXPECT_FALSE(GetFileAttributesA(dir.path().c_str()) & FILE_ATTRIBUTE_DEVICE);
    int fd = open("/dev/null", O_WRONLY);
    EXPECT_EQ(_commit(fd), 0);  // nothing to sync is no failure
    close(fd);
    // An invalid descriptor makes _commit return -1.
    EXPECT_EQ(_commit(-1), -1);
}

// WriteFile writes every byte or fails, and counts what it wrote either way.
TEST(Win32Files, WriteFileWritesEveryByteOrFails) {
    // Checks that a 3 MiB write lands in full, that the written count is exact, and how each kind
    // of failure is reported.
    TempDir dir;
    const std::string a = dir / "a";
    // 3 << 20 bytes = 3 MiB, filled with i * 7 truncated to a char. The pattern changes from byte
    // to byte, so a chunk written twice or out of place shows up.
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    HANDLE h =
        CreateFileA(a.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Preset to 99 so the call has to overwrite it with the real count.
    DWORD written = 99;
    EXPECT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
    EXPECT_EQ(written, data.size());
    // A null count pointer is accepted.
    EXPECT_TRUE(WriteFile(h, "tail", 4, nullptr, nullptr));
    // A non-null overlapped argument is refused with ERROR_INVALID_PARAMETER. &written is passed
    // only as a non-null pointer.
    EXPECT_FALSE(WriteFile(h, "x", 1, &written, &written));  // no overlapped writes
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(CloseHandle(h));
    // EXPECT_TRUE on the comparison avoids printing 3 MiB of data if it fails.
    EXPECT_TRUE(kestest::readFile(a) == data + "tail");
    EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    h = CreateFileA(a.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // A write through a read-only handle fails, and the count is set to 0.
    EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr));
    EXPECT_EQ(written, 0u);
    CloseHandle(h);

    // Every write to /dev/full fails for lack of space, which shows up as ERROR_DISK_FULL.
    h = CreateFileA("/dev/full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    CloseHandle(h);

    // A file size limit lets the system take only part of a write: what it took is counted.
    const pid_t child = fork();
    // The forked child alone gets the file size limit. Ignoring SIGXFSZ turns writing past the
    // limit into an error instead of the process being killed.
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{5000, 5000};
        setrlimit(RLIMIT_FSIZE, &limit);
        HANDLE f = CreateFileA((dir / "limited").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               CREATE_ALWAYS, 0, nullptr);
        DWORD n = 0;
        // With a 5000-byte limit, 8000 bytes are asked for: the system takes 5000, then refuses
        // the rest with EFBIG. WriteFile must fail, count 5000 and report the EFBIG code.
        const bool ok = WriteFile(f, data.data(), 8000, &n, nullptr);
        // _exit leaves out the exit handlers of the forked copy of the test process. The exit
        // status carries the result back to the parent.
        _exit(!ok && n == 5000 && GetLastError() == kesErrorFromErrno(EFBIG) ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Sets up an absolute link, a link relative to its own folder, a chain of two links, a dangling
// link and a two-link loop.
TEST(Win32Files, ResolveFinalLink) {
    TempDir dir;
    ASSERT_TRUE(CreateDirectoryA((dir / "sub").c_str(), nullptr));
    kestest::writeFile(dir / "sub/real.bak", "x");
    ASSERT_EQ(symlink((dir / "sub/real.bak").c_str(), (dir / "abs").c_str()), 0);
    ASSERT_EQ(symlink("real.bak", (dir / "sub/rel").c_str()), 0);
    ASSERT_EQ(symlink("sub/rel", (dir / "chain").c_str()), 0);
    ASSERT_EQ(symlink("sub/later.bak", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop2", (dir / "loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", (dir / "loop2").c_str()), 0);
    const struct {
        std::string path, want;
    } cases[] = {
        {dir / "sub/real.bak", dir / "sub/real.bak"},
        {dir / "missing.bak", dir / "missing.bak"},
        {dir / "abs", dir / "sub/real.bak"},
        {dir / "sub/rel", dir / "sub/real.bak"},
        {dir / "chain", dir / "sub/real.bak"},
        {dir / "dangling", dir / "sub/later.bak"},
        {"/dev/null", "/dev/null"},
    };
    char buf[4096];
    for (const auto& c : cases) {
        // The return is the length of the resolved path. A dangling link resolves to its missing
        // target, and a path that is not a link comes back as it is.
        EXPECT_EQ(ResolveFinalLinkA(c.path.c_str(), buf, sizeof buf), c.want.size()) << c.path;
        EXPECT_EQ(std::string(buf), c.want) << c.path;
    }
    // The loop cannot be resolved: 0 is returned with ERROR_CANT_RESOLVE_FILENAME.
    EXPECT_EQ(ResolveFinalLinkA((dir / "loop1").c_str(), buf, sizeof buf), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
    // An 8-byte buffer is too small for the resolved path: 0 is returned with
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(ResolveFinalLinkA((dir / "abs").c_str(), buf, 8), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(Win32System, ModulePathComputerNameAndMessages) {
    char path[4096];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    EXPECT_EQ(std::string(path), kestest::selfExe());
    EXPECT_EQ(n, strlen(path));
    char small[5];
    // When the buffer is too short, the call returns the buffer size, 5, sets
    // ERROR_INSUFFICIENT_BUFFER and copies the first 4 characters plus a terminator.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 5u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(small), std::string(path).substr(0, 4));

    char host[256] = {};
    // Zero-filling and passing size - 1 keep the host name terminated even if gethostname fills
    // the buffer.
    gethostname(host, sizeof host - 1);
    char name[128];
    DWORD size = sizeof name;
    // On success, size is set to the name's length without the terminator.
    ASSERT_TRUE(GetComputerNameA(name, &size));
    EXPECT_STREQ(name, host);
    EXPECT_EQ(size, strlen(host));
    DWORD tiny = 1;
    // With room for 1 the call fails and reports the size it needs, terminator included: a host
    // name of 3 characters gives 4.
    EXPECT_FALSE(GetComputerNameA(name, &tiny));
    EXPECT_EQ(tiny, strlen(host) + 1);

    // One native Win32 code and one code made from an errno value. Both must give allocated text
    // whose length equals the returned count.
    for (DWORD code : {static_cast<DWORD>(ERROR_ALREADY_EXISTS), kesErrorFromErrno(EHOSTUNREACH)}) {
        char* text = nullptr;
        DWORD len =
            FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0x400, reinterpret_cast<LPSTR>(&text), 0, nullptr);
        ASSERT_GT(len, 0u) << code;
        EXPECT_EQ(strlen(text), len);
        if (code == kesErrorFromErrno(EHOSTUNREACH)) {
            // For a code made from an errno value, the text is exactly strerror's.
            EXPECT_STREQ(text, strerror(EHOSTUNREACH));
        }
        // Frees the buffer that FORMAT_MESSAGE_ALLOCATE_BUFFER allocated.
        LocalFree(reinterpret_cast<HLOCAL>(text));
    }
}

// Every failure is told in the system's own words: an errno value with a Win32 code of its own
// keeps it (callers compare with it), every other one is told as strerror tells it and is never
// taken for a Win32 code (EIO is 5, ERROR_ACCESS_DENIED).
TEST(Win32System, ErrnoValuesKeepTheirReason) {
    // A case with code 0 is carried above the Win32 range. Any other case must map to exactly that
    // Win32 code and its message text.
    const struct {
        int err;
        DWORD code;  // 0: carried, no Win32 code
        const char* text;
    } cases[] = {
        {EIO, 0, "Input/output error"},
        {EDQUOT, 0, "Disk quota exceeded"},
        {ENAMETOOLONG, 0, "File name too long"},
        {EROFS, 0, "Read-only file system"},
        {EISDIR, 0, "Is a directory"},
        {EFBIG, 0, "File too large"},
        {EAGAIN, 0, "Resource temporarily unavailable"},  // 11 would be ERROR_BAD_FORMAT
        {EXDEV, 0, "Invalid cross-device link"},
        {ENOSPC, ERROR_DISK_FULL, "There is not enough space on the disk."},
        {EACCES, ERROR_ACCESS_DENIED, "Access is denied."},
        {EPERM, ERROR_ACCESS_DENIED, "Access is denied."},
        {ENOENT, ERROR_FILE_NOT_FOUND, "The file was not found."},
        {ENOTDIR, ERROR_PATH_NOT_FOUND, "The path was not found."},
        {EEXIST, ERROR_ALREADY_EXISTS, "The object already exists."},
        {EINVAL, ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {EBADF, ERROR_INVALID_HANDLE, "The handle is invalid."},
        {ETIMEDOUT, ERROR_TIMEOUT, "The operation timed out."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const DWORD code = kesErrorFromErrno(c.err);
        if (c.code) {
            EXPECT_EQ(c.code, code);
        } else {
            // A carried errno value lands above 0xFFFF, so it can't be mistaken for a Win32 code.
            EXPECT_GT(code, 0xFFFFu);  // beyond every Win32 error code
        }
        char* text = nullptr;
        const DWORD len =
            FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0x400, reinterpret_cast<LPSTR>(&text), 0, nullptr);
        ASSERT_GT(len, 0u);
        // Carried values read as their strerror text, and mapped values as the Win32 message.
        EXPECT_STREQ(c.text, text);
        LocalFree(reinterpret_cast<HLOCAL>(text));
    }
    // A Win32 code this layer does not know is no errno value (4 is not EINTR): it has no text.
    char buf[256];
    // Codes the layer neither defines nor carries, including one above 0xFFFF, give no text and a
    // count of 0.
    for (DWORD code : {4u, 1450u, 0x20000000u}) {
        EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0x400, buf, sizeof buf, nullptr))
            << code;
    }

    // From a real call: a name longer than the system takes.
    const std::string tooLong = "/tmp/" + std::string(300, 'n');
    // A 300-character file name is too long for the system, and the call's last error must be the
    // ENAMETOOLONG code.
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA(tooLong.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    EXPECT_EQ(kesErrorFromErrno(ENAMETOOLONG), GetLastError());
}

TEST(Win32System, ElevationAndVersion) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    TOKEN_ELEVATION e{};
    DWORD ret = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &e, sizeof e, &ret));
    // The token reports elevation exactly when the effective user id is 0.
    EXPECT_EQ(e.TokenIsElevated, geteuid() == 0 ? 1u : 0u);
    CloseHandle(token);

    struct Case {
        DWORD major, minor;
        WORD sp;
        BYTE cond;
        bool expected;
    };
    // Taken together, these cases fix the version the layer reports: at least 6.0 and 6.3 with
    // service pack 5, below 10.1 and 11.0, equal to 10.0 with service pack 0, and not below 6.0.
    const Case cases[] = {
        {6, 0, 0, VER_GREATER_EQUAL, true},   {10, 0, 0, VER_GREATER_EQUAL, true},  {6, 3, 5, VER_GREATER_EQUAL, true},
        {10, 1, 0, VER_GREATER_EQUAL, false}, {11, 0, 0, VER_GREATER_EQUAL, false}, {10, 0, 0, VER_EQUAL, true},
        {6, 0, 0, VER_LESS, false},
    };
    for (const Case& c : cases) {
        OSVERSIONINFOEXW v{};
        v.dwOSVersionInfoSize = sizeof v;
        v.dwMajorVersion = c.major;
        v.dwMinorVersion = c.minor;
        v.wServicePackMajor = c.sp;
        ULONGLONG mask = 0;
        // The same comparison applies to the major, minor and service pack fields.
        mask = VerSetConditionMask(mask, VER_MAJORVERSION, c.cond);
        mask = VerSetConditionMask(mask, VER_MINORVERSION, c.cond);
        mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, c.cond);
        EXPECT_EQ(VerifyVersionInfoW(&v, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE,
                  c.expected)
            << c.major << "." << c.minor << " sp" << c.sp << " cond " << int(c.cond);
    }
}

TEST(Win32System, LocalAndUtcTime) {
    SYSTEMTIME utc, local;
    // Both time() calls bracket the two SYSTEMTIME reads, so each converted time must fall between
    // them.
    time_t before = time(nullptr);
    GetSystemTime(&utc);
    GetLocalTime(&local);
    time_t after = time(nullptr);
    auto toTm = [](const SYSTEMTIME& s) {
        struct tm t = {};
        t.tm_year = s.wYear - 1900;
        t.tm_mon = s.wMonth - 1;
        t.tm_mday = s.wDay;
        t.tm_hour = s.wHour;
        t.tm_min = s.wMinute;
        t.tm_sec = s.wSecond;
        // -1 lets mktime decide whether daylight saving applies to the local time.
        t.tm_isdst = -1;
        return t;
    };
    struct tm tu = toTm(utc), tl = toTm(local);
    // The UTC fields are converted with timegm and the local ones with mktime, so both should give
    // the same instant.
    time_t u = timegm(&tu), l = mktime(&tl);
    // time() reads a coarse clock that may lag the precise one by a tick.
    EXPECT_GE(u, before - 1);
    EXPECT_LE(u, after + 1);
    EXPECT_GE(l, before - 1);
    EXPECT_LE(l, after + 1);
    EXPECT_LT(utc.wMilliseconds, 1000);
    // timegm fills tm_wday, so the weekday the layer reported must agree with the date.
    EXPECT_EQ(utc.wDayOfWeek, tu.tm_wday);
}

// ---------------------------------------------------------------- child runs

TEST(Win32Process, ExitProcessFlushesButSkipsExitHandlers) {
    // ExitProcess(-121) gives status 135, the low 8 bits of -121. The pending stdio text must be
    // written out, while the atexit handler and the static destructor must not run.
    kestest::RunResult r = kestest::run({g_self, "--child", "exit"});
    EXPECT_EQ(r.status, 135);  // -121 as the shell sees it
    EXPECT_EQ(r.out, "pending line without end");
}

// Threads that end the process at the same moment: it ends once, with one of their statuses, and
// each end handler runs once, the one added last first, with that status, before the pending
// output is flushed.
TEST(Win32Process, ExitProcessFromManyThreadsEndsOnce) {
    // Ten rounds, because the race among the 8 threads may end differently each time. The status
    // must be one of 10 to 17. The buffer holds "pending", then "second N" (added last, so run
    // first), then "first", all written at the final flush.
    for (int round = 0; round < 10; ++round) {
        kestest::RunResult r = kestest::run({g_self, "--child", "exit-race"});
        EXPECT_TRUE(r.status >= 10 && r.status < 18) << r.status;
        EXPECT_EQ(r.out, "pendingsecond " + std::to_string(r.status) + "\nfirst\n") << "round " << round;
    }
}

TEST(Win32Process, NamedMutexHeldUntilCloseOrDeath) {
    TempDir locks;
    // Overwrites the variable for this process, and every child started below inherits it.
    setenv("KESTRUNE_LOCK_DIR", locks.path().c_str(), 1);  // the children inherit it
    std::string name = "Local\\kestrune single";
    // The child takes the mutex and exits without closing it, then prints 0. The parent's
    // CreateMutexA then reports no existing owner either, so the hold ended with the child.
    kestest::RunResult r = kestest::run({g_self, "--child", "mutex", name});
    EXPECT_EQ(r.out, "0\n");  // the child held it and died: the lock went with it
    HANDLE h = CreateMutexA(nullptr, TRUE, name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    r = kestest::run({g_self, "--child", "mutex", name});
    // 183 is ERROR_ALREADY_EXISTS: the child's create returns a handle but reports that another
    // process holds the mutex.
    EXPECT_EQ(r.out, "183\n");
    // A second create in the holding process returns a new handle with ERROR_ALREADY_EXISTS.
    HANDLE again = CreateMutexA(nullptr, TRUE, name.c_str());  // a second create in this process
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(again);
    r = kestest::run({g_self, "--child", "mutex", name});
    // Closing the second handle keeps the hold of the first.
    EXPECT_EQ(r.out, "183\n");  // closing the second handle kept the first one's hold
    CloseHandle(h);
    r = kestest::run({g_self, "--child", "mutex", name});
    // Once the first handle is closed, a child gets the mutex again.
    EXPECT_EQ(r.out, "0\n");
    // The name became one file name in the lock folder.
    EXPECT_TRUE(std::filesystem::exists(locks / "kes-mutex-Local_kestrune_single.lock"));
    // Unset so that later tests fall back to the default folder.
    unsetenv("KESTRUNE_LOCK_DIR");
}

// The lock's folder and file are the user's alone: whoever else could create, replace or open
// them could hold the lock and stop every run. Anything else is refused, and the run is then told.
TEST(Win32Process, NamedMutexLivesWhereOnlyItsUserReaches) {
    // Each case sets up the lock folder and file in a new way, then checks whether CreateMutexA
    // takes the lock, and for the taken cases the modes it left and the holder a second process
    // can see.
    TempDir box;
    const std::string folder = box / "locks", name = "Kestrune.Test", file = folder + "/kes-mutex-Kestrune.Test.lock";
    const std::string elsewhere = box / "elsewhere";
    const bool root = geteuid() == 0;
    // Used as another user's id. Only root can chown to it, so the cases that need this are
    // skipped otherwise.
    const uid_t other = 65534;
    const struct {
        const char* what;
        std::function<void()> setUp;
        bool taken;
        bool needsRoot;
    } cases[] = {
        {"a missing folder", [] {}, true, false},
        {"the user's own folder, readable by all", [&] { mkdir(folder.c_str(), 0755); }, true, false},
        {"a folder that others may write",
         [&] {
             mkdir(folder.c_str(), 0700);
             chmod(folder.c_str(), 0777);
         },
         false, false},
        {"a link to a folder",
         [&] {
             mkdir(elsewhere.c_str(), 0700);
             symlink(elsewhere.c_str(), folder.c_str());
         },
         false, false},
        {"another user's folder",
         [&] {
             mkdir(folder.c_str(), 0700);
             EXPECT_EQ(0, chown(folder.c_str(), other, other));
         },
         false, true},
        {"a lock file that is a link",
         [&] {
             mkdir(folder.c_str(), 0700);
             symlink((elsewhere + "-file").c_str(), file.c_str());
         },
         false, false},
        {"another user's lock file",
         [&] {
             mkdir(folder.c_str(), 0700);
             kestest::writeFile(file, "");
             chmod(file.c_str(), 0600);
             EXPECT_EQ(0, chown(file.c_str(), other, other));
         },
         false, true},
        {"a lock file that others may open",
         [&] {
             mkdir(folder.c_str(), 0700);
             kestest::writeFile(file, "");
             chmod(file.c_str(), 0644);
         },
         false, false},
    };
    setenv("KESTRUNE_LOCK_DIR", folder.c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases that need chown are skipped without root.
        if (c.needsRoot && !root) continue;
        // Clears whatever the previous case built, so each setUp starts from a missing folder.
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(elsewhere);
        std::filesystem::remove(elsewhere + "-file");
        c.setUp();
        // Cleared so that a nonzero error after a refusal must have come from CreateMutexA.
        SetLastError(ERROR_SUCCESS);
        HANDLE h = CreateMutexA(nullptr, TRUE, name.c_str());
        EXPECT_EQ(c.taken, h != nullptr);
        if (!h) {
            EXPECT_NE(GetLastError(), 0u);
            // A refusal must not have created a file through a link, so the link's target must
            // still be missing.
            EXPECT_FALSE(std::filesystem::exists(elsewhere + "-file"));  // a link is not followed
            continue;
        }
        struct stat st;
        ASSERT_EQ(0, lstat(folder.c_str(), &st));
        // The folder is left with no write bits for group or others.
        EXPECT_EQ(0u, st.st_mode & 022);
        ASSERT_EQ(0, lstat(file.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The lock file is a regular file with mode exactly 0600.
        EXPECT_EQ(0600u, st.st_mode & 0777);
        // Refused, a second run can tell where the lock is and who holds it.
        EXPECT_EQ(kestest::run({g_self, "--child", "mutex", name}).out, "183\n");
        // mutex-holder prints the lock file path and the holder's process id. After CloseHandle
        // the id becomes 0.
        EXPECT_EQ(kestest::run({g_self, "--child", "mutex-holder", name}).out,
                  file + " " + std::to_string(getpid()) + "\n");
        CloseHandle(h);
        EXPECT_EQ(kestest::run({g_self, "--child", "mutex-holder", name}).out, file + " 0\n");
    }
    unsetenv("KESTRUNE_LOCK_DIR");
}

TEST(Win32Console, AnsiColoursOnlyOnATerminal) {
    // On a pipe, the screen buffer query fails, colour changes write nothing and red-on-blue is
    // skipped. On a terminal, the default attributes read 7 and each SetConsoleTextAttribute
    // writes an ANSI sequence.
    kestest::RunResult plain = kestest::run({g_self, "--child", "console"});
    EXPECT_EQ(plain.out, "info-fails|yellow|back|");
    kestest::RunResult tty = kestest::runOnTerminal({g_self, "--child", "console"});
    EXPECT_EQ(tty.out, "info-7|\033[0;93;40myellow|\033[0;31;44mred-on-blue\033[0mback|") << tty.err;
}

// Registered twice, yet its "first" line must show up only once.
void firstHandler(UINT) { fputs("first\n", stdout); }
// Prints the status passed to the handler, so the test can check that it equals the process's exit
// status.
void secondHandler(UINT status) { printf("second %u\n", status); }

// Its destructor's text must never appear, because ExitProcess skips static destructors.
struct ExitNoise {
    ~ExitNoise() { fputs("global destructor ran", stdout); }
};

// main calls this only when argc > 2, so argv[2] always exists. Each mode prints a result or exits
// in a way the parent test checks. An unknown mode returns 2.
int childMain(int argc, char** argv) {
    std::string mode = argv[2];
    if (mode == "exit") {
        static ExitNoise noise;
        atexit([] { fputs("atexit ran", stdout); });
        // Full buffering with a 4096-byte buffer keeps the text pending, so only the flush during
        // ExitProcess can write it.
        setvbuf(stdout, nullptr, _IOFBF, 4096);
        fputs("pending line without end", stdout);
        ExitProcess(static_cast<UINT>(-121));
    }
    if (mode == "exit-race") {
        setvbuf(stdout, nullptr, _IOFBF, 4096);
        fputs("pending", stdout);
        AddProcessEndHandler(firstHandler);
        AddProcessEndHandler(secondHandler);
        // Adding a handler already registered must not make it run twice.
        AddProcessEndHandler(firstHandler);  // already there: still once
        // Static so that the captureless thread lambda can reach it.
        static HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        for (uintptr_t k = 0; k < 8; ++k)
            CreateThread(
                nullptr, 0,
                [](LPVOID status) -> DWORD {
                    WaitForSingleObject(go, INFINITE);
                    ExitProcess(static_cast<UINT>(reinterpret_cast<uintptr_t>(status)));
                },
                reinterpret_cast<LPVOID>(10 + k), 0, nullptr);
        // Opens the gate for all 8 threads at once, so their ExitProcess calls race.
        SetEvent(go);
        // The main thread never returns, so only ExitProcess from a thread can end the process.
        Sleep(INFINITE);
    }
    if (mode == "hold" && argc > 3) {
        HANDLE h = CreateFileA(argv[3], GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
        // Prints 0 on success or the error code. The handle stays open until the process ends,
        // which ends the hold.
        printf("%u\n", h == INVALID_HANDLE_VALUE ? GetLastError() : 0u);
        return 0;
    }
    if (mode == "mutex" && argc > 3) {
        HANDLE h = CreateMutexA(nullptr, TRUE, argv[3]);
        // Prints the last error when a handle came back, and 9999 when the create failed.
        printf("%u\n", h ? GetLastError() : 9999u);
        return 0;
    }
    if (mode == "mutex-holder" && argc > 3) {
        char path[4096];
        DWORD holder = 0;
        // Returns 3 when the lookup fails, so nothing is printed.
        if (!GetNamedMutexHolderA(argv[3], path, sizeof path, &holder)) return 3;
        printf("%s %u\n", path, holder);
        return 0;
    }
    if (mode == "console") {
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (GetConsoleScreenBufferInfo(out, &info))
            printf("info-%u|", info.wAttributes);
        else
            printf("info-fails|");
        // Red and green plus intensity make bright yellow, written on a terminal as
        // "\033[0;93;40m".
        SetConsoleTextAttribute(out, FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_INTENSITY);
        printf("yellow|");
        SetConsoleTextAttribute(out, FOREGROUND_RED | BACKGROUND_BLUE);
        // Printed only on a terminal, so the piped output has no red-on-blue text.
        if (isatty(1)) printf("red-on-blue");
        // 7 is the default attribute value that GetConsoleScreenBufferInfo reports on a terminal.
        // Setting it writes "\033[0m" on a terminal.
        SetConsoleTextAttribute(out, 7);
        printf("back|");
        return 0;
    }
    return 2;
}

}  // namespace

// Child runs are dispatched before InitGoogleTest, so the child's arguments are never parsed as
// test flags, and g_self is set only in the parent.
int main(int argc, char** argv) {
    if (argc > 2 && strcmp(argv[1], "--child") == 0) return childMain(argc, argv);
    g_self = kestest::selfExe();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
