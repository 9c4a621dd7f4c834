#include "qova/pluginserve/internal/stdio.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "grpc_stdio.grpc.pb.h"
#include "qova/testing/recording_output.h"
#include "qova/testing/temp_dir.h"

namespace qova::pluginserve {
namespace {

using plugin::StdioData;

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Bytes 0..250 repeating, so that order and loss both show.
std::string Pattern(size_t n, size_t offset = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((offset + i) % 251);
  return s;
}

// The service on a real gRPC server over a Unix socket, fed by two fresh pipes.
class StdioServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<CapturePipes> pipes = MakeCapturePipes();
    ASSERT_TRUE(pipes.ok()) << pipes.error().message();
    pipes_ = pipes.value();
    log_ = std::make_shared<testing::RecordingOutput>();
    service_ = NewStdioService(pipes_.stdout_read, pipes_.stderr_read,
                               std::make_shared<logging::Logger>(logging::Level::Trace, log_));

    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    grpc::ServerBuilder builder;
    builder.RegisterService(service_.get());
    builder.AddListeningPort("unix:" + dir_ + "/sock", grpc::InsecureServerCredentials());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = plugin::GRPCStdio::NewStub(
        grpc::CreateChannel("unix:" + dir_ + "/sock", grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    // Ends every open call; a call that never finished would hold this up for good.
    server_->Shutdown();
    server_->Wait();
    ::close(pipes_.stdout_write);
    ::close(pipes_.stderr_write);
  }

  struct Call {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<StdioData>> reader;
  };

  std::unique_ptr<Call> Open() {
    auto call = std::make_unique<Call>();
    call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    call->reader = stub_->StreamStdio(&call->context, google::protobuf::Empty());
    return call;
  }

  // Reads messages from `call` until `bytes` bytes of data have arrived.
  std::vector<StdioData> ReadBytes(Call& call, size_t bytes) {
    std::vector<StdioData> got;
    size_t total = 0;
    StdioData m;
    while (total < bytes && call.reader->Read(&m)) {
      total += m.data().size();
      got.push_back(m);
    }
    return got;
  }

  CapturePipes pipes_;
  std::shared_ptr<testing::RecordingOutput> log_;
  std::shared_ptr<grpc::Service> service_;
  testing::TempDir tmp_{"qova-stdio"};
  std::string dir_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<plugin::GRPCStdio::Stub> stub_;
};

TEST_F(StdioServiceTest, ChunksAreTaggedWithTheirStream) {
  struct Case {
    int fd;
    StdioData::Channel channel;
    std::string wire;
  };
  const Case cases[] = {
      {pipes_.stdout_write, StdioData::STDOUT, std::string("\x08\x01\x12\x06hello\n", 10)},
      {pipes_.stderr_write, StdioData::STDERR, std::string("\x08\x02\x12\x06hello\n", 10)},
  };
  auto call = Open();
  for (const Case& c : cases) {
    WriteAll(c.fd, "hello\n");
    StdioData m;
    ASSERT_TRUE(call->reader->Read(&m));
    EXPECT_EQ(m.channel(), c.channel);
    EXPECT_EQ(m.data(), "hello\n");
    EXPECT_EQ(m.SerializeAsString(), c.wire);
  }
}

TEST_F(StdioServiceTest, OneReadLeavesInChunksOfAtMost1024Bytes) {
  const std::string data = Pattern(3000);
  auto call = Open();
  WriteAll(pipes_.stdout_write, data);  // below PIPE_BUF: one atomic write, one read
  std::vector<StdioData> got = ReadBytes(*call, data.size());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data().size(), 1024u);
  EXPECT_EQ(got[1].data().size(), 1024u);
  EXPECT_EQ(got[2].data().size(), 952u);
  EXPECT_EQ(got[0].data() + got[1].data() + got[2].data(), data);
}

// With no call open the writer is held back rather than the output stored or dropped; a call
// opened later receives all of it in order and the blocked writer goes on.
TEST_F(StdioServiceTest, WithoutACallOutputWaitsAndArrivesInOrder) {
  const int capacity = ::fcntl(pipes_.stdout_write, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  ::fcntl(pipes_.stdout_write, F_SETFL, O_NONBLOCK);
  size_t accepted = 0;
  while (true) {
    const std::string piece = Pattern(1000, accepted);
    ssize_t n = ::write(pipes_.stdout_write, piece.data(), piece.size());
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    accepted += static_cast<size_t>(n);
  }
  // The writer is stopped once the pipe and the copying thread's buffer are full.
  EXPECT_LE(accepted, static_cast<size_t>(capacity) + 4096);
  ::fcntl(pipes_.stdout_write, F_SETFL, 0);

  // A blocking write that can only finish once a call drains the pipe.
  const std::string tail = Pattern(5000, accepted);
  std::thread writer([&] { WriteAll(pipes_.stdout_write, tail); });

  auto call = Open();
  std::string received;
  for (const StdioData& m : ReadBytes(*call, accepted + tail.size())) {
    EXPECT_EQ(m.channel(), StdioData::STDOUT);
    EXPECT_GE(m.data().size(), 1u);
    EXPECT_LE(m.data().size(), 1024u);
    received += m.data();
  }
  writer.join();
  EXPECT_EQ(received, Pattern(accepted + tail.size()));
}

TEST_F(StdioServiceTest, TwoCallsTakeEachChunkOnce) {
  constexpr int kChunks = 40;
  auto a = Open();
  auto b = Open();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<int>> seen(2);
  int total = 0;
  auto drain = [&](Call& call, int who) {
    StdioData m;
    while (call.reader->Read(&m)) {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(m.data().size(), 1024u);
      seen[who].push_back(static_cast<unsigned char>(m.data()[0]));
      ++total;
      cv.notify_all();
    }
  };
  std::thread ta(drain, std::ref(*a), 0);
  std::thread tb(drain, std::ref(*b), 1);
  // Chunk i is 1024 bytes of the value i.
  std::string data;
  for (int i = 0; i < kChunks; ++i) data += std::string(1024, static_cast<char>(i));
  WriteAll(pipes_.stdout_write, data);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return total == kChunks; }));
  }
  a->context.TryCancel();
  b->context.TryCancel();
  ta.join();
  tb.join();
  std::multiset<int> all;
  for (const auto& one : seen) {
    EXPECT_TRUE(std::is_sorted(one.begin(), one.end()));  // each call in pipe order
    all.insert(one.begin(), one.end());
  }
  ASSERT_EQ(all.size(), static_cast<size_t>(kChunks));
  for (int i = 0; i < kChunks; ++i) EXPECT_EQ(all.count(i), 1u) << i;
}

