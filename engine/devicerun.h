// The life of one virtual device set, which every backup, restore or verify goes through: the set
// created under a fresh GUID name, the statement submitted on a thread of its own, the wait until
// the server has configured the set, the device threads, the teardown. Main runs one such life for
// its backup, restore or verify; the restore service one for each incoming backup.
#pragma once

#include "engine/devicethreads.h"

#include <string>
#include <vector>

// The name of main's device set (a GUID's text form).
extern wchar_t g_deviceSetName[kSetNameRoom];

// How long the server has to open the set for the statement.
constexpr DWORD kConfigurationTimeoutMs = 15000;

// The instance name that CreateEx gets for an Instance setting: empty (the default instance) for
// an empty setting, "127.0.0.1", "localhost", "." or the computer's own name (any case), and for a
// name without a backslash; otherwise the text after the first backslash.
std::wstring VdiInstanceName(const char* instance, const char* computerName);

// A log message holds 8180 characters. A text longer than kLogPiece goes out as consecutive
// messages "(part k of n) ...", the prefix before the first.
constexpr size_t kLogPiece = 8000;
std::vector<std::string> LogPieces(const char* prefix, const std::string& text);

// What differs between main's run and the restore service's.
struct RunPlace {
    const char* hexPrefix;          // before a failed creation step's result: "x" or "0x"
    const char* noStatementThread;  // the line when the statement thread cannot start
    bool announcesWait;             // "Waiting for SQL to complete configuration ..." before the wait
    bool waitEndsWithStatement;     // a statement that fails before the set is configured ends the wait
    bool ownsProcess;               // the teardown also cleans up Winsock and closes the log
    bool failureEndsProcess;        // a run that fails once its devices are served ends the process
};
inline constexpr RunPlace kMainRun{"x", "execSQL failed.\n", false, true, true, true};
// A restore of the service that fails leaves the service's other restores running.
inline constexpr RunPlace kServiceRun{"0x", "execSQL failed.", true, false, false, false};

// One device set from its creation to its teardown, on the calling thread. The destructor tears
// down what End has not.
class DeviceSetRun {
public:
    // `name` (kSetNameRoom) receives the set's name; it stays the caller's and must outlive the run.
    DeviceSetRun(const RunPlace& place, wchar_t* name);
    ~DeviceSetRun();
    DeviceSetRun(const DeviceSetRun&) = delete;
    DeviceSetRun& operator=(const DeviceSetRun&) = delete;

    // COM for the calling thread, the device-set component, a fresh GUID name, CreateEx with
    // `count` devices. False, the failure logged, when a step fails.
    bool Create(int count);
    // Whether Create got as far as initialising COM.
    bool ComStarted() const { return comInit_; }
    // Submits `statement` over `connStr` on the statement thread, waits up to
    // kConfigurationTimeoutMs for the server to configure the set, and hands the set to its device
    // threads with `info` (startSecondary; where the place says so, a failure of that phase ends
    // the process). 0, or -1 (logged) when the thread cannot start, the set was not configured in
    // time, the place's wait ends with the statement and the statement failed first, or the served
    // run failed.
    int Serve(const std::string& connStr, const std::string& statement, const StreamInfo& info);
    // Undoes what the run reached: Close, Release, a bounded wait for a statement thread that is
    // still running, CoUninitialize; for main's run also WSACleanup and Log::Close. False when the
    // statement thread was still running: its texts are then left to it.
    bool End();

private:
    struct Texts;
    HRESULT AwaitConfiguration(VDConfig* config, bool* statementEnded);

    const RunPlace& place_;
    wchar_t* name_;
    int count_ = 0;
    bool comInit_ = false;
    IClientVirtualDeviceSet2* set_ = nullptr;
    bool created_ = false;
    HANDLE statementThread_ = nullptr;
    Texts* texts_ = nullptr;
};

// Runs one backup, restore or verify with `deviceCount` devices over `connStr` and returns the
// process's exit status. Every ending after COM is initialised passes through the one teardown.
// A backup into files writes its set under temporary names and puts it in place only when the
// statement, every stream and the options file succeeded.
int RunDeviceSet(const char* connStr, int deviceCount);

// The console's stop (SIGTERM, SIGINT, SIGHUP), on a thread of its own. Before main's statement is
// submitted it ends the process with -1 (the run's temporary files go). Once the server has
// finished the statement, the run goes on to its own ending. In between, every later flush
// fails and the server is asked to abort the set, so that it cannot count the backup any more;
// then it waits, as long as the teardown waits for a statement, for the statement to end: one that
// succeeded lets the run go on, one that failed or did not end ends the process with -1 (the
// set's files are kept aside when the server may have counted it). The restore service stops,
// with 0, or with -1 when it asked the server to abort restores under way. Each stop logs an
// Error line naming the signal. Registered with SetConsoleCtrlHandler.
BOOL StopByConsole(DWORD ctrlType);

// Main's last step before it returns `status`: when a stop is under way the process ends through
// ExitProcess instead, so that the stop and the normal exit never run side by side.
void EndRunNormally(int status);
