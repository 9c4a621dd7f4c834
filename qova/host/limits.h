// Limits on a plug-in process: memory, CPU time, processes and descriptors.
//
// A host that runs a model it did not write can cap what that model's process takes, so that a
// plug-in that allocates without bound, spins or forks without end ends alone, with an error that
// says which limit it passed, instead of taking its host or the machine with it.
//
// How each limit is kept:
//   - memory_bytes: the host reads the resident set of every process in the plug-in's process
//     group from /proc every watch_interval and stops the group once their sum is above it. A
//     plug-in can run past it for up to one interval; for a hard cap set address_space_bytes
//     (RLIMIT_AS) or data_bytes (RLIMIT_DATA) as well, which the kernel enforces by failing the
//     allocation itself (what the plug-in does then is its own affair: most abort).
//   - cpu_time: RLIMIT_CPU in the child, for each process of the group on its own. Past it the
//     kernel sends SIGXCPU (SIGKILL a grace later if the plug-in ignores it); the host reports
//     that end as the CPU time limit and stops the rest of the group.
//   - nice: the child's nice level, set before exec.
//   - max_processes: the host counts the processes of the group every watch_interval and stops
//     the group once there are more. A fork storm may briefly pass the count between two looks.
//   - max_open_files: RLIMIT_NOFILE in the child; the kernel refuses descriptors past it
//     (EMFILE), and the plug-in is not stopped for that.
// The limits need no control group: nothing here writes under /sys/fs/cgroup.
//
// A plug-in stopped for a limit is stopped as a group (SIGTERM, then SIGKILL after
// LaunchOptions::kill_grace). Its calls in flight and every later call fail with the limit's text
// ("plugin exceeded its memory limit of 256 MiB (resident 261 MiB)"), which ExitInfo carries as
// well.
#ifndef QOVA_HOST_LIMITS_H_
#define QOVA_HOST_LIMITS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qova::host {

// Every field's zero (or nullopt) means no limit.
struct ProcessLimits {
  // Resident memory of the plug-in's whole process group, in bytes, watched by the host.
  std::uint64_t memory_bytes = 0;
  // Hard backstops set in the child before exec: RLIMIT_AS (virtual address space, which a gRPC
  // process holds far more of than it has resident) and RLIMIT_DATA, in bytes.
  std::uint64_t address_space_bytes = 0;
  std::uint64_t data_bytes = 0;
  // CPU time of each process of the group, in whole seconds (RLIMIT_CPU).
  std::chrono::seconds cpu_time{0};
  // The nice level to run at (-20 .. 19; below the host's own needs privilege).
  std::optional<int> nice;
  // The most processes the group may hold, the plug-in itself included.
  int max_processes = 0;
  // The most descriptors each process of the group may have open (RLIMIT_NOFILE).
  int max_open_files = 0;
  // How often the host looks at the group when memory_bytes or max_processes is set.
  std::chrono::milliseconds watch_interval{100};

  // True when the host watches the group from /proc (memory or processes).
  bool Watched() const { return memory_bytes > 0 || max_processes > 0; }
};

// Which limit a plug-in was stopped for.
enum class LimitKind {
  kNone,
  kMemory,     // memory_bytes
  kCpuTime,    // cpu_time
  kProcesses,  // max_processes
};

// "256 MiB", "1 GiB", "512 KiB", "1000 bytes": the largest binary unit that divides `bytes`.
std::string FormatSize(std::uint64_t bytes);

}  // namespace qova::host

#endif  // QOVA_HOST_LIMITS_H_
