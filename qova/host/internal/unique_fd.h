// A file descriptor that closes itself, and a close-on-exec pipe of two of them.
//
// Internal to the launcher.
#ifndef QOVA_HOST_INTERNAL_UNIQUE_FD_H_
#define QOVA_HOST_INTERNAL_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

#include "qova/any/error.h"

namespace qova::host::internal {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose both ends are close-on-exec.
Result<Pipe> MakePipe();

}  // namespace qova::host::internal

#endif  // QOVA_HOST_INTERNAL_UNIQUE_FD_H_
