// Connecting to a Unix stream socket by path, as a raw client (no gRPC) does.
#ifndef QOVA_TESTING_UNIX_SOCKET_H_
#define QOVA_TESTING_UNIX_SOCKET_H_

#include <string>

namespace qova::testing {

// A connected, close-on-exec descriptor to the socket at `path`, or -1 (errno says why; a path
// too long for a socket address gives ENAMETOOLONG). The caller closes it.
int ConnectUnix(const std::string& path);

}  // namespace qova::testing

#endif  // QOVA_TESTING_UNIX_SOCKET_H_
