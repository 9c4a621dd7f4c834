/*
 * Checks the logger from outside, by the exact bytes its output receives. Records go either into
 * an in-memory Output that keeps each Write as one element, or through FdOutput into real pipes,
 * sockets and files that are read back after the writing side is closed. Because time stamps
 * differ from run to run, the expected lines hold a fixed "T" and MaskStamp puts the same "T" into
 * the actual ones. Tests that change TZ, descriptor 2 or the SIGPIPE action change the whole
 * process, so they restore it afterwards or run in a child process.
 */
#include "qova/logging/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qova::logging {
namespace {

using ::qova::any::Variant;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The zone is a capture group, so any regex built from this pattern gains one group, and the
// groups after it move up by one.
const char kStampPattern[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d))";

// Replaces a well-formed time stamp member by "@timestamp":"T" (malformed ones stay, so the
// comparison shows them).
std::string MaskStamp(const std::string& line) {
  static const std::regex re(std::string(R"re("@timestamp":")re") + kStampPattern + "\"");
  return std::regex_replace(line, re, R"("@timestamp":"T")");
}

// Keeps every Write as one element; optionally fails the next writes.
class RecordingOutput : public Output {
 public:
  bool Write(std::string_view data) override {
    // Recorded before the failure is decided, so a write that reports false still shows up in
    // writes(). A test can therefore see that the logger tried once and did not retry.
    writes_.emplace_back(data);
    if (failures_left_ > 0) {
      --failures_left_;
      return false;
    }
    return true;
  }
  void FailNext(int n) { failures_left_ = n; }
  const std::vector<std::string>& writes() const { return writes_; }
  std::vector<std::string> Masked() const {
    std::vector<std::string> out;
    for (const auto& w : writes_) out.push_back(MaskStamp(w));
    return out;
  }

 private:
  std::vector<std::string> writes_;
  int failures_left_ = 0;
};

// Overrides nothing but the type name. Logging it is expected to give the "@warn" line, in
// contrast to NaN, which drops the whole record.
class NoJSONRecord : public any::Other {
 public:
  std::string TypeName() const override { return "func()"; }
};

Variant NoJSONValue() { return Variant::FromOther(std::make_shared<NoJSONRecord>()); }

// A pipe whose ends are closed with the object.
struct Pipe {
  // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
  // used in a constructor.
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0) close(fds[0]);
    // The -1 makes a second call do nothing. Tests close an end early and the destructor closes
    // again; without the mark it could close an unrelated descriptor that had since been given the
    // same number.
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  int read_fd() const { return fds[0]; }
  int write_fd() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

// Reads `fd` to its end on a thread of its own (so writers never fill the pipe).
class Drain {
 public:
  // Reading starts in the constructor, so a Drain created before the writes keeps a pipe from
  // filling up. The thread appends to data_, which is why data_ is declared before thread_:
  // members are initialized in declaration order, and the string must exist before the thread
  // runs.
  explicit Drain(int fd)
      : thread_([this, fd] {
          char buf[65536];
          for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // Zero is end of file, which a pipe reports only once every descriptor for its writing
            // end is closed. Any error other than EINTR ends the loop as well.
            if (n <= 0) break;
            data_.append(buf, static_cast<size_t>(n));
          }
        }) {}
  // Waits for end of file and gives everything read.
  std::string Finish() {
    // Joining first makes the thread's appends visible here and leaves data_ to this thread alone.
    // Call it exactly once, after closing the writing end: with a writer still open the join never
    // returns, and a Drain destroyed without it would end the program, as std::thread does when
    // destroyed while joinable.
    thread_.join();
    return std::move(data_);
  }

 private:
  std::string data_;
  std::thread thread_;
};

// Gives the lines without their line feeds: "a\nb\n" gives "a" and "b", "\n" gives one empty line,
// and empty data gives none.
std::vector<std::string> SplitLines(const std::string& data) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(data.substr(start));  // an unterminated tail: shows up as a bad line
      break;
    }
    lines.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// ---- the form of a line ----

