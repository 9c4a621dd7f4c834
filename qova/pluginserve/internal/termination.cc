#include "qova/pluginserve/internal/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace qova::pluginserve {
namespace {

// The parent-death signal: a real-time signal that nothing else sends, so that it cannot be told
// apart from a SIGTERM only by the parent-pid check.
int ParentDeathSignal() { return SIGRTMIN + 3; }

constexpr char kTerm = 'T';
constexpr char kParent = 'P';

int write_fd = -1;

void OnSignal(int signal) {
  const int saved = errno;
  const char byte = signal == SIGTERM ? kTerm : kParent;
  [[maybe_unused]] ssize_t n = ::write(write_fd, &byte, 1);
  errno = saved;
}

struct State {
  std::mutex mu;
  bool triggered = false;        // guarded by mu
  std::function<void()> action;  // guarded by mu
};

State& GetState() {
  static auto* state = new State;  // used by a detached thread until the process ends
  return *state;
}

void Trigger() {
  State& s = GetState();
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.triggered) return;
    s.triggered = true;
    action = std::move(s.action);
  }
  if (action) action();
}

}  // namespace

void TerminationWatch::Start(pid_t parent, std::shared_ptr<logging::Logger> logger) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  write_fd = fds[1];
  // A full pipe drops the byte: one cause is enough, and the handler must never block.
  ::fcntl(write_fd, F_SETFL, O_NONBLOCK);
  const int read_fd = fds[0];

  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(ParentDeathSignal(), &action, nullptr);
  ::prctl(PR_SET_PDEATHSIG, ParentDeathSignal());
  // A host that ended before the signal was asked for sends none; the parent has changed.
  if (::getppid() != parent) {
    const char byte = kParent;
    [[maybe_unused]] ssize_t n = ::write(write_fd, &byte, 1);
  }

  std::thread([read_fd, parent, logger = std::move(logger)] {
    for (;;) {
      char byte = 0;
      const ssize_t n = ::read(read_fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (byte == kTerm) {
        logger->Info("plugin received terminate signal, shutting down");
      } else {
        // The signal also comes when only the host's forking thread ended; the host lives on
        // as long as it is still our parent.
        const pid_t now = ::getppid();
        if (now == parent) continue;
        logger->Info("host process exited, shutting down",
                     {"parent", static_cast<std::int64_t>(parent)});
      }
      Trigger();
    }
  }).detach();
}

bool TerminationWatch::SetAction(std::function<void()> action) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.triggered) return true;
  s.action = std::move(action);
  return false;
}

bool TerminationWatch::Triggered() {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.triggered;
}

}  // namespace qova::pluginserve
