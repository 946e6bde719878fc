// The process-wide pseudo-random generator: seeded once at start-up, draws
// serialised so concurrent submissions can share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bugdrop::random {

// Seeds the generator; called once at start-up with the time in nanoseconds.
void seed(uint64_t value);

// Yields n pseudo-random bytes.
std::string bytes(std::size_t n);

}  // namespace bugdrop::random
