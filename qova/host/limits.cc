/*
 * Checks the limits asked for a plug-in process and enforces them in two ways. What the kernel can
 * enforce is packed into a ChildSetup, a flat list of steps that ApplyChildSetup carries out on
 * the calling process. Resident memory and process counts are polled from /proc instead:
 * WatchGroup samples the group until the process exits or a limit is passed, and records the
 * reason in the shared ProcessState before it terminates the group. AttributeExit then prefers
 * that record over what the exit signal suggests. Separately, an executable is opened, hashed and
 * handed back as the same descriptor, so the file checked is the file held.
 */
#include "qova/host/limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "qova/host/internal/limits.h"
#include "qova/host/internal/process_state.h"
#include "qova/host/launcher.h"

namespace qova::host {

namespace {

constexpr std::uint64_t kKiB = 1024;

struct Unit {
  std::uint64_t size;
  const char* name;
};
// Must stay sorted from largest to smallest, because FormatSize and UnitOf take the first unit
// that divides the size.
constexpr Unit kUnits[] = {{kKiB * kKiB * kKiB * kKiB, "TiB"},
                           {kKiB * kKiB * kKiB, "GiB"},
                           {kKiB * kKiB, "MiB"},
                           {kKiB, "KiB"}};

}  // namespace

std::string FormatSize(std::uint64_t bytes) {
  for (const Unit& u : kUnits) {
    // The size comparison matters for zero, which every unit divides: without it 0 would print as
    // "0 TiB" instead of "0 bytes". Only exact multiples match, so 1.5 MiB prints as "1536 KiB"
    // and nothing is rounded.
    if (bytes >= u.size && bytes % u.size == 0) {
      return std::to_string(bytes / u.size) + " " + u.name;
    }
  }
  return std::to_string(bytes) + " bytes";
}

namespace internal {

namespace {

// How many looks of a GroupSampler go between two scans of all of /proc.
constexpr int kLooksPerScan = 20;

// The most a look reads of one /proc file (a stat line, a children list).
constexpr size_t kProcRead = 4096;

// Reads a small /proc file whole into `buf`; its length, or -1.
ssize_t ReadSmall(const char* path, char* buf, size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    // One byte is held back for the terminator that the string scans in the callers rely on, so a
    // 4096-byte buffer takes at most 4095 bytes.
    n = ::read(fd, buf, size - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n >= 0) buf[n] = '\0';
  return n;
}

struct Stat {
  pid_t pgrp = -1;
  std::uint64_t start = 0;
  std::uint64_t rss_pages = 0;
};

// /proc/PID/stat's process group, start time and resident pages. The command name in
// parentheses may hold anything, so the fields are counted from its last ')'.
bool ReadStat(pid_t pid, Stat* out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  char buf[kProcRead];
  ssize_t n = ReadSmall(path, buf, sizeof buf);
  // A process may end between being listed and being read, so a failed read is an ordinary outcome
  // that just drops the pid.
  if (n <= 0) return false;
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  ++p;
  const char* end = buf + n;
  // Fields from 3 (state) on; we want 5 (pgrp), 22 (starttime) and 24 (rss).
  int field = 3;
  // Indexed by the field's own number, hence 25 slots for fields up to 24. Slot 3 stays zero
  // because the state is a letter, not a number.
  std::uint64_t values[25] = {};
  while (p < end && field <= 24) {
    while (p < end && *p == ' ') ++p;
    const char* q = p;
    while (q < end && *q != ' ' && *q != '\n') ++q;
    if (field != 3) {
      long long v = 0;
      std::from_chars(p, q, v);
      // Some fields can be negative, such as the terminal's process group when there is no
      // terminal; they become 0 rather than a huge unsigned value.
      values[field] = v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    ++field;
    p = q;
  }
  // Running out of bytes before field 24 fails the read and leaves `out` untouched.
  if (field <= 24) return false;
  out->pgrp = static_cast<pid_t>(values[5]);
  out->start = values[22];
  out->rss_pages = values[24];
  return true;
}

// Appends the pids listed in every /proc/PID/task/TID/children of `pid`.
void AppendChildren(pid_t pid, std::vector<pid_t>* out) {
  // The kernel lists a child under the thread that forked it, so every thread has to be visited to
  // find all children of the process.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char children[320];
    std::snprintf(children, sizeof children, "/proc/%d/task/%s/children", static_cast<int>(pid),
                  e->d_name);
    char buf[kProcRead];
    // The thread may be gone by now. The n > 0 test in the loop then keeps the unfilled buffer
    // from being read.
    ssize_t n = ReadSmall(children, buf, sizeof buf);
    for (const char* p = buf; n > 0 && *p != '\0';) {
      while (*p == ' ') ++p;
      if (*p == '\0' || *p == '\n') break;
      long v = 0;
      auto [next, ec] = std::from_chars(p, buf + n, v);
      if (ec != std::errc() || next == p) break;
      out->push_back(static_cast<pid_t>(v));
      p = next;
    }
  }
  ::closedir(dir);
}

// Appends every pid under /proc.
void AppendAllPids(std::vector<pid_t>* out) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    // Processes are the entries with numeric names. Group membership is not tested here; Sample
    // does that for each pid.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    out->push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(dir);
}

// Rounds up without forming a + b - 1, which could overflow for sizes near the top of the range.
// `b` must not be zero.
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The largest unit that divides `limit`, for showing a measured size next to it.
Unit UnitOf(std::uint64_t limit) {
  for (const Unit& u : kUnits) {
    if (limit >= u.size && limit % u.size == 0) return u;
  }
  return {1, "bytes"};
}

}  // namespace

Status CheckLimits(const ProcessLimits& limits) {
  if (limits.cpu_time.count() < 0) return Error("the CPU time limit cannot be negative");
  if (limits.max_processes < 0) return Error("the process limit cannot be negative");
  if (limits.max_open_files < 0) return Error("the open file limit cannot be negative");
  if (limits.nice && (*limits.nice < -20 || *limits.nice > 19)) {
    return Error("the nice level must be between -20 and 19, not " + std::to_string(*limits.nice));
  }
  // The interval matters only when something is polled, so a zero interval passes if neither
  // memory nor processes are limited.
  if (limits.Watched() && limits.watch_interval.count() <= 0) {
    return Error("the limits' watch interval must be positive");
  }
  return Status::Ok();
}

// Expects limits that CheckLimits has accepted, since negative values are not reported here. The
// order of the add calls fixes the step numbers that ApplyChildSetup reports and DescribeChildStep
// reads back.
ChildSetup MakeChildSetup(const ProcessLimits& limits, std::chrono::milliseconds kill_grace) {
  ChildSetup setup;
  // Clamping keeps a large 64-bit size from wrapping into a small limit where rlim_t is narrower.
  auto add = [&](int resource, std::uint64_t soft, std::uint64_t hard) {
    const rlim_t max = std::numeric_limits<rlim_t>::max();
    setup.rlimits[static_cast<size_t>(setup.rlimit_count++)] = {
        resource, static_cast<rlim_t>(std::min<std::uint64_t>(soft, max)),
        static_cast<rlim_t>(std::min<std::uint64_t>(hard, max))};
  };
  if (limits.address_space_bytes > 0) {
    add(RLIMIT_AS, limits.address_space_bytes, limits.address_space_bytes);
  }
  if (limits.data_bytes > 0) add(RLIMIT_DATA, limits.data_bytes, limits.data_bytes);
  if (limits.cpu_time.count() > 0) {
    // The hard limit must lie above the soft one, so that SIGXCPU comes first and SIGKILL later.
    // With a 30 s limit, a grace of 2500 ms gives 30 and 33, and a grace of 0 still gives 30 and
    // 31.
    const auto grace =
        std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(kill_grace).count());
    const auto soft = static_cast<std::uint64_t>(limits.cpu_time.count());
    add(RLIMIT_CPU, soft, soft + static_cast<std::uint64_t>(grace));
  }
  if (limits.max_open_files > 0) {
    const auto n = static_cast<std::uint64_t>(limits.max_open_files);
    add(RLIMIT_NOFILE, n, n);
  }
  if (limits.nice) {
    setup.set_nice = true;
    setup.nice = *limits.nice;
  }
  return setup;
}