TEST(LoggerLineTest, TypicalRecordsOfTheSystem) {
  auto out = std::make_shared<RecordingOutput>();
  Logger log(Level::Trace, out);
  log.Debug("message from user.Exec");
  log.Debug("plugin address", {"network", "unix", "address", "/tmp/plugin123"});
  log.Trace("received interrupt", {"count", 1});
  log.Error("protocol init", {"error", qova::Error("boom")});
  // Three arguments make the pair "a":1 and a leftover "b". In the expected line
  // EXTRA_VALUE_AT_END comes before "a" because 'E' (0x45) sorts below 'a' (0x61), and '@' (0x40)
  // sorts below both.
  log.Debug("m", {"a", 1, "b"});
  EXPECT_THAT(
      out->Masked(),
      ElementsAre(
          "{\"@level\":\"debug\",\"@message\":\"message from user.Exec\",\"@timestamp\":\"T\"}\n",
          "{\"@level\":\"debug\",\"@message\":\"plugin address\",\"@timestamp\":\"T\","
          "\"address\":\"/tmp/plugin123\",\"network\":\"unix\"}\n",
          "{\"@level\":\"trace\",\"@message\":\"received interrupt\",\"@timestamp\":\"T\","
          "\"count\":1}\n",
          "{\"@level\":\"error\",\"@message\":\"protocol init\",\"@timestamp\":\"T\","
          "\"error\":\"boom\"}\n",
          "{\"@level\":\"debug\",\"@message\":\"m\",\"@timestamp\":\"T\","
          "\"EXTRA_VALUE_AT_END\":\"b\",\"a\":1}\n"));
}

