// Waiting for the host to read what the plug-in has sent on its connections.
//
// A stop closes every connection. Bytes that gRPC has written to a connection and the host has
// not read yet are still delivered after the close, but a gRPC host whose next write (a flow
// control update, the answer to a PING) fails on the closed socket drops its connection, and
// with it whatever it had not read: the tail of the plug-in's captured output, typically. So the
// stop waits, after handing that output over, until the host has read what was sent. On a Unix
// socket the kernel counts the bytes that the peer has not read yet against the sender
// (SIOCOUTQ), which tells exactly that.
//
// Internal to the serving layer.
#ifndef QOVA_PLUGINSERVE_INTERNAL_UNREAD_OUTPUT_H_
#define QOVA_PLUGINSERVE_INTERNAL_UNREAD_OUTPUT_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace qova::pluginserve {

// What the process has sent on its connections accepted from the Unix socket at `path` and
// their peers have not read yet, as the kernel counts it (the bytes and its own bookkeeping for
// them): 0 exactly when the peers have read everything, and larger the more they have not.
std::int64_t UnreadBytes(const std::string& path);

// Waits until UnreadBytes(path) is 0: at once when it is, else until the hosts have read it,
// giving up when it has not shrunk for `stalled` (a host that does not read), or after `limit`.
void WaitUntilRead(const std::string& path, std::chrono::milliseconds stalled,
                   std::chrono::milliseconds limit);

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_INTERNAL_UNREAD_OUTPUT_H_
