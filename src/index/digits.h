// Decimal digit runs, as the fixed-width dates, times and limits of the index read them.
#pragma once

#include <algorithm>
#include <string_view>

namespace bugdrop::index {

// True when s is one or more ASCII digits.
inline bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a digit run short enough for an int (callers check isDigits and length).
inline int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

}  // namespace bugdrop::index
