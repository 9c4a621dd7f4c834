// qova-call as people use it: argument lines against the real `user` and probe plug-ins, and the
// exit status, standard output and standard error each gives.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "qova/jsontext/json.h"
#include "qova/testing/run_process.h"
#include "qova/testing/spawn.h"
#include "qova/testing/temp_dir.h"

namespace {

using qova::testing::ProcessResult;
using qova::testing::RunProcess;
using qova::testing::TempDir;

constexpr char kCall[] = QOVA_CALL_EXE;
constexpr char kUser[] = QOVA_USER_EXE;
constexpr char kProbe[] = QOVA_PROBE_EXE;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class QovaCallTest : public ::testing::Test {
 protected:
  ProcessResult Run(const std::vector<std::string>& args) {
    return RunProcess(kCall, {"TMPDIR=" + tmp_.path()}, args);
  }
  // Runs a shell command line with QC, USER and PROBE set.
  ProcessResult Shell(const std::string& line) {
    return RunProcess("/bin/sh",
                      {"TMPDIR=" + tmp_.path(), std::string("QC=") + kCall,
                       std::string("USER_PLUGIN=") + kUser, std::string("PROBE=") + kProbe},
                      {"-c", line});
  }
  void TearDown() override {
    // No socket left behind, whatever the run did.
    EXPECT_TRUE(tmp_.Entries().empty()) << tmp_.Entries().front();
  }
  TempDir tmp_{"qova-call"};
};

struct Case {
  std::vector<std::string> args;
  int status;
  const char* out;         // the whole standard output; null: not checked
  const char* err_has;     // a part of standard error; null: not checked
  const char* err_lacks;   // a text standard error must not hold; null: not checked
};

void Check(const Case& c, const ProcessResult& r) {
  std::string line;
  for (const auto& a : c.args) line += " " + a;
  EXPECT_EQ(r.status, c.status) << line << "\nstderr: " << r.stderr_text;
  if (c.out != nullptr) {
    EXPECT_EQ(r.stdout_text, c.out) << line;
  }
  if (c.err_has != nullptr) {
    EXPECT_TRUE(Contains(r.stderr_text, c.err_has)) << line << "\n" << r.stderr_text;
  }
  if (c.err_lacks != nullptr) {
    EXPECT_FALSE(Contains(r.stderr_text, c.err_lacks)) << line << "\n" << r.stderr_text;
  }
}

TEST_F(QovaCallTest, OneCall) {
  const std::string u = kUser, p = kProbe;
  const Case cases[] = {
      // The README's demo, exactly.
      {{u, "add", "1", "\"a<b\"", "null"},
       0,
       "{\"args\":[1,\"a\\u003cb\",null],\"name\":\"add\"}\ntype: map\n",
       nullptr,
       nullptr},
      // No argument: an absent list.
      {{u, "add"}, 0, "{\"args\":null,\"name\":\"add\"}\ntype: map\n", nullptr, nullptr},
      // An empty call name is a name, not a misplaced option.
      {{u, ""}, 0, "{\"args\":null,\"name\":\"\"}\ntype: map\n", nullptr, "before the plug-in"},
      // Negative numbers and nested JSON are arguments, not options.
      {{u, "f", "-2", "[1,{\"k\":true}]"},
       0,
       "{\"args\":[-2,[1,{\"k\":true}]],\"name\":\"f\"}\ntype: map\n",
       nullptr,
       nullptr},
      // Options in any order before the plug-in path, with mutual TLS.
      {{"--json", "--mtls", u, "add", "1"},
       0,
       "{\"response\":{\"args\":[1],\"name\":\"add\"},\"type\":\"map\"}\n",
       nullptr,
       nullptr},
      {{"--mtls", "--timeout=2s", "--json", u, "add", "1"},
       0,
       "{\"response\":{\"args\":[1],\"name\":\"add\"},\"type\":\"map\"}\n",
       nullptr,
       nullptr},
      // A response that is not JSON is embedded as a string; one that is, as it is.
      {{"--json", p, "reply", "3"},
       0,
       "{\"response\":\"rrr\",\"type\":\"string\"}\n",
       nullptr,
       nullptr},
      {{"--json", p, "echo", "\"<\""},
       0,
       "{\"response\":{\"args\":[\"\\u003c\"],\"name\":\"echo\"},\"type\":\"map\"}\n",
       nullptr,
       nullptr},
      // The model's own error: exit 1, the message as it is.
      {{p, "nope"}, 1, "", "qova-call: unknown probe call \"nope\"", nullptr},
      {{"--json", p, "nope"},
       1,
       "{\"error\":\"unknown probe call \\\"nope\\\"\",\"code\":\"UNKNOWN\"}\n",
       nullptr,
       nullptr},
      // A call past its deadline.
      {{"--timeout", "300ms", p, "sleep", "20000"}, 1, "", "deadline exceeded", nullptr},
      {{"--json", "--timeout", "0.3s", p, "sleep", "20000"},
       1,
       "{\"error\":\"deadline exceeded: no reply within the call's time-out of 300 ms\","
       "\"code\":\"DEADLINE_EXCEEDED\"}\n",
       nullptr,
       nullptr},
      // A plug-in that dies under the call says how it ended, and a crash its likely cause, as
      // the launcher's own errors do.
      {{p, "exit", "3"}, 1, "", "plugin exited: exit status 3", nullptr},
      {{p, "crash"},
       1,
       "",
       "qova-call: plugin exited: killed by signal 6 (Aborted); likely cause: the plugin crashed "
       "(see its standard error)\n",
       nullptr},
      {{"--json", p, "crash"},
       1,
       "{\"error\":\"plugin exited: killed by signal 6 (Aborted); likely cause: the plugin "
       "crashed (see its standard error)\",\"code\":\"UNAVAILABLE\"}\n",
       nullptr,
       nullptr},
      {{"--json", p, "exit", "3"},
       1,
       "{\"error\":\"plugin exited: exit status 3\",\"code\":\"UNAVAILABLE\"}\n",
       "qova-call: plugin exited: exit status 3\n",
       nullptr},
      // A plug-in that cannot start.
      {{"/nonexistent/plugin", "add"}, 1, "", "qova-call: ", nullptr},
      // What the model prints reaches standard error; standard output keeps only the answer.
      {{p, "stdout", "20"}, 0, "ok\ntype: string\n", "oooooooooooooooooooo", nullptr},
      {{p, "stderr", "20"}, 0, "ok\ntype: string\n", "eeeeeeeeeeeeeeeeeeee", nullptr},
      // Log records: warn and up by default, info with -v, debug and trace with -vv.
      {{p, "log", "\"hello there\""}, 0, "ok\ntype: string\n", nullptr, "hello there"},
      {{"-v", p, "log", "\"hello there\""}, 0, "ok\ntype: string\n", "hello there", nullptr},
      {{u, "add"}, 0, nullptr, nullptr, "message from user.Exec"},
      {{"-v", u, "add"}, 0, nullptr, nullptr, "message from user.Exec"},
      {{"-vv", u, "add"}, 0, nullptr, "message from user.Exec", nullptr},
      // The message size limit: named as this host's, with the option that raises it; raised,
      // the plug-in receives what it could not before (gRPC's 4 MiB default on both sides).
      {{"--max-message-size", "1KiB", p, "reply", "2000"}, 1, "",
       "qova-call: reply larger than this host's message size limit of 1024 bytes (raise "
       "--max-message-size): Received message larger than max (2011 vs. 1024)",
       nullptr},
      {{"--max-message-size=1KiB", u, "add", "\"" + std::string(2000, 'x') + "\""}, 1, "",
       "request larger than this host's message size limit of 1024 bytes (raise "
       "--max-message-size)",
       nullptr},
      {{"--max-message-size", "-1", p, "reply", "5000000"}, 0, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) Check(c, Run(c.args));

}

TEST_F(QovaCallTest, UsageErrors) {
  const std::string u = kUser;
  const char* kMisplaced = "must come before the plug-in path";
  const Case cases[] = {
      {{}, 2, "", "no plug-in given", nullptr},
      {{u}, 2, "", "no call name given", nullptr},
      {{"--frob", u, "add"}, 2, "", "unknown option --frob", nullptr},
      // An option after the plug-in path is not taken as the call's name or an argument.
      {{u, "--json", "add"}, 2, "", kMisplaced, nullptr},
      {{u, "-v", "add"}, 2, "", kMisplaced, nullptr},
      {{u, "add", "1", "--json"}, 2, "", kMisplaced, nullptr},
      {{"--list", u, "--json"}, 2, "", kMisplaced, nullptr},
      // Arguments are JSON texts.
      {{u, "add", "a"}, 2, "", "write a string as '\"a\"'", nullptr},
      {{u, "add", "[1,"}, 2, "", "argument 1 is not a JSON text", nullptr},
      // Option values.
      {{"--timeout", "5", u, "add"}, 2, "", "--timeout wants a duration", nullptr},
      {{"--timeout", "0s", u, "add"}, 2, "", "--timeout wants a duration", nullptr},
      {{"--timeout", "2h", u, "add"}, 2, "", "--timeout wants a duration", nullptr},
      {{"--timeout"}, 2, "", "--timeout needs a value", nullptr},
      {{"--start-timeout", "soon", u, "add"}, 2, "", "--start-timeout wants a duration", nullptr},
      {{"--start-timeout"}, 2, "", "--start-timeout needs a value", nullptr},
      {{"--repeat", "0", u, "add"}, 2, "", "--repeat wants a whole number", nullptr},
      {{"--repeat", "x", u, "add"}, 2, "", "--repeat wants a whole number", nullptr},
      {{"--concurrency", "2", u, "add"}, 2, "", "belong to load mode", nullptr},
      {{"--health", "--list", u}, 2, "", "exclude each other", nullptr},
      {{"--calls", "-", "--repeat", "3", u}, 2, "", "exclude each other", nullptr},
      {{"--calls", "-", u, "add"}, 2, "", "unexpected argument \"add\"", nullptr},
      {{"--list", u, "x"}, 2, "", "unexpected argument \"x\"", nullptr},
      {{"--memory-limit", "12parsecs", u, "add"}, 2, "", "--memory-limit wants a size", nullptr},
      {{"--memory-limit", "0MiB", u, "add"}, 2, "", "--memory-limit wants a size", nullptr},
      {{"--cpu-limit", "30", u, "add"}, 2, "", "--cpu-limit wants a duration", nullptr},
      {{"--max-processes", "0", u, "add"}, 2, "", "--max-processes wants a whole number", nullptr},
      {{"--sha256", "abc", u, "add"}, 2, "", "--sha256 wants 64 hexadecimal digits", nullptr},
      {{"--max-message-size", "-2", u, "add"}, 2, "", "--max-message-size wants a size", nullptr},
      {{"--max-message-size", "2GiB", u, "add"}, 2, "", "--max-message-size wants a size", nullptr},
  };
  for (const Case& c : cases) Check(c, Run(c.args));

  ProcessResult help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.stdout_text.rfind("usage: qova-call [OPTIONS] PLUGIN NAME [ARG ...]\n", 0), 0u);
  for (const char* option :
       {"--mtls", "--timeout DURATION", "--start-timeout DURATION", "--json", "-v, -vv",
        "--calls FILE", "--repeat N", "--concurrency C", "--processes P", "--health", "--list",
        "--version", "Exit status: 0", "'\"a\"'"}) {
    EXPECT_TRUE(Contains(help.stdout_text, option)) << option;
  }
  EXPECT_EQ(Run({"-h"}).stdout_text, help.stdout_text);

  ProcessResult version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.stdout_text, "qova-call " QOVA_VERSION "\n");
}

