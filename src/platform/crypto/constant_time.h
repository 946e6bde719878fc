// Comparing secrets without telling an attacker how close a guess came.
#pragma once

#include <string_view>

namespace bugdrop::crypto {

// True when a and b hold the same bytes. Both are reduced to SHA-256 digests first and
// the digests compared in constant time, so the time taken depends neither on where
// they differ nor on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace bugdrop::crypto