struct LineCase {
  const char* name;
  std::string message;
  std::vector<LogArg> args;
  std::string want;  // the line, time stamp masked, without the line feed
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without it
// a failure would print the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

std::vector<LineCase> LineCases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Some rows depend on the order of steps in the logger. In ReplacedUnwritableValueIsNotWritten,
  // NaN and the record without JSON form are replaced by later pairs before anything is formatted,
  // so the line is neither dropped nor turned into a warning. In
  // NoJSONFormGivesWarningWithoutArguments the replaced "@message" is lost too, since the line is
  // rebuilt from the original reserved members. SortedByKeyBytes runs through '1' (0x31), '@'
  // (0x40), 'B' (0x42), '_' (0x5f), 'a' (0x61), "aa", 'b' and 0xc3.
  return {
      {"EscapesMessageAndKeys",
       "a<b\nc&\"d\"",
       {"k\"<", "v>\t"},
       R"({"@level":"info","@message":"a\u003cb\nc\u0026\"d\"","@timestamp":"T",)"
       R"("k\"\u003c":"v\u003e\t"})"},
      {"LaterKeyReplacesEarlier",
       "m",
       {"a", 1, "b", 2, "a", "two"},
       R"({"@level":"info","@message":"m","@timestamp":"T","a":"two","b":2})"},
      {"ReservedKeysReplaced",
       "m",
       {"@message", "x", "@level", 5, "@timestamp", "then"},
       R"({"@level":5,"@message":"x","@timestamp":"then"})"},
      {"ExtraValueReplacesEarlierPair",
       "m",
       {"EXTRA_VALUE_AT_END", 1, "z", 2, "last"},
       R"({"@level":"info","@message":"m","@timestamp":"T","EXTRA_VALUE_AT_END":"last","z":2})"},
      {"SingleArgumentIsExtraValue",
       "m",
       {qova::Error("lonely")},
       R"({"@level":"info","@message":"m","@timestamp":"T","EXTRA_VALUE_AT_END":"lonely"})"},
      {"ReplacedUnwritableValueIsNotWritten",
       "m",
       {"a", nan, "b", NoJSONValue(), "a", 1, "b", 2},
       R"({"@level":"info","@message":"m","@timestamp":"T","a":1,"b":2})"},
      {"SortedByKeyBytes",
       "m",
       {"b", 1, "B", 2, "_x", 3, "1", 4, "\xc3\xa9", 5, "aa", 6, "a", 7},
       R"({"1":4,"@level":"info","@message":"m","@timestamp":"T","B":2,"_x":3,"a":7,"aa":6,)"
       "\"b\":1,\"\xc3\xa9\":5}"},
      {"ValuesOfOtherKinds",
       "m",
       {"list", Variant::NewList({1, "x", true}), "nil", nullptr, "f", 1.5, "t", false, "bytes",
        Variant::FromBytes(nullptr), "empty", Variant::NewList()},
       R"({"@level":"info","@message":"m","@timestamp":"T","bytes":null,"empty":[],"f":1.5,)"
       R"("list":[1,"x",true],"nil":null,"t":false})"},
      {"IntegersOfEveryKindAreNumbers",
       "m",
       {"i", std::int64_t{-9223372036854775807 - 1}, "u64", Variant::Uint64(18446744073709551615u),
        "i8", Variant::Int8(-5), "size", std::size_t{7}},
       R"({"@level":"info","@message":"m","@timestamp":"T","i":-9223372036854775808,)"
       R"("i8":-5,"size":7,"u64":18446744073709551615})"},
      {"ErrorValuesAreTheirMessage",
       "m",
       {"error", qova::Error("a <b>", ErrorCode::kSyntax), "text", "plain"},
       R"({"@level":"info","@message":"m","@timestamp":"T","error":"a \u003cb\u003e",)"
       R"("text":"plain"})"},
      {"KeysThatAreNotTexts",
       "m",
       {5, "five", qova::Error("ek"), 1},
       R"({"5":"five","@level":"info","@message":"m","@timestamp":"T","ek":1})"},
      {"NoJSONFormGivesWarningWithoutArguments",
       "m",
       {"a", 1, "@message", "replaced", "f", NoJSONValue()},
       R"({"@level":"info","@message":"m","@timestamp":"T",)"
       R"("@warn":"logging contained values that don't serialize to json"})"},
      {"KeyedMapWithFloatKeysGivesWarning",
       "m",
       {"km", Variant::FromKeyedMap(
                  any::MakeKeyedMap(any::KeyedMapStorage{{Variant(1.5), Variant("x")}}))},
       R"({"@level":"info","@message":"m","@timestamp":"T",)"
       R"("@warn":"logging contained values that don't serialize to json"})"},
  };
}

class LoggerLineCaseTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LoggerLineCaseTest, WritesOneExactLine) {
  const LineCase& c = GetParam();
  auto out = std::make_shared<RecordingOutput>();
  Logger log(Level::Info, out);
  log.LogVector(Level::Info, c.message, c.args);
  log.Info("next");  // nothing of the first record may leak into the next one
  EXPECT_THAT(out->Masked(),
              ElementsAre(c.want + "\n",
                          "{\"@level\":\"info\",\"@message\":\"next\",\"@timestamp\":\"T\"}\n"));
}

// The case name becomes part of the test name, so each must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LoggerLineCaseTest, ::testing::ValuesIn(LineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoggerLineTest, UnwritableValuesDropTheRecord) {
  auto cycle = any::MakeList();
  // The list now contains a value that refers to the list itself, so writing it out would never
  // reach an end.
  cycle->push_back(Variant::FromList(cycle));
  const std::vector<std::pair<const char*, Variant>> cases = {
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"+inf", std::numeric_limits<double>::infinity()},
      {"-inf32", -std::numeric_limits<float>::infinity()},
      {"nested nan", Variant::NewList({1, std::nan("")})},
      {"cycle", Variant::FromList(cycle)},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    auto out = std::make_shared<RecordingOutput>();
    Logger log(Level::Info, out);
    // "bad" sorts before "ok" but after the reserved members, so formatting fails with part of a
    // line already in the reused buffer. The "kept" record that follows shows that this part is
    // discarded.
    log.Warn("dropped", {"ok", 1, "bad", value});
    log.Warn("kept");
    EXPECT_THAT(out->Masked(),
                ElementsAre("{\"@level\":\"warn\",\"@message\":\"kept\",\"@timestamp\":\"T\"}\n"));
  }
  cycle->clear();  // break the cycle
}

