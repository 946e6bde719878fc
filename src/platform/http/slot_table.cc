/*
 * Hands out tokens for items and settles by compare and swap which thread holds each item. take
 * and give change the list of unused slots under the mutex, while claimFor, park, shift and where
 * go through find to the slot's atomic word and take no lock. The winner of a swap owns the item
 * until it parks it or gives the token up, so give and park are for the holder alone.
 */
#include "platform/http/slot_table.h"

#include <memory>

namespace bugdrop::http {
namespace {

constexpr std::uint64_t kPhaseMask = 0xff;
// Set while serving: an event came that the holder has not looked at yet.
constexpr std::uint64_t kAgain = 0x100;

std::uint32_t generation(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32); }
std::uint32_t indexOf(std::uint64_t token) { return static_cast<std::uint32_t>(token); }
// Leaves kAgain clear, so storing a word built here also drops a pending mark.
std::uint64_t word(std::uint32_t gen, slotTable::phase p) {
  return std::uint64_t{gen} << 32 | static_cast<std::uint64_t>(p);
}
slotTable::phase phaseOf(std::uint64_t w) { return static_cast<slotTable::phase>(w & kPhaseMask); }

}  // namespace

slotTable::~slotTable() {
  for (auto& c : chunks_) delete c.load();
}

std::uint64_t slotTable::take(void* item) {
  std::lock_guard lock(mu_);
  std::uint32_t index;
  if (!unused_.empty()) {
    index = unused_.back();
    unused_.pop_back();
  } else {
    // The table holds 4096 * 4096 = 16777216 slots at once.
    if (used_ == kChunk * kChunks) return 0;
    index = static_cast<std::uint32_t>(used_++);
    auto& c = chunks_[index / kChunk];
    if (c.load(std::memory_order_relaxed) == nullptr) {
      c.store(std::make_unique<chunk>().release(), std::memory_order_release);
    }
  }
  slot& s = chunks_[index / kChunk].load(std::memory_order_relaxed)->slots[index % kChunk];
  std::uint32_t gen = generation(s.word.load(std::memory_order_relaxed)) + 1;
  // The count wraps from 0xffffffff to 0; skipping 0 keeps the token nonzero even for index 0. A
  // new slot's first generation is 1, so index 0 first yields 1 << 32.
  if (gen == 0) gen = 1;
  s.item = item;
  s.word.store(word(gen, phase::serving), std::memory_order_release);
  return std::uint64_t{gen} << 32 | index;
}

void slotTable::give(std::uint64_t token) {
  slot* s = find(token);
  // The word must be freed before the index is listed: the other way round, a concurrent take
  // could reuse the slot and have its new word overwritten.
  s->word.store(word(generation(token), phase::free), std::memory_order_release);
  std::lock_guard lock(mu_);
  unused_.push_back(indexOf(token));
}

// Checks only that the slot exists, not the generation. Index 4097 is slot 1 of chunk 1. The
// acquire pairs with take's release store, so a chunk is seen fully built without the lock.
slotTable::slot* slotTable::find(std::uint64_t token) const {
  std::uint32_t index = indexOf(token);
  if (index / kChunk >= kChunks) return nullptr;
  chunk* c = chunks_[index / kChunk].load(std::memory_order_acquire);
  return c ? &c->slots[index % kChunk] : nullptr;
}

slotTable::claimed slotTable::claimFor(std::uint64_t token) {
  slot* s = find(token);
  if (!s) return {claim::stale};
  std::uint64_t w = s->word.load(std::memory_order_acquire);
  for (;;) {
    if (generation(w) != generation(token)) return {claim::stale};
    std::uint64_t next;
    claim what;
    switch (phaseOf(w)) {
      case phase::waiting:
      case phase::reading:
        next = word(generation(w), phase::serving);
        what = claim::serve;
        break;
      case phase::serving:
        // One mark stands for any number of events, so no swap is needed.
        if (w & kAgain) return {claim::busy};
        next = w | kAgain;
        what = claim::busy;
        break;
      case phase::expired:
        next = word(generation(w), phase::ending);
        what = claim::end;
        break;
      default:
        return {claim::stale};
    }
    if (s->word.compare_exchange_weak(w, next, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      if (what == claim::busy) return {claim::busy};
      // The item is read only once the swap has made this worker its holder: a stale
      // token never looks at it, and a new holder sees what the last one left.
      return {what, s->item};
    }
  }
}

bool slotTable::park(std::uint64_t token, phase p) {
  slot* s = find(token);
  std::uint64_t w = s->word.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next =
        (w & kAgain) ? word(generation(token), phase::serving) : word(generation(token), p);
    // An event landing after the load makes the swap fail and reloads w with the mark set, so the
    // next round keeps the item in serving and returns false.
    if (s->word.compare_exchange_weak(w, next, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      return !(w & kAgain);
    }
  }
}

bool slotTable::shift(std::uint64_t token, phase from, phase to) {
  slot* s = find(token);
  if (!s) return false;
  std::uint64_t expected = word(generation(token), from);
  // The strong form, as there is no retry: a spurious failure would look like a lost race. A
  // serving word with kAgain set does not match either.
  return s->word.compare_exchange_strong(expected, word(generation(token), to),
                                         std::memory_order_acq_rel, std::memory_order_relaxed);
}

slotTable::phase slotTable::where(std::uint64_t token) const {
  slot* s = find(token);
  if (!s) return phase::free;
  std::uint64_t w = s->word.load(std::memory_order_acquire);
  // A snapshot: another thread may change the phase before the caller acts on it.
  return generation(w) == generation(token) ? phaseOf(w) : phase::free;
}

}  // namespace bugdrop::http
