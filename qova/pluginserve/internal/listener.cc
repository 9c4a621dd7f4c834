#include "qova/pluginserve/internal/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "qova/pluginserve/internal/errno_text.h"

namespace qova::pluginserve {
namespace {

Error StepError(const std::string& what, int err) { return Error(what + ": " + ErrnoText(err)); }

std::uint32_t RandomUint32() {
  static std::mutex mu;
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return static_cast<std::uint32_t>(engine());
}

class UnixListener final : public modelcall::Listener {
 public:
  UnixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~UnixListener() override {
    if (fd_ >= 0) ::close(fd_);
  }

  std::string Network() const override { return "unix"; }
  std::string Address() const override { return path_; }

  Status Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return Error("close unix " + path_ + ": use of closed network connection");
    std::optional<Error> first;
    if (::close(fd_) != 0) first = StepError("close unix " + path_, errno);
    fd_ = -1;
    // A stopped gRPC server may already have removed the file; that counts as deleted.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT && !first) {
      first = StepError("remove " + path_, errno);
    }
    if (first) return *first;
    return Status::Ok();
  }

 private:
  std::mutex mu_;
  int fd_;  // -1 once closed; guarded by mu_
  const std::string path_;
};

}  // namespace

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

Result<std::shared_ptr<modelcall::Listener>> OpenSocketListener() {
  std::string dir = TempDir();
  std::string prefix = dir;
  if (prefix.back() != '/') prefix += '/';
  prefix += "plugin";

  // Reserve a fresh name by creating it exclusively, then free it for the socket.
  std::string path;
  for (int attempt = 0;; ++attempt) {
    path = prefix + std::to_string(RandomUint32());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    int err = errno;
    if (err == EEXIST && attempt + 1 < 10000) continue;
    return StepError("open " + path, err);
  }
  if (::unlink(path.c_str()) != 0) return StepError("remove " + path, errno);

  const std::string op = "listen unix " + path;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return StepError(op + ": socket", errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address must hold the path and its terminating zero.
  if (path.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return StepError(op + ": bind", EINVAL);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return StepError(op + ": bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return StepError(op + ": listen", err);
  }
  return std::shared_ptr<modelcall::Listener>(std::make_shared<UnixListener>(fd, std::move(path)));
}

Status StartServerOnListener(modelcall::Server& server, const modelcall::Listener& listener) {
  server.builder().SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  server.builder().SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  // gRPC creates the socket file with the process's umask: under a permissive one (0) anyone
  // could connect. The umask is process-wide, so it is narrowed only around the bind, and one
  // start at a time (brokered servers may start while the main one runs).
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const mode_t previous = ::umask(0077);
  Status started = server.Start(listener.Address());
  ::umask(previous);
  return started;
}

}  // namespace qova::pluginserve