TEST(LoggerLineTest, LargeRecordLeavesInOneWrite) {
  auto out = std::make_shared<RecordingOutput>();
  Logger log(Level::Info, out);
  const std::string big(200000, 'x');
  // The same 200000 bytes serve as message and as value, so one line of more than 400000 bytes
  // must arrive as a single element. The short record after it must carry nothing over from the
  // grown buffer.
  log.Info(big, {"k", big});
  log.Info("small");
  ASSERT_EQ(out->writes().size(), 2u);
  EXPECT_EQ(MaskStamp(out->writes()[0]), "{\"@level\":\"info\",\"@message\":\"" + big +
                                             "\",\"@timestamp\":\"T\",\"k\":\"" + big + "\"}\n");
  EXPECT_EQ(MaskStamp(out->writes()[1]),
            "{\"@level\":\"info\",\"@message\":\"small\",\"@timestamp\":\"T\"}\n");
}

// ---- thresholds ----

struct ThresholdCase {
  Level threshold;
  std::vector<std::string> written;  // "@level" names, in call order Trace..Error
};

class LoggerThresholdTest : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(LoggerThresholdTest, WritesOnlyAtOrAboveThreshold) {
  auto out = std::make_shared<RecordingOutput>();
  Logger log(GetParam().threshold, out);
  log.Trace("m");
  log.Debug("m");
  log.Info("m");
  log.Warn("m");
  log.Error("m");
  std::vector<std::string> levels;
  // Anchored at the start of the line, which works because "@level" sorts first among the reserved
  // keys and these records have no arguments.
  static const std::regex level_re(R"re(^\{"@level":"([a-z]+)")re");
  for (const auto& w : out->writes()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(w, m, level_re)) << w;
    levels.push_back(m[1]);
  }
  EXPECT_EQ(levels, GetParam().written);
}

// The NoLevel row expects the same as the Info row, and Off expects no output even for Error.
INSTANTIATE_TEST_SUITE_P(
    Levels, LoggerThresholdTest,
    ::testing::Values(ThresholdCase{Level::Trace, {"trace", "debug", "info", "warn", "error"}},
                      ThresholdCase{Level::Debug, {"debug", "info", "warn", "error"}},
                      ThresholdCase{Level::Info, {"info", "warn", "error"}},
                      ThresholdCase{Level::NoLevel, {"info", "warn", "error"}},
                      ThresholdCase{Level::Warn, {"warn", "error"}},
                      ThresholdCase{Level::Error, {"error"}}, ThresholdCase{Level::Off, {}}));

TEST(LoggerLevelTest, NoLevelMeansInfo) {
  Logger log(Level::NoLevel, std::make_shared<RecordingOutput>());
  EXPECT_EQ(log.threshold(), Level::Info);
  EXPECT_FALSE(log.Enabled(Level::Debug));
  EXPECT_TRUE(log.Enabled(Level::Info));
}

// The threshold alone does not stop all of these: Off ranks above Error, so Enabled lets it
// through at a Trace threshold and Write itself has to turn it away.
TEST(LoggerLevelTest, LevelsOutsideTraceToErrorWriteNothing) {
  auto out = std::make_shared<RecordingOutput>();
  Logger log(Level::Trace, out);
  log.Log(Level::NoLevel, "m", {});
  log.Log(Level::Off, "m", {});
  log.Log(static_cast<Level>(7), "m", {});
  log.LogVector(static_cast<Level>(-1), "m", {});
  EXPECT_THAT(out->writes(), IsEmpty());
}

