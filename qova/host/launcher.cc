#include "qova/host/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <utility>

#include "grpc_controller.grpc.pb.h"
#include "grpc_stdio.grpc.pb.h"
#include "qova/grpc/grpc.h"
#include "qova/jsontext/json.h"
#include "qova/pluginserve/tls.h"

extern char** environ;

namespace qova::host {

// State shared by the PluginProcess, its threads and the Models it dispensed (which may outlive
// it). Guarded by mu.
struct PluginProcess::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ExitInfo> exit;
  std::optional<std::string> line;  // the handshake line, once read
  bool stdout_closed = false;
  bool io_done = false;
  std::deque<std::string> tail;
  std::shared_ptr<::grpc::ClientContext> stdio_context;

  std::optional<ExitInfo> Exit() {
    std::lock_guard<std::mutex> lock(mu);
    return exit;
  }
};

namespace {

constexpr size_t kTailLines = 20;

Error SysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

std::string JoinTail(const std::deque<std::string>& tail) {
  std::string out;
  for (const auto& l : tail) {
    out += "\n  ";
    out += l;
  }
  return out;
}

std::string DerToPem(const std::string& der) {
  std::string b64 = pluginserve::Base64NoPadding(der);
  b64.append((4 - b64.size() % 4) % 4, '=');
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t k = 0; k < b64.size(); k += 64) {
    pem += b64.substr(k, 64);
    pem += '\n';
  }
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

logging::Level LevelFromName(std::string_view name) {
  if (name == "trace") return logging::Level::Trace;
  if (name == "debug") return logging::Level::Debug;
  if (name == "warn") return logging::Level::Warn;
  if (name == "error") return logging::Level::Error;
  return logging::Level::Info;
}

// Relays one standard-error line to `logger`: a JSON record at its "@level" with its message
// and other members as arguments ("@timestamp" is dropped, the host's logger stamps its own);
// anything else as-is at Info.
void Relay(logging::Logger& logger, std::string_view line) {
  Result<any::Variant> decoded = jsontext::DecodeJSONValue(line);
  if (!decoded.ok() || decoded->kind() != any::Kind::kPlainMap || !decoded->str_map()) {
    // Plain text that was not ended by a line feed (the version warnings) runs into the next
    // record; relay the two parts separately.
    size_t record = line.find("{\"@");
    if (record != std::string_view::npos && record > 0) {
      Result<any::Variant> tail = jsontext::DecodeJSONValue(line.substr(record));
      if (tail.ok() && tail->kind() == any::Kind::kPlainMap) {
        logger.Info(line.substr(0, record));
        Relay(logger, line.substr(record));
        return;
      }
    }
    logger.Info(line);
    return;
  }
  const any::StrMapStorage& members = *decoded->str_map();
  logging::Level level = logging::Level::Info;
  std::string message;
  std::vector<std::string> keys;
  for (const auto& [key, value] : members) {
    if (key == "@level" && value.kind() == any::Kind::kText) {
      level = LevelFromName(value.text());
    } else if (key == "@message" && value.kind() == any::Kind::kText) {
      message = value.text();
    } else if (key != "@timestamp") {
      keys.push_back(key);
    }
  }
  std::sort(keys.begin(), keys.end());
  std::vector<logging::LogArg> args;
  for (const auto& key : keys) {
    args.emplace_back(any::Variant(key));
    args.emplace_back(members.at(key));
  }
  logger.LogVector(level, message, args);
}

// A Model that reports the plug-in's exit instead of a bare connection error.
class FailFastModel : public grpc::Model {
 public:
  FailFastModel(std::shared_ptr<grpc::Model> inner, std::shared_ptr<PluginProcess::Shared> shared)
      : inner_(std::move(inner)), shared_(std::move(shared)) {}

