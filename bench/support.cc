/*
 * Runs the peers that benchmarks measure and builds the payloads sent to them. The start functions
 * for the two socket peers choose a path under one shared scratch directory, launch a Child on it
 * and block until it prints "ready"; only then can Connect open a channel. The plug-in goes
 * through the host's launcher instead. Setup failures end the process through Die, so callers get
 * results they need not check. Callers drives its threads through two barriers, and the Exact
 * functions produce JSON that is checked to re-encode to itself.
 */
#include "bench/support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string_view>

#include "bench/documents.h"
#include "qova/jsontext/json.h"
#include "qova/testing/spawn.h"
#include "qova/testing/temp_dir.h"

namespace qova::bench {
namespace {

// Guards the two pointers below, which are set and cleared together; a null `scratch` means no
// directory exists. Both are plain heap objects, so the directory lasts until RemoveScratchDir
// runs.
std::mutex scratch_mu;
qova::testing::TempDir* scratch_dir = nullptr;
std::filesystem::path* scratch = nullptr;

}  // namespace

void Die(const std::string& what) {
  std::cerr << program_invocation_short_name << ": " << what << std::endl;
  std::exit(1);
}

// The reference stays valid only until RemoveScratchDir; a call after that makes a new directory.
const std::filesystem::path& ScratchDir() {
  std::lock_guard<std::mutex> lock(scratch_mu);
  if (scratch == nullptr) {
    scratch_dir = new qova::testing::TempDir("qova-bench");
    if (scratch_dir->path().empty()) Die("cannot make a temporary directory");
    scratch = new std::filesystem::path(scratch_dir->path());
  }
  return *scratch;
}

void RemoveScratchDir() {
  std::lock_guard<std::mutex> lock(scratch_mu);
  if (scratch == nullptr) return;
  delete scratch_dir;  // removes it with everything in it
  delete scratch;
  scratch_dir = nullptr;
  scratch = nullptr;
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) Die("cannot write " + path.string());
}

certs::KeyPair NewCertificate() {
  auto cert = certs::GenerateCertificate();
  if (!cert.ok()) Die("cannot make a certificate: " + cert.error().message());
  return cert.value();
}

// --- child processes -------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             bool keep_stderr) {
  int in[2], out[2];
  // O_CLOEXEC keeps these pipe ends out of other programs started later. A sibling holding a copy
  // of in[1] would keep this child from seeing end of input when CloseStdin runs.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe failed");
  std::vector<testing::ChildFd> fds = {{0, in[0]}, {1, out[1]}};
  const int null_fd = keep_stderr ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) fds.push_back({2, null_fd});
  pid_ = testing::Spawn(argv, env, fds);
  // Saved at once because the close calls below may overwrite errno before Die reports it.
  const int spawn_errno = errno;
  // The parent must drop the child's ends: while it held out[1] itself, ReadLine would never see
  // end of file after the child exits.
  close(in[0]);
  close(out[1]);
  if (null_fd >= 0) close(null_fd);
  if (pid_ < 0) Die("cannot start " + argv[0] + ": " + std::strerror(spawn_errno));
  stdin_ = in[1];
  stdout_ = out[0];
}

