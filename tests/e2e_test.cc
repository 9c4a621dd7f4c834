// End-to-end tests: the real `user` executable, started and driven through qova/host.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qova/certs/certificates.h"
#include "qova/host/launcher.h"
#include "qova/jsontext/json.h"
#include "qova/modelcall/grpc.h"
#include "qova/testing/files.h"
#include "qova/testing/plugin_fixture.h"
#include "qova/testing/recording_output.h"
#include "qova/testing/run_process.h"
#include "qova/testing/sanitizers.h"
#include "qova/testing/spawn.h"
#include "qova/testing/stderr_lines.h"
#include "qova/testing/temp_dir.h"

namespace qova {
namespace {

using namespace std::chrono_literals;
using testing::StderrLines;

// Compared with the whole of standard error, so the final line feed counts and nothing may come
// before or after the notice.
const char* const kNotice =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

using modelcall::MakeArgs;
using testing::CallText;

// Runs the `user` plug-in with /tmp as its temporary directory. GoogleTest builds a new fixture
// for each test, so `stderr_` starts empty, and it outlives the process handle a test keeps in a
// local variable. Tests that start several processes and look at single lines put a collector of
// their own in `on_stderr_line`.
class PluginTest : public ::testing::Test {
 protected:
  host::LaunchOptions Options(std::vector<std::string> env = {}) {
    return testing::PluginOptions(QOVA_USER_EXE, "/tmp", stderr_, std::move(env));
  }
  std::unique_ptr<host::PluginProcess> Start(host::LaunchOptions o) {
    return testing::StartPlugin(std::move(o));
  }
  StderrLines stderr_;
};

// The cookie has to match exactly. Besides no cookie at all, the cases are an empty value, the
// right value with a space or a line feed after it, and the right value without its first
// character; a comparison that trimmed or matched part of the value would let one of them through.
TEST(CookieTest, WrongCookieShowsNoticeAndExits1) {
  const std::string good = modelcall::Handshake.MagicCookieValue;
  const std::vector<std::vector<std::string>> envs = {
      {},
      {modelcall::Handshake.MagicCookieKey + "="},
      {modelcall::Handshake.MagicCookieKey + "=" + good + " "},
      {modelcall::Handshake.MagicCookieKey + "=" + good + "\n"},
      {modelcall::Handshake.MagicCookieKey + "=" + good.substr(1)},
  };
  for (const auto& env : envs) {
    testing::ProcessResult r = testing::RunProcess(QOVA_USER_EXE, env);
    SCOPED_TRACE(env.empty() ? "unset" : env[0]);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, kNotice);
    EXPECT_EQ(r.status, 1);
  }
}

// A failure to set up the listener is reported as a log record, not as an exit status: the process
// ends with 0, and the empty standard output is what tells a host that no handshake took place.
TEST(StartupFailureTest, MissingTempDirLogsInitErrorAndExits0) {
  testing::ProcessResult r = testing::RunProcess(
      QOVA_USER_EXE, testing::HandStartedPluginEnvironment("/nonexistent/qova-e2e"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.stdout_text, "");
  auto record = jsontext::DecodeJSONValue(r.stderr_text);
  ASSERT_TRUE(record.ok()) << r.stderr_text;
  const auto& m = *record->str_map();
  EXPECT_EQ(m.at("@level").text(), "error");
  EXPECT_EQ(m.at("@message").text(), "plugin init error");
  // The message has to name the path that was tried, which shows that TMPDIR was used: the
  // directory given above followed by "/plugin".
  EXPECT_NE(m.at("error").text().find("/nonexistent/qova-e2e/plugin"), std::string::npos);
}

// With no descriptors left for the capture pipes the plug-in says so and exits with status 1 at
// once, without a handshake line and without leaving its socket file in the temporary directory.
TEST(StartupFailureTest, PipeFailureExits1AndLeavesNoSocketFile) {
  if (testing::kAddressSanitized) {
    // The sanitizer runtime needs descriptors of its own (it probes memory through a pipe), so
    // under this limit it reports errors that are its own, not the plug-in's.
    GTEST_SKIP() << "needs a build without AddressSanitizer";
  }
  testing::TempDir tmp("qova-e2e-pipes");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  // Descriptors 0 to 2 and the listener's socket fit under the limit; the first pipe does not.
  testing::ProcessResult r =
      testing::RunProcess("/usr/bin/prlimit", testing::HandStartedPluginEnvironment(dir),
                          {"--nofile=4", QOVA_USER_EXE});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text.rfind("Error preparing plugin: ", 0), 0u) << r.stderr_text;
  // The first line feed is also the last character, so the message is a single line. Empty text
  // would pass here as well, since npos equals 0 - 1 in size_t, but the prefix check above already
  // fails on it.
  EXPECT_EQ(r.stderr_text.find('\n'), r.stderr_text.size() - 1) << r.stderr_text;
  // Names are collected before the files are removed, so a failure can list what was left although
  // the directory is already gone by then.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    left.push_back(entry.path().filename());
    std::filesystem::remove(entry.path());
  }
  ::rmdir(dir.c_str());
  EXPECT_EQ(left, std::vector<std::string>{});
}

