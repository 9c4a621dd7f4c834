// Starting a program by hand from a test or benchmark, as a host that is not ours would: an
// exact environment, chosen descriptors and nothing else of the caller's.
#ifndef QOVA_TESTING_SPAWN_H_
#define QOVA_TESTING_SPAWN_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace qova::testing {

// One descriptor of the child: the caller's `source` becomes the child's `target`.
struct ChildFd {
  int target;
  int source;
};

// Starts argv[0] (a path) with `argv` and exactly `env` (plus the sanitizers' settings,
// ASAN_OPTIONS, TSAN_OPTIONS and the like, of the caller's environment, unless `env` sets them,
// so that a sanitizer run checks the program as it does the test). The child has the caller's
// descriptors 0 to 2 except where `fds` gives others, the `fds` at their targets (in the order
// of the targets), and no other descriptor of the caller. Gives the child's pid, or -1 with
// errno set when it could not be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            std::vector<ChildFd> fds = {});

// The sanitizers' settings (ASAN_OPTIONS, TSAN_OPTIONS, ...) of the caller's environment that
// `env` does not set, as entries to add to it.
std::vector<std::string> SanitizerSettings(const std::vector<std::string>& env = {});

// The caller's own environment, as a list.
std::vector<std::string> OwnEnvironment();

// The environment of a plug-in started by hand: the model handshake's cookie, TMPDIR=`tmpdir`,
// then `extra`.
std::vector<std::string> HandStartedPluginEnvironment(const std::string& tmpdir,
                                                      const std::vector<std::string>& extra = {});

// The next line of `fd` without its line feed, read a byte at a time so that nothing after it
// is taken; empty at end of file.
std::string ReadLine(int fd);

}  // namespace qova::testing

#endif  // QOVA_TESTING_SPAWN_H_