  Result<std::unique_ptr<grpc::Response>> Exec(const std::string& name, any::List args) override {
    if (auto exit = shared_->Exit()) return ExitedError(*exit);
    ::grpc::Status status(::grpc::StatusCode::UNAVAILABLE, "");
    auto* client = dynamic_cast<grpc::ClientGRPC*>(inner_.get());
    Result<std::unique_ptr<grpc::Response>> result =
        client != nullptr ? client->ExecWithStatus(name, std::move(args), &status)
                          : inner_->Exec(name, std::move(args));
    // A call that was never sent (OK) or that the model answered with its own error (UNKNOWN)
    // says the plug-in is alive: its error goes back at once.
    const bool answered = status.ok() || status.error_code() == ::grpc::StatusCode::UNKNOWN;
    if (!result.ok() && !answered) {
      // A dead plug-in's socket fails the call at once; the reaper may need a moment longer.
      std::unique_lock<std::mutex> lock(shared_->mu);
      shared_->cv.wait_for(lock, std::chrono::milliseconds(200),
                           [&] { return shared_->exit.has_value(); });
      if (shared_->exit) return ExitedError(*shared_->exit);
    }
    return result;
  }

 private:
  static Error ExitedError(const ExitInfo& exit) {
    return Error("plugin exited: " + exit.Describe());
  }
  std::shared_ptr<grpc::Model> inner_;
  std::shared_ptr<PluginProcess::Shared> shared_;
};

bool HasVar(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ExitInfo::Describe() const {
  if (signaled) {
    const char* name = ::strsignal(code);
    return "killed by signal " + std::to_string(code) +
           (name ? std::string(" (") + name + ")" : "");
  }
  return "exit status " + std::to_string(code);
}

Result<std::string> HandshakeCertificatePEM(std::string_view field) {
  std::optional<std::string> der = pluginserve::DecodeBase64NoPadding(field);
  if (!der || der->empty()) return Error("plugin certificate is not valid base64");
  return DerToPem(*der);
}

Result<HandshakeLine> ParseHandshakeLine(std::string_view line,
                                         const std::vector<std::int64_t>& accepted_versions,
                                         bool expect_certificate) {
  std::vector<std::string_view> fields;
  for (std::string_view rest = line;;) {
    size_t bar = rest.find('|');
    fields.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  std::string quoted;
  jsontext::AppendJSONString(line, &quoted);
  if (fields.size() != 6) {
    return Error("malformed handshake line " + quoted + ": want 6 fields, got " +
                 std::to_string(fields.size()));
  }
  HandshakeLine out;
  auto parse_int = [](std::string_view s, std::int64_t* v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  std::int64_t core = 0;
  if (!parse_int(fields[0], &core)) {
    return Error("malformed handshake line " + quoted + ": bad core protocol version");
  }
  if (core != 1) {
    return Error("incompatible core protocol version " + std::to_string(core) +
                 ", host speaks version 1");
  }
  out.core_version = 1;
  if (!parse_int(fields[1], &out.app_version)) {
    return Error("malformed handshake line " + quoted + ": bad application protocol version");
  }
  if (std::find(accepted_versions.begin(), accepted_versions.end(), out.app_version) ==
      accepted_versions.end()) {
    std::string list;
    for (auto v : accepted_versions) list += (list.empty() ? "" : ",") + std::to_string(v);
    return Error("incompatible application protocol version " + std::to_string(out.app_version) +
                 ", host accepts " + list);
  }
  out.network = fields[2];
  out.address = fields[3];
  out.protocol = fields[4];
  out.certificate = fields[5];
  if (out.network != "unix") return Error("unsupported network \"" + out.network + "\"");
  if (out.address.empty()) return Error("malformed handshake line " + quoted + ": no address");
  if (out.protocol != "grpc") return Error("unsupported protocol \"" + out.protocol + "\"");
  if (expect_certificate) {
    if (out.certificate.empty()) return Error("plugin sent no certificate for mutual TLS");
    if (!pluginserve::DecodeBase64NoPadding(out.certificate)) {
      return Error("plugin certificate is not valid base64");
    }
  } else if (!out.certificate.empty()) {
    return Error("plugin sent a certificate, but mutual TLS was not requested");
  }
  return out;
}

Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(LaunchOptions options) {
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  p->shared_ = std::make_shared<Shared>();
  p->options_ = std::move(options);
  const LaunchOptions& o = p->options_;
  if (o.handshake.MagicCookieKey.empty()) return Error("no cookie variable in the handshake");

  // The child's environment.
  std::vector<std::string> env;
  if (o.inherit_environment) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      bool overridden = HasVar(o.env, name) || name == o.handshake.MagicCookieKey ||
                        name == "PLUGIN_PROTOCOL_VERSIONS" || name == "PLUGIN_CLIENT_CERT";
      if (!overridden) env.emplace_back(entry);
    }
  }
  for (const auto& e : o.env) env.push_back(e);
  if (!HasVar(o.env, o.handshake.MagicCookieKey)) {
    env.push_back(o.handshake.MagicCookieKey + "=" + o.handshake.MagicCookieValue);
  }
  if (!HasVar(o.env, "PLUGIN_PROTOCOL_VERSIONS")) {
    std::string list;
    for (auto v : o.accepted_versions) list += (list.empty() ? "" : ",") + std::to_string(v);
    env.push_back("PLUGIN_PROTOCOL_VERSIONS=" + list);
  }
  std::string client_cert, client_key;
  if (o.auto_mtls) {
    Result<pluginserve::ServerCertificate> pair = pluginserve::GenerateServerCertificate();
    if (!pair.ok()) return Error("generating the client certificate: " + pair.error().message());
    client_cert = pair->certificate_pem;
    client_key = pair->private_key_pem;
    env.push_back("PLUGIN_CLIENT_CERT=" + client_cert);
  }

  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = {o.path};
  for (const auto& a : o.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2], exec_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return SysError("pipe");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return SysError("pipe");
  }
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    return SysError("pipe");
  }
  const pid_t parent = ::getpid();
  // For the child: the highest descriptor to mark close-on-exec when close_range is missing.
  const long open_max = std::min(::sysconf(_SC_OPEN_MAX), 1L << 20);
  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], exec_pipe[0], exec_pipe[1]})
      ::close(fd);
    return SysError("fork");
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Descriptors the host left inheritable (other children's pipes, say) stay with the host.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (long fd = 3; fd < open_max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    // Dispositions and masks survive exec; give the plug-in the defaults.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    int err = errno;
    [[maybe_unused]] ssize_t n = ::write(exec_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  p->pid_ = pid;
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);

  std::shared_ptr<Shared> shared = p->shared_;
  // Reaper: learns of the child's end at once.
  p->threads_.emplace_back([pid, shared] {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    ExitInfo info;
    if (r == pid && WIFSIGNALED(status)) {
      info.signaled = true;
      info.code = WTERMSIG(status);
    } else if (r == pid) {
      info.code = WEXITSTATUS(status);
    } else {
      info.code = -1;
    }
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->exit = info;
    shared->cv.notify_all();
  });

  // Reader of the child's standard output (the handshake line) and standard error.
  p->threads_.emplace_back([out = out_pipe[0], err = err_pipe[0], shared, o = p->options_] {
    std::string out_buf, err_buf;
    bool out_open = true, err_open = true;
    auto handle_err_line = [&](std::string line) {
      if (o.on_stderr_line) o.on_stderr_line(line);
      if (o.logger) Relay(*o.logger, line);
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->tail.push_back(std::move(line));
      if (shared->tail.size() > kTailLines) shared->tail.pop_front();
    };
    auto exited_at = std::chrono::steady_clock::time_point::max();
    while (out_open || err_open) {
      pollfd fds[2] = {{out_open ? out : -1, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0}};
      int n = ::poll(fds, 2, 100);
      if (n < 0 && errno != EINTR) break;
      // A grandchild may keep the pipes open; stop a while after the plug-in itself ended.
      if (exited_at == std::chrono::steady_clock::time_point::max() && shared->Exit()) {
        exited_at = std::chrono::steady_clock::now();
      }
      if (n <= 0) {
        if (std::chrono::steady_clock::now() - exited_at > std::chrono::seconds(1)) break;
        continue;
      }
      char buf[4096];
      if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t k = ::read(out, buf, sizeof buf);
        if (k <= 0 && !(k < 0 && errno == EINTR)) {
          out_open = false;
          std::lock_guard<std::mutex> lock(shared->mu);
          shared->stdout_closed = true;
          shared->cv.notify_all();
        } else if (k > 0) {
          out_buf.append(buf, static_cast<size_t>(k));
          size_t nl;
          while ((nl = out_buf.find('\n')) != std::string::npos) {
            std::string line = out_buf.substr(0, nl);
            out_buf.erase(0, nl + 1);
            std::unique_lock<std::mutex> lock(shared->mu);
            if (!shared->line) {
              shared->line = std::move(line);
              shared->cv.notify_all();
            } else {
              lock.unlock();
              // Nothing but the handshake line is expected on standard output.
              if (o.logger) o.logger->Info(line);
            }
          }
        }
      }
      if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t k = ::read(err, buf, sizeof buf);
        if (k <= 0 && !(k < 0 && errno == EINTR)) {
          err_open = false;
          if (!err_buf.empty()) handle_err_line(std::move(err_buf));
          err_buf.clear();
        } else if (k > 0) {
          err_buf.append(buf, static_cast<size_t>(k));
          size_t nl;
          while ((nl = err_buf.find('\n')) != std::string::npos) {
            std::string line = err_buf.substr(0, nl);
            err_buf.erase(0, nl + 1);
            handle_err_line(std::move(line));
          }
        }
      }
    }
    ::close(out);
    ::close(err);
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->stdout_closed = true;
    shared->io_done = true;
    shared->cv.notify_all();
  });

  auto fail = [&p](Error e) -> Result<std::unique_ptr<PluginProcess>> {
    p->Signal(SIGKILL);
    p->WaitExit(std::chrono::milliseconds(-1));
    return e;
  };
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    return fail(Error("exec " + o.path + ": " + std::strerror(exec_errno)));
  }

  // Wait for the line, the end of the child's standard output, or the time-out.
  const auto deadline = std::chrono::steady_clock::now() + o.start_timeout;
  std::string line;
  {
    std::unique_lock<std::mutex> lock(shared->mu);
    bool ready = shared->cv.wait_until(lock, deadline, [&] {
      return shared->line.has_value() || shared->stdout_closed || shared->exit.has_value();
    });
    if (!ready) {
      lock.unlock();
      return fail(Error("timeout waiting for the plugin's handshake line after " +
                        std::to_string(o.start_timeout.count()) + " ms"));
    }
    if (!shared->line) {
      // The plug-in is ending: wait for its status and the rest of its standard error.
      shared->cv.wait_for(lock, std::chrono::seconds(2),
                          [&] { return shared->exit.has_value() && shared->io_done; });
      std::string status = shared->exit ? shared->exit->Describe() : "still running";
      std::string tail = JoinTail(shared->tail);
      lock.unlock();
      return fail(Error("plugin exited before its handshake line (" + status + ")" +
                        (tail.empty() ? std::string() : "; last standard error lines:" + tail)));
    }
    line = *shared->line;
  }
  Result<HandshakeLine> parsed = ParseHandshakeLine(line, o.accepted_versions, o.auto_mtls);
  if (!parsed.ok()) return fail(parsed.error());
  p->line_ = std::move(parsed.value());

  if (o.auto_mtls) {
    ::grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = *HandshakeCertificatePEM(p->line_.certificate);
    ssl.pem_private_key = client_key;
    ssl.pem_cert_chain = client_cert;
    p->credentials_ = ::grpc::SslCredentials(ssl);
    p->channel_args_.SetSslTargetNameOverride("localhost");
  } else {
    p->credentials_ = ::grpc::InsecureChannelCredentials();
  }
  p->channel_ = p->NewChannel();

  // Connect now, so that a plug-in that refuses us is reported here.
  while (!p->channel_->WaitForConnected(std::chrono::system_clock::now() +
                                        std::chrono::milliseconds(100))) {
    if (auto exit = shared->Exit()) {
      return fail(Error("plugin exited while connecting (" + exit->Describe() + ")"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return fail(Error("cannot connect to the plugin at unix:" + p->line_.address));
    }
  }

  if (o.on_stdout || o.on_stderr) {
    auto stub = plugin::GRPCStdio::NewStub(p->channel_);
    auto context = std::make_shared<::grpc::ClientContext>();
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->stdio_context = context;
    }
    p->threads_.emplace_back([stub = std::shared_ptr<plugin::GRPCStdio::Stub>(std::move(stub)),
                              context, on_out = o.on_stdout, on_err = o.on_stderr] {
      google::protobuf::Empty request;
      auto reader = stub->StreamStdio(context.get(), request);
      plugin::StdioData data;
      while (reader->Read(&data)) {
        if (data.channel() == plugin::StdioData::STDOUT && on_out) on_out(data.data());
        if (data.channel() == plugin::StdioData::STDERR && on_err) on_err(data.data());
      }
      (void)reader->Finish();
    });
  }
  return p;
}

