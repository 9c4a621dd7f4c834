// The limits unit on its own: texts, the child's set-up, the group sampler on real process trees,
// and the checked executable, including a file put in its place after the check.
#include "qova/host/limits.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qova/host/internal/limits.h"
#include "qova/host/internal/spawn.h"
#include "qova/host/launcher.h"
#include "qova/testing/temp_dir.h"

namespace qova::host {
namespace {

using namespace std::chrono_literals;

TEST(LimitsTest, SizesAndTexts) {
  struct Case {
    std::uint64_t bytes;
    std::string want;
  };
  // 1 MiB plus one byte is divisible by none of the units and falls back to bytes. 1536 KiB is
  // more than a MiB but not a multiple of one, so it stays in KiB.
  for (const Case& c : std::vector<Case>{{256ull << 20, "256 MiB"},
                                         {1ull << 30, "1 GiB"},
                                         {3ull << 40, "3 TiB"},
                                         {512ull << 10, "512 KiB"},
                                         {1000, "1000 bytes"},
                                         {(1ull << 20) + 1, "1048577 bytes"},
                                         {1536ull << 10, "1536 KiB"}}) {
    EXPECT_EQ(FormatSize(c.bytes), c.want) << c.bytes;
  }
  // The resident size is in the limit's unit and rounded up, so it never reads as the limit.
  EXPECT_EQ(internal::MemoryLimitMessage(256ull << 20, 261ull << 20),
            "plugin exceeded its memory limit of 256 MiB (resident 261 MiB)");
  EXPECT_EQ(internal::MemoryLimitMessage(256ull << 20, (256ull << 20) + 4096),
            "plugin exceeded its memory limit of 256 MiB (resident 257 MiB)");
  // A limit that no binary unit divides is shown in bytes, where the unit's size is 1 and nothing
  // is rounded.
  EXPECT_EQ(internal::MemoryLimitMessage(1000, 1001),
            "plugin exceeded its memory limit of 1000 bytes (resident 1001 bytes)");
  EXPECT_EQ(internal::CpuLimitMessage(30s), "plugin exceeded its CPU time limit of 30 s");
  EXPECT_EQ(internal::ProcessLimitMessage(4, 9),
            "plugin exceeded its process limit of 4 (9 processes in its group)");
}

TEST(LimitsTest, BadLimitsAreRefused) {
  struct Case {
    ProcessLimits limits;
    std::string want;
  };
  // Each case breaks one rule and leaves the rest at their defaults, because CheckLimits returns
  // at the first rule that fails.
  std::vector<Case> cases(5);
  cases[0].limits.max_processes = -1;
  cases[0].want = "the process limit cannot be negative";
  cases[1].limits.max_open_files = -1;
  cases[1].want = "the open file limit cannot be negative";
  cases[2].limits.nice = 20;
  cases[2].want = "the nice level must be between -20 and 19, not 20";
  // A memory limit makes the limits watched; without it the zero interval below would be accepted.
  cases[3].limits.memory_bytes = 1;
  cases[3].limits.watch_interval = 0ms;
  cases[3].want = "the limits' watch interval must be positive";
  cases[4].limits.cpu_time = -1s;
  cases[4].want = "the CPU time limit cannot be negative";
  for (const Case& c : cases) {
    Status s = internal::CheckLimits(c.limits);
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
  }
  EXPECT_TRUE(internal::CheckLimits(ProcessLimits{}).ok());
}

TEST(LimitsTest, ChildSetupAndItsSteps) {
  ProcessLimits limits;
  // The kill grace alone adds no step: it only widens a CPU limit that is set.
  EXPECT_EQ(internal::MakeChildSetup(limits, 2s).rlimit_count, 0);
  limits.address_space_bytes = 8ull << 30;
  limits.cpu_time = 30s;
  limits.max_open_files = 64;
  limits.nice = 5;
  const internal::ChildSetup setup = internal::MakeChildSetup(limits, 2500ms);
  // Address space, CPU time and descriptors take slots 0, 1 and 2. The unset data limit leaves no
  // gap, and the nice level is not counted among the rlimits.
  ASSERT_EQ(setup.rlimit_count, 3);
  EXPECT_EQ(setup.rlimits[1].resource, RLIMIT_CPU);
  EXPECT_EQ(setup.rlimits[1].soft, 30u);
  EXPECT_EQ(setup.rlimits[1].hard, 33u);  // the grace, rounded up to whole seconds
  EXPECT_EQ(internal::DescribeChildStep(setup, 2), "RLIMIT_NOFILE 64");
  // One past the last rlimit stands for the nice level.
  EXPECT_EQ(internal::DescribeChildStep(setup, 3), "nice level 5");
}

// Spawns `argv` in a group of its own with no output; the pid.
pid_t SpawnQuiet(const std::vector<std::string>& argv, int exec_fd = -1,
                 const internal::ChildSetup* setup = nullptr) {
  internal::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  internal::SpawnRequest r;
  r.argv = argv;
  r.stdout_fd = null.get();
  r.stderr_fd = null.get();
  r.exec_fd = exec_fd;
  r.setup = setup;
  Result<pid_t> pid = internal::Spawn(r);
  // A fatal assertion cannot be used in a function that returns a value, so a failed spawn is
  // noted here and -1 returned; callers that go on to use the pid check that it is positive.
  EXPECT_TRUE(pid.ok()) << pid.error().message();
  return pid.ok() ? *pid : -1;
}

// Also reaps the child. A death by signal is mapped as shells do it, so SIGKILL (9) gives 137 and
// cannot be taken for a small exit code.
int WaitStatus(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The negative pid signals the whole group, so `pid` must be its leader. Waiting for the leader
// matters for later samples, since an unreaped process still has its entry in /proc and would be
// counted.
void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  WaitStatus(pid);
}

// Samples until `want` processes are seen (the shell needs a moment to start them).
internal::GroupSample SampleUntil(internal::GroupSampler& sampler, int want) {
  internal::GroupSample s;
  // Gives up after 200 tries 20 ms apart, about 4 s of sleeping. The last sample is returned
  // either way, so the caller's own expectation reports a wrong count.
  for (int k = 0; k < 200; ++k) {
    s = sampler.Sample();
    if (s.processes == want) break;
    std::this_thread::sleep_for(20ms);
  }
  return s;
}

TEST(GroupSamplerTest, CountsTheGroupsProcessesAndTheirMemory) {
  // The shell becomes the last sleep; the first two are its children.
  pid_t pid = SpawnQuiet({"/bin/sh", "-c", "sleep 100 & sleep 100 & exec sleep 100"});
  ASSERT_GT(pid, 0);
  internal::GroupSampler sampler(pid);
  internal::GroupSample s = SampleUntil(sampler, 3);
  EXPECT_EQ(s.processes, 3);
  // A loose lower bound, more than 4096 bytes for each of the three processes; the real size
  // depends on the system.
  EXPECT_GT(s.resident_bytes, 3u * 4096);
  KillGroup(pid);
  // The same sampler must drop the members it remembers. This is polled because the orphaned
  // sleeps may linger until their new parent reaps them.
  EXPECT_EQ(SampleUntil(sampler, 0).processes, 0);
}

TEST(GroupSamplerTest, FindsAMemberWhoseParentLeft) {
  // The subshell starts a sleep and leaves: the sleep is no child of the group's leader.
  pid_t pid = SpawnQuiet({"/bin/sh", "-c", "(sleep 100 &); exec sleep 100"});
  ASSERT_GT(pid, 0);
  // Gives the subshell time to leave. Sampled earlier, the sleep could be found through its
  // parent, and the scan of all pids would not be put to the test.
  std::this_thread::sleep_for(300ms);
  // A new sampler scans all of /proc on its first look, so the orphan need not wait for a later
  // scan.
  internal::GroupSampler sampler(pid);
  internal::GroupSample s = SampleUntil(sampler, 2);
  EXPECT_EQ(s.processes, 2);
  KillGroup(pid);
}

TEST(ChildSetupTest, TheChildStartsWithItsLimits) {
  testing::TempDir tmp("qova-limits");
  ProcessLimits limits;
  // Unusual numbers, so that limits inherited from the test's own environment are unlikely to
  // match them by chance.
  limits.max_open_files = 37;
  limits.cpu_time = 50s;
  const internal::ChildSetup setup = internal::MakeChildSetup(limits, 2s);
  const std::string out = tmp.path() + "/out";
  // The shell reports its own limits, which it received before exec. The braces send both answers
  // to one file, in the order they are read back.
  pid_t pid = SpawnQuiet({"/bin/sh", "-c", "{ ulimit -n; ulimit -t; } > " + out}, -1, &setup);
  ASSERT_GT(pid, 0);
  // The wait comes before the file is read, so the shell has finished writing it.
  EXPECT_EQ(WaitStatus(pid), 0);
  std::ifstream in(out);
  std::string nofile, cpu;
  in >> nofile >> cpu;
  EXPECT_EQ(nofile, "37");
  // ulimit shows the soft limit here; the hard one is 52, with the 2 s grace added.
  EXPECT_EQ(cpu, "50");
}

TEST(ChildSetupTest, ALimitTheChildCannotSetFailsTheStart) {
  struct rlimit now;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ProcessLimits limits;
  // Going below the present nice level needs privilege, so setpriority fails for an ordinary user;
  // root is skipped below because it would succeed.
  limits.nice = -20;
  if (::getuid() == 0) GTEST_SKIP() << "root may lower its nice level";
  // With no rlimits set, the nice level is step 0, the boundary case for naming a failed step.
  const internal::ChildSetup setup = internal::MakeChildSetup(limits, 2s);
  internal::SpawnRequest r;
  r.argv = {"/bin/true"};
  r.setup = &setup;
  internal::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  r.stdout_fd = r.stderr_fd = null.get();
  Result<pid_t> pid = internal::Spawn(r);
  // A failure in the child before exec must come back as Spawn's own error, not as a pid that
  // exits soon after.
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().message(),
            "setting up the plugin's limits (nice level -20): Permission denied");
}

// An independent reference for the digest, taken from the system's sha256sum. Only the first 64
// characters are read, as the file name follows them. Returns an empty string on failure; the path
// must not contain a single quote.
std::string Sha256Sum(const std::string& path) {
  std::string command = "sha256sum '" + path + "'";
  std::FILE* f = ::popen(command.c_str(), "r");
  char buf[65] = {};
  if (f == nullptr || std::fread(buf, 1, 64, f) != 64) buf[0] = '\0';
  if (f != nullptr) ::pclose(f);
  return buf;
}

class CheckedExecutableTest : public ::testing::Test {
 protected:
  // Tests work on copies so that they can rename and replace files without touching the system's
  // programs. copy_file refuses an existing target, so each name can be used once per test.
  std::string Copy(const std::string& from, const std::string& name) {
    const std::string to = tmp_.path() + "/" + name;
    std::filesystem::copy_file(from, to);
    ::chmod(to.c_str(), 0755);
    return to;
  }
  testing::TempDir tmp_{"qova-checked"};
};

TEST_F(CheckedExecutableTest, HashesTheFile) {
  const std::string path = tmp_.path() + "/abc";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is opened for hashing.
  std::ofstream(path) << "abc";
  internal::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  Result<std::string> hex = internal::Sha256OfFile(fd.get());
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(*hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string exe = Copy("/bin/true", "true");
  internal::UniqueFd exe_fd(::open(exe.c_str(), O_RDONLY));
  EXPECT_EQ(internal::Sha256OfFile(exe_fd.get()).value(), Sha256Sum(exe));
}

TEST_F(CheckedExecutableTest, RefusesWhatItShouldNotRun) {
  const std::string exe = Copy("/bin/true", "true");
  const std::string sum = Sha256Sum(exe);
  const std::string script = tmp_.path() + "/script.sh";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  ::chmod(script.c_str(), 0755);
  // A well-formed digest gets past the format check, so the cases that use it reach the later
  // ones: opening the file, its type and the comparison.
  const std::string zeros(64, '0');
  struct Case {
    std::string path, sha;
    bool allow_interpreter;
    std::string want;  // the error, or "" for success
  };
  const std::vector<Case> cases = {
      {exe, sum, false, ""},
      {exe,
       [&] {
         // A digest in capitals must be accepted, as the expected value is lowercased before it is
         // compared.
         std::string upper = sum;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }(),
       false, ""},
      {exe, zeros, false,
       "plugin checksum mismatch for " + exe + ": expected " + zeros + ", got " + sum},
      {exe, "abc", false, "the plugin's SHA-256 must be 64 hexadecimal digits, not \"abc\""},
      {exe, std::string(63, '0') + "g", false,
       "the plugin's SHA-256 must be 64 hexadecimal digits, not \"" + std::string(63, '0') + "g\""},
      {tmp_.path() + "/missing", zeros, false,
       "exec " + tmp_.path() + "/missing: No such file or directory"},
      {tmp_.path(), zeros, false, "exec " + tmp_.path() + ": not a regular file"},
      {script, Sha256Sum(script), false,
       "plugin " + script +
           " is a script: its interpreter line names another program, which the checksum does "
           "not cover (set LaunchOptions::sha256_allow_interpreter to run it)"},
      {script, Sha256Sum(script), true, ""},
  };
  for (const Case& c : cases) {
    bool script_seen = false;
    Result<internal::UniqueFd> fd =
        internal::OpenCheckedExecutable(c.path, c.sha, c.allow_interpreter, &script_seen);
    if (c.want.empty()) {
      // The message is streamed only when the expectation fails, so error() is not called on a
      // success.
      EXPECT_TRUE(fd.ok()) << c.path << ": " << fd.error().message();
    } else {
      // Fatal, because the next line reads an error that a success would not have.
      ASSERT_FALSE(fd.ok()) << c.path;
      EXPECT_EQ(fd.error().message(), c.want);
    }
  }
}

TEST_F(CheckedExecutableTest, AFileSwappedAfterTheCheckNeverRuns) {
  const std::string exe = Copy("/bin/true", "plugin");
  bool script = false;
  Result<internal::UniqueFd> fd =
      internal::OpenCheckedExecutable(exe, Sha256Sum(exe), false, &script);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  // Another program takes the checked one's place.
  const std::string other = Copy("/bin/false", "other");
  // The rename replaces the directory entry, while the open descriptor keeps referring to the file
  // that was hashed.
  ASSERT_EQ(std::rename(other.c_str(), exe.c_str()), 0);
  // By its descriptor, the checked program runs; by its path, the one now there.
  EXPECT_EQ(WaitStatus(SpawnQuiet({exe}, fd->get())), 0);
  // This run proves that the swap took place: without it, the exit code 0 above could simply mean
  // that the path still led to the checked program.
  EXPECT_EQ(WaitStatus(SpawnQuiet({exe})), 1);
}

TEST_F(CheckedExecutableTest, AnAllowedScriptRunsFromTheCheckedFile) {
  const std::string script = tmp_.path() + "/plugin.sh";
  std::ofstream(script) << "#!/bin/sh\nexit 7\n";
  ::chmod(script.c_str(), 0755);
  bool is_script = false;
  Result<internal::UniqueFd> fd =
      internal::OpenCheckedExecutable(script, Sha256Sum(script), true, &is_script);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_TRUE(is_script);
  // Written under another name and then renamed over the script. Writing to the script in place
  // would change the very file the descriptor refers to.
  std::ofstream(script + ".new") << "#!/bin/sh\nexit 9\n";
  ASSERT_EQ(std::rename((script + ".new").c_str(), script.c_str()), 0);
  internal::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  internal::SpawnRequest r;
  r.argv = {script};
  r.stdout_fd = r.stderr_fd = null.get();
  r.exec_fd = fd->get();
  // The kernel hands an interpreter the descriptor's path, and the interpreter opens it after
  // exec, so the descriptor has to stay open that long.
  r.keep_exec_fd = true;
  Result<pid_t> pid = internal::Spawn(r);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  // 7 comes from the checked script and 9 would come from its replacement, so the code tells which
  // one the interpreter read.
  EXPECT_EQ(WaitStatus(*pid), 7);
}

}  // namespace
}  // namespace qova::host