TEST_F(QovaCallTest, HealthAndList) {
  const std::string u = kUser;
  const Case cases[] = {
      {{"--health", u}, 0, "SERVING\n", nullptr, nullptr},
      {{"--health", u, "plugin"}, 0, "SERVING\n", nullptr, nullptr},
      {{"--json", "--mtls", "--health", u}, 0, "{\"status\":\"SERVING\"}\n", nullptr, nullptr},
      {{"--health", u, "no.such.Service"}, 1, "", "NOT_FOUND", nullptr},
      {{"--list", u},
       0,
       "grpc.health.v1.Health\ngrpc.reflection.v1alpha.ServerReflection\nplugin.GRPCBroker\n"
       "plugin.GRPCController\nplugin.GRPCStdio\nproto.Model\n",
       nullptr,
       nullptr},
      {{"--list", "--json", u},
       0,
       "{\"services\":[\"grpc.health.v1.Health\",\"grpc.reflection.v1alpha.ServerReflection\","
       "\"plugin.GRPCBroker\",\"plugin.GRPCController\",\"plugin.GRPCStdio\",\"proto.Model\"]}\n",
       nullptr,
       nullptr},
  };
  for (const Case& c : cases) Check(c, Run(c.args));
}

TEST_F(QovaCallTest, CallsFromAFileOrStandardInputShareOneProcess) {
  const std::string file = tmp_.path() + "/calls.txt";
  std::ofstream(file)
      << "[\"pid\"]\n\n[\"echo\", 1, \"a\"]\r\n[\"nope\"]\nnot json\n[1]\n[]\n{}\n[\"pid\"]\n";
  ProcessResult r = Run({"--calls", file, kProbe});
  ::unlink(file.c_str());
  EXPECT_EQ(r.status, 1) << r.stderr_text;  // four bad lines and a failed call
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = r.stdout_text.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    lines.push_back(r.stdout_text.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 8u) << r.stdout_text;
  EXPECT_EQ(lines[0], lines[7]) << "the calls went to different processes";
  EXPECT_EQ(lines[1], "{\"args\":[1,\"a\"],\"name\":\"echo\"}");
  EXPECT_EQ(lines[2], "error: unknown probe call \"nope\"");
  // A bad line says what is wrong with it.
  EXPECT_EQ(lines[3],
            "error: line 5 is not a JSON array [NAME, ARG, ...] (invalid character 'o' in literal "
            "null (expecting 'u'))");
  EXPECT_EQ(lines[4], "error: line 6: the call name must be a string, got a number");
  EXPECT_EQ(lines[5], "error: line 7: no call name (the array is empty)");
  EXPECT_EQ(lines[6], "error: line 8 is not a JSON array [NAME, ARG, ...] but an object");

  // From standard input, as JSON lines.
  ProcessResult piped = Shell(
      "printf '%s\\n' '[\"set\",\"k\",1]' '[\"get\",\"k\"]' | \"$QC\" --json --calls - \"$USER_PLUGIN\"");
  EXPECT_EQ(piped.status, 0) << piped.stderr_text;
  EXPECT_EQ(piped.stdout_text,
            "{\"response\":{\"args\":[\"k\",1],\"name\":\"set\"},\"type\":\"map\"}\n"
            "{\"response\":{\"args\":[\"k\"],\"name\":\"get\"},\"type\":\"map\"}\n");

  // A FILE that cannot be read is a usage error, and no plug-in is started for it.
  const std::string unreadable = tmp_.path() + "/unreadable";
  std::ofstream(unreadable) << "[\"pid\"]\n";
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  const bool root = ::access(unreadable.c_str(), R_OK) == 0;  // root reads it all the same
  const std::string none = tmp_.path() + "/none";
  const std::string none_err =
      "qova-call: --calls: cannot read " + none + ": No such file or directory\n";
  const std::string dir_err =
      "qova-call: --calls: " + tmp_.path() + " is a directory, not a file of calls\n";
  const std::string denied_err = "cannot read " + unreadable + ": Permission denied";
  const Case bad_files[] = {
      {{"--calls", none, kUser}, 2, "", none_err.c_str(), nullptr},
      {{"--calls", tmp_.path(), kUser}, 2, "", dir_err.c_str(), nullptr},
      {{"--calls", unreadable, kUser},
       root ? 0 : 2,
       root ? nullptr : "",
       root ? nullptr : denied_err.c_str(),
       nullptr},
  };
  for (const Case& c : bad_files) Check(c, Run(c.args));
  ::unlink(unreadable.c_str());
}