// One full run on a plain connection: the handshake's fields, two calls, a clean stop, and then
// the log records that the run left on standard error.
TEST_F(PluginTest, HandshakeSocketAndShutdown) {
  auto p = Start(Options());
  ASSERT_NE(p, nullptr);
  // A reference into `p`, used again after Shutdown, so `p` must stay alive until the end of the
  // test.
  const host::HandshakeLine& line = p->handshake();
  EXPECT_EQ(line.core_version, 1);
  EXPECT_EQ(line.app_version, 1);
  EXPECT_EQ(line.network, "unix");
  EXPECT_EQ(line.protocol, "grpc");
  EXPECT_EQ(line.certificate, "");
  // The number after "plugin" has one to ten digits and no leading zero: "/tmp/plugin0" and
  // "/tmp/plugin42" match, "/tmp/plugin042" does not.
  EXPECT_TRUE(std::regex_match(line.address, std::regex("/tmp/plugin(0|[1-9][0-9]{0,9})")))
      << line.address;
  struct stat st;
  ASSERT_EQ(::lstat(line.address.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  EXPECT_EQ(CallText(*p, "add", MakeArgs({1.0, "a<b", nullptr})),
            R"({"args":[1,"a\u003cb",null],"name":"add"} map)");
  // Null arguments stay null; they do not turn into the empty list "[]" that an empty argument
  // list gives.
  EXPECT_EQ(CallText(*p, "x", nullptr), R"({"args":null,"name":"x"} map)");

  auto exit = p->Shutdown();
  ASSERT_TRUE(exit.ok());
  EXPECT_FALSE(exit->signaled);
  EXPECT_EQ(exit->code, 0);
  EXPECT_NE(::lstat(line.address.c_str(), &st), 0) << "socket file left behind";

  // Every line on standard error is a JSON record, the address record among them.
  ASSERT_TRUE(stderr_.WaitFor("\"plugin address\""));
  for (const auto& l : stderr_.Lines()) {
    auto rec = jsontext::DecodeJSONValue(l);
    ASSERT_TRUE(rec.ok() && rec->kind() == any::Kind::kPlainMap) << l;
    if (rec->str_map()->at("@message").text() == "plugin address") {
      EXPECT_EQ(rec->str_map()->at("@level").text(), "debug");
      EXPECT_EQ(rec->str_map()->at("network").text(), "unix");
      EXPECT_EQ(rec->str_map()->at("address").text(), line.address);
    }
  }
}

// The plug-in gets /dev/null as standard input and none of the host's other descriptors: not
// the ones the launcher opened for the child, nor ones the host left inheritable (which would
// keep, say, another child's pipes open).
TEST_F(PluginTest, ChildInheritsNoHostDescriptors) {
  int host_pipe[2];
  ASSERT_EQ(::pipe(host_pipe), 0);  // deliberately without O_CLOEXEC
  struct stat pipe_stat;
  ASSERT_EQ(::fstat(host_pipe[0], &pipe_stat), 0);
  // Linux shows a pipe in /proc/PID/fd as a link to "pipe:[inode]". Both ends share the inode, so
  // this one name finds either end in the child. The host's ends are closed only after Start,
  // because they have to be open at the moment the child is created.
  const std::string host_pipe_name = "pipe:[" + std::to_string(pipe_stat.st_ino) + "]";
  auto p = Start(Options());
  ::close(host_pipe[0]);
  ::close(host_pipe[1]);
  ASSERT_NE(p, nullptr);
  std::vector<std::string> dev_null, host_pipes;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(p->pid()) + "/fd")) {
    // A descriptor can be closed between listing the directory and reading its link; such an entry
    // is skipped instead of failing the test.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec) continue;
    if (target == "/dev/null") dev_null.push_back(entry.path().filename());
    if (target == host_pipe_name) host_pipes.push_back(entry.path().filename());
  }
  EXPECT_EQ(dev_null, std::vector<std::string>{"0"});
  EXPECT_EQ(host_pipes, std::vector<std::string>{});
  EXPECT_EQ(p->Shutdown()->code, 0);
}

