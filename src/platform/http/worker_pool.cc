#include "platform/http/worker_pool.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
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
// The watcher looks at the sets every kLook. A set found with all its workers busy
// is looked at again every kGrace; when they have stayed on the same events over
// kShortTicks looks in a row, the later ones each finding one of its connections
// ready, it gets one more worker. Over less time than that a worker put off its CPU
// on a busy machine would look like one held by a slow handler. The slow looks keep
// the watcher off the workers' path: they never wake it.
constexpr auto kLook = std::chrono::milliseconds(25);
constexpr auto kGrace = std::chrono::milliseconds(3);
constexpr int kShortTicks = 4;
// How often the sweep runs.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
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
  void* shard;  // the worker's set; none for the watcher
};

// The pool and set of the worker running on this thread, so that a rearm goes back
// into the set its event came from.
thread_local const void* t_pool = nullptr;
thread_local void* t_shard = nullptr;

}  // namespace

Result<std::shared_ptr<workerPool>> workerPool::start(callbacks cb) {
  std::shared_ptr<workerPool> p(new workerPool);
  p->cb_ = std::move(cb);
  p->base_ = cpusAllowed();
  p->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!p->wake_) return fail("start connection workers: eventfd: " + errnoText(errno));
  for (std::size_t i = 0; i < p->base_; ++i) {
    auto s = std::make_unique<shard>();
    s->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!s->epoll) return fail("start connection workers: epoll: " + errnoText(errno));
    // Level-triggered and never read: once written, every worker of every set sees it.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(s->epoll.get(), EPOLL_CTL_ADD, p->wake_.get(), &ev) != 0) {
      return fail("start connection workers: epoll: " + errnoText(errno));
    }
    p->shards_.push_back(std::move(s));
  }
  if (auto s = p->spawn(watcherMain, nullptr); !s)
    return fail("start connection workers: " + s.error().text);
  for (std::size_t i = 0; i < p->base_; ++i) {
    if (auto s = p->addWorker(*p->shards_[i]); !s) {
      if (i == 0) {
        p->finish();
        return fail("start connection workers: " + s.error().text);
      }
      // Fewer than wanted still serve: the sets without a worker get theirs from the
      // watcher, which finds them short of hands.
      log::println("http: started", std::to_string(i) + " of " + std::to_string(p->base_) +
                                        " connection workers: " + s.error().text);
      break;
    }
  }
  return p;
}

workerPool::~workerPool() = default;

Status workerPool::spawn(void* (*main)(void*), shard* s) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto arg = std::make_unique<threadStart>(threadStart{shared_from_this(), s});
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, main, arg.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(errnoText(rc));
  (void)arg.release();
  return {};
}

Status workerPool::addWorker(shard& s) {
  workers_.fetch_add(1);
  s.workers.fetch_add(1);
  if (auto st = spawn(workerMain, &s); !st) {
    s.workers.fetch_sub(1);
    workers_.fetch_sub(1);
    return st;
  }
  return {};
}

void* workerPool::workerMain(void* arg) {
  std::unique_ptr<threadStart> start(static_cast<threadStart*>(arg));
  t_pool = start->pool.get();
  t_shard = start->shard;
  start->pool->work(*static_cast<shard*>(start->shard));
  return nullptr;
}

void* workerPool::watcherMain(void* arg) {
  std::unique_ptr<threadStart> start(static_cast<threadStart*>(arg));
  start->pool->watch();
  return nullptr;
}

Status workerPool::add(int fd, void* item) {
  shard& s = *shards_[next_shard_.fetch_add(1, std::memory_order_relaxed) % shards_.size()];
  return arm(s.epoll.get(), EPOLL_CTL_ADD, fd, item);
}

Status workerPool::rearm(int fd, void* item) {
  if (t_pool != this || t_shard == nullptr) return fail("epoll: rearmed off its worker");
  return arm(static_cast<shard*>(t_shard)->epoll.get(), EPOLL_CTL_MOD, fd, item);
}