// Returns 0, or the errno of the first step that failed with that step's index in *failed. Steps
// already done are not undone. It uses only system calls and plain data, with no allocation, which
// suits the time between fork and exec.
int ApplyChildSetup(const ChildSetup& setup, int* failed) {
  for (int i = 0; i < setup.rlimit_count; ++i) {
    const ChildSetup::Rlimit& r = setup.rlimits[static_cast<size_t>(i)];
    struct rlimit now;
    if (::getrlimit(r.resource, &now) != 0) {
      *failed = i;
      return errno;
    }
    struct rlimit want;
    // An unprivileged process may not raise its hard limit, so the request is cut to the present
    // ceiling instead of failing. Asking for 1024 descriptors under a ceiling of 512 sets both
    // values to 512.
    want.rlim_max = now.rlim_max == RLIM_INFINITY ? r.hard : std::min(r.hard, now.rlim_max);
    want.rlim_cur = std::min(r.soft, want.rlim_max);
    if (::setrlimit(r.resource, &want) != 0) {
      *failed = i;
      return errno;
    }
  }
  // The nice level comes after all the rlimits, so its step index equals rlimit_count.
  if (setup.set_nice && ::setpriority(PRIO_PROCESS, 0, setup.nice) != 0) {
    *failed = setup.rlimit_count;
    return errno;
  }
  return 0;
}

