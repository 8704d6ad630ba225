// The network movers: a backup stream sent to a restore service, or a stream received from a
// backup run's connection and fed to a restore; the bounded receive that both sides, and the
// service's connection thread, read whole blocks with; the names of the copy a mover may keep.
#pragma once

#include "platform/vdi/vdi.h"
#include "platform/win32/win32.h"
#include "platform/winsock/winsock.h"

#include <cstddef>
#include <cstdint>
#include <string>

// `index` is 1-based. The backup side gives 0 once the service has closed the stream after its
// closing block, which a service does once its restore's devices have ended; -1 otherwise (the
// reason is logged): a failure found after the server's statement has ended still fails the run.
// The service side gives no result: a stream that fails there (cut before its closing block
// included) fails its restore, and the connection of a stream it did not restore is reset.
int SendStreamToService(IClientVirtualDevice* device, uint32_t count, uint32_t index);
void ReceiveStreamFromPeer(const char* database, const char* kind, IClientVirtualDevice* device, const char* peer,
                           uint32_t count, uint32_t index);

// Receives `n` bytes in pieces of at most 1024 within `boundMs` for all of them, so that a peer
// that sends a byte now and then does not stretch the bound. Returns how many arrived; when fewer,
// *error says why: 0 when the peer closed, the failed receive's error, or WSAETIMEDOUT once the
// bound has passed. The socket's receives stay bounded by `boundMs` afterwards.
size_t RecvWithin(SOCKET s, char* buffer, size_t n, uint32_t boundMs, int* error);

// ---- the copy either mover may keep of its stream in LocalFolder

// The longest local copy file name.
constexpr size_t kMaxLocalCopyName = 511;
// A copy is kept only when the folder is longer than 3 characters.
bool WantsLocalCopy(const char* folder);
// "<folder>[/]<db>_<D|L>_<yyyymmddhhmmss>_<index>.<bak|trn>"; false when it would be over 511
// characters.
bool LocalCopyName(const char* folder, const std::string& database, const std::string& kind, const SYSTEMTIME& now,
                   uint32_t index, std::string* name);