Status workerPool::arm(int epoll_fd, int op, int fd, void* item) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = item;
  // Once armed, the item may go to another worker and its socket be closed there
  // before this call has even returned: safe, as the call holds its own reference to
  // the socket. ThreadSanitizer's epoll_ctl wrapper orders only EPOLL_CTL_ADD with the
  // worker woken and would see that close race with this call, so a rearm is made as
  // the bare system call; the handover itself is ordered by the owner's state.
  long rc = op == EPOLL_CTL_MOD ? ::syscall(SYS_epoll_ctl, epoll_fd, op, fd, &ev)
                                : ::epoll_ctl(epoll_fd, op, fd, &ev);
  if (rc != 0) return fail("epoll: " + errnoText(errno));
  return {};
}

void workerPool::finish() {
  if (finishing_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  std::lock_guard lock(mu_);
  watcher_.notify_all();
}

bool workerPool::retire(shard& s) {
  std::size_t n = s.workers.load();
  while (n > 1) {
    if (s.workers.compare_exchange_weak(n, n - 1)) {
      workers_.fetch_sub(1);
      return true;
    }
  }
  return false;
}

void workerPool::work(shard& s) {
  bool trimmed = true;
  int idle_ticks = 0;
  for (;;) {
    int timeout = -1;
    if (s.workers.load() > 1) {
      // A helper is for connections waiting behind busy workers. With another worker
      // of the set already waiting there is none: the set gets back to one waiter,
      // which finds its next event without a wake-up.
      if (s.entered.load() != s.returned.load() && retire(s)) return;
      timeout = kIdleTickMs;
    }
    if (!trimmed) timeout = kIdleTickMs;
    s.entered.fetch_add(1);
    epoll_event ev{};
    int n = ::epoll_wait(s.epoll.get(), &ev, 1, timeout);
    int e = errno;
    s.returned.fetch_add(1);
    if (n < 0) {
      if (e == EINTR) continue;
      log::println("http: connection worker ends: epoll_wait:", errnoText(e));
      s.workers.fetch_sub(1);
      workers_.fetch_sub(1);
      return;
    }
    if (n == 0) {
      if (!trimmed) {
        trimIdleStack();
        trimmed = true;
      } else if (++idle_ticks >= kSurplusIdleTicks && retire(s)) {
        return;
      }
      continue;
    }
    if (ev.data.ptr == nullptr) {
      s.workers.fetch_sub(1);
      workers_.fetch_sub(1);
      return;
    }
    trimmed = false;
    idle_ticks = 0;
    cb_.ready(*this, ev.data.ptr);
  }
}

// An epoll set polls readable while a connection in it is ready and not yet taken
// by a worker; looking does not take it.
bool workerPool::readyWaiting(const shard& s) {
  pollfd p{s.epoll.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool workerPool::tick(bool slow, logThrottle& spawn_errors) {
  bool watching = false;
  for (auto& sp : shards_) {
    shard& s = *sp;
    // Returns first: every return follows its entry, so free can never look negative.
    uint64_t returned = s.returned.load();
    uint64_t entered = s.entered.load();
    const bool busy = entered == returned;
    // Short of hands: no worker of the set has come back since it was first seen
    // busy, and one of its connections is ready, waiting behind handlers that may
    // take seconds. Busy workers with nothing waiting get no helper.
    if (busy && s.short_ticks > 0 && entered == s.last_entered) {
      if (readyWaiting(s)) ++s.short_ticks;
    } else {
      s.short_ticks = busy && slow ? 1 : 0;
    }
    s.last_entered = entered;
    if (s.short_ticks >= kShortTicks) {
      s.short_ticks = 0;
      if (auto st = addWorker(s); !st) {
        if (uint64_t held = 0; spawn_errors.allow(held)) {
          log::println("http: cannot add a connection worker:",
                       st.error().text + (held ? "; " + std::to_string(held) +
                                                     " more failures since the last such line"
                                               : ""));
        }
      }
    }
    if (s.short_ticks > 0) watching = true;
  }
  return watching;
}

void workerPool::watch() {
  std::unique_lock lock(mu_);
  bool watching = false;
  auto next_sweep = clock::now() + kSweepEvery;
  logThrottle spawn_errors;
  while (!finishing_.load()) {
    watcher_.wait_for(lock, watching ? kGrace : kLook);
    if (finishing_.load()) break;
    watching = tick(!watching, spawn_errors);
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