// Whatever the host offers in PLUGIN_PROTOCOL_VERSIONS, the plug-in answers with version 1, even
// for "3,2", which does not contain it. Entries that are not plain numbers are reported: " 2"
// because of its space, "x", and the empty entry between two commas. Those messages end without a
// line feed, so the next one, or the "{" of the address record, follows on the same line.
TEST_F(PluginTest, ProtocolVersionLists) {
  struct Case {
    const char* versions;
    const char* prefix;  // what the first standard-error line starts with
  };
  const Case cases[] = {
      {"3,2", "{\"@level\":\"debug\",\"@message\":\"plugin address\""},
      {"1, 2", "server sent invalid plugin version \" 2\"{"},
      {"x,,1", "server sent invalid plugin version \"x\"server sent invalid plugin version \"\"{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.versions);
    // A collector for each round, so that front() is the first line of this round's process. It is
    // declared before `p` and therefore outlives it, which the hook needs.
    StderrLines lines;
    host::LaunchOptions o = Options({std::string("PLUGIN_PROTOCOL_VERSIONS=") + c.versions});
    o.on_stderr_line = lines.Hook();
    auto p = Start(std::move(o));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->handshake().app_version, 1);
    // Has to come before front(), which needs at least one line. In each case the address record
    // is on the line that the prefix describes.
    ASSERT_TRUE(lines.WaitFor("plugin address"));
    EXPECT_EQ(lines.Lines().front().rfind(c.prefix, 0), 0u) << lines.Lines().front();
    // Count counts lines, not messages: "x,,1" gives two messages on one line and so 1. The
    // comparison on the right converts to 1 or 0, with 0 for "3,2".
    EXPECT_EQ(lines.Count("invalid plugin version"), std::string(c.versions) != "3,2");
    EXPECT_EQ(p->Shutdown()->code, 0);
  }
}

TEST_F(PluginTest, InterruptsAreCountedAndIgnored) {
  auto p = Start(Options());
  ASSERT_NE(p, nullptr);
  for (int n = 1; n <= 2; ++n) {
    // Each signal waits for its record before the next is sent. A second SIGINT that arrives while
    // the first is still pending would be merged with it, and the count would stop at 1.
    p->Signal(SIGINT);
    ASSERT_TRUE(stderr_.WaitFor("plugin received interrupt signal, ignoring", n));
  }
  auto lines = stderr_.Lines();
  std::vector<std::string> counts;
  for (const auto& l : lines) {
    if (l.find("interrupt signal") == std::string::npos) continue;
    EXPECT_EQ(l.rfind("{\"@level\":\"trace\"", 0), 0u) << l;
    // Takes the rest of the line from the member on, closing brace included, so the expected texts
    // end in "}" and the count must be the record's last member. A record without it makes substr
    // throw, which fails the test.
    counts.push_back(l.substr(l.find("\"count\":")));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"\"count\":1}", "\"count\":2}"}));
  EXPECT_FALSE(p->exit_info().has_value());
  EXPECT_EQ(CallText(*p, "still", MakeArgs({})), R"({"args":[],"name":"still"} map)");
  EXPECT_EQ(p->Shutdown()->code, 0);
}