Child::~Child() {
  CloseStdin();
  if (!reaped_) {
    // A peer stops when its standard input closes; anything still running after a moment is
    // killed.
    for (int i = 0; i < 200 && !reaped_; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
      } else {
        usleep(10000);
      }
    }
    if (!reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  if (stdout_ >= 0) close(stdout_);
}

// Reads one byte per call so that nothing past the line feed is consumed and the next call starts
// on the next line. End of file or a read error returns what was collected so far, so an empty
// line and the end look the same.
std::string Child::ReadLine() {
  std::string line;
  char c;
  while (true) {
    ssize_t r = read(stdout_, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

void Child::CloseStdin() {
  if (stdin_ >= 0) close(stdin_);
  // Marks the descriptor as gone, so the destructor's call after an explicit one does not close a
  // number that has since been reused.
  stdin_ = -1;
}

// Gives the raw wait status, not the exit code: on Linux a child that exits with 1 yields 256. The
// status is not stored, so once the child is reaped a further call returns 0.
int Child::Wait() {
  int status = 0;
  if (reaped_) return status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

Memory ReadMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) Die("cannot read the status of process " + std::to_string(pid));
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    // Skips the label and converts KiB to bytes: strtoll passes over the blanks and stops at the
    // unit, so "VmRSS:   2048 kB" gives 2048 * 1024 = 2097152. A field whose line is absent stays
    // 0.
    auto kib = [&](std::string_view name) {
      return std::strtoll(line.c_str() + name.size(), nullptr, 10) * 1024;
    };
    if (line.rfind("VmHWM:", 0) == 0) m.peak = kib("VmHWM:");
    if (line.rfind("VmRSS:", 0) == 0) m.current = kib("VmRSS:");
  }
  return m;
}

grpc::ChannelArguments OwnConnection(grpc::ChannelArguments args) {
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

// --- the bare gRPC echo ----------------------------------------------------------------------

std::shared_ptr<grpc::Channel> EchoPeer::Connect(bool own_connection) const {
  auto channel = grpc::CreateCustomChannel("unix:" + socket, credentials,
                                           own_connection ? OwnConnection(args) : args);
  // Channels connect lazily; waiting here keeps connection setup out of the first call a benchmark
  // times.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    Die("cannot connect to the echo server");
  }
  return channel;
}

// `name` also prefixes the certificate files, so peers alive together need different names.
std::unique_ptr<EchoPeer> StartEcho(bool mtls, const std::string& name,
                                    Clock::duration* time_to_ready) {
  auto peer = std::make_unique<EchoPeer>();
  const std::filesystem::path& dir = ScratchDir();
  peer->socket = (dir / (name + ".sock")).string();
  std::vector<std::string> argv = {QOVA_ECHO_SERVER, peer->socket};
  peer->credentials = grpc::InsecureChannelCredentials();
  if (mtls) {
    // Each side trusts exactly the other's self-signed certificate: the server gets the client's
    // as a file, the client gets the server's as its root. The files must be written before the
    // Child starts, as their paths are its arguments.
    certs::KeyPair server = NewCertificate();
    certs::KeyPair client = NewCertificate();
    WriteFile(dir / (name + "-server.pem"), server.certificate_pem);
    WriteFile(dir / (name + "-server.key"), server.private_key_pem);
    WriteFile(dir / (name + "-client.pem"), client.certificate_pem);
    argv.insert(argv.end(),
                {(dir / (name + "-server.pem")).string(), (dir / (name + "-server.key")).string(),
                 (dir / (name + "-client.pem")).string()});
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = server.certificate_pem;
    ssl.pem_private_key = client.private_key_pem;
    ssl.pem_cert_chain = client.certificate_pem;
    peer->credentials = grpc::SslCredentials(ssl);
    // A unix socket target carries no host name to check the server's certificate against, so this
    // one is used.
    peer->args.SetSslTargetNameOverride("localhost");
  }
  // Taken after the certificates are made, so the reported time covers only the launch up to the
  // first line of output.
  Clock::time_point t0 = Clock::now();
  peer->process = std::make_unique<Child>(argv, testing::OwnEnvironment(), /*keep_stderr=*/true);
  std::string line = peer->process->ReadLine();
  if (time_to_ready != nullptr) *time_to_ready = Clock::now() - t0;
  if (line != "ready") Die(std::string(QOVA_ECHO_SERVER) + " did not start");
  return peer;
}

std::unique_ptr<EchoClient> StartEchoClient(bool mtls, const std::string& name) {
  auto client = std::make_unique<EchoClient>();
  // The peer is declared before the stub, so on destruction the stub goes first and the server is
  // stopped after it.
  client->peer = StartEcho(mtls, name);
  client->stub = qovabench::Echo::NewStub(client->peer->Connect());
  return client;
}

// --- the hand-written peer ------------------------------------------------------------------

std::shared_ptr<grpc::Channel> HandwrittenPeer::Connect(bool own_connection) const {
  auto channel =
      grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(),
                                own_connection ? OwnConnection() : grpc::ChannelArguments());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    Die("cannot connect to the hand-written peer");
  }
  return channel;
}

