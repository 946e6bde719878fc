#include "platform/http/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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

std::size_t cpusAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

struct threadStart {
  std::shared_ptr<workerPool> pool;
};

}  // namespace

Result<std::shared_ptr<workerPool>> workerPool::start(callbacks cb) {
  std::shared_ptr<workerPool> p(new workerPool);
  p->cb_ = std::move(cb);
  p->base_ = cpusAllowed();
  p->epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!p->epoll_) return fail("start connection workers: epoll: " + errnoText(errno));
  p->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!p->wake_) return fail("start connection workers: eventfd: " + errnoText(errno));
  // Level-triggered and never read: once written, every worker sees it.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(p->epoll_.get(), EPOLL_CTL_ADD, p->wake_.get(), &ev) != 0) {
    return fail("start connection workers: epoll: " + errnoText(errno));
  }
  if (auto s = p->spawn(watcherMain); !s)
    return fail("start connection workers: " + s.error().text);
  for (std::size_t i = 0; i < p->base_; ++i) {
    p->workers_.fetch_add(1);
    if (auto s = p->spawn(workerMain); !s) {
      p->workers_.fetch_sub(1);
      if (i == 0) {
        p->finish();
        return fail("start connection workers: " + s.error().text);
      }
      // Fewer than wanted still serve; the watcher adds more when it can.
      log::println("http: started", std::to_string(i) + " of " + std::to_string(p->base_) +
                                        " connection workers: " + s.error().text);
      break;
    }
  }
  return p;
}

workerPool::~workerPool() = default;

Status workerPool::spawn(void* (*main)(void*)) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto arg = std::make_unique<threadStart>(threadStart{shared_from_this()});
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, main, arg.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(errnoText(rc));
  (void)arg.release();
  return {};
}

void* workerPool::workerMain(void* arg) {
  std::unique_ptr<threadStart> start(static_cast<threadStart*>(arg));
  start->pool->work();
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
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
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
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) != 0)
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

bool workerPool::retire() {
  std::size_t n = workers_.load();
  while (n > base_) {
    if (workers_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void workerPool::work() {
  bool trimmed = true;
  int idle_ticks = 0;
  for (;;) {
    int timeout = -1;
    if (!trimmed || workers_.load() > base_) timeout = kIdleTickMs;
    entered_.fetch_add(1);
    epoll_event ev{};
    int n = ::epoll_wait(epoll_.get(), &ev, 1, timeout);
    int e = errno;
    uint64_t returned = returned_.fetch_add(1) + 1;
    if (returned == entered_.load() && watcher_resting_.load(std::memory_order_relaxed) &&
        watcher_resting_.exchange(false)) {
      watcher_.notify_one();
    }
    if (n < 0) {
      if (e == EINTR) continue;
      log::println("http: connection worker ends: epoll_wait:", errnoText(e));
      workers_.fetch_sub(1);
      return;
    }
    if (n == 0) {
      if (!trimmed) {
        trimIdleStack();
        trimmed = true;
      } else if (++idle_ticks >= kSurplusIdleTicks && retire()) {
        return;
      }
      continue;
    }
    if (ev.data.u64 == 0) {
      workers_.fetch_sub(1);
      return;
    }
    trimmed = false;
    idle_ticks = 0;
    cb_.ready(*this, ev.data.u64);
  }
}

void workerPool::watch() {
  std::unique_lock lock(mu_);
  uint64_t last_entered = entered_.load();
  bool short_before = false;
  int calm = 0;
  auto next_sweep = clock::now() + kSweepEvery;
  logThrottle spawn_errors;
  while (!finishing_.load()) {
    bool resting = watcher_resting_.load();
    watcher_.wait_for(lock, resting ? kSweepEvery : kGrace);
    if (finishing_.load()) break;
    // Returns first: every return follows its entry, so free can never look negative.
    uint64_t returned = returned_.load();
    uint64_t entered = entered_.load();
    bool none_free = entered == returned;
    if (none_free && short_before && entered == last_entered) {
      // Every worker has been busy for the whole grace: whatever is ready next would
      // wait behind handlers that may take seconds.
      workers_.fetch_add(1);
      if (auto s = spawn(workerMain); !s) {
        workers_.fetch_sub(1);
        if (uint64_t held = 0; spawn_errors.allow(held)) {
          log::println("http: cannot add a connection worker:",
                       s.error().text + (held ? "; " + std::to_string(held) +
                                                    " more failures since the last such line"
                                              : ""));
        }
      }
      none_free = false;
    }
    short_before = none_free;
    last_entered = entered;
    if (none_free) {
      calm = 0;
      watcher_resting_.store(false);
    } else if (++calm >= kCalmTicks) {
      watcher_resting_.store(true);
    }
    auto now = clock::now();
    if (now >= next_sweep) {
      lock.unlock();
      cb_.sweep();
      lock.lock();
      next_sweep = now + kSweepEvery;
    }
  }
}

}  // namespace bugdrop::http
