// Errors, process and system information, console colours, locks and time.
#include "platform/win32/internal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>

namespace {
// Each thread has its own last error, so a failure on one thread never overwrites the code another
// thread is about to read; it starts as ERROR_SUCCESS.
thread_local DWORD t_lastError = 0;

// An errno value without a Win32 code of its own travels under the customer bit, which no system
// code carries.
const DWORD kErrnoCarried = 0x20000000;
// The largest errno value FormatMessageA accepts under kErrnoCarried; a carried value above it, or
// a carried 0, is answered with ERROR_NOT_SUPPORTED.
const DWORD kErrnoMax = 4095;

struct CodeText {
    DWORD code;
    const char* text;
};
// Texts of the Win32 codes this layer sets; carried errno values are told by strerror.
const CodeText kCodeTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, "The file was not found."},
    {ERROR_PATH_NOT_FOUND, "The path was not found."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory to complete the operation."},
    {ERROR_OUTOFMEMORY, "Out of memory."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_CRC, "Data error (cyclic redundancy check)."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed is too small."},
    {ERROR_ALREADY_EXISTS, "The object already exists."},
    {ERROR_OLD_WIN_VERSION, "The system version is older than required."},
    {ERROR_TIMEOUT, "The operation timed out."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
};

// Makes a fresh kernel object of the given kind and hands it to kesNewObject for its handle; each
// caller keeps the result in a function-local static, so one object stands for that use for the
// whole process.
KesKernelObject* pseudoHandle(KesKind kind) {
    // Built once, never closed: CloseHandle on a pseudo-handle does nothing.
    auto* obj = new KesKernelObject(kind);
    return kesNewObject(obj);
}

HANDLE consoleHandle(int fd) {
    // Initialised once, on the first call from any thread (C++ function-local statics are
    // thread-safe), so the three standard streams keep the same handles for the process's life; fd
    // must be 0, 1 or 2.
    static HANDLE h[3] = {pseudoHandle(KesKind::Console), pseudoHandle(KesKind::Console),
                          pseudoHandle(KesKind::Console)};
    return h[fd];
}

// Maps a handle back to its descriptor by comparing it with the three console handles; any other
// handle, INVALID_HANDLE_VALUE included, gives -1.
int consoleFd(HANDLE h) {
    for (int fd = 0; fd < 3; ++fd)
        if (consoleHandle(fd) == h) return fd;
    return -1;
}

// ANSI colour number (0..7) for the red, green and blue bits at `shift`.
int ansiColour(WORD attr, int shift) {
    int rgb = (attr >> shift) & 7;  // bit 0 blue, bit 1 green, bit 2 red
    // ANSI numbers put red in bit 0 and blue in bit 2, so the bits are swapped end for end:
    // FOREGROUND_RED (4) gives 1, ANSI red, and red|green (6) gives 3, yellow.
    return ((rgb & 4) ? 1 : 0) | ((rgb & 2) ? 2 : 0) | ((rgb & 1) ? 4 : 0);
}

// Grey on black (7), the attribute that stands for the terminal's own colours in both console
// calls.
const WORD kTerminalDefault = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
}  // namespace

// Maps errno to the Win32 code that callers test for; EACCES and EPERM both become
// ERROR_ACCESS_DENIED, and 0 becomes ERROR_SUCCESS.
DWORD kesErrorFromErrno(int e) {
    switch (e) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ENOSPC: return ERROR_DISK_FULL;
        case ETIMEDOUT: return ERROR_TIMEOUT;
        default:
            // Passed through as it is, EIO (5) would read "Access is denied.": carried apart from
            // every system code instead, and told in the system's own words.
            return kErrnoCarried | static_cast<DWORD>(e);
    }
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

// Looks messageId up in kCodeTexts first, then as a carried errno worded by strerror_r; source,
// language and arguments are not used.
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR lpBuffer, DWORD size, void*) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = nullptr;
    for (const CodeText& ct : kCodeTexts)
        if (ct.code == messageId) text = ct.text;
    // Declared at function scope because strerror_r may leave text pointing into it, and text is
    // still read after the if block ends.
    char errnoText[256];
    if (!text) {
        const DWORD e = messageId & ~kErrnoCarried;
        // A code without the carried bit that is not in the table is none this layer produces, so
        // it gets no text.
        if (!(messageId & kErrnoCarried) || e == 0 || e > kErrnoMax) {  // no code this layer gives
            SetLastError(ERROR_NOT_SUPPORTED);
            return 0;
        }
        // GNU strerror_r may return a static text instead of filling the buffer.
        text = strerror_r(static_cast<int>(e), errnoText, sizeof errnoText);
    }
    size_t len = strlen(text);
    // In this form lpBuffer holds a char* slot, size is ignored, and the caller frees the malloc'd
    // copy with LocalFree.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        char* mem = static_cast<char*>(malloc(len + 1));
        if (!mem) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        memcpy(mem, text, len + 1);
        *reinterpret_cast<char**>(lpBuffer) = mem;
        return static_cast<DWORD>(len);
    }
    // The NUL needs room too: a 17-character text needs size 18 or more, and size 17 fails here
    // with nothing copied.
    if (size <= len) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(lpBuffer, text, len + 1);
    return static_cast<DWORD>(len);
}

