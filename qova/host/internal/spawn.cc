#include "qova/host/internal/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "qova/host/internal/limits.h"
#include "qova/host/internal/unique_fd.h"

namespace qova::host::internal {

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  Pipe p;
  p.read = UniqueFd(fds[0]);
  p.write = UniqueFd(fds[1]);
  return p;
}

namespace {

// The thread every fork happens on. It is started on first use and never ends (it is never
// joined, so the process's exit ends it): the children's parent-death signal fires only when
// the host process itself ends.
class LauncherThread {
 public:
  static LauncherThread& Get() {
    static auto* thread = new LauncherThread;  // never destroyed
    return *thread;
  }

  // Runs `job` on the launcher thread and waits for it.
  void Run(const std::function<void()>& job) {
    std::promise<void> done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back([&] {
        job();
        done.set_value();
      });
    }
    cv_.notify_one();
    done.get_future().wait();
  }

 private:
  LauncherThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// What the child needs after fork, all made before it.
struct ChildPlan {
  char* const* argv;
  char* const* envp;
  int exec_fd;  // the exec pipe's write end
  int out_fd, err_fd;
  const ChildSetup* setup;
  int run_fd;  // the checked executable, or -1
  bool keep_run_fd;
  pid_t parent;
  long open_max;  // the highest descriptor to mark close-on-exec when close_range is missing
};

// The child's side of the fork: only async-signal-safe calls from here to exec. A failure is
// reported through the exec pipe as {errno, step}: step -1 is exec itself, others a step of the
// limits' set-up.
[[noreturn]] void RunChild(const ChildPlan& c) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != c.parent) ::_exit(127);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull >= 0) ::dup2(devnull, 0);
  ::dup2(c.out_fd, 1);
  ::dup2(c.err_fd, 2);
  // Descriptors the host left inheritable (other children's pipes, say) stay with the host.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (long fd = 3; fd < c.open_max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  // Dispositions and masks survive exec; give the plug-in the defaults.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int failure[2] = {0, -1};
  if (c.setup != nullptr) failure[0] = ApplyChildSetup(*c.setup, &failure[1]);
  if (failure[0] == 0) {
    if (c.run_fd >= 0) {
      if (c.keep_run_fd) ::fcntl(c.run_fd, F_SETFD, 0);
      ::fexecve(c.run_fd, c.argv, c.envp);
    } else {
      ::execve(c.argv[0], c.argv, c.envp);
    }
    failure[0] = errno;
    failure[1] = -1;
  }
  [[maybe_unused]] ssize_t n = ::write(c.exec_fd, failure, sizeof failure);
  ::_exit(127);
}

// Whether the child ran its executable: the exec pipe closes without a word when it did; else
// the child wrote why not, and is reaped here.
Status ExecOutcome(int read_fd, pid_t pid, const ChildSetup* setup, const std::string& path) {
  int failure[2] = {0, -1};
  ssize_t got;
  do {
    got = ::read(read_fd, failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof failure)) return Status::Ok();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure[1] >= 0 && setup != nullptr) {
    return Error("setting up the plugin's limits (" + DescribeChildStep(*setup, failure[1]) +
                 "): " + std::strerror(failure[0]));
  }
  return Error("exec " + path + ": " + std::strerror(failure[0]));
}

}  // namespace

Result<pid_t> Spawn(const SpawnRequest& request) {
  if (request.argv.empty()) return Error("no executable to start");
  std::vector<std::string> argv_store = request.argv;
  std::vector<std::string> env_store = request.env;
  std::vector<char*> argv, envp;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  Result<Pipe> exec_pipe = MakePipe();
  if (!exec_pipe.ok()) return exec_pipe.error();
  const ChildPlan plan{argv.data(),
                       envp.data(),
                       exec_pipe->write.get(),
                       request.stdout_fd,
                       request.stderr_fd,
                       request.setup,
                       request.exec_fd,
                       request.keep_exec_fd,
                       ::getpid(),
                       std::min(::sysconf(_SC_OPEN_MAX), 1L << 20)};

  pid_t pid = -1;
  int fork_errno = 0;
  LauncherThread::Get().Run([&] {
    pid = ::fork();
    if (pid < 0) {
      fork_errno = errno;
      return;
    }
    if (pid == 0) RunChild(plan);
    // Also here, so that the group exists before anyone signals it.
    ::setpgid(pid, pid);
  });
  if (pid < 0) return Error(std::string("fork: ") + std::strerror(fork_errno));
  exec_pipe->write.Reset();
  if (Status ran = ExecOutcome(exec_pipe->read.get(), pid, request.setup, request.argv[0]);
      !ran.ok()) {
    return ran.error();
  }
  return pid;
}

bool SignalGroup(pid_t pgid, int signal) { return pgid > 0 && ::kill(-pgid, signal) == 0; }

bool GroupAlive(pid_t pgid) { return pgid > 0 && (::kill(-pgid, 0) == 0 || errno == EPERM); }

}  // namespace qova::host::internal
