// Metrics in the Prometheus text exposition format (version 0.0.4): counters,
// gauges and histograms that request threads update without a lock, and the writer
// that renders them for a scrape.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bugdrop::metrics {

// The media type of a rendered scrape.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Counts up. Relaxed atomics: a scrape needs each value, not an order between them.
class counter {
 public:
  void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Goes up and down.
class gauge {
 public:
  void add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void set(int64_t n) { value_.store(n, std::memory_order_relaxed); }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Observations counted into buckets with fixed upper bounds, plus their sum.
class histogram {
 public:
  // bounds: the buckets' upper bounds, ascending; "+Inf" is added on its own.
  explicit histogram(std::span<const double> bounds);
  void observe(double value);

  std::span<const double> bounds() const { return bounds_; }
  // Observations in bucket i alone (i == bounds().size() is the one above them all).
  uint64_t bucketCount(std::size_t i) const { return counts_[i].load(std::memory_order_relaxed); }
  double sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

struct label {
  std::string_view name;
  std::string_view value;
};

// Renders metric families: each begins with family(), followed by its samples.
class exposition {
 public:
  // "# HELP name help" and "# TYPE name type" (counter, gauge, histogram).
  void family(std::string_view name, std::string_view help, std::string_view type);
  void sample(std::string_view name, std::initializer_list<label> labels, uint64_t value);
  void sample(std::string_view name, std::initializer_list<label> labels, int64_t value);
  void sample(std::string_view name, std::initializer_list<label> labels, double value);
  // name_bucket for each bound with its cumulative count and le="+Inf", then name_sum
  // and name_count; labels go before "le" on every line.
  void samples(std::string_view name, std::initializer_list<label> labels, const histogram& h);

  const std::string& text() const { return out_; }

 private:
  void begin(std::string_view name, std::span<const label> labels, const label* le);
  std::string out_;
};

// A number as the format writes it: integers without a fraction, the shortest text
// that reads back as the same double otherwise, "+Inf", "-Inf" and "NaN".
std::string formatValue(double value);

}  // namespace bugdrop::metrics
