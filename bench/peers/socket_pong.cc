// The floor of the round-trip benchmark: a raw Unix-socket ping-pong. Each message is a 4-byte
// little-endian length followed by that many bytes; every message is written straight back.
// Usage: socket_pong SOCKET_PATH. Prints "ready" on standard output once listening and serves
// until standard input closes.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "full_io.h"

namespace {

using qovabench::ReadFull;
using qovabench::WriteFull;

void Serve(int fd) {
  std::vector<char> buf;
  for (;;) {
    std::uint32_t len = 0;
    if (!ReadFull(fd, reinterpret_cast<char*>(&len), sizeof len)) break;
    buf.resize(sizeof len + len);
    std::memcpy(buf.data(), &len, sizeof len);
    if (!ReadFull(fd, buf.data() + sizeof len, len)) break;
    if (!WriteFull(fd, buf.data(), buf.size())) break;
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: socket_pong SOCKET_PATH\n";
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
    std::cerr << "socket_pong: path too long\n";
    return 2;
  }
  std::strcpy(addr.sun_path, argv[1]);
  unlink(argv[1]);
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(lfd, 16) != 0) {
    std::cerr << "socket_pong: cannot listen on " << argv[1] << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::thread([lfd] {
    for (;;) {
      int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      std::thread(Serve, fd).detach();
    }
  }).detach();
  char c;
  while (read(0, &c, 1) > 0) {
  }
  unlink(argv[1]);
  _exit(0);
}