std::string DescribeChildStep(const ChildSetup& setup, int step) {
  if (step < 0 || step > setup.rlimit_count) return "the child's set-up";
  if (step == setup.rlimit_count) return "nice level " + std::to_string(setup.nice);
  const ChildSetup::Rlimit& r = setup.rlimits[static_cast<size_t>(step)];
  const char* name = r.resource == RLIMIT_AS     ? "RLIMIT_AS"
                     : r.resource == RLIMIT_DATA ? "RLIMIT_DATA"
                     : r.resource == RLIMIT_CPU  ? "RLIMIT_CPU"
                                                 : "RLIMIT_NOFILE";
  // This is the value asked for, which may be above what was set if the present ceiling was lower.
  return std::string(name) + " " + std::to_string(r.soft);
}

std::string MemoryLimitMessage(std::uint64_t limit, std::uint64_t resident) {
  // The resident size in the limit's unit, rounded up, so that it never reads as the limit.
  const Unit u = UnitOf(limit);
  // For a 256 MiB limit and 4096 bytes more resident, the division leaves a remainder and the text
  // says 257 MiB. The unit divides the limit exactly, so any excess shows as at least one unit
  // more.
  return "plugin exceeded its memory limit of " + FormatSize(limit) + " (resident " +
         std::to_string(CeilDiv(resident, u.size)) + " " + u.name + ")";
}

std::string CpuLimitMessage(std::chrono::seconds limit) {
  return "plugin exceeded its CPU time limit of " + std::to_string(limit.count()) + " s";
}

std::string ProcessLimitMessage(int limit, int processes) {
  return "plugin exceeded its process limit of " + std::to_string(limit) + " (" +
         std::to_string(processes) + " processes in its group)";
}

// Looks first at the members known from the last call, then works through a growing list of their
// children and, on some calls, of all pids. Only what passes `take` is counted and kept for the
// next call.
GroupSample GroupSampler::Sample() {
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  GroupSample sample;
  // The first look starts from the group's leader; a start time of 0 means not yet known and
  // matches any process.
  if (members_.empty() && looks_ == 0) members_.push_back({pgid_, 0});
  // Looks 0, 20, 40 and so on scan all of /proc. That finds members whose parent has left the
  // group, which no known member's children list would show.
  const bool scan = looks_++ % kLooksPerScan == 0;

  std::vector<pid_t> candidates;
  std::vector<Member> kept;
  kept.reserve(members_.size());
  auto take = [&](pid_t pid, std::uint64_t known_start) {
    Stat st;
    if (!ReadStat(pid, &st) || st.pgrp != pgid_) return false;
    if (known_start != 0 && st.start != known_start) return false;  // the pid was reused
    kept.push_back({pid, st.start});
    // Pages shared between processes count once for each process that has them resident.
    sample.resident_bytes += st.rss_pages * page;
    ++sample.processes;
    AppendChildren(pid, &candidates);
    return true;
  };
  // One pid can turn up as a known member, as a child and in the scan; this keeps it from being
  // counted twice.
  auto known = [&](pid_t pid) {
    return std::any_of(kept.begin(), kept.end(), [&](const Member& m) { return m.pid == pid; });
  };
  for (const Member& m : members_) take(m.pid, m.start);
  if (scan) AppendAllPids(&candidates);
  // Children found here are looked at in turn, and their own children with them.
  for (size_t i = 0; i < candidates.size(); ++i) {
    // `take` may append to `candidates` and move its storage, which is why the loop goes by index
    // and the pid is passed by value.
    if (!known(candidates[i])) take(candidates[i], 0);
  }
  members_ = std::move(kept);
  return sample;
}

