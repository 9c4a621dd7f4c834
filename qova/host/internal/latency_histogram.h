// A latency histogram of fixed size, the pool's per-slot and total call latency.
//
// Internal to the pool.
#ifndef QOVA_HOST_INTERNAL_LATENCY_HISTOGRAM_H_
#define QOVA_HOST_INTERNAL_LATENCY_HISTOGRAM_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace qova::host {

// A latency histogram of fixed size: exact below 64 ns, then 32 buckets per power of two (at
// most about 3% above the true value), up to about 2^42 ns (over an hour; longer is counted in
// the last bucket). Record and the readers may run concurrently; a reader sees each count whole.
class LatencyHistogram {
 public:
  void Record(std::chrono::nanoseconds latency);
  // Adds every count of `other` to this one.
  void Merge(const LatencyHistogram& other);
  std::uint64_t count() const;
  // The smallest recorded bucket bound at or above the q-quantile (0 < q <= 1), capped at the
  // largest value recorded; zero when nothing is recorded.
  std::chrono::nanoseconds Quantile(double q) const;
  std::chrono::nanoseconds max() const {
    return std::chrono::nanoseconds(max_.load(std::memory_order_relaxed));
  }

  static constexpr int kSubBits = 5;
  static constexpr int kLinear = 2 << kSubBits;  // values below this have a bucket each
  static constexpr int kMaxExponent = 42;
  static constexpr int kBuckets = kLinear + (kMaxExponent - kSubBits - 1) * (1 << kSubBits);
  // The bucket of a value in nanoseconds, and the largest value that bucket holds.
  static int BucketOf(std::uint64_t ns);
  static std::uint64_t UpperBound(int bucket);

 private:
  std::array<std::atomic<std::uint64_t>, kBuckets> counts_{};
  std::atomic<std::uint64_t> max_{0};
};

}  // namespace qova::host

#endif  // QOVA_HOST_INTERNAL_LATENCY_HISTOGRAM_H_