// The plug-in must outlive its clients: each round opens a connection of its own, makes a call and
// drops the connection, and the next round has to be served by the same process.
TEST_F(PluginTest, HostReconnectsAfterDisconnect) {
  auto p = Start(Options());
  ASSERT_NE(p, nullptr);
  for (int round = 0; round < 3; ++round) {
    auto channel = p->NewChannel();
    auto model = modelcall::PluginMap().at("model")->AsGRPC()->NewClient(nullptr, channel);
    ASSERT_TRUE(model.ok());
    auto r = model.value()->Exec("r", MakeArgs({static_cast<double>(round)}));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r.value()->Bytes, "{\"args\":[" + std::to_string(round) + "],\"name\":\"r\"}");
    // Dropping the last reference closes this connection; the plug-in keeps listening.
  }
  EXPECT_EQ(p->Shutdown()->code, 0);
}

TEST_F(PluginTest, DeadPluginFailsCallsAtOnce) {
  auto p = Start(Options());
  ASSERT_NE(p, nullptr);
  // The client is made while the plug-in still runs, so the failure below comes from the call and
  // not from Dispense. Waiting for the exit first lets the host learn how the process ended, which
  // the error message has to say.
  auto model = p->Dispense();
  ASSERT_TRUE(model.ok());
  p->Signal(SIGKILL);
  ASSERT_TRUE(p->WaitExit(10s).has_value());
  auto r = model.value()->Exec("x", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("plugin exited: killed by signal 9", 0), 0u)
      << r.error().message();
  auto exit = p->Shutdown();
  EXPECT_TRUE(exit->signaled);
  // SIGKILL cannot be caught, so the plug-in had no chance to remove its socket file; the host's
  // side has to do it.
  EXPECT_FALSE(testing::PathExists(p->handshake().address)) << "socket file left behind";
}

// A host that stops reading the plug-in's standard error must not kill it: records written to
// the closed pipe are lost (SIGPIPE is ignored) and serving goes on.
TEST(ClosedStderrTest, PluginSurvivesWritesToAClosedPipe) {
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  // Spawn gives the child the two write ends as 1 and 2 and closes its descriptors from 3 up.
  // Without that the child would inherit err[0], the pipe would keep a reader, and writes to it
  // would go on succeeding. The parent closes its copies of the write ends so that ReadLine sees
  // end of file if the plug-in dies early.
  const pid_t pid = testing::Spawn({QOVA_USER_EXE}, testing::HandStartedPluginEnvironment("/tmp"),
                                   {{1, out[1]}, {2, err[1]}});
  ASSERT_GT(pid, 0);
  ::close(out[1]);
  ::close(err[1]);
  ::close(err[0]);  // the host hangs up on standard error
  const std::string line = testing::ReadLine(out[0]);
  auto fields = host::ParseHandshakeLine(line, {1}, false);
  ASSERT_TRUE(fields.ok()) << line;
  ::kill(pid, SIGINT);  // makes the plug-in write a record to the closed pipe
  ::kill(pid, SIGINT);
  // No PluginProcess is involved here, so the test connects by itself to the address from the
  // handshake line.
  auto channel = grpc::CreateChannel("unix:" + fields->address, grpc::InsecureChannelCredentials());
  auto model = modelcall::PluginMap().at("model")->AsGRPC()->NewClient(nullptr, channel);
  ASSERT_TRUE(model.ok());
  auto r = model.value()->Exec("alive", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r.value()->Bytes, R"({"args":null,"name":"alive"})");
  ::kill(pid, SIGTERM);  // ends the plug-in as Shutdown does
  int status = 0;
  // WIFEXITED is the point of the check: a plug-in killed by SIGPIPE would show up as ended by a
  // signal, not as exit status 0.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(out[0]);
  // No launcher cleans up after this process, so the file must have been removed by the plug-in.
  // The unlink below only tidies up when this check fails.
  EXPECT_FALSE(testing::PathExists(fields->address)) << "socket file left behind";
  ::unlink(fields->address.c_str());
}