HLOCAL LocalFree(HLOCAL mem) {
    // Frees the malloc'd buffers that FormatMessageA's ALLOCATE_BUFFER form returns; always
    // returns NULL, the Win32 sign of success.
    free(reinterpret_cast<void*>(mem));
    return nullptr;
}

// Returns 0 even when value is NULL, in which case nothing is written.
int _get_errno(int* value) {
    if (value) *value = errno;
    return 0;
}

int _set_errno(int value) {
    errno = value;
    return 0;
}

int _stricmp(const char* a, const char* b) { return strcasecmp(a, b); }

int _strnicmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }

// Reads the executable's path from /proc/self/exe; only hModule NULL, this executable, is offered.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR buffer, DWORD size) {
    if (hModule || !buffer || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char path[4096];
    // readlink writes no NUL and may fill the buffer, so one byte is kept back for the terminator
    // added below.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0) {
        SetLastError(kesErrorFromErrno(errno));
        buffer[0] = '\0';
        return 0;
    }
    path[n] = '\0';
    // An executable replaced or removed while it runs reads as "<path> (deleted)"; the process
    // keeps the name it was started under (its log, its config.ini).
    static const char kGone[] = " (deleted)";
    const size_t goneLen = sizeof kGone - 1;
    // The suffix is dropped only when the path with it does not exist, so an executable whose real
    // name ends in " (deleted)" keeps it.
    if (static_cast<size_t>(n) > goneLen && strcmp(path + n - goneLen, kGone) == 0 && access(path, F_OK) != 0) {
        n -= static_cast<ssize_t>(goneLen);
        path[n] = '\0';
    }
    // A 10-character path with size 8 copies 7 characters and a NUL and returns 8; success always
    // returns less than size, which tells the two apart.
    if (static_cast<DWORD>(n) >= size) {
        memcpy(buffer, path, size - 1);
        buffer[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(buffer, path, static_cast<size_t>(n) + 1);
    // Success sets ERROR_SUCCESS, so GetLastError shows no error left over from an earlier call.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(n);
}

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
    if (!buffer || !size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Zero-filled, with one byte withheld from gethostname, so the name stays NUL-terminated even
    // if gethostname truncates it without a terminator.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        SetLastError(kesErrorFromErrno(errno));
        return FALSE;
    }
    DWORD len = static_cast<DWORD>(strlen(name));
    // *size counts room including the NUL on the way in: host "node" (4) fails with *size 4 and
    // gets back 5, then succeeds with 5 and gets back 4.
    if (len >= *size) {
        *size = len + 1;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(buffer, name, len + 1);
    *size = len;
    return TRUE;
}

void SetUpProcessConsole() {
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit then fails the write with EFBIG, which the writer reports and survives.
    signal(SIGXFSZ, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a descriptor whose check fails with EBADF is closed; an open one, or one whose
        // check fails otherwise, is left alone.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int nul = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);  // the lowest free number: fd
        // When open returned another number, dup2 moves it onto fd and the extra is closed; a
        // failed open leaves fd closed.
        if (nul >= 0 && nul != fd) {
            dup2(nul, fd);
            close(nul);
        }
    }
}

namespace {
// AddProcessEndHandler fills the slots in order and never empties one, so the slot index is the
// order of adding.
constexpr int kMaxEndHandlers = 4;
std::atomic<void (*)(UINT)> g_endHandlers[kMaxEndHandlers];
std::mutex g_endHandlersLock;  // for adding; the ending thread only reads
// Set by the first ExitProcess caller and never cleared, since the process ends under it.
std::atomic_flag g_ending = ATOMIC_FLAG_INIT;
}  // namespace

// Under the lock, a handler already present returns at once and the first empty slot takes a new
// one; with all four slots taken the handler is not kept and nothing reports it.
void AddProcessEndHandler(void (*handler)(UINT exitCode)) {
    std::lock_guard<std::mutex> g(g_endHandlersLock);
    for (auto& slot : g_endHandlers) {
        if (slot.load() == handler) return;
        if (!slot.load()) {
            slot.store(handler);
            return;
        }
    }
}

void ExitProcess(UINT exitCode) {
    // The first caller ends the process; any other thread that gets here meanwhile waits for that
    // end instead of racing it with an ending (and a status) of its own.
    if (g_ending.test_and_set()) {
        // pause returns after each caught signal, so the loop keeps this thread parked until the
        // ending thread's _exit ends the process.
        for (;;) pause();
    }
    // From the highest slot down, so the handler added last runs first; empty slots are skipped.
    for (int i = kMaxEndHandlers - 1; i >= 0; --i)
        if (void (*handler)(UINT) = g_endHandlers[i].load()) handler(exitCode);
    // Flushes every open output stream, because _exit below discards whatever stdio still buffers.
    fflush(nullptr);
    // _exit skips atexit handlers and static destructors; a parent sees only the low 8 bits of the
    // status.
    _exit(static_cast<int>(exitCode));
}

namespace {
constexpr int kMaxCtrlHandlers = 4;
std::atomic<PHANDLER_ROUTINE> g_ctrlHandlers[kMaxCtrlHandlers];
std::mutex g_ctrlLock;  // for adding and removing; the signal thread only reads
// Read and written only under g_ctrlLock, so two first adds cannot both start a thread.
bool g_ctrlThreadStarted = false;

// The signals the control thread takes, the event each becomes and the name ConsoleCtrlSignalName
// reports.
const struct {
    int signal;
    DWORD ctrlType;
    const char* name;
} kCtrlSignals[] = {
    {SIGINT, CTRL_C_EVENT, "SIGINT"},
    {SIGHUP, CTRL_CLOSE_EVENT, "SIGHUP"},
    {SIGTERM, CTRL_SHUTDOWN_EVENT, "SIGTERM"},
};

// One place builds the set, so the mask blocked at start and the set sigwait waits on always
// agree.
sigset_t CtrlSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const auto& c : kCtrlSignals) sigaddset(&set, c.signal);
    return set;
}

