/*
 * Drains two pipes on one thread and cuts their bytes into lines. Each round polls both pipes,
 * reads at most one buffer from each and passes it to that pipe's splitter, which keeps an
 * unfinished line until a later round completes it. Closing a pipe or leaving the loop flushes
 * that remainder.
 */
#include "qova/host/internal/line_reader.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace qova::host::internal {

void LineSplitter::Append(std::string_view data) {
  size_t start = 0;
  for (size_t nl; (nl = data.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    if (pending_.empty()) {
      on_line_(data.substr(start, nl - start));
    } else {
      pending_.append(data.substr(start, nl - start));
      // The held text is moved out before the callback runs. With "ab" held, "c\nd" yields the
      // line "abc" and leaves "d".
      std::string line = std::move(pending_);
      pending_.clear();
      on_line_(line);
    }
  }
  pending_.append(data.substr(start));
}

void LineSplitter::Finish() {
  if (pending_.empty()) return;
  std::string line = std::move(pending_);
  pending_.clear();
  on_line_(line);
}

void ReadLines(UniqueFd first, LineSplitter& first_lines, UniqueFd second,
               LineSplitter& second_lines, const std::function<bool()>& exited,
               std::chrono::milliseconds linger, const std::function<bool()>& paced) {
  struct Source {
    UniqueFd fd;
    LineSplitter* lines;
  } sources[2] = {{std::move(first), &first_lines}, {std::move(second), &second_lines}};
  auto quiet_since = std::chrono::steady_clock::now();
  bool was_exited = false;
  auto pause = kPacedReadInterval;  // a paced reader's next sleep
  while (sources[0].fd.valid() || sources[1].fd.valid()) {
    pollfd fds[2];
    // poll ignores a negative descriptor, so a closed pipe takes no further part.
    for (int i = 0; i < 2; ++i)
      fds[i] = {sources[i].fd.valid() ? sources[i].fd.get() : -1, POLLIN, 0};
    // A paced reader only looks; once the process has ended, what is left is read at once.
    const bool pace = !was_exited && paced();
    int n = ::poll(fds, 2, pace ? 0 : 100);
    if (n < 0 && errno != EINTR) break;
    if (!was_exited && exited()) {
      was_exited = true;
      // Linger counts from when the exit is noticed, not from the last data before it.
      quiet_since = std::chrono::steady_clock::now();
    }
    if (n <= 0) {
      if (was_exited && std::chrono::steady_clock::now() - quiet_since > linger) break;
      if (pace) {
        std::this_thread::sleep_for(pause);
        // Quiet looks sleep 1, 2, 4, 8, then 16 ms.
        pause = std::min(pause * 2, kPacedReadLongest);
      }
      continue;
    }
    quiet_since = std::chrono::steady_clock::now();
    bool more_waiting = false;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read too, so remaining data and then end of file are seen.
      if (!sources[i].fd.valid() || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[16384];
      ssize_t k = ::read(sources[i].fd.get(), buf, sizeof buf);
      if (k > 0) {
        if (static_cast<size_t>(k) == sizeof buf) more_waiting = true;
        sources[i].lines->Append(std::string_view(buf, static_cast<size_t>(k)));
      } else if (!(k < 0 && errno == EINTR)) {
        sources[i].fd.Reset();
        sources[i].lines->Finish();
      }
    }
    pause = kPacedReadInterval;
    if (pace && !more_waiting) std::this_thread::sleep_for(pause);
  }
  // A pipe still open after linger or a poll error has not been flushed yet; closed ones have.
  for (Source& s : sources) {
    if (s.fd.valid()) s.lines->Finish();
  }
}

}  // namespace qova::host::internal
