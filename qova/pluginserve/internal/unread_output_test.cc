#include "qova/pluginserve/internal/unread_output.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "qova/testing/temp_dir.h"

namespace qova::pluginserve {
namespace {

using namespace std::chrono_literals;

// A Unix socket at a path with one accepted connection: `served` is the accepted end (the
// plug-in's side), `host` the connecting end.
class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/plugin0";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
    host_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(host_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    served_ = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(served_, 0);
  }
  void TearDown() override {
    for (int fd : {served_, host_, listener_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Send(size_t n) {
    const std::string bytes(n, 'x');
    ASSERT_EQ(::write(served_, bytes.data(), n), static_cast<ssize_t>(n));
  }
  size_t Read(size_t n) {
    std::string buffer(n, '\0');
    ssize_t got = ::read(host_, buffer.data(), n);
    return got < 0 ? 0 : static_cast<size_t>(got);
  }

  qova::testing::TempDir dir_{"unread"};
  std::string path_;
  int listener_ = -1, host_ = -1, served_ = -1;
};

TEST_F(Connection, CountsWhatThePeerHasNotReadOnConnectionsFromThePath) {
  EXPECT_EQ(UnreadBytes(path_), 0);
  Send(3000);
  const std::int64_t unread = UnreadBytes(path_);
  EXPECT_GE(unread, 3000);  // the kernel counts its bookkeeping too
  // The host's own sending end is not a connection accepted from the path.
  ASSERT_EQ(::write(host_, "ab", 2), 2);
  EXPECT_EQ(UnreadBytes(path_), unread);
  EXPECT_EQ(UnreadBytes(dir_.path() + "/other"), 0);
  size_t read = 0;
  while (read < 3000) read += Read(3000 - read);
  EXPECT_EQ(UnreadBytes(path_), 0);
}

TEST_F(Connection, WaitEndsWhenTheHostHasReadEverything) {
  Send(100000);
  std::thread host([&] {
    size_t read = 0;
    while (read < 100000) {
      std::this_thread::sleep_for(1ms);
      read += Read(4096);
    }
  });
  WaitUntilRead(path_, 10s, 30s);
  EXPECT_EQ(UnreadBytes(path_), 0);
  host.join();
}

TEST_F(Connection, WaitGivesUpOnAHostThatDoesNotRead) {
  Send(1000);
  WaitUntilRead(path_, 20ms, 30s);  // returns: the test would hang otherwise
  EXPECT_GE(UnreadBytes(path_), 1000);
}

}  // namespace
}  // namespace qova::pluginserve
