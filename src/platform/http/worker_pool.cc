#include "platform/http/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/core/logger.h"
#include "platform/http/listener.h"
#include "platform/http/wire.h"

namespace bugdrop::http {
namespace {

using clock = std::chrono::steady_clock;

// Handlers run on the workers with modest needs, as they did on a thread per
// connection.
constexpr std::size_t kWorkerStack = 512 * 1024;
// A pool with no worker back in epoll_wait for two ticks this far apart gets one more.
constexpr auto kGrace = std::chrono::milliseconds(3);
// How often the sweep runs, and how often the watcher looks while workers are free.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
// Ticks in a row with a free worker before the watcher goes back to resting.
constexpr int kCalmTicks = 100;
// A worker idle this long gives back its stack pages; one above the base leaves after
// kSurplusIdleTicks such waits in a row.
constexpr int kIdleTickMs = 1000;
constexpr int kSurplusIdleTicks = 10;
// A set with at least two workers free at every look for this long lets one above its
// base go, so that the one leaving still leaves one free.
constexpr auto kShedAfter = std::chrono::seconds(1);
// Workers per epoll set at the base (with an odd count, a set has one more).
constexpr std::size_t kWorkersPerSet = 2;

std::size_t cpusAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace

Result<std::shared_ptr<workerPool>> workerPool::start(callbacks cb, std::size_t base) {
  std::shared_ptr<workerPool> p(new workerPool);
  p->cb_ = std::move(cb);
  p->base_ = base ? base : cpusAllowed();
  p->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!p->wake_) return fail("start connection workers: eventfd: " + errnoText(errno));
  const std::size_t n = std::max<std::size_t>(1, p->base_ / kWorkersPerSet);
  for (std::size_t i = 0; i < n; ++i) {
    auto set = std::make_unique<workerSet>();
    set->base = p->base_ / n + (i < p->base_ % n ? 1 : 0);
    set->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!set->epoll) return fail("start connection workers: epoll: " + errnoText(errno));
    // Level-triggered and never read: once written, every worker sees it.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(set->epoll.get(), EPOLL_CTL_ADD, p->wake_.get(), &ev) != 0) {
      return fail("start connection workers: epoll: " + errnoText(errno));
    }
    p->sets_.push_back(std::move(set));
  }
  if (auto s = p->spawn(watcherMain, nullptr); !s)
    return fail("start connection workers: " + s.error().text);
  std::size_t started = 0;
  for (auto& set : p->sets_) {
    for (std::size_t i = 0; i < set->base; ++i) {
      set->workers.fetch_add(1);
      if (auto s = p->spawn(workerMain, set.get()); !s) {
        set->workers.fetch_sub(1);
        if (started == 0) {
          p->finish();
          return fail("start connection workers: " + s.error().text);
        }
        // Fewer than wanted still serve; the watcher adds more when it can.
        log::println("http: started", std::to_string(started) + " of " + std::to_string(p->base_) +
                                          " connection workers: " + s.error().text);
        return p;
      }
      ++started;
    }
  }
  return p;
}

workerPool::~workerPool() = default;

std::size_t workerPool::workers() const {
  std::size_t n = 0;
  for (const auto& set : sets_) n += set->workers.load();
  return n;
}

Status workerPool::spawn(void* (*main)(void*), workerSet* set) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto arg = std::make_unique<threadStart>(threadStart{shared_from_this(), set});
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, main, arg.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(errnoText(rc));
  (void)arg.release();
  return {};
}

void* workerPool::workerMain(void* arg) {
  std::unique_ptr<threadStart> start(static_cast<threadStart*>(arg));
  start->pool->work(*start->set);
  return nullptr;
}

void* workerPool::watcherMain(void* arg) {
  std::unique_ptr<threadStart> start(static_cast<threadStart*>(arg));
  start->pool->watch();
  return nullptr;
}