std::unique_ptr<HandwrittenPeer> StartHandwritten(const std::string& name) {
  auto peer = std::make_unique<HandwrittenPeer>();
  peer->socket = (ScratchDir() / (name + ".sock")).string();
  peer->process = std::make_unique<Child>(
      std::vector<std::string>{QOVA_HANDWRITTEN_SERVER, peer->socket}, testing::OwnEnvironment(),
      /*keep_stderr=*/true);
  if (peer->process->ReadLine() != "ready") {
    Die(std::string(QOVA_HANDWRITTEN_SERVER) + " did not start");
  }
  return peer;
}

// --- callers in bursts -----------------------------------------------------------------------

Callers::Callers(std::int64_t n, std::function<bool(std::int64_t)> call, std::int64_t per_caller)
    : call_(std::move(call)),
      per_caller_(per_caller),
      n_(n),
      start_(static_cast<std::ptrdiff_t>(n + 1)),
      done_(static_cast<std::ptrdiff_t>(n + 1)) {
  // Both barriers count n + 1 parties: the n threads and the one thread calling Burst or the
  // destructor. With n = 4, nobody passes until the fifth arrives, so two threads must not call
  // Burst at once.
  for (std::int64_t i = 0; i < n; ++i) {
    threads_.emplace_back([this, i] {
      while (true) {
        start_.arrive_and_wait();
        // Read only after the start barrier, which makes the destructor's write visible. A
        // stopping thread leaves without arriving at done_.
        if (stop_) return;
        for (std::int64_t k = 0; k < per_caller_; ++k) {
          // Relaxed is enough for a plain count; the done_ barrier orders it before Burst returns.
          if (!call_(i)) failures_.fetch_add(1, std::memory_order_relaxed);
        }
        done_.arrive_and_wait();
      }
    });
  }
}

// Must not overlap a Burst. The flag is set before arriving, so the released threads see it and
// return instead of making another round of calls.
Callers::~Callers() {
  stop_ = true;
  start_.arrive_and_wait();
  for (std::thread& t : threads_) t.join();
}

// The time runs until the slowest caller finishes, and includes any wait for threads that have not
// yet reached the start barrier.
double Callers::Burst() {
  Clock::time_point t0 = Clock::now();
  start_.arrive_and_wait();
  done_.arrive_and_wait();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::shared_ptr<modelcall::Model> ModelClient(std::shared_ptr<grpc::Channel> channel) {
  auto binding = modelcall::PluginMap().at("model")->AsGRPC();
  auto model = binding->NewClient(nullptr, std::move(channel));
  if (!model.ok()) Die("cannot make a model client: " + model.error().message());
  return model.value();
}

// --- the plug-in ----------------------------------------------------------------------------

std::unique_ptr<host::PluginProcess> StartPlugin(bool mtls) {
  host::LaunchOptions options;
  options.path = QOVA_USER_PLUGIN;
  options.handshake = modelcall::Handshake;
  options.auto_mtls = mtls;
  auto started = host::PluginProcess::Start(std::move(options));
  if (!started.ok()) Die("cannot start the plug-in: " + started.error().message());
  return std::move(started).value();
}

std::unique_ptr<PluginFixture> StartPluginWithModel(bool mtls) {
  auto fixture = std::make_unique<PluginFixture>();
  // The process is declared before the model, so the fixture lets go of its model before the
  // process is destroyed.
  fixture->process = StartPlugin(mtls);
  auto model = fixture->process->Dispense();
  if (!model.ok()) Die("cannot dispense the model: " + model.error().message());
  fixture->model = model.value();
  return fixture;
}

std::vector<std::string> PluginEnvironment(const std::string& client_cert_pem) {
  std::vector<std::string> extra = {"PLUGIN_PROTOCOL_VERSIONS=1"};
  if (!client_cert_pem.empty()) extra.push_back("PLUGIN_CLIENT_CERT=" + client_cert_pem);
  // Drops the inherited copies of variables that are set for this start, so no stale value
  // competes with the new one. Whole names are compared: "TMPDIR=/a" is dropped, "TMPDIR2=/a" is
  // kept.
  for (const std::string& e : testing::OwnEnvironment()) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (name == modelcall::Handshake.MagicCookieKey || name == "PLUGIN_PROTOCOL_VERSIONS" ||
        name == "PLUGIN_CLIENT_CERT" || name == "QOVA_TEST_PLG_LOG" || name == "TMPDIR") {
      continue;
    }
    extra.push_back(e);
  }
  return testing::HandStartedPluginEnvironment(ScratchDir().string(), extra);
}