// ---- time stamps ----

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable. saved_ stays empty when TZ was not set, which TearDown tells apart
    // from a TZ set to an empty text.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void SetTZ(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r is not required to look at TZ again by itself, so each change of the variable
    // has to be followed by tzset.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimeZoneTest, StampForm) {
  constexpr time_t k140307Z = 1636120987;  // 2021-11-05T14:03:07Z
  // POSIX TZ offsets count westward, so "UTC-8" lies eight hours east and prints +08:00, while
  // "EST5" prints -05:00. Microseconds are cut, not rounded: 100999 ns gives .000100, and
  // 999999999 ns gives .999999 instead of moving to the next second. The last row adds three days
  // because summer time under that rule ends on the first Sunday of November, 7 November in 2021;
  // on the 5th the offset would still be -04:00.
  struct Case {
    const char* tz;
    time_t secs;
    long nanos;
    const char* want;
  } cases[] = {
      {"UTC", k140307Z, 0, "2021-11-05T14:03:07.000000Z"},
      {"UTC", k140307Z - 8 * 3600, 100999, "2021-11-05T06:03:07.000100Z"},
      {"UTC", k140307Z, 999999999, "2021-11-05T14:03:07.999999Z"},
      {"UTC-8", k140307Z - 8 * 3600, 123456999, "2021-11-05T14:03:07.123456+08:00"},
      {"EST5", k140307Z, 0, "2021-11-05T09:03:07.000000-05:00"},
      {"EST5", 1636070400, 0, "2021-11-04T19:00:00.000000-05:00"},  // previous day
      {"<+0530>-5:30", k140307Z, 5000, "2021-11-05T19:33:07.000005+05:30"},
      {"<-0330>3:30", k140307Z, 0, "2021-11-05T10:33:07.000000-03:30"},
      // The offset is the one in force at that time: summer time in July, not in November.
      {"EST5EDT,M3.2.0,M11.1.0", 1625140800, 0, "2021-07-01T08:00:00.000000-04:00"},
      {"EST5EDT,M3.2.0,M11.1.0", k140307Z + 86400 * 3, 0, "2021-11-08T09:03:07.000000-05:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    SetTZ(c.tz);
    // The text already in the string must survive, which shows that the stamp is appended and does
    // not replace it.
    std::string got = "prefix:";
    AppendTimestamp(std::timespec{c.secs, c.nanos}, &got);
    EXPECT_EQ(got, std::string("prefix:") + c.want);
  }
}

TEST_F(TimeZoneTest, RecordCarriesTheCurrentLocalTime) {
  // The added parentheses make group 1 the whole stamp; the zone inside it becomes group 2.
  static const std::regex stamp_re(std::string(R"re("@timestamp":"()re") + kStampPattern + ")\"");
  for (const char* tz : {"UTC", "EST5"}) {
    SCOPED_TRACE(tz);
    SetTZ(tz);
    auto out = std::make_shared<RecordingOutput>();
    Logger log(Level::Info, out);
    // The logger's own clock: time() reads a coarser one, which can still show the last second
    // when the record's stamp already has the next.
    const auto seconds_now = [] {
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      return now.tv_sec;
    };
    const time_t before = seconds_now();
    log.Info("now");
    const time_t after = seconds_now();
    ASSERT_EQ(out->writes().size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out->writes()[0], m, stamp_re)) << out->writes()[0];
    const std::string stamp = m[1];
    // The date and time take 19 characters and the point with six digits takes 7, so the zone
    // starts at index 26.
    EXPECT_EQ(stamp.substr(26), std::string(tz) == "UTC" ? "Z" : "-05:00");

    std::tm tm{};
    std::istringstream in(stamp.substr(0, 19));
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
    ASSERT_FALSE(in.fail()) << stamp;
    // timegm reads the fields as if they were UTC. EST5 local time is five hours behind, so
    // 09:03:07 has to gain 18000 seconds to become 14:03:07 UTC.
    const time_t secs = timegm(&tm) + (std::string(tz) == "UTC" ? 0 : 5 * 3600);
    // Both bounds are inclusive, since the three readings often fall within the same second.
    EXPECT_LE(before, secs);
    EXPECT_LE(secs, after);
  }
}