Status workerPool::add(int fd, std::uint64_t token) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = token;
  // Once added, the socket may go to a worker and be closed there before this call has
  // returned: safe, as the call holds its own reference to the socket.
  if (::epoll_ctl(sets_[setOf(token)]->epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
    return fail("epoll: " + errnoText(errno));
  return {};
}

Status workerPool::quiet(int fd, std::uint64_t token) { return modify(fd, token, EPOLLET); }

Status workerPool::listen(int fd, std::uint64_t token) {
  return modify(fd, token, EPOLLIN | EPOLLET);
}

Status workerPool::modify(int fd, std::uint64_t token, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  if (::epoll_ctl(sets_[setOf(token)]->epoll.get(), EPOLL_CTL_MOD, fd, &ev) != 0)
    return fail("epoll: " + errnoText(errno));
  return {};
}

void workerPool::finish() {
  if (finishing_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  std::lock_guard lock(mu_);
  watcher_.notify_all();
}

bool workerPool::retire(workerSet& set) {
  std::size_t n = set.workers.load();
  while (n > set.base) {
    if (set.workers.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void workerPool::work(workerSet& set) {
  bool trimmed = true;
  int idle_ticks = 0;
  for (;;) {
    if (set.shed.load(std::memory_order_relaxed) && set.shed.exchange(false) && retire(set)) {
      return;
    }
    int timeout = -1;
    if (!trimmed || set.workers.load() > set.base) timeout = kIdleTickMs;
    set.entered.fetch_add(1);
    epoll_event ev{};
    int n = ::epoll_wait(set.epoll.get(), &ev, 1, timeout);
    int e = errno;
    uint64_t returned = set.returned.fetch_add(1) + 1;
    if (returned == set.entered.load() && watcher_resting_.load(std::memory_order_relaxed) &&
        watcher_resting_.exchange(false)) {
      watcher_.notify_one();
    }
    if (n < 0) {
      if (e == EINTR) continue;
      log::println("http: connection worker ends: epoll_wait:", errnoText(e));
      set.workers.fetch_sub(1);
      return;
    }
    if (n == 0) {
      if (!trimmed) {
        trimIdleStack();
        trimmed = true;
      } else if (++idle_ticks >= kSurplusIdleTicks && retire(set)) {
        return;
      }
      continue;
    }
    if (ev.data.u64 == 0) {
      set.workers.fetch_sub(1);
      return;
    }
    trimmed = false;
    idle_ticks = 0;
    cb_.ready(*this, ev.data.u64);
  }
}

void workerPool::watch() {
  std::unique_lock lock(mu_);
  for (auto& set : sets_) set->last_entered = set->entered.load();
  int calm = 0;
  auto next_sweep = clock::now() + kSweepEvery;
  logThrottle spawn_errors;
  while (!finishing_.load()) {
    bool resting = watcher_resting_.load();
    watcher_.wait_for(lock, resting ? kSweepEvery : kGrace);
    if (finishing_.load()) break;
    bool none_free = false;
    auto now = clock::now();
    for (auto& set : sets_) {
      // Returns first: every return follows its entry, so free can never look negative.
      uint64_t returned = set->returned.load();
      uint64_t entered = set->entered.load();
      bool short_now = entered == returned;
      if (short_now && set->short_before && entered == set->last_entered) {
        // Every worker of the set has been busy for the whole grace: whatever of its
        // connections is ready next would wait behind handlers that may take seconds.
        set->workers.fetch_add(1);
        if (auto s = spawn(workerMain, set.get()); !s) {
          set->workers.fetch_sub(1);
          if (uint64_t held = 0; spawn_errors.allow(held)) {
            log::println("http: cannot add a connection worker:",
                         s.error().text + (held ? "; " + std::to_string(held) +
                                                      " more failures since the last such line"
                                                : ""));
          }
        }
        short_now = false;
      }
      set->short_before = short_now;
      set->last_entered = entered;
      none_free = none_free || short_now;
      if (entered - returned < 2 || set->workers.load() <= set->base) {
        set->spare_since = now;
      } else if (now - set->spare_since >= kShedAfter) {
        set->shed.store(true);
        set->spare_since = now;
      }
    }
    if (none_free) {
      calm = 0;
      watcher_resting_.store(false);
    } else if (++calm >= kCalmTicks) {
      watcher_resting_.store(true);
    }
    if (now >= next_sweep) {
      lock.unlock();
      cb_.sweep();
      lock.lock();
      next_sweep = now + kSweepEvery;
    }
  }
}

}  // namespace bugdrop::http
