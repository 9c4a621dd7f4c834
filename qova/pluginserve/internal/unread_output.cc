#include "qova/pluginserve/internal/unread_output.h"

#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <charconv>
#include <cstring>
#include <thread>

namespace qova::pluginserve {

namespace {

// Whether `fd` is a connection accepted from the Unix socket at `path`: an accepted socket is
// named by the path of the socket it was accepted from.
bool AcceptedFrom(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int listening = 0;
  socklen_t len = sizeof(listening);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening != 0) {
    return false;
  }
  sockaddr_un name{};
  len = sizeof(name);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) != 0 ||
      name.sun_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path)) {
    return false;
  }
  const size_t n = ::strnlen(name.sun_path, len - offsetof(sockaddr_un, sun_path));
  return std::string_view(name.sun_path, n) == path;
}

}  // namespace

std::int64_t UnreadBytes(const std::string& path) {
  if (path.empty()) return 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;  // nothing to go by: do not hold the stop
  const int own = ::dirfd(dir);
  std::int64_t unread = 0;
  while (const dirent* entry = ::readdir(dir)) {
    int fd = -1;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    if (std::from_chars(entry->d_name, end, fd).ptr != end || fd == own) continue;
    // A descriptor closed and reused meanwhile at worst counts wrong for one look.
    if (!AcceptedFrom(fd, path)) continue;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) unread += queued;
  }
  ::closedir(dir);
  return unread;
}

void WaitUntilRead(const std::string& path, std::chrono::milliseconds stalled,
                   std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  auto progress = start;
  std::int64_t last = UnreadBytes(path);
  while (last > 0) {
    // The kernel tells nobody when a peer reads, so the queues are looked at every millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t unread = UnreadBytes(path);
    if (unread < last) progress = now;
    last = unread;
    if (now - start >= limit || now - progress >= stalled) return;
  }
}

}  // namespace qova::pluginserve
