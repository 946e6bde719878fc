/*
 * Cuts the 64-bit draws of one shared engine into bytes, lowest first, with seeding and drawing
 * under the same mutex.
 */
#include "platform/random/random.h"

#include <mutex>
#include <random>

namespace bugdrop::random {
namespace {
std::mutex mu;
std::mt19937_64 engine;
}  // namespace

void seed(uint64_t value) {
  std::lock_guard lock(mu);
  engine.seed(value);
}

std::string bytes(std::size_t n) {
  std::string out(n, '\0');
  std::lock_guard lock(mu);
  // For n = 10 this takes two draws and drops the last six bytes of the second.
  for (std::size_t i = 0; i < n; i += 8) {
    uint64_t v = engine();
    for (std::size_t j = i; j < n && j < i + 8; ++j, v >>= 8) out[j] = static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace bugdrop::random
