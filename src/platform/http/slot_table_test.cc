#include "platform/http/slot_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace bugdrop::http {
namespace {

using phase = slotTable::phase;
using claim = slotTable::claim;

// One step of a connection's life as its workers see it.
enum class op { claimFor, park, parkReading, expire, takeBack, give, reopen };
struct step {
  op what;
  int expect;  // the claim, or 1/0 for true/false
};

TEST(slotTable, PhasesAsEventsParkAndExpireMeetThem) {
  int item = 0;
  // clang-format off
  struct Case {
    std::string label;
    std::vector<step> steps;
    phase after;
  } cases[] = {
      {"an event while parked hands the item over",
       {{op::park, 1}, {op::claimFor, int(claim::serve)}}, phase::serving},
      {"an event while served is left to the holder, which reads again before it parks",
       {{op::claimFor, int(claim::busy)}, {op::claimFor, int(claim::busy)}, {op::park, 0},
        {op::park, 1}, {op::claimFor, int(claim::serve)}}, phase::serving},
      {"a header begun waits as reading and is claimed the same way",
       {{op::parkReading, 1}, {op::claimFor, int(claim::serve)}}, phase::serving},
      {"an expired item goes to one worker to be freed",
       {{op::park, 1}, {op::expire, 1}, {op::claimFor, int(claim::end)},
        {op::claimFor, int(claim::stale)}}, phase::ending},
      {"only a parked item expires",
       {{op::expire, 0}, {op::park, 1}, {op::claimFor, int(claim::serve)}, {op::expire, 0}},
       phase::serving},
      {"an item the holder took back from the set is not claimed",
       {{op::park, 1}, {op::takeBack, 1}, {op::claimFor, int(claim::busy)}, {op::park, 0}},
       phase::serving},
      {"a late event for a freed item is stale, also once its slot is taken again",
       {{op::park, 1}, {op::claimFor, int(claim::serve)}, {op::give, 1},
        {op::claimFor, int(claim::stale)}, {op::reopen, 1}, {op::claimFor, int(claim::stale)}},
       phase::free},
  };
  // clang-format on
  for (const auto& c : cases) {
    slotTable t;
    std::uint64_t token = t.take(&item);
    ASSERT_NE(token, 0u) << c.label;
    std::uint64_t fresh = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      int got = -1;
      switch (s.what) {
        case op::claimFor: {
          auto cl = t.claimFor(token);
          got = int(cl.what);
          if (cl.what == claim::serve || cl.what == claim::end) {
            EXPECT_EQ(cl.item, &item) << c.label;
          }
          break;
        }
        case op::park:
          got = t.park(token, phase::waiting);
          break;
        case op::parkReading:
          got = t.park(token, phase::reading);
          break;
        case op::expire:
          got = t.shift(token, phase::waiting, phase::expired);
          break;
        case op::takeBack:
          got = t.shift(token, phase::waiting, phase::serving);
          break;
        case op::give:
          t.give(token);
          got = 1;
          break;
        case op::reopen:
          fresh = t.take(&item);
          got = fresh != 0 && fresh != token;
          EXPECT_EQ(t.where(fresh), phase::serving) << c.label;
          break;
      }
      EXPECT_EQ(got, s.expect) << c.label << ", step " << i;
    }
    EXPECT_EQ(t.where(token), c.after) << c.label;
  }
}

TEST(slotTable, SlotsAreReusedAndTokensStayDistinct) {
  slotTable t;
  int a = 0, b = 0;
  std::vector<std::uint64_t> tokens;
  for (int i = 0; i < 3 * 4096 + 5; ++i) tokens.push_back(t.take(&a));
  for (auto tk : tokens) EXPECT_EQ(t.where(tk), phase::serving);
  std::uint64_t old = tokens[4097];
  t.give(old);
  std::uint64_t again = t.take(&b);
  EXPECT_EQ(static_cast<std::uint32_t>(again), static_cast<std::uint32_t>(old)) << "slot reused";
  EXPECT_NE(again, old);
  ASSERT_TRUE(t.park(again, phase::waiting));
  EXPECT_EQ(t.claimFor(old).what, claim::stale);
  auto cl = t.claimFor(again);
  EXPECT_EQ(cl.what, claim::serve);
  EXPECT_EQ(cl.item, &b);
}

