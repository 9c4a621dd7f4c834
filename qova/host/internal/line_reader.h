// Reading the plug-in's standard output and standard error pipes as lines.
//
// Internal to the launcher.
#ifndef QOVA_HOST_INTERNAL_LINE_READER_H_
#define QOVA_HOST_INTERNAL_LINE_READER_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "qova/host/internal/unique_fd.h"

namespace qova::host::internal {

// Splits a byte stream into lines (without their line feeds).
class LineSplitter {
 public:
  using LineFn = std::function<void(std::string_view line)>;
  explicit LineSplitter(LineFn on_line) : on_line_(std::move(on_line)) {}
  // Hands over every line that `data` completes.
  void Append(std::string_view data);
  // Hands over what is left of a last line without a line feed, if anything.
  void Finish();

 private:
  LineFn on_line_;
  std::string pending_;
};

// How long a paced reader leaves the pipes before it looks again: the first interval, and the
// longest, to which it doubles while the pipes stay empty.
inline constexpr std::chrono::milliseconds kPacedReadInterval{1};
inline constexpr std::chrono::milliseconds kPacedReadLongest{16};

// Reads two pipes on the calling thread until both are closed, handing each line to its
// splitter's callback. A process that leaves the pipes open (one the plug-in started, outside
// its process group) is not waited for: once `exited()` is true, reading stops after `linger`
// passes without data.
//
// While `paced()` is true, the reader does not wait on the pipes: it takes what they hold, then
// sleeps kPacedReadInterval, unless a read filled its whole buffer (more is waiting); each look
// that finds the pipes empty doubles the sleep, up to kPacedReadLongest, so that a long quiet
// call costs few wake-ups. A reader waiting on a pipe is woken by every write, a thread switch
// in each process for each record a plug-in writes; model calls in flight are what such
// switches slow, so the launcher paces its readers while calls are under way. Lines then arrive
// up to that interval later; none is lost, and a writer is not held up unless it fills the pipe
// within the interval.
void ReadLines(UniqueFd first, LineSplitter& first_lines, UniqueFd second,
               LineSplitter& second_lines, const std::function<bool()>& exited,
               std::chrono::milliseconds linger, const std::function<bool()>& paced);

}  // namespace qova::host::internal

#endif  // QOVA_HOST_INTERNAL_LINE_READER_H_
