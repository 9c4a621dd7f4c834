// The launcher's side of ProcessLimits and of the checked executable: what the child sets up
// between fork and exec, the watch over the process group, the limits' error texts, and opening
// an executable whose SHA-256 the host names.
//
// Internal to the launcher.
#ifndef QOVA_HOST_INTERNAL_LIMITS_H_
#define QOVA_HOST_INTERNAL_LIMITS_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qova/any/error.h"
#include "qova/host/internal/unique_fd.h"
#include "qova/host/limits.h"

namespace qova::host {
struct ExitInfo;
}  // namespace qova::host

namespace qova::host::internal {

struct ProcessState;

// Fails with what is wrong with `limits` ("max_processes cannot be negative", ...).
Status CheckLimits(const ProcessLimits& limits);

// What the child applies to itself before exec, prepared in the parent so that the child only
// makes system calls.
struct ChildSetup {
  struct Rlimit {
    int resource = 0;
    rlim_t soft = 0;
    rlim_t hard = 0;
  };
  std::array<Rlimit, 4> rlimits{};
  int rlimit_count = 0;
  bool set_nice = false;
  int nice = 0;
};
// The setup for `limits`; a CPU limit's hard limit is a grace (at least a second) past the soft
// one, so a plug-in that ignores SIGXCPU is killed then.
ChildSetup MakeChildSetup(const ProcessLimits& limits, std::chrono::milliseconds kill_grace);
// In the child (async-signal-safe). Returns 0, or the errno of step `*failed` (an rlimit's index,
// or rlimit_count for the nice level). An rlimit above the inherited hard limit is lowered to it.
int ApplyChildSetup(const ChildSetup& setup, int* failed);
// "RLIMIT_NOFILE 16", "nice level 5": what step `step` of `setup` sets.
std::string DescribeChildStep(const ChildSetup& setup, int step);

// The limits' texts.
std::string MemoryLimitMessage(std::uint64_t limit, std::uint64_t resident);
std::string CpuLimitMessage(std::chrono::seconds limit);
std::string ProcessLimitMessage(int limit, int processes);

// One look at a process group.
struct GroupSample {
  std::uint64_t resident_bytes = 0;  // the sum of its processes' resident sets
  int processes = 0;                 // zombies count: they hold a slot in the process table
};

// Finds and measures the processes of group `pgid` from /proc. It remembers the members it has
// seen and finds new ones through their children (every thread's /proc/PID/task/TID/children);
// every few looks it also scans all of /proc, for a member whose parent left the group before it
// was seen.
class GroupSampler {
 public:
  explicit GroupSampler(pid_t pgid) : pgid_(pgid) {}
  GroupSample Sample();

 private:
  struct Member {
    pid_t pid;
    std::uint64_t start;  // start time, which tells a reused pid apart
  };
  pid_t pgid_;
  std::vector<Member> members_;
  int looks_ = 0;
};

// Watches the group of the plug-in that `state` describes until the plug-in ends: every
// limits.watch_interval a GroupSampler look, and past memory_bytes or max_processes it records
// the limit in `state` and stops the group (SIGTERM, SIGKILL after kill_grace).
void WatchGroup(const ProcessLimits& limits, std::shared_ptr<ProcessState> state,
                std::chrono::milliseconds kill_grace);

// The child's end: a limit the watch recorded, or the CPU time limit when the plug-in ended by
// SIGXCPU, or by SIGKILL after using up its CPU time (`cpu_used`, from wait4).
void AttributeExit(const ProcessState& state, std::chrono::microseconds cpu_used, ExitInfo* info);

// The lower-case hex SHA-256 of the whole file behind `fd` (read with pread; the offset stays).
Result<std::string> Sha256OfFile(int fd);

// An executable opened for fexecve whose content has the SHA-256 `expected_hex` (64 hex digits,
// either case). Fails with "plugin checksum mismatch for PATH: expected ..., got ...", when the
// path is not a regular file, or when it starts with an interpreter line "#!" and
// `allow_interpreter` is false (the interpreter, which runs it, is not the checked file).
// `*script` says whether it starts with "#!".
Result<UniqueFd> OpenCheckedExecutable(const std::string& path, const std::string& expected_hex,
                                       bool allow_interpreter, bool* script);

}  // namespace qova::host::internal

#endif  // QOVA_HOST_INTERNAL_LIMITS_H_