// Edge-triggered delivery under load: producers add work to a connection and then
// post one event for it to a queue that several workers take from, as new bytes and
// their edge reach a shared epoll set. A worker that claims a connection takes all its
// work, and now and then closes it and opens it again under a new token, with late
// events still queued for the old one. Every piece of work must be taken exactly once,
// and no connection served by two workers at once or touched after it was freed.
TEST(slotTable, NoEventIsLostOrServedTwiceUnderContention) {
  constexpr int kConnections = 8, kWorkers = 4, kProducers = 4, kPosts = 20000;
  constexpr int kPassesPerLife = 25;
  struct conn {
    int k;
    std::uint64_t token = 0;
    int passes = 0;  // only its holder touches it
    std::atomic<bool> held{false};
  };
  slotTable t;
  std::atomic<int> work[kConnections];
  std::atomic<std::uint64_t> current[kConnections];
  std::atomic<long> taken{0};
  std::atomic<int> doubly_held{0};

  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::uint64_t> events;
  auto post = [&](std::uint64_t token) {
    {
      std::lock_guard lock(mu);
      events.push_back(token);
    }
    ready.notify_one();
  };
  // Takes all of c's work, then parks it; a failed park means an event came in the
  // meantime, so there may be more.
  auto drainAndPark = [&](conn* c) {
    for (;;) {
      taken += work[c->k].exchange(0);
      c->held.store(false);
      std::uint64_t token = c->token;
      if (t.park(token, phase::waiting)) return;
      if (c->held.exchange(true)) ++doubly_held;
    }
  };
  auto open = [&](int k) {
    auto* c = new conn{k};
    c->held.store(true);
    c->token = t.take(c);
    current[k].store(c->token);
    // Work posted while the old token was still current went to it: look once.
    drainAndPark(c);
  };
  for (int k = 0; k < kConnections; ++k) {
    work[k].store(0);
    open(k);
  }

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        std::uint64_t token;
        {
          std::unique_lock lock(mu);
          ready.wait(lock, [&] { return !events.empty(); });
          token = events.front();
          events.pop_front();
        }
        if (token == 0) return;
        auto cl = t.claimFor(token);
        if (cl.what != claim::serve) continue;
        auto* c = static_cast<conn*>(cl.item);
        if (c->held.exchange(true)) ++doubly_held;
        if (++c->passes >= kPassesPerLife) {
          int k = c->k;
          taken += work[k].exchange(0);
          t.give(c->token);
          delete c;
          open(k);
          continue;
        }
        drainAndPark(c);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::mt19937 rnd(static_cast<unsigned>(p));
      for (int i = 0; i < kPosts; ++i) {
        int k = static_cast<int>(rnd() % kConnections);
        work[k].fetch_add(1);
        post(current[k].load());
      }
    });
  }
  for (auto& p : producers) p.join();
  for (int w = 0; w < kWorkers; ++w) post(0);
  for (auto& w : workers) w.join();

  EXPECT_EQ(doubly_held.load(), 0);
  EXPECT_EQ(taken.load(), long{kProducers} * kPosts);
  for (int k = 0; k < kConnections; ++k) {
    EXPECT_EQ(work[k].load(), 0) << "connection " << k << " kept work with no event to come";
    auto cl = t.claimFor(current[k].load());
    ASSERT_EQ(cl.what, claim::serve) << "connection " << k << " is parked at the end";
    delete static_cast<conn*>(cl.item);
  }
}

}  // namespace
}  // namespace bugdrop::http
