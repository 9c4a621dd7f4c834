// Reading and writing a whole buffer on a descriptor, for the two ends of the socket floor (the
// raw ping-pong peer and the benchmark that calls it). Plain POSIX; false at end of file or on
// any error.
#ifndef QOVA_BENCH_PEERS_FULL_IO_H_
#define QOVA_BENCH_PEERS_FULL_IO_H_

#include <unistd.h>

#include <cstddef>

namespace qovabench {

// Calls `step(left)` until `n` bytes are done; `step` gives how many it did, 0 or less to stop.
template <class Step>
bool Whole(std::size_t n, Step step) {
  while (n > 0) {
    const ssize_t done = step(n);
    if (done <= 0) return false;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

inline bool ReadFull(int fd, char* p, std::size_t n) {
  return Whole(n, [&](std::size_t left) {
    const ssize_t r = read(fd, p, left);
    if (r > 0) p += r;
    return r;
  });
}

inline bool WriteFull(int fd, const char* p, std::size_t n) {
  return Whole(n, [&](std::size_t left) {
    const ssize_t w = write(fd, p, left);
    if (w > 0) p += w;
    return w;
  });
}

}  // namespace qovabench

#endif  // QOVA_BENCH_PEERS_FULL_IO_H_