// A cancelled call ends and takes nothing more: later output goes to the next call.
TEST_F(StdioServiceTest, CancelledCallLeavesOutputForTheNextCall) {
  auto first = Open();
  WriteAll(pipes_.stderr_write, "a");
  StdioData m;
  ASSERT_TRUE(first->reader->Read(&m));  // the call is open on the server
  EXPECT_EQ(m.data(), "a");
  first->context.TryCancel();
  EXPECT_FALSE(first->reader->Read(&m));
  EXPECT_EQ(first->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);

  // The server learns of the cancellation a moment later; until then a chunk may still go to
  // the first call and be lost with its failed send. So single bytes are offered until one
  // arrives on the second call, and from then on nothing may be lost.
  auto second = Open();
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  std::thread reader([&] {
    StdioData in;
    while (second->reader->Read(&in)) {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(in.channel(), StdioData::STDERR);
      got += in.data();
      cv.notify_all();
    }
  });
  bool arrived = false;
  for (int attempt = 0; attempt < 100 && !arrived; ++attempt) {
    WriteAll(pipes_.stderr_write, "b");
    std::unique_lock<std::mutex> lock(mu);
    arrived = cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !got.empty(); });
  }
  EXPECT_TRUE(arrived);
  WriteAll(pipes_.stderr_write, "c");
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.ends_with("c"); }));
    EXPECT_EQ(got.find_first_not_of('b'), got.size() - 1) << got;
  }
  second->context.TryCancel();
  reader.join();
}