// What the plug-in prints reaches standard error a whole line at a time: a line of standard
// output is never broken by one of standard error, a line too long is cut into marked pieces,
// and an unfinished last line is ended.
TEST_F(QovaCallTest, RelayedOutputKeepsItsLinesWhole) {
  ProcessResult r = Shell(
      "printf '%s\\n' '[\"write\",\"stdout\",\"abc\"]' '[\"write\",\"stderr\",\"xyz\\n\"]' "
      "'[\"write\",\"stdout\",\"def\\n\"]' '[\"write\",\"stderr\",\"L\",40000]' "
      "'[\"write\",\"stderr\",\"\\n\"]' '[\"write\",\"stdout\",\"\\u00e9\",9000]' "
      "'[\"write\",\"stdout\",\"tail\"]' | \"$QC\" --calls - \"$PROBE\"");
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = r.stderr_text.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    lines.push_back(r.stderr_text.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 7u) << r.stderr_text.substr(0, 300);
  // The two streams travel apart, so one stream's lines may come before or after the other's;
  // each stream's own lines keep their order, and no line holds pieces of both.
  std::vector<std::string> long_err, long_out, short_lines;
  for (const std::string& line : lines) {
    if (line.find('L') != std::string::npos) {
      long_err.push_back(line);
    } else if (line.find("\u00e9") != std::string::npos) {
      long_out.push_back(line);
    } else {
      short_lines.push_back(line);
    }
  }
  std::sort(short_lines.begin(), short_lines.end());
  EXPECT_EQ(short_lines, (std::vector<std::string>{"abcdef", "xyz"}));
  // 40000 bytes: two full pieces and the rest, each piece marked where it was cut.
  const std::string kEnd = " [...]", kStart = "[...] ";
  ASSERT_EQ(long_err.size(), 3u);
  EXPECT_EQ(long_err[0], std::string(16384, 'L') + kEnd);
  EXPECT_EQ(long_err[1], kStart + std::string(16384, 'L') + kEnd);
  EXPECT_EQ(long_err[2], kStart + std::string(40000 - 2 * 16384, 'L'));
  // 18000 bytes of a two-byte character: cut between characters, never inside one.
  std::string e;
  for (int k = 0; k < 8192; ++k) e += "\u00e9";
  ASSERT_EQ(long_out.size(), 2u);
  EXPECT_EQ(long_out[0], e + kEnd);
  EXPECT_EQ(long_out[1], kStart + e.substr(0, 2 * (9000 - 8192)) + "tail");
}

