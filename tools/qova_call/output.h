// qova-call's output: standard output and standard error written a whole line at a time (and
// load mode's progress bar), the plug-in's own output relayed line by line, and the texts of
// responses and errors.
#ifndef QOVA_TOOLS_QOVA_CALL_OUTPUT_H_
#define QOVA_TOOLS_QOVA_CALL_OUTPUT_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qova/any/variant.h"
#include "qova/logging/logger.h"

namespace qova_call {

class Console;

// What the plug-in's program prints, relayed to standard error a whole line at a time, so that a
// line of its standard output and one of its standard error never run into each other (nor into
// a record or a message of qova-call's own). A line longer than 16 KiB is cut into pieces, each
// ending with a mark and the next beginning with one. A copy of the callback keeps its own
// unfinished line: the launcher copies it into each process it starts (a pool's processes each
// have their own), and calls each copy one chunk at a time. Console::FlushRelays writes what is
// left.
class LineRelay {
 public:
  explicit LineRelay(Console* console) : console_(console) {}
  void operator()(std::string_view data);

  struct Unfinished {
    std::string text;
    bool continued = false;  // the text continues a line that was cut
  };

 private:
  Console* console_;
  std::shared_ptr<Unfinished> pending_;
};

// Standard output and standard error, shared by every thread of qova-call.
class Console {
 public:
  void WriteOut(const std::string& text);
  // Whatever goes to standard error (the plug-in's output and records too) first clears a
  // progress bar, which its next step draws again below, so that no line is written on the end
  // of the bar.
  void WriteErr(std::string_view text);
  void WriteBar(const std::string& bar);

  // A relay of the plug-in's output to standard error.
  LineRelay NewRelay() { return LineRelay(this); }
  // Writes the relays' unfinished last lines, each with a line feed of its own.
  void FlushRelays();

  // The relayed log records' way to standard error.
  std::shared_ptr<qova::logging::Output> ErrOutput();

 private:
  friend class LineRelay;

  std::mutex out_mu_;       // stdout and stderr writes, whole lines at a time
  bool bar_shown_ = false;  // load mode's progress bar stands on the terminal's line (out_mu_)
  std::mutex relays_mu_;
  std::vector<std::shared_ptr<LineRelay::Unfinished>> relays_;  // every copy's (relays_mu_)
};

// A decoded JSON value's kind in JSON's words ("a string", "an array", ...).
std::string JSONKindName(const qova::any::Variant& v);
// `s` as a JSON string.
std::string Quote(std::string_view s);
// A response in a JSON line: embedded as it is when it is one line of JSON, re-encoded when it
// is JSON over several lines, else as a string.
std::string EmbedResponse(const std::string* bytes);
// A gRPC status code's name ("DEADLINE_EXCEEDED").
const char* CodeName(grpc::StatusCode code);
// {"error":MESSAGE,"code":CODE} and a line feed.
std::string ErrorLine(const std::string& message, const std::string& code);

}  // namespace qova_call

#endif  // QOVA_TOOLS_QOVA_CALL_OUTPUT_H_
