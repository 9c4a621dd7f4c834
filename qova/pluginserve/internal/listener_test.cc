/*
 * Opens real Unix socket listeners and checks their paths, their error texts and what Close leaves
 * in the file system. The tests steer OpenSocketListener through TMPDIR, which belongs to the
 * whole process, so the fixture puts it back after each test. The first three tests use the
 * listener alone; the last two start a server on its address, stop it, and then close the
 * listener.
 */
#include "qova/pluginserve/internal/listener.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "qova/pluginserve/internal/health.h"
#include "qova/testing/temp_dir.h"
#include "qova/testing/unix_socket.h"

namespace qova::pluginserve {
namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so a symbolic link to a socket gives false, as does a missing path.
bool IsSocket(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool Connects(const std::string& path) {
  const int fd = testing::ConnectUnix(path);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Sets TMPDIR for one test and restores it afterwards; owns a scratch directory.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because a later setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ASSERT_FALSE(tmp_.path().empty());
    scratch_ = tmp_.path();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Without a value, TMPDIR was unset, which TearDown keeps apart from a TMPDIR set to an empty
  // string.
  std::optional<std::string> saved_;
  testing::TempDir tmp_{"qova-listener"};
  std::string scratch_;
};

TEST_F(ListenerTest, PathIsFreshNameInTempDir) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string want_dir;
  };
  // Unset and empty both mean /tmp, and one trailing slash is dropped: "/x/" has to give
  // "/x/plugin5", not "/x//plugin5".
  const Case cases[] = {
      {std::nullopt, "/tmp"},     {"", "/tmp"}, {"/tmp", "/tmp"}, {scratch_, scratch_},
      {scratch_ + "/", scratch_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    auto a = OpenSocketListener();
    ASSERT_TRUE(a.ok()) << a.error().message();
    auto b = OpenSocketListener();
    ASSERT_TRUE(b.ok()) << b.error().message();
    // The directory is escaped first, so "/tmp/a.b" becomes "/tmp/a\.b" and its dot matches only a
    // dot. The number has one to ten digits and no leading zero: plugin0 and plugin4294967295
    // match, plugin007 does not.
    const std::regex want(
        std::regex_replace(c.want_dir, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        "/plugin(0|[1-9][0-9]{0,9})");
    EXPECT_TRUE(std::regex_match((*a)->Address(), want)) << (*a)->Address();
    EXPECT_EQ((*a)->Network(), "unix");
    EXPECT_NE((*a)->Address(), (*b)->Address());
    EXPECT_TRUE(IsSocket((*a)->Address()));
    EXPECT_TRUE((*a)->Close().ok());
    EXPECT_TRUE((*b)->Close().ok());
  }
}

TEST_F(ListenerTest, CloseRemovesPathAndSecondCloseFails) {
  ::setenv("TMPDIR", scratch_.c_str(), 1);
  auto opened = OpenSocketListener();
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<modelcall::Listener> l = *opened;
  const std::string path = l->Address();
  EXPECT_TRUE(Connects(path));
  ASSERT_TRUE(l->Close().ok());
  // symlink_status looks at the path itself, so even a dangling link left there would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_FALSE(Connects(path));

  // A file that appears at the path afterwards is not touched by the second close.
  { std::ofstream(path) << "x"; }
  Status again = l->Close();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "close unix " + path + ": use of closed network connection");
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(ListenerTest, ErrorsCarryTheFailingStep) {
  // Root is not held back by permission bits, so creating the file in the read-only directory
  // would succeed and the expected error would not come.
  if (::geteuid() != 0) {
    const std::string ro = scratch_ + "/ro";
    fs::create_directory(ro);
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    ::setenv("TMPDIR", ro.c_str(), 1);
    auto r = OpenSocketListener();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(std::regex_match(r.error().message(),
                                 std::regex("open " + ro + "/plugin[0-9]+: permission denied")))
        << r.error().message();
  }

  ::setenv("TMPDIR", "/nonexistent-qova-dir", 1);
  auto missing = OpenSocketListener();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(std::regex_match(
      missing.error().message(),
      std::regex("open /nonexistent-qova-dir/plugin[0-9]+: no such file or directory")))
      << missing.error().message();

  // The file can be made but its path does not fit a Unix address: the bind step fails, and
  // nothing is left behind.
  const std::string deep = scratch_ + "/" + std::string(110, 'd');
  // 110 characters are a legal name for one directory (the usual limit is 255), but a Unix socket
  // address holds 108 bytes on Linux, so no path below this directory fits.
  fs::create_directory(deep);
  ::setenv("TMPDIR", deep.c_str(), 1);
  auto too_long = OpenSocketListener();
  ASSERT_FALSE(too_long.ok());
  EXPECT_TRUE(
      std::regex_match(too_long.error().message(),
                       std::regex("listen unix " + deep + "/plugin[0-9]+: bind: invalid argument")))
      << too_long.error().message();
  EXPECT_TRUE(fs::is_empty(deep));
}

// A gRPC server started on the listener's address takes the path over; stopping the server and
// closing the listener leave nothing behind.
TEST_F(ListenerTest, GrpcServerTakesOverThePath) {
  ::setenv("TMPDIR", scratch_.c_str(), 1);
  auto opened = OpenSocketListener();
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<modelcall::Listener> l = *opened;

  grpc::CallbackGenericService generic;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&generic);
  int port = 0;
  builder.AddListeningPort("unix:" + l->Address(), grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  // A Unix address has no port number; gRPC reports 1 once it is bound, while a failed bind would
  // leave 0.
  EXPECT_EQ(port, 1);

  auto channel = grpc::CreateChannel("unix:" + l->Address(), grpc::InsecureChannelCredentials());
  EXPECT_TRUE(
      channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)));

  server->Shutdown();
  server->Wait();
  server.reset();
  EXPECT_TRUE(l->Close().ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(l->Address())));
}

// The socket that gRPC binds is owner-only even under a umask that would leave it open to
// everyone, and the process's umask is the caller's again afterwards.
TEST_F(ListenerTest, ServerSocketIsOwnerOnlyUnderAPermissiveUmask) {
  ::setenv("TMPDIR", scratch_.c_str(), 1);
  auto opened = OpenSocketListener();
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<modelcall::Listener> l = *opened;

  modelcall::Server server;
  server.AddService("grpc.health.v1.Health", std::make_shared<HealthService>());
  // umask gives the old mask only when a new one is set, so the second call both fetches what
  // StartServerOnListener left and restores the caller's mask. It comes before the assertion,
  // whose early return would otherwise leave the process at mask 0.
  const mode_t previous = ::umask(0);
  Status started = StartServerOnListener(server, *l);
  const mode_t after = ::umask(previous);
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(after, 0u);
  struct stat st;
  ASSERT_EQ(::lstat(l->Address().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // 077 selects the group and other bits: mode 0700 gives 0 and passes, 0755 leaves 055 and fails.
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 0777);
  EXPECT_TRUE(Connects(l->Address()));
  server.Stop();
  EXPECT_TRUE(l->Close().ok());
}

}  // namespace
}  // namespace qova::pluginserve