// Takes the blocked signals one at a time and hands each to the handlers.
void* CtrlThreadMain(void*) {
    const sigset_t set = CtrlSignals();
    for (;;) {
        int sig = 0;
        // sigwait takes one pending signal of the blocked set, so handlers run in ordinary thread
        // context, not inside a signal handler; a failed wait is retried.
        if (sigwait(&set, &sig) != 0) continue;
        DWORD type = CTRL_C_EVENT;
        for (const auto& c : kCtrlSignals)
            if (c.signal == sig) type = c.ctrlType;
        bool handled = false;
        // From the highest slot down, stopping at the first handler that returns TRUE; a slot
        // emptied by removal is skipped.
        for (int i = kMaxCtrlHandlers - 1; i >= 0 && !handled; --i)
            if (PHANDLER_ROUTINE handler = g_ctrlHandlers[i].load()) handled = handler(type) != FALSE;
        // The status follows the shell convention: SIGINT (2) ends with 130, SIGTERM (15) with
        // 143.
        if (!handled) ExitProcess(static_cast<UINT>(128 + sig));
    }
    return nullptr;
}
}  // namespace

// Removing clears every slot that holds handler and returns TRUE even when none did; adding one
// already present changes nothing.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    if (!handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(g_ctrlLock);
    if (!add) {
        for (auto& slot : g_ctrlHandlers)
            if (slot.load() == handler) slot.store(nullptr);
        return TRUE;
    }
    auto* free = static_cast<std::atomic<PHANDLER_ROUTINE>*>(nullptr);
    // The loop goes through all slots after finding a free one, so a duplicate in a later slot is
    // still caught.
    for (auto& slot : g_ctrlHandlers) {
        if (slot.load() == handler) return TRUE;
        if (!free && !slot.load()) free = &slot;
    }
    if (!free) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (!g_ctrlThreadStarted) {
        const sigset_t set = CtrlSignals();
        // Blocked before the thread is created, so the thread inherits the mask and each signal
        // stays pending for its sigwait rather than taking its default action.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t tid;
        const int rc = pthread_create(&tid, &attr, CtrlThreadMain, nullptr);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            // The mask is restored so the signals keep their default actions, and
            // g_ctrlThreadStarted stays false so the next add tries again.
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            SetLastError(kesErrorFromErrno(rc));
            return FALSE;
        }
        g_ctrlThreadStarted = true;
    }
    free->store(handler);
    return TRUE;
}

