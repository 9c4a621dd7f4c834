/*
 * Runs a program with its standard output and error on two pipes, reads both until they end, then
 * reaps the child. Reading comes before waiting, since a child that fills a pipe nobody drains
 * would block and never exit.
 */
#include "qova/testing/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "qova/testing/spawn.h"

namespace qova::testing {

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& env,
                         const std::vector<std::string>& args) {
  ProcessResult result;
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;
  // The program gets no descriptor of the test process beyond 0 to 2.
  const pid_t pid = Spawn(argv, env, {{1, out[1]}, {2, err[1]}});
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now; held open, they would keep the pipes from ever
  // reporting end of file.
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    result.status = 127;  // as a shell reports a program it cannot run
    return result;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, so the finished pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9) gives 137, as in a shell.
  result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return result;
}

}  // namespace qova::testing
