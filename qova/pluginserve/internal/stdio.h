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
// Who may call: the serving layer. MakeCapturePipes, NewStdioService and
// RedirectStandardHandles before the handshake line, RedirectDescriptorOne once, after it (or
// RedirectStandardStreams, which does both, where no line is written).
#ifndef QOVA_PLUGINSERVE_INTERNAL_STDIO_H_
#define QOVA_PLUGINSERVE_INTERNAL_STDIO_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>

#include "grpc_stdio.grpc.pb.h"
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
// std::cout, std::cerr and std::clog write through them. Descriptor 1 is made a copy of the
// standard-output pipe's write end too, so that direct writes to it and the output of child
// processes are captured like the rest; the host's own standard-output pipe stays open on a
// descriptor of its own (close-on-exec) until the process ends, so the host sees its end at
// the exit as before. Descriptor 2 is not touched: loggers write there, and a child's standard
// error reaches the host's log relay. A handle whose stream cannot be made keeps its old
// destination.
void RedirectStandardStreams(const CapturePipes& pipes);

// The two steps of RedirectStandardStreams. The handles move before the handshake line, so that
// nothing a model call prints can reach the host's standard error as a log line: a host may call
// as soon as it has read the line. Descriptor 1 moves after the line, which is written to it;
// standard output's buffered text (printed before serving) then follows the line on the host's
// pipe, as before.
void RedirectStandardHandles(const CapturePipes& pipes);
void RedirectDescriptorOne(const CapturePipes& pipes);

// The "plugin.GRPCStdio" service.
class StdioService : public ::plugin::GRPCStdio::CallbackService {
 public:
  // Before a stop: waits until every byte that is in the capture pipes now has been sent on an
  // open "StreamStdio" call (at once when no call is open), giving up when no write has completed
  // for `stalled`, or after `limit` in all. Output written meanwhile may go too. Any thread.
  virtual void Drain(std::chrono::milliseconds stalled, std::chrono::milliseconds limit) = 0;
};

// Starts copying from the two read ends (which the copying threads then own) and gives the
// "plugin.GRPCStdio" service to register on the server.
// `logger` receives "stdio EOF, exiting copy loop" (debug) when a pipe ends and "error copying
// stdio data, stopping copy" (warn, "err") when a read fails.
std::shared_ptr<StdioService> NewStdioService(int stdout_read, int stderr_read,
                                              std::shared_ptr<logging::Logger> logger);

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_INTERNAL_STDIO_H_