// --- exact payloads --------------------------------------------------------------------------

namespace {

std::string Canonical(const std::string& text) {
  auto list = jsontext::DecodeJSONList(text);
  if (!list.ok()) Die("a benchmark document does not decode: " + list.error().message());
  return jsontext::EncodeJSON(any::Variant::FromList(list.value())).value();
}

// Asks `make` for a document somewhat below `size`, retries smaller while the result is too long,
// then pads. For size 1000 the first target is 744; if that encodes to 1100 bytes, over is 103 and
// the next target is 744 - 103 - 256 = 385. Each retry shrinks the target by more than 256, so the
// loop ends. Sizes up to 512 skip it and consist of padding alone.
std::string Exact(std::size_t size, const std::function<std::string(std::size_t)>& make) {
  if (size < 8) Die("payload too small");
  std::size_t target = size > 512 ? size - 256 : 0;
  std::string text = "[]";
  while (target > 0) {
    text = Canonical(make(target));
    // The 3 bytes are the comma and two quotes of the smallest padding element.
    if (text.size() + 3 <= size) break;
    std::size_t over = text.size() + 3 - size;
    target = target > over + 256 ? target - over - 256 : 0;
    text = "[]";
  }
  // Replace the closing bracket by a last string element that brings the text to `size`.
  bool empty = text == "[]";
  text.pop_back();
  // Counts the opening quote, a comma if elements precede it, and the closing quote and bracket. A
  // 900-byte text drops to 899, so used is 903 and 97 x's fill 1000; for "[]" and size 8, used is
  // 4 and 4 x's follow.
  std::size_t used = text.size() + (empty ? 1 : 2) + 2;
  if (!empty) text += ',';
  text += '"';
  text.append(size - used, 'x');
  text += "\"]";
  if (text.size() != size || Canonical(text) != text) Die("cannot make an exact payload");
  return text;
}

}  // namespace

std::string ExactMixed(std::size_t size) { return Exact(size, Mixed); }
std::string ExactOrders(std::size_t size) { return Exact(size, Orders); }
// The four bytes of [""] are the minimum. Words are added past the mark and then cut, possibly
// mid-word: for size 10 the text is cut to 8 bytes and the closing two complete it.
std::string ExactLongString(std::size_t size) {
  if (size < 4) Die("payload too small");
  Lcg rng(4);
  std::string text = "[\"";
  while (text.size() < size - 2) {
    AppendWord(rng, &text);
    text += ' ';
  }
  text.resize(size - 2);
  text += "\"]";
  if (Canonical(text) != text) Die("cannot make a long-string payload");
  return text;
}
std::string ExactStrings(std::size_t size) { return Exact(size, Strings); }

}  // namespace qova::bench
