/*
 * Wraps one compiled RE2 object, which compile() builds and the pattern then owns and matches
 * with.
 */
#include "platform/pattern/pattern.h"

#include <re2/re2.h>

#include <string>

namespace bugdrop::pattern {

pattern::pattern(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
// Defaulted here because deleting through unique_ptr needs the complete RE2 type, which the header
// only forward-declares.
pattern::pattern(pattern&&) noexcept = default;
pattern& pattern::operator=(pattern&&) noexcept = default;
pattern::~pattern() = default;

Result<pattern> pattern::compile(std::string_view expr) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);  // byte-wise: names are bytes
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(expr.data(), expr.size()), options);
  if (!re->ok()) return fail("invalid pattern " + std::string(expr) + ": " + re->error());
  return pattern(std::move(re));
}

bool pattern::fullMatch(std::string_view text) const {
  // A moved-from pattern has a null re_, so it may only be assigned to or destroyed.
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

}  // namespace bugdrop::pattern