// Blocks until the process exits or a limit is passed. The pid is used as the group's id, so the
// process must lead its own group, and `limits` must outlive the call.
void WatchGroup(const ProcessLimits& limits, std::shared_ptr<ProcessState> state,
                std::chrono::milliseconds kill_grace) {
  GroupSampler sampler(state->pid);
  while (!state->WaitExit(limits.watch_interval)) {
    const GroupSample s = sampler.Sample();
    LimitKind kind = LimitKind::kNone;
    std::string message;
    // Reaching a limit exactly is allowed; only going above it counts. If both limits are passed
    // in one look, memory is the one reported.
    if (limits.memory_bytes > 0 && s.resident_bytes > limits.memory_bytes) {
      kind = LimitKind::kMemory;
      message = MemoryLimitMessage(limits.memory_bytes, s.resident_bytes);
    } else if (limits.max_processes > 0 && s.processes > limits.max_processes) {
      kind = LimitKind::kProcesses;
      message = ProcessLimitMessage(limits.max_processes, s.processes);
    }
    if (kind == LimitKind::kNone) continue;
    {
      // Testing for an exit and recording the limit happen under one lock, so a process already
      // known to have exited is not blamed on a limit.
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->exit) return;  // it ended by itself first
      state->limit = kind;
      state->limit_message = std::move(message);
      state->cv.notify_all();
    }
    // Called with the mutex released and the reason already stored, so the exit it brings about
    // can be traced to the limit.
    state->Terminate(kill_grace);
    return;
  }
}

void AttributeExit(const ProcessState& state, std::chrono::microseconds cpu_used, ExitInfo* info) {
  if (state.limit != LimitKind::kNone) {
    info->limit = state.limit;
    info->limit_message = state.limit_message;
    return;
  }
  // SIGXCPU is enough by itself, but SIGKILL can come from anywhere, so it counts only if the CPU
  // time was really used up. With a 30 s limit, a SIGKILL after 2 s of CPU time is not attributed.
  if (state.cpu_limit.count() > 0 && info->signaled &&
      (info->code == SIGXCPU || (info->code == SIGKILL && cpu_used >= state.cpu_limit))) {
    info->limit = LimitKind::kCpuTime;
    info->limit_message = CpuLimitMessage(state.cpu_limit);
  }
}

Result<std::string> Sha256OfFile(int fd) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error("SHA-256: cannot set up the digest");
  }
  std::vector<unsigned char> buf(1 << 16);
  off_t offset = 0;
  while (true) {
    // Reading at an explicit offset leaves the descriptor's own position where it was for whoever
    // uses it next. Short reads are fine, as the offset moves on by what was read.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Error(std::string("reading the plugin for its checksum: ") + std::strerror(errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) {
      return Error("SHA-256: digest update failed");
    }
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return Error("SHA-256: digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half of the byte first: 0xba becomes "ba". The 32 bytes give 64 lowercase digits.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

Result<UniqueFd> OpenCheckedExecutable(const std::string& path, const std::string& expected_hex,
                                       bool allow_interpreter, bool* script) {
  // Lowercased to match what Sha256OfFile returns; the format error below still quotes the
  // caller's own spelling.
  std::string expected = expected_hex;
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (expected.size() != 64 ||
      expected.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return Error("the plugin's SHA-256 must be 64 hexadecimal digits, not \"" + expected_hex +
                 "\"");
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error("exec " + path + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error("exec " + path + ": " + std::strerror(errno));
  // A directory can be opened for reading, so it is turned away here, before any hashing.
  if (!S_ISREG(st.st_mode)) return Error("exec " + path + ": not a regular file");
  Result<std::string> got = Sha256OfFile(fd.get());
  if (!got.ok()) return got.error();
  if (*got != expected) {
    return Error("plugin checksum mismatch for " + path + ": expected " + expected + ", got " +
                 *got);
  }
  char head[2] = {};
  *script = ::pread(fd.get(), head, 2, 0) == 2 && head[0] == '#' && head[1] == '!';
  // Refused even though the checksum matched. *script is already set by then, but errors before
  // this point leave it unwritten.
  if (*script && !allow_interpreter) {
    return Error("plugin " + path +
                 " is a script: its interpreter line names another program, which the checksum "
                 "does not cover (set LaunchOptions::sha256_allow_interpreter to run it)");
  }
  return fd;
}

}  // namespace internal
}  // namespace qova::host
