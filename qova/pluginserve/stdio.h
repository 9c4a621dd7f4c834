// Standard-stream capture: the pipes that stand in for the process's standard output and
// standard error after the handshake, and the "plugin.GRPCStdio" service that forwards what
// arrives on them.
//
// Each pipe's read end is drained by a copying thread of its own, through a 4096-byte buffer,
// in chunks of at most 1024 bytes that never mix two reads of the pipe. A chunk is handed, with
// no queue in between, to exactly one open "/plugin.GRPCStdio/StreamStdio" call; while no call
// is open the copying thread waits, so output is held back (in the pipe, then by the writer
// blocking), never dropped, and arrives in order once a call opens.
//
// Who may call: the serving layer. MakeCapturePipes and NewStdioService before the handshake
// line, RedirectStandardStreams once, after it.
#ifndef QOVA_PLUGINSERVE_STDIO_H_
#define QOVA_PLUGINSERVE_STDIO_H_

#include <grpcpp/grpcpp.h>

#include <memory>

#include "qova/any/error.h"
#include "qova/logging/logger.h"

namespace qova::pluginserve {

// The two capture pipes (descriptors, close-on-exec).
struct CapturePipes {
  int stdout_read = -1;
  int stdout_write = -1;
  int stderr_read = -1;
  int stderr_write = -1;
};

// Makes the standard-output pipe, then the standard-error pipe. The error reads
// "pipe: <system error text>".
Result<CapturePipes> MakeCapturePipes();

// Points the process's standard-output and standard-error handles at the pipes' write ends:
// the C streams `stdout` and `stderr` become unbuffered streams on the write ends, and
// std::cout, std::cerr and std::clog write through them. Descriptors 1 and 2 are not touched,
// so everything already bound to them (loggers, the handshake line) keeps writing there.
// A handle whose stream cannot be made keeps its old destination.
void RedirectStandardStreams(const CapturePipes& pipes);

// Starts copying from the two read ends (which the copying threads then own) and gives the
// "plugin.GRPCStdio" service to register on the server.
// `logger` receives "stdio EOF, exiting copy loop" (debug) when a pipe ends and "error copying
// stdio data, stopping copy" (warn, "err") when a read fails.
std::shared_ptr<::grpc::Service> NewStdioService(int stdout_read, int stderr_read,
                                                 std::shared_ptr<logging::Logger> logger);

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_STDIO_H_
