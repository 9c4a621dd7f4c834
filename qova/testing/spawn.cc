/*
 * Starts programs through posix_spawn with an explicit argument list, environment and descriptor
 * table, and prepares what such a start needs. Spawn takes the caller's environment list and
 * appends what SanitizerSettings finds missing from it; OwnEnvironment and
 * HandStartedPluginEnvironment build lists that can be passed in. ReadLine then suits reading a
 * child's first line from a pipe.
 */
#include "qova/testing/spawn.h"

#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "qova/modelcall/grpc.h"

extern char** environ;

namespace qova::testing {

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            std::vector<ChildFd> fds) {
  // These arrays borrow the strings of `argv`, `env` and `sanitizers`, which must stay unchanged
  // until posix_spawn returns. Both end in a null pointer, as exec requires; `argv` must hold at
  // least the program's path.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The sanitizers' settings go on unless `env` has its own, so that a sanitizer run checks the
  // program the same way as the test.
  const std::vector<std::string> sanitizers = SanitizerSettings(env);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (const std::string& e : sanitizers) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // In the order of the targets, so that a source numbered like a later target (a pipe's 3, say)
  // is copied before that target is overwritten.
  std::sort(fds.begin(), fds.end(),
            [](const ChildFd& a, const ChildFd& b) { return a.target < b.target; });
  // Starting at 3 keeps descriptors 0 to 2 open even with empty `fds`. A highest target of 3 moves
  // the bound to 4.
  int first_closed = 3;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const ChildFd& fd : fds) {
    posix_spawn_file_actions_adddup2(&actions, fd.source, fd.target);
    first_closed = std::max(first_closed, fd.target + 1);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, so it is stored for the caller,
  // after the clean-up.
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

std::vector<std::string> SanitizerSettings(const std::vector<std::string>& env) {
  std::vector<std::string> settings;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    // The "=" makes the match cover the whole name. An entry "ASAN_OPTIONS=" with no value still
    // counts as set and keeps the caller's value out.
    const std::string prefix = std::string(name) + "=";
    const bool set = std::any_of(env.begin(), env.end(),
                                 [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    if (const char* value = std::getenv(name); value != nullptr && !set) {
      settings.push_back(prefix + value);
    }
  }
  return settings;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> HandStartedPluginEnvironment(const std::string& tmpdir,
                                                      const std::vector<std::string>& extra) {
  std::vector<std::string> env = {
      modelcall::Handshake.MagicCookieKey + "=" + modelcall::Handshake.MagicCookieValue,
      "TMPDIR=" + tmpdir};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace qova::testing