TEST_F(StdioServiceTest, EndOfFileIsLogged) {
  ::close(pipes_.stdout_write);
  pipes_.stdout_write = -1;
  EXPECT_TRUE(log_->WaitFor(R"("@level":"debug","@message":"stdio EOF, exiting copy loop")"));
}

TEST(StdioCopyTest, ReadErrorIsLogged) {
  // The write end of a pipe cannot be read from.
  Result<CapturePipes> pipes = MakeCapturePipes();
  ASSERT_TRUE(pipes.ok());
  auto log = std::make_shared<testing::RecordingOutput>();
  auto service = NewStdioService(pipes->stdout_write, pipes->stderr_write,
                                 std::make_shared<logging::Logger>(logging::Level::Trace, log));
  EXPECT_TRUE(log->WaitFor(R"("@message":"error copying stdio data, stopping copy")"));
  EXPECT_TRUE(log->WaitFor(R"("@level":"warn")"));
  EXPECT_TRUE(log->WaitFor(R"("err":"read: bad file descriptor")"));
  ::close(pipes->stdout_read);
  ::close(pipes->stderr_read);
}

// After the redirection the C and C++ standard streams and descriptor 1 write into the pipes,
// while descriptor 2 keeps its destination and the old destination of descriptor 1 stays open
// (its reader sees its end only when the process ends). Runs in a child process.
TEST(RedirectStandardStreamsTest, StreamsAndDescriptorOneMoveDescriptorTwoStays) {
  Result<CapturePipes> pipes = MakeCapturePipes();
  ASSERT_TRUE(pipes.ok());
  int fd1[2], fd2[2], ready[2], go[2];
  ASSERT_EQ(::pipe(fd1), 0);
  ASSERT_EQ(::pipe(fd2), 0);
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(fd1[1], 1);
    ::dup2(fd2[1], 2);
    ::close(fd1[0]);
    ::close(fd1[1]);
    ::close(ready[0]);
    ::close(go[1]);
    RedirectStandardStreams(*pipes);
    std::printf("p1 ");
    std::fputs("p2 ", stdout);
    std::cout << "c1 " << std::flush;
    std::fprintf(stderr, "e1 ");
    std::cerr << "e2 ";
    std::clog << "l1 " << std::flush;
    ::write(1, "fd1 ", 4);
    ::write(2, "fd2", 3);
    // A child process writes to the descriptor 1 it inherits.
    if (::system("printf sh1") != 0) ::_exit(3);
    ::write(ready[1], "r", 1);
    char c;
    ::read(go[0], &c, 1);
    ::_exit(0);
  }
  ::close(pipes->stdout_write);
  ::close(pipes->stderr_write);
  ::close(fd1[1]);
  ::close(fd2[1]);
  ::close(ready[1]);
  ::close(go[0]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // The old destination of descriptor 1 is still open in the child: no end of file yet.
  pollfd hup{fd1[0], POLLIN, 0};
  EXPECT_EQ(::poll(&hup, 1, 0), 0);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadToEnd(pipes->stdout_read), "p1 p2 c1 fd1 sh1");
  EXPECT_EQ(ReadToEnd(pipes->stderr_read), "e1 e2 l1 ");
  EXPECT_EQ(ReadToEnd(fd1[0]), "");
  EXPECT_EQ(ReadToEnd(fd2[0]), "fd2");
  ::close(ready[0]);
}

}  // namespace
}  // namespace qova::pluginserve
