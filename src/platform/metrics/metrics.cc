/*
 * Counts observations into histogram buckets and appends metric families as text to one growing
 * string. An observation touches one bucket and the sum; the running totals that the output needs
 * are added up only in samples(). Sample lines start in begin(), which writes the name, the labels
 * and one space, and the caller then appends the value and the line feed. Nothing here checks or
 * reorders the output, so callers must call family() before the samples that belong to it.
 */
#include "platform/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace bugdrop::metrics {

// One slot more than there are bounds: the last takes values above them all. make_unique zeroes
// the array, so counts start at 0.
histogram::histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds.size() + 1)) {}

void histogram::observe(double value) {
  // "le": a value equal to a bound belongs to that bound's bucket.
  auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  // With bounds 0.1, 1 and 10, a value of 1 goes to slot 1 and 30 to slot 3, the extra one.
  counts_[static_cast<std::size_t>(at - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  // A separate update from the count, so a concurrent scrape may see one without the other.
  sum_.fetch_add(value, std::memory_order_relaxed);
}

std::string formatValue(double value) {
  // These cases come first because to_chars would spell them "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // The shortest form of a double takes at most 24 characters, so buf always suffices and ec needs
  // no check.
  return std::string(buf, end);
}

namespace {

// HELP text escapes backslash and line feed; label values also the double quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '"' && quote) {
      out.append("\\\"");
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

void exposition::family(std::string_view name, std::string_view help, std::string_view type) {
  out_.append("# HELP ").append(name).push_back(' ');
  appendEscaped(out_, help, false);
  out_.append("\n# TYPE ").append(name).push_back(' ');
  out_.append(type).push_back('\n');
}

// le is passed apart from labels so that it comes last; nullptr leaves it out. Without either, the
// braces are dropped too.
void exposition::begin(std::string_view name, std::span<const label> labels, const label* le) {
  out_.append(name);
  if (!labels.empty() || le != nullptr) {
    out_.push_back('{');
    bool first = true;
    auto one = [&](const label& l) {
      if (!first) out_.push_back(',');
      first = false;
      out_.append(l.name).append("=\"");
      appendEscaped(out_, l.value, true);
      out_.push_back('"');
    };
    for (const label& l : labels) one(l);
    if (le != nullptr) one(*le);
    out_.push_back('}');
  }
  out_.push_back(' ');
}

void exposition::sample(std::string_view name, std::initializer_list<label> labels,
                        uint64_t value) {
  begin(name, labels, nullptr);
  out_.append(std::to_string(value)).push_back('\n');
}

void exposition::sample(std::string_view name, std::initializer_list<label> labels, int64_t value) {
  begin(name, labels, nullptr);
  out_.append(std::to_string(value)).push_back('\n');
}

void exposition::sample(std::string_view name, std::initializer_list<label> labels, double value) {
  begin(name, labels, nullptr);
  out_.append(formatValue(value)).push_back('\n');
}

void exposition::samples(std::string_view name, std::initializer_list<label> labels,
                         const histogram& h) {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  std::span<const double> bounds = h.bounds();
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    // Slots hold separate counts, the format wants running ones: 2, 2, 1, 2 become 2, 4, 5, 7.
    cumulative += h.bucketCount(i);
    std::string bound = i < bounds.size() ? formatValue(bounds[i]) : "+Inf";
    // le only views bound, which must therefore live until begin() has copied it.
    label le{"le", bound};
    begin(bucket, labels, &le);
    out_.append(std::to_string(cumulative)).push_back('\n');
  }
  begin(std::string(name) + "_sum", labels, nullptr);
  out_.append(formatValue(h.sum())).push_back('\n');
  begin(std::string(name) + "_count", labels, nullptr);
  // Reusing the total keeps _count equal to the "+Inf" line even when observe() runs during the
  // rendering.
  out_.append(std::to_string(cumulative)).push_back('\n');
}

}  // namespace bugdrop::metrics
