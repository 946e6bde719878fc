/*
 * Checks the rendered text byte for byte, the spelling of single numbers, and that concurrent
 * updates lose nothing. The rendering tests build an exposition and compare its whole text, so
 * order, escapes and line ends count as well as values. The threaded test reads the counters
 * directly instead.
 */
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace bugdrop::metrics {
namespace {

TEST(exposition, EscapesHelpTextAndLabelValues) {
  exposition e;
  e.family("bugdrop_x_total", "Reports \"sent\" to C:\\hooks\nsecond line", "counter");
  // The explicit type picks the overload: a plain 3 would convert equally well to all three value
  // types and not compile.
  e.sample("bugdrop_x_total", {{"app", "a\"b\\c\nd"}, {"outcome", "stored"}}, uint64_t{3});
  e.sample("bugdrop_x_total", {}, uint64_t{0});
  EXPECT_EQ(e.text(),
            "# HELP bugdrop_x_total Reports \"sent\" to C:\\\\hooks\\nsecond line\n"
            "# TYPE bugdrop_x_total counter\n"
            "bugdrop_x_total{app=\"a\\\"b\\\\c\\nd\",outcome=\"stored\"} 3\n"
            "bugdrop_x_total 0\n");
}

TEST(exposition, FormatsValues) {
  struct testCase {
    double value;
    const char* text;
  };
  // The shortest text is not always an exponent: 1734700000.25 is shorter written out than as
  // 1.73470000025e+09.
  const testCase cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1734700000.25, "1734700000.25"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.value), c.text) << c.text;
}

TEST(exposition, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  const double bounds[] = {0.1, 1, 10};
  histogram h(bounds);
  // 0.1 and 1.0 equal a bound and count in its bucket, so the slots get 2, 2, 1 and 2. The sum is
  // 74.65.
  for (double v : {0.05, 0.1, 0.5, 1.0, 3.0, 30.0, 40.0}) h.observe(v);
  exposition e;
  e.family("bugdrop_d_seconds", "Duration.", "histogram");
  e.samples("bugdrop_d_seconds", {{"destination", "slack"}}, h);
  EXPECT_EQ(e.text(),
            "# HELP bugdrop_d_seconds Duration.\n"
            "# TYPE bugdrop_d_seconds histogram\n"
            "bugdrop_d_seconds_bucket{destination=\"slack\",le=\"0.1\"} 2\n"
            "bugdrop_d_seconds_bucket{destination=\"slack\",le=\"1\"} 4\n"
            "bugdrop_d_seconds_bucket{destination=\"slack\",le=\"10\"} 5\n"
            "bugdrop_d_seconds_bucket{destination=\"slack\",le=\"+Inf\"} 7\n"
            "bugdrop_d_seconds_sum{destination=\"slack\"} 74.65\n"
            "bugdrop_d_seconds_count{destination=\"slack\"} 7\n");
}

TEST(counter, ConcurrentAddsAreAllCounted) {
  counter c;
  const double bounds[] = {1};
  histogram h(bounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        c.add();
        // 2 lies above the only bound, so all observations meet in slot 1 and contend for it.
        h.observe(2);
      }
    });
  }
  // Joining first makes the relaxed loads below see every update.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(), 400000u);
  EXPECT_EQ(h.bucketCount(1), 400000u);
  // Exact comparison works because each partial sum is a small whole number, which a double holds
  // exactly.
  EXPECT_EQ(h.sum(), 800000);
}

}  // namespace
}  // namespace bugdrop::metrics