std::shared_ptr<::grpc::Channel> PluginProcess::NewChannel() const {
  return ::grpc::CreateCustomChannel("unix:" + line_.address, credentials_, channel_args_);
}

Result<std::shared_ptr<grpc::Model>> PluginProcess::Dispense(const std::string& kind) {
  auto it = grpc::PluginMap().find(kind);
  if (it == grpc::PluginMap().end() || it->second == nullptr || it->second->AsGRPC() == nullptr) {
    std::string quoted;
    jsontext::AppendJSONString(kind, &quoted);
    return Error("unknown plugin type " + quoted);
  }
  Result<std::shared_ptr<grpc::Model>> client = it->second->AsGRPC()->NewClient(nullptr, channel_);
  if (!client.ok()) return client.error();
  return std::shared_ptr<grpc::Model>(
      std::make_shared<FailFastModel>(std::move(client.value()), shared_));
}

void PluginProcess::Signal(int signal) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  // While the status is unrecorded the child is at worst a zombie, so the pid is still ours.
  if (!shared_->exit && pid_ > 0) ::kill(pid_, signal);
}

std::optional<ExitInfo> PluginProcess::WaitExit(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(shared_->mu);
  auto done = [&] { return shared_->exit.has_value(); };
  if (timeout.count() < 0) {
    shared_->cv.wait(lock, done);
  } else {
    shared_->cv.wait_for(lock, timeout, done);
  }
  return shared_->exit;
}

