// The pool's latency histogram and its option checks; the pool itself is tested end to end in
// tests/pool/ against real plug-in processes.
#include "qova/host/pool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qova/host/internal/latency_histogram.h"

namespace qova::host {
namespace {

using std::chrono::nanoseconds;

// Checking only the edges is enough to show that neighbouring buckets meet without gap or overlap.
// The loop stops before the last bucket, which has no successor to test.
TEST(LatencyHistogramTest, BucketsCoverEveryValueInOrder) {
  // Every bucket's bound is in its own bucket, and the next value starts the next bucket.
  for (int b = 0; b < LatencyHistogram::kBuckets - 1; ++b) {
    const std::uint64_t upper = LatencyHistogram::UpperBound(b);
    ASSERT_EQ(LatencyHistogram::BucketOf(upper), b) << upper;
    ASSERT_EQ(LatencyHistogram::BucketOf(upper + 1), b + 1) << upper + 1;
  }
  EXPECT_EQ(LatencyHistogram::BucketOf(0), 0);
  EXPECT_EQ(LatencyHistogram::BucketOf(~std::uint64_t{0}), LatencyHistogram::kBuckets - 1);
}

TEST(LatencyHistogramTest, BoundsAreWithinThreePercent) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    // The shift is 24 to 63 bits, so v has at most 40 significant bits and small values come up as
    // often as large ones. The fixed seed gives the same values in each run.
    const std::uint64_t v = rng() >> (rng() % 40 + 24);  // spread over many powers of two
    const std::uint64_t upper = LatencyHistogram::UpperBound(LatencyHistogram::BucketOf(v));
    // Must hold before the next check, whose unsigned subtraction would wrap if the bound were
    // below v.
    ASSERT_GE(upper, v);
    // The extra 1 is for small values, where 3.2 percent is less than one unit: for v = 10 the
    // bound may be 11.
    ASSERT_LE(static_cast<double>(upper - v), 0.032 * static_cast<double>(v) + 1) << v;
  }
}

TEST(LatencyHistogramTest, QuantilesOfKnownSamples) {
  LatencyHistogram h;
  EXPECT_EQ(h.Quantile(0.5), nanoseconds(0));
  EXPECT_EQ(h.max(), nanoseconds(0));
  // 1..1000 µs, each once, in shuffled order.
  std::vector<int> us(1000);
  for (int i = 0; i < 1000; ++i) us[static_cast<size_t>(i)] = i + 1;
  std::shuffle(us.begin(), us.end(), std::mt19937(1));
  for (int u : us) h.Record(std::chrono::microseconds(u));
  EXPECT_EQ(h.count(), 1000u);
  struct Case {
    double q;
    double want_us;
  };
  // With 1..1000 each recorded once, quantile q is the value 1000 * q. The answer may be rounded
  // up within its bucket but not down, so 500 may read as anything up to 516.
  for (const Case c : {Case{0.5, 500}, Case{0.9, 900}, Case{0.99, 990}, Case{1.0, 1000}}) {
    const double got = static_cast<double>(h.Quantile(c.q).count()) / 1000.0;
    EXPECT_GE(got, c.want_us) << c.q;
    EXPECT_LE(got, c.want_us * 1.032) << c.q;
  }
  EXPECT_EQ(h.max(), std::chrono::microseconds(1000));
  // A quantile never exceeds the largest value recorded.
  EXPECT_LE(h.Quantile(1.0), h.max());
}

TEST(LatencyHistogramTest, OneSlowCallShowsInTheTailOnly) {
  LatencyHistogram h;
  for (int i = 0; i < 999; ++i) h.Record(std::chrono::microseconds(100));
  h.Record(std::chrono::seconds(2));
  // Rank 990 of 1000 still falls among the 999 fast calls; 104 is 100 plus the 3.2 percent of
  // bucket rounding, rounded up.
  EXPECT_LE(h.Quantile(0.99), std::chrono::microseconds(104));
  EXPECT_EQ(h.max(), std::chrono::seconds(2));
  EXPECT_EQ(h.Quantile(1.0), std::chrono::seconds(2));
}

TEST(LatencyHistogramTest, MergeAndConcurrentRecording) {
  LatencyHistogram a, b;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The histogram is shared by reference without a lock, while t is copied because the loop goes
    // on changing it.
    threads.emplace_back([&a, t] {
      for (int i = 0; i < 10000; ++i) a.Record(nanoseconds(1000 * (t + 1)));
    });
  }
  for (auto& t : threads) t.join();
  // Exact only after the joins; a lost update would show as a smaller count.
  EXPECT_EQ(a.count(), 40000u);
  b.Record(std::chrono::milliseconds(5));
  b.Merge(a);
  EXPECT_EQ(b.count(), 40001u);
  EXPECT_EQ(b.max(), std::chrono::milliseconds(5));
  // The middle of 40001 samples lies where the 20000 values of 1000 and 2000 ns end and those of
  // 3000 ns begin. Either neighbour is accepted, the upper one with its rounding (3096).
  EXPECT_LE(b.Quantile(0.5), nanoseconds(3100));
  EXPECT_GE(b.Quantile(0.5), nanoseconds(2000));
}

TEST(PoolTest, RejectsImpossibleSettings) {
  PoolOptions none;
  none.processes = 0;
  auto r = Pool::Start(none);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("at least one process"), std::string::npos);

  // The process count keeps its default of 1, so the budget is the only setting that can be
  // refused here.
  PoolOptions negative;
  negative.max_restarts = -1;
  auto n = Pool::Start(negative);
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().message().find("budget"), std::string::npos);
}

TEST(PoolTest, StateNames) {
  EXPECT_STREQ(ProcessStateName(ProcessState::kStarting), "starting");
  EXPECT_STREQ(ProcessStateName(ProcessState::kReady), "ready");
  EXPECT_STREQ(ProcessStateName(ProcessState::kRestarting), "restarting");
  EXPECT_STREQ(ProcessStateName(ProcessState::kFailed), "failed");
  EXPECT_STREQ(ProcessStateName(ProcessState::kStopped), "stopped");
}

}  // namespace
}  // namespace qova::host
