/*
 * Checks path cleaning on text alone, then file opening against a real temporary directory. The
 * fixture's Read goes back to the disk on every call, so the tests see what reached the file.
 * Steps within a test build on the file that earlier steps left.
 */
#include "app/plugins/user/log_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "qova/testing/files.h"
#include "qova/testing/temp_dir.h"

namespace qova::user {
namespace {

TEST(CleanPathTest, JoinedLogPaths) {
  struct Case {
    const char* dir;
    const char* want;
  };
  const Case cases[] = {
      {"/var/log/", "/var/log/user.log"},
      {"logs", "logs/user.log"},
      {".", "user.log"},
      {"a/../b", "b/user.log"},
      {"/..", "/user.log"},
      {"//a//./b/", "/a/b/user.log"},
      {"../x", "../x/user.log"},
      {"a/../../b", "../b/user.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(std::string(c.dir) + "/user.log"), c.want) << c.dir;
  }
}

TEST(CleanPathTest, Degenerate) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath("a/.."), ".");
  EXPECT_EQ(CleanPath("../.."), "../..");
}

class LogOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, which would otherwise work on "/user.log" in the
    // root directory.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  std::string Read() { return testing::ReadFile(dir_ + "/user.log"); }
  testing::TempDir tmp_{"qova-logout"};
  std::string dir_;
};

TEST_F(LogOutputTest, CreatesThenTruncates) {
  { std::ofstream(dir_ + "/user.log") << "earlier records\n"; }
  auto out = OpenModelLogOutput(dir_ + "/");
  // Empty before any write, so it is the open that discards the earlier records.
  EXPECT_EQ(Read(), "");
  out->Write("x\n");
  EXPECT_EQ(Read(), "x\n");
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/user.log").c_str(), &st), 0);
  // The mask can only be read by setting it, so the old value goes straight back; with 022 the
  // fresh file below must have mode 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The file existed, so its mode is the one ofstream gave it; a fresh file gets 0666 & ~umask.
  ::unlink((dir_ + "/user.log").c_str());
  out = OpenModelLogOutput(dir_);
  ASSERT_EQ(::stat((dir_ + "/user.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(LogOutputTest, FallsBackSilentlyToStandardError) {
  // Missing directory, and a path naming a file rather than a directory.
  for (std::string dir : {dir_ + "/missing", dir_ + "/user.log"}) {
    { std::ofstream(dir_ + "/user.log") << ""; }
    // The open fails both times: O_CREAT makes no missing directory, and a regular file cannot be
    // a path's parent.
    auto out = OpenModelLogOutput(dir);
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(::access((dir + "/user.log").c_str(), F_OK) == 0) << dir;
  }
  EXPECT_NE(OpenModelLogOutput(""), nullptr);
}

}  // namespace
}  // namespace qova::user