// ---- outputs ----

TEST(LoggerOutputTest, FailedWriteLosesOnlyThatRecord) {
  auto out = std::make_shared<RecordingOutput>();
  Logger log(Level::Info, out);
  out->FailNext(1);
  log.Info("first");
  log.Info("second");
  EXPECT_THAT(out->Masked(),
              ElementsAre("{\"@level\":\"info\",\"@message\":\"first\",\"@timestamp\":\"T\"}\n",
                          "{\"@level\":\"info\",\"@message\":\"second\",\"@timestamp\":\"T\"}\n"));
}

bool SigpipeBlocked() {
  sigset_t set;
  // With a null set the first argument is ignored and the call only reads the mask, which belongs
  // to the calling thread.
  pthread_sigmask(SIG_SETMASK, nullptr, &set);
  return sigismember(&set, SIGPIPE) == 1;
}

bool SigpipePending() {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, SIGPIPE) == 1;
}

// A descriptor whose reading end is gone: a pipe or a socket, closed on the other side.
struct BrokenPeer {
  const char* name;
  bool socket;
};

// Returns the surviving end, which the caller must close or hand to an owning output. For a pipe,
// fds[0] is the reading end, so fds[1] is the one that can be written; for a socket pair both ends
// are alike.
int OpenBrokenPeer(const BrokenPeer& peer) {
  int fds[2] = {-1, -1};
  const int made = peer.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds);
  EXPECT_EQ(made, 0);
  close(fds[0]);
  return fds[1];
}

TEST(LoggerOutputTest, PipeWithoutReaderNeitherKillsNorBlocks) {
  // SIGPIPE keeps its default action here: a write that raised it would end the test binary.
  // Descriptors the output owns are protected as well as borrowed ones.
  struct sigaction old_action {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old_action);

  for (const BrokenPeer& peer : {BrokenPeer{"pipe", false}, BrokenPeer{"socket", true}}) {
    for (bool owned : {false, true}) {
      SCOPED_TRACE(std::string(peer.name) + (owned ? ", owned" : ", borrowed"));
      const int fd = OpenBrokenPeer(peer);
      auto output = FdOutput(fd, owned);
      Logger log(Level::Info, output);
      for (int i = 0; i < 3; ++i) log.Error("into a broken pipe", {"i", i});
      // The logger ignores the result of a write, so the failure can be observed only by calling
      // the output directly.
      EXPECT_FALSE(output->Write("x\n"));
      // These two checks look for traces left in the writing thread: the mask must be as it was,
      // and the SIGPIPE that the write raised must not be left waiting for a later unblock.
      EXPECT_FALSE(SigpipeBlocked());
      EXPECT_FALSE(SigpipePending());
      // The logger still shares the output, so an owned descriptor is closed only when log goes
      // out of scope at the end of this pass. A borrowed one is never closed by the output and is
      // closed by the test.
      output.reset();
      if (!owned) close(fd);
    }
  }

  sigaction(SIGPIPE, &old_action, nullptr);
}