TEST_F(PluginTest, OpenStdioStreamEndsAtShutdown) {
  // Both callbacks hold a reference to this counter, so it is declared before `p` to outlive it;
  // being atomic, it may be changed from a thread other than the test's. It is read after
  // Shutdown, so that output arriving during the stop counts too.
  std::atomic<int> chunks{0};
  host::LaunchOptions o = Options();
  o.on_stdout = [&](std::string_view) { ++chunks; };
  o.on_stderr = [&](std::string_view) { ++chunks; };
  auto p = Start(std::move(o));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(CallText(*p, "s", nullptr), R"({"args":null,"name":"s"} map)");
  auto exit = p->Shutdown();
  EXPECT_EQ(exit->code, 0);
  // The echo model prints nothing; log records go to descriptor 2, never to the stream.
  EXPECT_EQ(chunks.load(), 0);
}

TEST_F(PluginTest, RelaysRecordsToTheHostLoggerAtTheirLevel) {
  // The logger's level is Trace so that it filters out neither the debug record nor the info one.
  // The "y" in the version list is there to provoke a message that is not JSON.
  auto out = std::make_shared<testing::RecordingOutput>();
  host::LaunchOptions o = Options({"PLUGIN_PROTOCOL_VERSIONS=1,y"});
  o.logger = std::make_shared<logging::Logger>(logging::Level::Trace, out);
  auto p = Start(std::move(o));
  ASSERT_NE(p, nullptr);
  const std::string address = p->handshake().address;
  ASSERT_TRUE(stderr_.WaitFor("plugin address"));
  EXPECT_EQ(p->Shutdown()->code, 0);
  // The address record keeps its level and members; the unterminated version message that runs
  // into it on the same line is relayed on its own, as plain text at info.
  std::regex address_record(
      "\\{\"@level\":\"debug\",\"@message\":\"plugin address\","
      "\"@timestamp\":\"[^\"]+\",\"address\":\"" +
      address + "\",\"network\":\"unix\"\\}\n");
  // After both rounds of escaping this looks for \"y\" with its backslashes: the plain message
  // contains quotes, and they are escaped once it becomes a JSON string.
  std::regex plain(
      "\\{\"@level\":\"info\",\"@message\":\"server sent invalid plugin version "
      "\\\\\"y\\\\\"\",");
  std::string text = out->Text();
  EXPECT_TRUE(std::regex_search(text, address_record)) << text;
  EXPECT_TRUE(std::regex_search(text, plain)) << text;
}

// Adds a directory for the plug-in's log file. When the directory could not be made, the fatal
// check in SetUp keeps the test body from running with an empty `dir_`.
class LogFileTest : public PluginTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  std::string ReadLog() { return testing::ReadFile(dir_ + "/user.log"); }
  testing::TempDir tmp_{"qova-e2e-log"};
  std::string dir_;
};

TEST_F(LogFileTest, ModelRecordsGoToTruncatedFile) {
  // The temporary stream closes at the end of the statement, so the old record is on disk before
  // the plug-in starts.
  std::ofstream(dir_ + "/user.log") << "old record\n";
  auto p = Start(Options({"QOVA_TEST_PLG_LOG=" + dir_ + "/"}));
  ASSERT_NE(p, nullptr);
  // Checked before the first call: the old content has to be gone when the plug-in has started,
  // not when the first record is written.
  EXPECT_EQ(ReadLog(), "");
  CallText(*p, "a", nullptr);
  CallText(*p, "b", nullptr);
  EXPECT_EQ(p->Shutdown()->code, 0);
  std::string log = ReadLog();
  std::regex record(
      R"(\{"@level":"debug","@message":"message from user\.Exec","@timestamp":"[^"]+"\}\n)");
  std::smatch m;
  // regex_match covers the whole file: exactly two lines in braces, one for each call, and nothing
  // else. The search after it checks that a record has the expected members and no others.
  ASSERT_TRUE(std::regex_match(log, std::regex("(" + std::string(R"(\{[^\n]*\}\n)") + "){2}")))
      << log;
  EXPECT_TRUE(std::regex_search(log, m, record)) << log;
  // The serving layer still writes to standard error; the model does not.
  EXPECT_GE(stderr_.Count("plugin address"), 1);
  EXPECT_EQ(stderr_.Count("message from user.Exec"), 0);
}

