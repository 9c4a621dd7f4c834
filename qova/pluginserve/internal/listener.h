// OpenSocketListener: a Unix-domain stream socket listening at a fresh path in the temporary
// directory, for the plug-in's gRPC server and for each brokered sub-connection.
//
// gRPC C++ cannot serve on a descriptor that is already listening, so a server is started on
// the listener's Address() instead. gRPC then removes the listener's socket file and binds its
// own socket at the same path; the listener's descriptor stays open but is no longer reachable.
// The path therefore belongs to the listener from OpenSocketListener until Close: Close removes
// whatever socket file is at the path, and a stopped gRPC server removes it as well. Callers
// start the server before they announce the path, so that no client ever connects to the
// listener's own (never accepted) socket.
//
// Thread-safety: Network and Address may be called from any thread; Close is serialised.
#ifndef QOVA_PLUGINSERVE_INTERNAL_LISTENER_H_
#define QOVA_PLUGINSERVE_INTERNAL_LISTENER_H_

#include <memory>
#include <string>

#include "qova/any/error.h"
#include "qova/modelcall/plugin.h"

namespace qova::pluginserve {

// The temporary directory: "TMPDIR" when set and not empty, else "/tmp".
std::string TempDir();

// Creates "plugin<random uint32>" in TempDir() exclusively with mode 0600 (up to 10000 names),
// closes and deletes that file, then binds and listens a Unix stream socket at its path.
// Errors name the failing step and carry the system's error text, for example
// "open /nonexistent/plugin123: no such file or directory" or, for a path too long for a Unix
// address, "listen unix <path>: bind: invalid argument".
Result<std::shared_ptr<modelcall::Listener>> OpenSocketListener();

// Starts `server` on the listener's path (gRPC binds the path itself, see above), the way every
// server of the plug-in is started: the socket is bound owner-only (mode 0700 whatever the
// process's umask), so no other user can connect, and compressed requests are refused with
// UNIMPLEMENTED (identity is the only message encoding the server takes). Gives Start's error.
Status StartServerOnListener(modelcall::Server& server, const modelcall::Listener& listener);

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_INTERNAL_LISTENER_H_