TEST(LoggerOutputDeathTest, IgnoreSigpipeCoversTheWholeProcess) {
  // In a child of its own, since the disposition stays for the process: once the program has
  // said it ignores SIGPIPE, outputs write straight through, and a broken pipe still only fails
  // the write, on every thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Everything in the block happens in the child, where a failed EXPECT would not count in the
  // parent. The findings are therefore gathered in ok and handed back as the exit code.
  EXPECT_EXIT(
      {
        IgnoreSigpipe();
        struct sigaction now {};
        sigaction(SIGPIPE, nullptr, &now);
        bool ok = now.sa_handler == SIG_IGN;
        for (const BrokenPeer& peer : {BrokenPeer{"pipe", false}, BrokenPeer{"socket", true}}) {
          auto output = FdOutput(OpenBrokenPeer(peer), /*owned=*/true);
          Logger log(Level::Info, output);
          // Signal dispositions belong to the process while masks belong to a thread, so a write
          // from a fresh thread shows that the protection does not depend on the thread that
          // called IgnoreSigpipe.
          std::thread([&] { log.Error("from another thread"); }).join();
          log.Error("into a broken pipe");
          ok = ok && !output->Write("x\n") && !SigpipeBlocked() && !SigpipePending();
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LoggerOutputTest, OwnedFileTakesRecordsWhole) {
  // An owned regular file cannot raise SIGPIPE: its records go out with plain writes.
  char path[] = "/tmp/qova_logger_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // A second descriptor is needed because the first is closed with the output, and it has its own
  // offset starting at 0. It must be opened before unlink; after that the file has no name, lives
  // on through its descriptors, and leaves nothing in /tmp.
  const int reader = open(path, O_RDONLY);
  unlink(path);
  {
    Logger log(Level::Info, FdOutput(fd, /*owned=*/true));
    log.Info("one", {"n", 1});
    log.Info("two", {"s", std::string(100000, 'x')});
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with the output
  std::string data;
  char buf[65536];
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) data.append(buf, n);
  close(reader);
  std::vector<std::string> lines = SplitLines(data);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(\{"@level":"info","@message":"one",.*"n":1\})"));
  // rfind with position 0 can match only at the start, so this is a prefix test. The stamp between
  // this prefix and the "s" member is left unchecked.
  EXPECT_EQ(lines[1].rfind("{\"@level\":\"info\",\"@message\":\"two\",", 0), 0u);
  EXPECT_NE(lines[1].find("\"s\":\"" + std::string(100000, 'x') + "\"}"), std::string::npos);
}

TEST(LoggerOutputTest, ClosedDescriptorWritesNothing) {
  Pipe p;
  // A duplicate gives a number that can be closed while the pipe's own writing end stays open. The
  // output is then built on a number that no longer refers to anything, and the empty pipe at the
  // end shows that no record arrived by another way.
  const int fd = dup(p.write_fd());
  ASSERT_GE(fd, 0);
  close(fd);
  auto output = FdOutput(fd);
  Logger log(Level::Info, output);
  log.Error("into a closed descriptor");
  EXPECT_FALSE(output->Write("x\n"));
  log.Error("again");
  p.CloseWrite();
  Drain drain(p.read_fd());
  EXPECT_EQ(drain.Finish(), "");
}

TEST(LoggerOutputTest, OwnedDescriptorIsClosedWithTheOutput) {
  Pipe p;
  {
    Logger log(Level::Info, FdOutput(p.write_fd(), /*owned=*/true));
    log.Info("one");
  }
  // Without this ~Pipe would close the same number a second time. The test itself never closes the
  // writing end, so Finish can return only because the output did.
  p.fds[1] = -1;  // closed by the output
  Drain drain(p.read_fd());
  EXPECT_EQ(MaskStamp(drain.Finish()),
            "{\"@level\":\"info\",\"@message\":\"one\",\"@timestamp\":\"T\"}\n");
}

TEST(LoggerOutputTest, NullOutputIsDescriptorTwo) {
  Pipe p;
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(p.write_fd(), 2), 0);
  {
    Logger log(Level::Info, nullptr);
    log.Warn("to stderr");
  }
  // Until it is restored, descriptor 2 is a second writing end of the pipe, and Finish would wait
  // forever even after CloseWrite.
  dup2(saved, 2);
  close(saved);
  p.CloseWrite();
  Drain drain(p.read_fd());
  EXPECT_EQ(MaskStamp(drain.Finish()),
            "{\"@level\":\"warn\",\"@message\":\"to stderr\",\"@timestamp\":\"T\"}\n");
}

TEST(LoggerOutputTest, FdOutputDeliversLargeRecordsWhole) {
  Pipe p;
  // Must be running before the record is written: 1048576 bytes are more than a pipe normally
  // holds, so without a reader the write would block and the test would hang.
  Drain drain(p.read_fd());
  const std::string big(1 << 20, 'y');
  {
    Logger log(Level::Info, FdOutput(p.write_fd()));
    log.Info(big);
  }
  p.CloseWrite();
  EXPECT_EQ(MaskStamp(drain.Finish()),
            "{\"@level\":\"info\",\"@message\":\"" + big + "\",\"@timestamp\":\"T\"}\n");
}

// ---- concurrency ----

// Fails the test if two writes ever overlap.
class ExclusiveOutput : public Output {
 public:
  bool Write(std::string_view data) override {
    // exchange returns the earlier value, so true means another Write is still between this line
    // and the reset below. The flag is only recorded here and checked after all threads have been
    // joined.
    if (busy_.exchange(true)) overlapped_ = true;
    lines_.emplace_back(data);  // not thread-safe on purpose: the logger's lock guards it
    busy_ = false;
    return true;
  }
  bool overlapped() const { return overlapped_; }
  std::size_t size() const { return lines_.size(); }

 private:
  std::atomic<bool> busy_{false};
  std::atomic<bool> overlapped_{false};
  std::vector<std::string> lines_;
};

TEST(LoggerConcurrencyTest, OneLoggerSerializesItsWrites) {
  auto out = std::make_shared<ExclusiveOutput>();
  Logger log(Level::Info, out);
  constexpr int kThreads = 8;
  constexpr int kRecords = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kRecords; ++i) log.Info("m", {"t", t, "i", i});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(out->overlapped());
  // 8 threads with 500 records each must give 4000 writes, so a lost record is noticed as well as
  // an overlap.
  EXPECT_EQ(out->size(), static_cast<std::size_t>(kThreads * kRecords));
}

// Each logger has its own lock, so nothing in the process keeps the two apart. Whole lines depend
// on each record being one write(2): POSIX keeps pipe writes of up to PIPE_BUF bytes, which is at
// least 512, in one piece. The lines here stay below about 410 bytes, and a much longer padding
// would lose that guarantee.
TEST(LoggerConcurrencyTest, TwoLoggersOnOnePipeNeverInterleaveWithinALine) {
  Pipe p;
  Drain drain(p.read_fd());
  constexpr int kThreads = 6;
  constexpr int kRecords = 400;
  const std::string padding(300, 'p');
  {
    Logger first(Level::Info, FdOutput(p.write_fd()));
    Logger second(Level::Trace, FdOutput(p.write_fd()));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) {
          // Each thread alternates between the loggers, and neighbouring threads start on
          // different ones, so both are in use at the same time.
          Logger& log = (i + t) % 2 == 0 ? first : second;
          log.Info(padding, {"t", t, "i", i, "who", &log == &first ? "first" : "second"});
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  // The outputs only borrowed the descriptor, so the end of the loggers' scope did not close it;
  // this call is what lets the drain see end of file.
  p.CloseWrite();

  static const std::regex line_re(
      std::string(R"re(\{"@level":"info","@message":"p{300}","@timestamp":")re") + kStampPattern +
      R"re(","i":(\d+),"t":(\d+),"who":"(first|second)"\})re");
  std::set<std::pair<int, int>> seen;
  const std::vector<std::string> lines = SplitLines(drain.Finish());
  for (const std::string& line : lines) {
    std::smatch m;
    // regex_match has to cover the whole line, so a line cut short or mixed with another fails
    // here.
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    // Group 1 is the zone from kStampPattern, so the record's own values start at group 2.
    const int i = std::stoi(m[2]);
    const int t = std::stoi(m[3]);
    EXPECT_EQ(m[4], (i + t) % 2 == 0 ? "first" : "second");
    // A pair that is already in the set means a record arrived twice; the size check after the
    // loop, 6 * 400 = 2400, catches missing ones.
    EXPECT_TRUE(seen.emplace(t, i).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace qova::logging