// Types not in the table get a generic phrase, so the result is never NULL.
const char* ConsoleCtrlSignalName(DWORD ctrlType) {
    for (const auto& c : kCtrlSignals)
        if (c.ctrlType == ctrlType) return c.name;
    return "a console event";
}

HANDLE GetCurrentProcess() {
    static HANDLE h = pseudoHandle(KesKind::Process);
    return h;
}

HWND GetDesktopWindow() { return nullptr; }

// Only the current-process pseudo-handle is accepted and the access mask is ignored; each success
// makes a new Token object that the caller closes with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD, LPHANDLE token) {
    if (process != GetCurrentProcess() || !token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* obj = new (std::nothrow) KesKernelObject(KesKind::Token);
    if (!obj) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *token = kesNewObject(obj);
    return TRUE;
}

// The token is only checked to be a live Token object and released at once, since elevation comes
// from geteuid; *returned is set before the size check, so a first call with no buffer learns the
// size.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD size, LPDWORD returned) {
    KesKernelObject* o = kesAcquire(token, KesKind::Token);
    if (!o) return FALSE;
    kesRelease(o);
    if (cls != TokenElevation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (returned) *returned = sizeof(TOKEN_ELEVATION);
    if (!info || size < sizeof(TOKEN_ELEVATION)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    static_cast<TOKEN_ELEVATION*>(info)->TokenIsElevated = geteuid() == 0 ? 1 : 0;
    return TRUE;
}

// Example: VER_MAJORVERSION (0x2) is bit 1, so its condition sits at bits 3 to 5;
// VER_SERVICEPACKMAJOR (0x20) is bit 5, at bits 15 to 17.
ULONGLONG VerSetConditionMask(ULONGLONG mask, DWORD typeBit, BYTE condition) {
    // Three bits of condition per field, at the position of the field's bit.
    for (int bit = 0; bit < 8; ++bit)
        if (typeBit & (1u << bit)) {
            // The field's old three bits are cleared first, so setting one field twice keeps only
            // the last condition.
            mask &= ~(static_cast<ULONGLONG>(7) << (bit * 3));
            mask |= static_cast<ULONGLONG>(condition & 7) << (bit * 3);
        }
    return mask;
}

// have is this platform's value and want the caller's; an unknown condition, including 0 for a
// field given none, fails the test.
static bool compareField(DWORD have, DWORD want, int condition) {
    switch (condition) {
        case VER_EQUAL: return have == want;
        case VER_GREATER: return have > want;
        case VER_GREATER_EQUAL: return have >= want;
        case VER_LESS: return have < want;
        case VER_LESS_EQUAL: return have <= want;
        default: return false;
    }
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, ULONGLONG conditionMask) {
    if (!info || typeMask == 0 || conditionMask == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The version this platform reports for itself.
    static const DWORD kMajor = 10, kMinor = 0, kBuild = 0, kSpMajor = 0, kSpMinor = 0;
    struct Field {
        DWORD bit;
        DWORD have;
        DWORD want;
    };
    // Reads the three condition bits at three times the position of the field's lowest set bit,
    // the layout VerSetConditionMask writes.
    auto conditionOf = [&](DWORD bit) {
        int pos = __builtin_ctz(bit);
        return static_cast<int>((conditionMask >> (pos * 3)) & 7);
    };
    // The version fields form one number, most significant first: the first
    // field that differs decides; when all are equal the last one's condition does.
    const Field ordered[] = {{VER_MAJORVERSION, kMajor, info->dwMajorVersion},
                             {VER_MINORVERSION, kMinor, info->dwMinorVersion},
                             {VER_SERVICEPACKMAJOR, kSpMajor, info->wServicePackMajor},
                             {VER_SERVICEPACKMINOR, kSpMinor, info->wServicePackMinor}};
    bool ok = true;
    // Asking major >= 6 and minor >= 0 stops at major, since 10 differs from 6, and passes; asking
    // >= 10.0 finds major equal, moves on, and minor 0 >= 0 decides.
    for (const Field& f : ordered) {
        if (!(typeMask & f.bit)) continue;
        ok = compareField(f.have, f.want, conditionOf(f.bit));
        if (f.have != f.want) break;
    }
    // The build number, reported as 0, is checked on its own and only when the ordered fields
    // passed.
    if (ok && (typeMask & VER_BUILDNUMBER))
        ok = compareField(kBuild, info->dwBuildNumber, conditionOf(VER_BUILDNUMBER));
    if (!ok) SetLastError(ERROR_OLD_WIN_VERSION);
    return ok ? TRUE : FALSE;
}

HANDLE GetStdHandle(DWORD which) {
    if (which == STD_INPUT_HANDLE) return consoleHandle(0);
    if (which == STD_OUTPUT_HANDLE) return consoleHandle(1);
    if (which == STD_ERROR_HANDLE) return consoleHandle(2);
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
}

BOOL GetConsoleScreenBufferInfo(HANDLE console, PCONSOLE_SCREEN_BUFFER_INFO info) {
    int fd = consoleFd(console);
    // A redirected stream is no terminal and fails here.
    if (fd < 0 || !info || !isatty(fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A fixed 80 by 25 window is reported whatever the terminal's real size; the cursor reads 0,0
    // from the memset.
    memset(info, 0, sizeof *info);
    info->dwSize = {80, 25};
    info->srWindow = {0, 0, 79, 24};
    info->dwMaximumWindowSize = {80, 25};
    info->wAttributes = kTerminalDefault;
    return TRUE;
}

BOOL SetConsoleTextAttribute(HANDLE console, WORD attributes) {
    int fd = consoleFd(console);
    // fd < 1 turns away standard input as well as the -1 of a handle that is not a console handle.
    if (fd < 1 || !isatty(fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    FILE* stream = fd == 1 ? stdout : stderr;
    char seq[32];
    // Only the low byte holds colour bits; when they are grey on black the reset sequence restores
    // the terminal's own colours.
    if ((attributes & 0xFF) == kTerminalDefault) {
        snprintf(seq, sizeof seq, "\033[0m");
    } else {
        // FOREGROUND_RED | FOREGROUND_INTENSITY (0x0C) gives fg 91 and bg 40, the sequence
        // ESC[0;91;40m.
        int fg = ansiColour(attributes, 0) + ((attributes & FOREGROUND_INTENSITY) ? 90 : 30);
        int bg = ansiColour(attributes, 4) + ((attributes & BACKGROUND_INTENSITY) ? 100 : 40);
        snprintf(seq, sizeof seq, "\033[0;%d;%dm", fg, bg);
    }
    fputs(seq, stream);
    return TRUE;
}

// Recursive, so a thread already holding the section can enter again; each Enter needs its own
// Leave before another thread gets in.
void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}
void EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(&cs->mutex); }
// TRUE only when the lock was taken, which its owning thread can always do again.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return pthread_mutex_trylock(&cs->mutex) == 0; }
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(&cs->mutex); }
void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(&cs->mutex); }

// tm_year counts from 1900 and tm_mon from 0, hence the offsets; milliseconds come from tv_nsec,
// so 123456789 ns gives 123.
static void fillSystemTime(LPSYSTEMTIME st, bool local) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    if (local)
        localtime_r(&ts.tv_sec, &tm);
    else
        gmtime_r(&ts.tv_sec, &tm);
    st->wYear = static_cast<WORD>(tm.tm_year + 1900);
    st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    st->wDay = static_cast<WORD>(tm.tm_mday);
    st->wHour = static_cast<WORD>(tm.tm_hour);
    st->wMinute = static_cast<WORD>(tm.tm_min);
    st->wSecond = static_cast<WORD>(tm.tm_sec);
    st->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

void GetLocalTime(LPSYSTEMTIME st) { fillSystemTime(st, true); }
void GetSystemTime(LPSYSTEMTIME st) { fillSystemTime(st, false); }

DWORD GetTickCount() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock ignores wall-clock changes; the 64-bit milliseconds are cut to 32 bits,
    // so the count wraps to 0 about every 49.7 days, and differences taken by unsigned subtraction
    // stay correct across the wrap.
    return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}
