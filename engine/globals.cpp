// The engine's process-wide objects, in the order they are constructed; each is declared, with
// what it holds, in the header named above it. They start empty or at their fixed values, and
// their constructors and destructors read no other global, so where the linker places this source
// does not matter. Threads that end the process do so without destroying them.
//
// Two are defined in their own units, since their headers stand at the top of the run and this
// source would otherwise include them: g_deviceSetName (main's device set name) in devicerun.cpp,
// and g_deviceEndWaitMs (how long device threads may outlast their statement) in devicethreads.cpp.
// g_config and g_odbcDriver belong to config/ and sql/. What one source alone uses stays in that
// source, under an s_ name.
#include <map>
#include <mutex>
#include <string>

#include "engine/job.h"
#include "engine/wire/connections.h"

// engine/job.h
std::map<int, std::string> g_streamFiles;
std::string g_moveClauses;
JobInfo g_job;
// engine/wire/connections.h: the restore service's table of accepted sockets and its lock.
std::map<std::string, Registration> g_connections;
std::mutex g_connectionsLock;
// engine/job.h
std::string g_allowedPeers;
// engine/wire/connections.h: the service's ending, which g_connectionsLock guards, and how long a
// stream waits for its connection and may go without a byte.
bool g_serviceEnding = false;
uint32_t g_connectionWaitMs = 60000;
uint32_t g_streamIdleMs = 90000;
