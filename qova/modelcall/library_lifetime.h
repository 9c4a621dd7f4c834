// Keeps gRPC's library-wide state started for the rest of the process.
//
// gRPC starts its library-wide state (the executor and timer threads, the pollers) with its
// first object and tears it down when its last object goes. That tear-down joins the executor
// threads, and one of them may be parked in a poll of up to ten seconds: gRPC covers a socket
// write that could not complete at once (any message larger than the socket's send buffer,
// about 208 KiB for a Unix socket) with a background poller on its executor. Releasing the last
// channel or server after such a write then blocks its caller until that poll times out.
//
// Holding one reference of our own from the first channel or server to the end of the process
// makes the tear-down never happen: releasing a channel or a server costs only the object. The
// state is reclaimed with the process.
//
// Thread-safety: any thread, any number of times; the reference is taken once.
#ifndef QOVA_MODELCALL_LIBRARY_LIFETIME_H_
#define QOVA_MODELCALL_LIBRARY_LIFETIME_H_

namespace qova::modelcall {

// Starts gRPC's library-wide state (if it is not running) and keeps it for the process.
void HoldLibraryForProcess();

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_LIBRARY_LIFETIME_H_
