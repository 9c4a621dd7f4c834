/*
 * Exercises the write loop against a real pipe and an invalid descriptor.
 */
#include "qova/logging/write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace qova::logging {
namespace {

TEST(WriteAllTest, WritesMoreThanAPipeHoldsInPieces) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string data(1 << 20, 'q');  // many times a pipe's capacity: partial writes
  std::string got;
  // Must drain while WriteAll runs, or the blocking write would never return once the pipe fills.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(WriteAll(fds[1], data));
  ::close(fds[1]);
  // Returns because the close above gives the reader its end of file.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);
}

TEST(WriteAllTest, FailsWithErrnoAndEmptyDataWritesNothing) {
  // Empty data never reaches write, so descriptor -1 does not matter.
  EXPECT_TRUE(WriteAll(-1, ""));
  errno = 0;
  EXPECT_FALSE(WriteAll(-1, "x"));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace qova::logging
