// Small text helpers shared by the parsers of headers, addresses and media types.
#pragma once

#include <string_view>

namespace bugdrop {

// True when a and b are equal ignoring ASCII case (header names, tokens, host names).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace bugdrop
