// Regular expressions matched in time linear in the input (RE2), byte by byte: the
// name patterns of stored files, where a name may be as long as the header limit
// allows and a backtracking matcher could exhaust a thread's stack.
#pragma once

#include <memory>
#include <string_view>

#include "platform/core/error.h"

namespace re2 {
class RE2;
}

namespace bugdrop::pattern {

class pattern {
 public:
  // Compiles expr (RE2 syntax, bytes as Latin-1 so that every byte is one character);
  // fails with "invalid pattern EXPR: REASON".
  [[nodiscard]] static Result<pattern> compile(std::string_view expr);

  pattern(pattern&&) noexcept;
  pattern& operator=(pattern&&) noexcept;
  ~pattern();

  // True when the whole of text matches.
  bool fullMatch(std::string_view text) const;

 private:
  explicit pattern(std::unique_ptr<re2::RE2> re);
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace bugdrop::pattern