// The start: its time-out is the caller's, and a handshake line that names a socket that is not
// there fails at once with the reason.
TEST_F(QovaCallTest, StartTimeoutAndAMissingSocket) {
  ProcessResult late =
      Shell("QOVA_PROBE_DELAY_MS=20000 \"$QC\" --start-timeout 300ms \"$PROBE\" pid");
  EXPECT_EQ(late.status, 1);
  EXPECT_TRUE(Contains(late.stderr_text,
                       "qova-call: timeout waiting for the plugin's handshake line after 300 ms"))
      << late.stderr_text;

  const std::string script = tmp_.path() + "/no-socket";
  std::ofstream(script) << "#!/bin/sh\necho '1|1|unix|" << tmp_.path()
                        << "/gone/plugin1|grpc|'\nexec sleep 60\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  // A start time-out longer than the test's own: only the missing socket can end it in time.
  const auto t0 = std::chrono::steady_clock::now();
  ProcessResult missing = Run({"--start-timeout", "10m", script, "add"});
  const auto took = std::chrono::steady_clock::now() - t0;
  ::unlink(script.c_str());
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(Contains(missing.stderr_text,
                       "qova-call: cannot connect to the plugin at unix:" + tmp_.path() +
                           "/gone/plugin1: No such file or directory\n"))
      << missing.stderr_text;
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(QovaCallTest, LoadModeSummaries) {
  ProcessResult json = Run({"--repeat", "300", "--concurrency", "4", "--processes", "2", "--json",
                            kUser, "add", "1"});
  EXPECT_EQ(json.status, 0) << json.stderr_text;
  auto summary = qova::jsontext::DecodeJSONValue(json.stdout_text);
  ASSERT_TRUE(summary.ok()) << json.stdout_text;
  for (const char* key : {"\"calls\":300,", "\"errors\":0,", "\"restarts\":0,", "\"qps\":",
                          "\"p50_us\":", "\"p90_us\":", "\"p99_us\":", "\"max_us\":"}) {
    EXPECT_TRUE(Contains(json.stdout_text, key)) << key << " in " << json.stdout_text;
  }
  // Not a terminal: no progress bar.
  EXPECT_FALSE(Contains(json.stderr_text, "\r")) << json.stderr_text;

  ProcessResult plain = Run({"--repeat", "50", kUser, "add"});
  EXPECT_EQ(plain.status, 0) << plain.stderr_text;
  for (const char* line : {"calls:            50\n", "errors:           0\n",
                           "restarts:         0\n", "calls per second: ", "latency:          p50 "}) {
    EXPECT_TRUE(Contains(plain.stdout_text, line)) << line << " in " << plain.stdout_text;
  }

  // The deadline holds in load mode too.
  ProcessResult late = Run({"--repeat", "4", "--concurrency", "2", "--timeout", "200ms", "--json",
                            kProbe, "sleep", "20000"});
  EXPECT_EQ(late.status, 1);
  EXPECT_TRUE(Contains(late.stdout_text, "\"calls\":4,\"errors\":4,\"restarts\":0,"))
      << late.stdout_text;
  EXPECT_TRUE(Contains(late.stderr_text, "deadline exceeded")) << late.stderr_text;

  // A plug-in that crashes on every call spends the restart budget, and the run says so.
  ProcessResult crashing =
      Run({"--repeat", "50", "--concurrency", "2", "--processes", "2", "--json", kProbe, "crash"});
  EXPECT_EQ(crashing.status, 1);
  EXPECT_TRUE(Contains(crashing.stdout_text, "\"calls\":50,\"errors\":50,")) << crashing.stdout_text;
  EXPECT_TRUE(Contains(crashing.stderr_text, "qova-call: plugin pool failed: ")) << crashing.stderr_text;
  EXPECT_TRUE(Contains(crashing.stderr_text, "restart budget (5)")) << crashing.stderr_text;
  // Each restart is told as it happens.
  EXPECT_TRUE(Contains(crashing.stderr_text, "qova-call: process ")) << crashing.stderr_text;
  EXPECT_TRUE(Contains(crashing.stderr_text, "exited: killed by signal 6 (Aborted); restarting it\n"))
      << crashing.stderr_text;

  // A plug-in that cannot be run fails as a single call does, not after the pool's restarts.
  ProcessResult missing = Run({"--repeat", "5", "/nonexistent/plugin", "add"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(Contains(missing.stderr_text, "qova-call: exec /nonexistent/plugin: No such file"))
      << missing.stderr_text;
  EXPECT_FALSE(Contains(missing.stderr_text, "restart budget")) << missing.stderr_text;

  // Calls that fail are counted and the run exits 1.
  ProcessResult failing = Run({"--repeat", "20", "--concurrency", "2", "--json", kProbe, "nope"});
  EXPECT_EQ(failing.status, 1);
  EXPECT_TRUE(Contains(failing.stdout_text, "\"calls\":20,\"errors\":20,")) << failing.stdout_text;
  EXPECT_TRUE(Contains(failing.stderr_text, "unknown probe call")) << failing.stderr_text;
}

// Each limit stops the plug-in with its text, in a single call and in load mode, where the
// summary counts the restarts by cause; a checksum that does not match starts nothing.
TEST_F(QovaCallTest, LimitsAndChecksum) {
  const std::string p = kProbe;
  const std::string zeros(64, '0');
  const std::string mismatch = "qova-call: plugin checksum mismatch for " + p + ": expected " +
                               zeros + ", got ";
  const Case cases[] = {
      {{"--memory-limit", "64MiB", p, "alloc", "256", "10000"}, 1, "",
       "qova-call: plugin exceeded its memory limit of 64 MiB (resident ", nullptr},
      {{"--cpu-limit", "1s", p, "spin"}, 1, "",
       "qova-call: plugin exceeded its CPU time limit of 1 s\n", nullptr},
      {{"--sha256", zeros, p, "echo"}, 1, "", mismatch.c_str(), nullptr},
      // Within its limits the plug-in answers as without them.
      {{"--memory-limit", "1GiB", "--cpu-limit", "1m", "--max-processes", "8", p, "echo"}, 0,
       "{\"args\":null,\"name\":\"echo\"}\ntype: map\n", nullptr, nullptr},
  };
  for (const Case& c : cases) Check(c, Run(c.args));

  // The second call waits for the restart after the first, so at least that one is counted.
  ProcessResult load =
      Run({"--repeat", "2", "--memory-limit", "64MiB", p, "alloc", "256", "10000"});
  EXPECT_EQ(load.status, 1);
  EXPECT_TRUE(Contains(load.stdout_text, " (memory_limit ")) << load.stdout_text;
  EXPECT_FALSE(Contains(load.stdout_text, "restarts:         0")) << load.stdout_text;
  EXPECT_TRUE(Contains(load.stderr_text, " was stopped: plugin exceeded its memory limit of 64 MiB"))
      << load.stderr_text;
  ProcessResult json = Run({"--repeat", "2", "--json", "--cpu-limit", "1s", p, "spin"});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(Contains(json.stdout_text,
                       "\"restarts_by_cause\":{\"exited\":0,\"start_failed\":0,"
                       "\"health_check\":0,\"memory_limit\":0,\"cpu_time_limit\":"))
      << json.stdout_text;
  EXPECT_FALSE(Contains(json.stdout_text, "\"cpu_time_limit\":0,")) << json.stdout_text;
}

// An interrupted load ends its calls in flight, then reports the calls it made.
TEST_F(QovaCallTest, InterruptedLoadPrintsItsSummary) {
  // Background jobs of a shell ignore SIGINT, so SIGTERM stands in for Ctrl-C here. The
  // model's trace records show when calls are flowing.
  ProcessResult r = Shell(
      "$QC -vv --repeat 1000000000 --concurrency 2 --processes 2 --json \"$USER_PLUGIN\" add 1 "
      ">\"$TMPDIR/out\" 2>\"$TMPDIR/err\" & pid=$!\n"
      "n=0; until grep -q 'user.Exec' \"$TMPDIR/err\" || [ $n -ge 600 ]; do sleep 0.05; "
      "n=$((n+1)); done\n"
      "kill -TERM $pid; wait $pid; echo \"status=$?\"; cat \"$TMPDIR/out\"\n"
      "grep 'qova-call:' \"$TMPDIR/err\"; rm -f \"$TMPDIR/out\" \"$TMPDIR/err\"");
  ASSERT_TRUE(Contains(r.stdout_text, "status=143\n")) << r.stdout_text << r.stderr_text;
  const std::string summary = r.stdout_text.substr(r.stdout_text.find('\n') + 1);
  auto decoded = qova::jsontext::DecodeJSONValue(summary.substr(0, summary.find('\n')));
  ASSERT_TRUE(decoded.ok()) << r.stdout_text;
  EXPECT_TRUE(Contains(summary, "\"errors\":0,")) << summary;
  EXPECT_FALSE(Contains(summary, "\"calls\":0,")) << summary;
  EXPECT_TRUE(Contains(summary, "qova-call: interrupted (Terminated) after ")) << summary;
}

TEST_F(QovaCallTest, InterruptShutsThePluginDown) {
  for (const char* mode : {"one", "load"}) {
    const std::string pid_file = tmp_.path() + "/probe.pid";
    std::vector<std::string> args = {kCall};
    if (std::string(mode) == "load") {
      args.insert(args.end(), {"--repeat", "1000000", "--concurrency", "2"});
    }
    args.insert(args.end(), {kProbe, "sleep", "30000"});
    std::vector<std::string> env = {"TMPDIR=" + tmp_.path(), "QOVA_PROBE_PID_FILE=" + pid_file};
    for (auto& e : qova::testing::SanitizerSettings(env)) env.push_back(std::move(e));
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // Wait for the plug-in's socket, then interrupt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto socket_there = [&] { return !tmp_.Sockets("plugin").empty(); };
    while (!socket_there() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(socket_there()) << mode;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the call is under way
    std::string probe_pid;
    std::ifstream(pid_file) >> probe_pid;
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << mode;
    EXPECT_EQ(WEXITSTATUS(status), 130) << mode;
    ::unlink(pid_file.c_str());
    // The probe ends and removes its socket; when the interrupt came before qova-call knew its
    // plug-in (still starting), that happens on the plug-in's own, once it sees its host gone.
    ASSERT_FALSE(probe_pid.empty());
    const auto ended_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((::kill(std::stoi(probe_pid), 0) == 0 || !tmp_.Entries().empty()) &&
           std::chrono::steady_clock::now() < ended_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(tmp_.Entries().empty()) << mode << ": " << tmp_.Entries().front();
    // The probe has ended (its pid may only be reused much later).
    EXPECT_NE(::kill(std::stoi(probe_pid), 0), 0) << mode << ": probe " << probe_pid << " lives";
  }
}

// A signal while the plug-in is still starting cancels the start, which stops the plug-in's
// whole process group: a start script's own children do not outlive qova-call.
TEST_F(QovaCallTest, InterruptDuringAStartLeavesNoChildOfTheStartScript) {
  const std::string script = tmp_.path() + "/slow-start";
  const std::string pids = tmp_.path() + "/children";
  std::ofstream(script) << "#!/bin/sh\nsleep 300 &\necho $! >>" << pids << "\nwait\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  struct {
    const char* options;
    int children;
  } const modes[] = {{"", 1}, {"--repeat 10 --concurrency 2 --processes 2", 2}};
  for (const auto& mode : modes) {
    const std::string n = std::to_string(mode.children);
    ProcessResult r = Shell(
        std::string("$QC ") + mode.options + " " + script + " add 2>\"$TMPDIR/err\" & pid=$!\n" +
        "n=0; until [ \"$(cat " + pids + " 2>/dev/null | wc -l)\" -ge " + n +
        " ] || [ $n -ge 600 ]; do sleep 0.05; n=$((n+1)); done\n" +
        // A second signal, as from an impatient user, does not cut the cancelled start short.
        "kill -TERM $pid; kill -TERM $pid 2>/dev/null; wait $pid; echo \"status=$?\"\n" +
        // Each child gets ten seconds to be gone; one still there is reported, then ended.
        "for c in $(cat " + pids + "); do n=0\n" +
        "  while kill -0 $c 2>/dev/null && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done\n" +
        "  kill -0 $c 2>/dev/null && echo \"child $c lives\" && kill $c\n" +
        "done\n" +
        "cat \"$TMPDIR/err\"; rm -f \"$TMPDIR/err\" " + pids);
    EXPECT_TRUE(Contains(r.stdout_text, "status=143\n")) << mode.options << "\n" << r.stdout_text;
    EXPECT_FALSE(Contains(r.stdout_text, " lives")) << mode.options << "\n" << r.stdout_text;
    EXPECT_TRUE(Contains(r.stdout_text, "qova-call: interrupted (Terminated)"))
        << mode.options << "\n" << r.stdout_text;
  }
  ::unlink(script.c_str());
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs qova-call with `args` on a terminal `columns` wide until what it wrote satisfies `enough`
// (or a minute has passed), then sends SIGTERM and reads the rest. Gives what the terminal
// received and the exit status.
std::pair<std::string, int> RunOnTerminal(const std::string& tmpdir, std::vector<std::string> args,
                                          unsigned short columns,
                                          const std::function<bool(const std::string&)>& enough) {
  args.insert(args.begin(), kCall);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"TMPDIR=" + tmpdir};
  for (auto& e : qova::testing::SanitizerSettings(env)) env.push_back(std::move(e));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int master = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return {"forkpty failed", -1};
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Reads the terminal until `done` or the deadline; false once it has closed.
  std::string seen;
  auto read_until = [&](auto done, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t k = ::read(master, buf, sizeof buf);
      if (k <= 0) return false;  // EIO: the terminal's other side has closed
      seen.append(buf, static_cast<size_t>(k));
    }
    return true;
  };
  read_until([&] { return enough(seen); }, std::chrono::seconds(60));
  ::kill(pid, SIGTERM);
  read_until([] { return false; }, std::chrono::seconds(30));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return {seen, status};
}

// On a terminal, load mode's progress bar makes way for the plug-in's records: none is written
// on the end of the bar's line.
TEST_F(QovaCallTest, ProgressBarMakesWayForThePluginsOutput) {
  // -vv: the user plug-in writes a record for every call.
  auto [seen, status] = RunOnTerminal(
      tmp_.path(), {"-vv", "--repeat", "1000000000", "--concurrency", "2", kUser, "add"}, 80,
      [](const std::string& s) { return Count(s, "calls/s") >= 5 && Count(s, "user.Exec") >= 5; });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status;
  ASSERT_GE(Count(seen, "calls/s"), 5) << seen.substr(0, 2000);
  ASSERT_GE(Count(seen, "user.Exec"), 5) << seen.substr(0, 2000);
  // The bar's line ends where the next bar, or the clearing of the line, begins.
  for (size_t at = seen.find("calls/s"); at != std::string::npos;
       at = seen.find("calls/s", at + 1)) {
    const std::string after = seen.substr(at + 7, 1);
    EXPECT_TRUE(after.empty() || after == "\r") << seen.substr(at, 120);
  }
}

// The bar fits the terminal: in a narrow one it shrinks and then goes, and its text never
// reaches the last column (where it could wrap); each redraw goes back to the line's start.
TEST_F(QovaCallTest, ProgressBarFitsTheTerminalsWidth) {
  for (unsigned short columns : {40, 60, 200}) {
    auto [seen, status] =
        RunOnTerminal(tmp_.path(), {"--repeat", "1000000000", "--concurrency", "2", kUser, "add"},
                      columns, [](const std::string& s) { return Count(s, "calls/s") >= 5; });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status;
    ASSERT_GE(Count(seen, "calls/s"), 5) << seen.substr(0, 2000);
    size_t widest = 0;
    for (size_t at = seen.find("\r\033[K"); at != std::string::npos;
         at = seen.find("\r\033[K", at + 1)) {
      const size_t from = at + 4;
      const std::string line = seen.substr(from, seen.find_first_of("\r\n", from) - from);
      if (!Contains(line, "calls/s")) continue;
      EXPECT_LT(line.size(), columns) << line;
      widest = std::max(widest, line.size());
      // The bar, "[###...] ", at its full 30 where there is room, narrower (or gone) where not.
      const size_t bar = line.rfind("[", 0) == 0 ? line.find("] ") - 1 : 0;
      if (columns == 200) {
        EXPECT_EQ(bar, 30u) << line;
      } else if (columns == 40) {
        EXPECT_LT(bar, 30u) << line;
      }
    }
    EXPECT_GT(widest, 0u) << columns;
  }
}

}  // namespace
