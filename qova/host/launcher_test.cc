#include "qova/host/launcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qova/host/internal/calls_in_flight.h"
#include "qova/host/internal/line_reader.h"

namespace qova::host {
namespace {

TEST(ParseHandshakeLineTest, AcceptsWellFormedLines) {
  // The trailing `|` is needed: it makes the empty sixth field, the certificate, which is accepted
  // while mutual TLS is off.
  auto plain = ParseHandshakeLine("1|1|unix|/tmp/plugin42|grpc|", {1}, false);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->app_version, 1);
  EXPECT_EQ(plain->address, "/tmp/plugin42");
  EXPECT_EQ(plain->certificate, "");

  auto tls = ParseHandshakeLine("1|2|unix|/tmp/p|grpc|MIIB+/Aa", {1, 2}, true);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  EXPECT_EQ(tls->app_version, 2);
  EXPECT_EQ(tls->certificate, "MIIB+/Aa");
}

TEST(ParseHandshakeLineTest, RejectsEachBadField) {
  struct Case {
    const char* line;
    bool mtls;
    const char* want;  // substring of the error
  };
  // Most rows spoil one thing in an otherwise valid line, so the expected text shows which check
  // refused it.
  const Case cases[] = {
      {"1|1|unix|/tmp/p|grpc", false, "want 6 fields, got 5"},
      {"1|1|unix|/tmp/p|grpc||", false, "want 6 fields, got 7"},
      {"x|1|unix|/tmp/p|grpc|", false, "bad core protocol version"},
      {"2|1|unix|/tmp/p|grpc|", false, "incompatible core protocol version 2"},
      {"1|3|unix|/tmp/p|grpc|", false, "incompatible application protocol version 3"},
      {"1||unix|/tmp/p|grpc|", false, "bad application protocol version"},
      {"1|1|tcp|127.0.0.1:1|grpc|", false, "unsupported network \"tcp\""},
      {"1|1|unix||grpc|", false, "no address"},
      {"1|1|unix|/tmp/p|netrpc|", false, "unsupported protocol \"netrpc\""},
      {"1|1|unix|/tmp/p|grpc|", true, "no certificate"},
      {"1|1|unix|/tmp/p|grpc|AB=C", true, "not valid base64"},
      {"1|1|unix|/tmp/p|grpc|A", true, "not valid base64"},
      {"1|1|unix|/tmp/p|grpc|QUJD", false, "mutual TLS was not requested"},
  };
  for (const Case& c : cases) {
    auto r = ParseHandshakeLine(c.line, {1}, c.mtls);
    // Must be an ASSERT: it leaves the test on an accepted line, before error() is read below.
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.line << " -> " << r.error().message();
  }
}

// The standard-stream readers wait in gRPC only while no call is in flight, and the first call
// that begins wakes every reader that waits; one that has gone is not woken.
TEST(CallsInFlightTest, TheFirstCallWakesTheReadersThatPoll) {
  internal::CallsInFlight calls;
  int woken_a = 0, woken_b = 0;
  const std::uint64_t a = calls.Add([&] { ++woken_a; });
  const std::uint64_t b = calls.Add([&] { ++woken_b; });

  EXPECT_TRUE(calls.StartPolling());
  calls.Begin();
  EXPECT_EQ(woken_a, 1);
  EXPECT_EQ(woken_b, 1);
  calls.StopPolling();
  EXPECT_FALSE(calls.StartPolling()) << "a reader must not poll while a call is in flight";
  calls.Begin();  // a second call: nobody polls, nobody is woken
  EXPECT_EQ(woken_a, 1);
  calls.End();
  calls.End();

  calls.Begin();  // nobody polls: no wake
  calls.End();
  EXPECT_EQ(woken_a, 1);

  calls.Remove(a);
  EXPECT_TRUE(calls.StartPolling());
  calls.Begin();
  calls.End();
  calls.StopPolling();
  EXPECT_EQ(woken_a, 1);
  EXPECT_EQ(woken_b, 2);
  calls.Remove(b);
}

TEST(ExitInfoTest, Describe) {
  EXPECT_EQ((ExitInfo{false, 3}).Describe(), "exit status 3");
  // rfind from position 0 matches a prefix only, so text after the signal number is left open.
  EXPECT_EQ((ExitInfo{true, 9}).Describe().rfind("killed by signal 9", 0), 0u);
}

// Lines come out whole whatever the pieces they arrive in; an unfinished last line comes out at
// the end.
TEST(LineSplitterTest, JoinsPiecesIntoLines) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  // Empty pieces must not end a line: "ab", "", "c\nd", "e\n" gives "abc" and "de".
  const Case cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a", "b\n", "c"}, {"ab", "c"}},
      {{"\n\n"}, {"", ""}},
      {{"ab", "", "c\nd", "e\n"}, {"abc", "de"}},
      {{"x"}, {"x"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    internal::LineSplitter splitter([&](std::string_view line) { got.emplace_back(line); });
    for (const auto& piece : c.pieces) splitter.Append(piece);
    splitter.Finish();
    EXPECT_EQ(got, c.lines) << ::testing::PrintToString(c.pieces);
  }
}

// Both pipes are read to their ends, every line whole and in order, whether the reader waits
// on the pipes or is paced, and whether the writers trickle short lines or send more than a
// pipe holds at once; a paced reader still reads a pipe that a stalled writer has filled.
TEST(ReadLinesTest, PacedOrNotEveryLineArrivesInOrder) {
  struct Case {
    bool paced;
    int lines;
    std::size_t line_size;
    int pause_every;  // lines; 0: no pause
  };
  const Case cases[] = {
      {false, 2000, 40, 0},
      {true, 2000, 40, 0},
      {true, 300, 40, 10},
      {true, 64, 100000, 0},
      {false, 64, 100000, 0},
      {true, 5, 1, 1},
  };
  for (const Case& c : cases) {
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    auto line = [&](int i, char channel) {
      std::string text(c.line_size, static_cast<char>('a' + i % 26));
      return std::string(1, channel) + std::to_string(i) + text;
    };
    auto write_lines = [&](int fd, char channel) {
      for (int i = 0; i < c.lines; ++i) {
        const std::string text = line(i, channel) + "\n";
        for (std::size_t done = 0; done < text.size();) {
          const ssize_t k = ::write(fd, text.data() + done, text.size() - done);
          ASSERT_GT(k, 0);
          done += static_cast<std::size_t>(k);
        }
        if (c.pause_every > 0 && i % c.pause_every == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
      }
      ::close(fd);
    };
    std::thread out_writer(write_lines, out[1], 'o');
    std::thread err_writer(write_lines, err[1], 'e');
    std::vector<std::string> got_out, got_err;
    internal::LineSplitter out_lines([&](std::string_view l) { got_out.emplace_back(l); });
    internal::LineSplitter err_lines([&](std::string_view l) { got_err.emplace_back(l); });
    internal::ReadLines(
        internal::UniqueFd(out[0]), out_lines, internal::UniqueFd(err[0]), err_lines,
        [] { return false; }, std::chrono::milliseconds(0), [&] { return c.paced; });
    out_writer.join();
    err_writer.join();
    ASSERT_EQ(got_out.size(), static_cast<std::size_t>(c.lines)) << c.paced << " " << c.line_size;
    ASSERT_EQ(got_err.size(), static_cast<std::size_t>(c.lines)) << c.paced << " " << c.line_size;
    for (int i = 0; i < c.lines; ++i) {
      ASSERT_EQ(got_out[i], line(i, 'o')) << i;
      ASSERT_EQ(got_err[i], line(i, 'e')) << i;
    }
  }
}

}  // namespace
}  // namespace qova::host