// Two ways for a directory to be unusable: it does not exist, or the path is a regular file. In
// both, the plug-in still starts and answers, and the model's record turns up on standard error
// instead.
TEST_F(LogFileTest, UnusableDirectoryFallsBackToStandardError) {
  std::ofstream(dir_ + "/file") << "";
  for (std::string dir : {dir_ + "/missing", dir_ + "/file"}) {
    SCOPED_TRACE(dir);
    StderrLines lines;
    host::LaunchOptions o = Options({"QOVA_TEST_PLG_LOG=" + dir});
    o.on_stderr_line = lines.Hook();
    auto p = Start(std::move(o));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(CallText(*p, "f", nullptr), R"({"args":null,"name":"f"} map)");
    EXPECT_TRUE(lines.WaitFor("message from user.Exec"));
    EXPECT_EQ(p->Shutdown()->code, 0);
  }
}

TEST_F(PluginTest, MutualTLSAcceptsOnlyTheHostCertificate) {
  host::LaunchOptions o = Options();
  o.auto_mtls = true;
  auto p = Start(std::move(o));
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->handshake().certificate.empty());
  // The certificate is a field of the handshake line and is expected without "=", the padding
  // character of base64.
  EXPECT_EQ(p->handshake().certificate.find('='), std::string::npos);
  EXPECT_EQ(CallText(*p, "tls", MakeArgs({true})), R"({"args":[true],"name":"tls"} map)");
  EXPECT_TRUE(stderr_.WaitFor("configuring server automatic mTLS"));

  // Refused: clear text, TLS without a client certificate, and TLS with a certificate the
  // plug-in was not given. Each client trusts the plug-in's real certificate.
  const std::string target = "unix:" + p->handshake().address;
  auto server_pem = host::HandshakeCertificatePEM(p->handshake().certificate);
  ASSERT_TRUE(server_pem.ok());
  auto stranger = certs::GenerateCertificate();
  ASSERT_TRUE(stranger.ok());
  grpc::SslCredentialsOptions anonymous;
  anonymous.pem_root_certs = *server_pem;
  // Copied from `anonymous` so that it trusts the same server certificate; the two differ just in
  // whether the client shows a certificate.
  grpc::SslCredentialsOptions other = anonymous;
  other.pem_private_key = stranger->private_key_pem;
  other.pem_cert_chain = stranger->certificate_pem;
  grpc::ChannelArguments args;
  // The target is a socket path, which has no host name to check the certificate against, so the
  // name is given here.
  args.SetSslTargetNameOverride("localhost");
  for (auto creds : {grpc::InsecureChannelCredentials(), grpc::SslCredentials(anonymous),
                     grpc::SslCredentials(other)}) {
    auto channel = grpc::CreateCustomChannel(target, creds, args);
    auto model = modelcall::PluginMap().at("model")->AsGRPC()->NewClient(nullptr, channel);
    // Making the client succeeds even for a peer that will be refused; the refusal shows in the
    // call.
    ASSERT_TRUE(model.ok());
    EXPECT_FALSE(model.value()->Exec("refused", nullptr).ok());
  }

  // After the refused clients, the host's own connection must still work.
  EXPECT_EQ(CallText(*p, "again", nullptr), R"({"args":null,"name":"again"} map)");
  EXPECT_EQ(p->Shutdown()->code, 0);
}

// Repeats the whole life of a plug-in to bring out rare failures in starting and stopping. The
// argument differs in each cycle, so an answer cannot come from an earlier one, and the ASSERT
// checks stop at the first bad cycle, whose number the trace shows.
TEST_F(PluginTest, FiftyStartCallShutdownCycles) {
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    auto p = Start(Options());
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(CallText(*p, "n", MakeArgs({static_cast<double>(i)})),
              "{\"args\":[" + std::to_string(i) + "],\"name\":\"n\"} map");
    auto exit = p->Shutdown();
    ASSERT_TRUE(exit.ok());
    ASSERT_FALSE(exit->signaled) << exit->Describe();
    ASSERT_EQ(exit->code, 0);
    ASSERT_FALSE(testing::PathExists(p->handshake().address));
  }
}

}  // namespace
}  // namespace qova
