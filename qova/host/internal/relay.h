// Where the plug-in's output goes on the host: its standard-error records to the host's logger,
// and what its program prints (through the standard-stream service, or on standard output after
// the handshake line) to the host's callbacks or, without them, to the logger.
//
// Internal to the launcher.
#ifndef QOVA_HOST_INTERNAL_RELAY_H_
#define QOVA_HOST_INTERNAL_RELAY_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "qova/host/internal/line_reader.h"
#include "qova/host/internal/process_state.h"
#include "qova/host/launch_options.h"
#include "qova/logging/logger.h"

namespace qova::host::internal {

// Relays one standard-error line to `logger`: a JSON record at its "@level" with its message,
// its own "@timestamp" and its other members as arguments; anything else as-is at Info.
void RelayRecord(logging::Logger& logger, std::string_view line);

// The program's output of one stream ("stdout" or "stderr"): to the stream's callback when set;
// otherwise line by line to the logger as Info records whose "stream" names the stream; without
// a logger, into the standard-error tail kept for error messages ("[stdout] " + line). The
// callback is called under a lock of its own, one call at a time.
class OutputSink {
 public:
  OutputSink(const LaunchOptions& options, std::string_view stream,
             std::shared_ptr<ProcessState> state);
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;
  void Write(std::string_view data);
  void WriteLine(std::string_view line);  // a line without its line feed
  void Flush();                           // the rest of an unfinished line

 private:
  void Line(std::string_view line);
  std::function<void(std::string_view)> callback_;
  std::shared_ptr<logging::Logger> logger_;
  const std::string stream_;
  std::shared_ptr<ProcessState> state_;
  std::mutex mu_;
  LineSplitter lines_;  // guarded by mu_
};

// One StreamStdio call, kept open for the plug-in's whole life, that hands each chunk to the
// sink of its stream. A read is always pending (the next one starts before a chunk is handed
// on), so that what the plug-in sent just before it ended is taken before the connection's end
// can discard it.
class StdioStream {
 public:
  // The reader waits in gRPC only while the process has no model call in flight
  // (CallsInFlight).
  StdioStream(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<OutputSink> out,
              std::shared_ptr<OutputSink> err);
  ~StdioStream();  // Stop(0)
  StdioStream(const StdioStream&) = delete;
  StdioStream& operator=(const StdioStream&) = delete;

  // Waits up to `timeout` until the plug-in has the call open: its response headers (which a
  // qova plug-in sends as soon as the call is open), a chunk, or the call's end arrived. True
  // when one did. Output the plug-in prints from then on reaches this stream.
  bool WaitOpen(std::chrono::milliseconds timeout);

  // Waits up to `timeout` for the call to end by itself (it ends when the plug-in does, after
  // everything it sent has been handed over), then cancels it and waits for its end.
  void Stop(std::chrono::milliseconds timeout);

 private:
  class Reader;
  std::unique_ptr<grpc::ClientContext> context_;
  std::shared_ptr<Reader> reader_;
};

}  // namespace qova::host::internal

#endif  // QOVA_HOST_INTERNAL_RELAY_H_
