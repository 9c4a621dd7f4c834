// Starting the plug-in's process.
//
// Every plug-in is forked from one launcher thread that lives as long as the host process, so
// the child's parent-death signal (SIGTERM) follows the host process and not whichever thread
// called Start. The child leads a process group of its own, so that the launcher can signal the
// plug-in together with anything it started (a wrapper script's real plug-in, say).
//
// Internal to the launcher.
#ifndef QOVA_HOST_INTERNAL_SPAWN_H_
#define QOVA_HOST_INTERNAL_SPAWN_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "qova/any/error.h"

namespace qova::host::internal {

struct ChildSetup;

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is the executable's path
  std::vector<std::string> env;   // "NAME=value"
  int stdout_fd = -1;             // become the child's descriptors 1 and 2; 0 is /dev/null
  int stderr_fd = -1;
  // Limits the child sets on itself before exec (null: none).
  const ChildSetup* setup = nullptr;
  // When set, the child runs this open file (fexecve) instead of the path argv[0] names; with
  // keep_exec_fd it stays open across exec (a script's interpreter reads it as /dev/fd/N).
  int exec_fd = -1;
  bool keep_exec_fd = false;
};

// Forks and execs the child; returns its pid (also its process group's id) once exec has
// succeeded. Fails with "exec PATH: reason" when exec failed, with "setting up the plugin's
// limits (RLIMIT_NOFILE 16): reason" when the child could not apply them (the child is then
// reaped), or with the fork's error.
Result<pid_t> Spawn(const SpawnRequest& request);

// Sends `signal` to the process group `pgid`. True when the group had a member to signal.
bool SignalGroup(pid_t pgid, int signal);
// True while some process of group `pgid` exists (a zombie counts).
bool GroupAlive(pid_t pgid);

}  // namespace qova::host::internal

#endif  // QOVA_HOST_INTERNAL_SPAWN_H_