std::optional<ExitInfo> PluginProcess::exit_info() const { return shared_->Exit(); }

std::vector<std::string> PluginProcess::StderrTail() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return {shared_->tail.begin(), shared_->tail.end()};
}

Result<ExitInfo> PluginProcess::Shutdown() {
  std::lock_guard<std::mutex> guard(shutdown_mu_);
  if (!shut_down_) {
    shut_down_ = true;
    if (!exit_info() && channel_ != nullptr) {
      auto stub = plugin::GRPCController::NewStub(channel_);
      ::grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + options_.stop_timeout);
      plugin::Empty request, reply;
      // The plug-in stops before it can answer, so the call ends with a connection error.
      (void)stub->Shutdown(&context, request, &reply);
    }
    if (!WaitExit(options_.stop_timeout)) {
      Signal(SIGKILL);
      WaitExit(std::chrono::milliseconds(-1));
    }
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      if (shared_->stdio_context) shared_->stdio_context->TryCancel();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    // A plug-in that was killed leaves its socket file behind.
    struct stat st;
    if (!line_.address.empty() && ::lstat(line_.address.c_str(), &st) == 0 &&
        S_ISSOCK(st.st_mode)) {
      ::unlink(line_.address.c_str());
    }
  }
  return *exit_info();
}

PluginProcess::~PluginProcess() {
  if (pid_ > 0) (void)Shutdown();
}

}  // namespace qova::host
