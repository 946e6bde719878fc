#include "main/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/background.h"
#include "platform/core/logger.h"

namespace bugdrop::start {
namespace {

using clock = std::chrono::steady_clock;

// How long handlers cut off at the end of the grace get to clean up.
constexpr auto kCleanupTime = std::chrono::seconds(5);
constexpr auto kSecondSignalCleanup = std::chrono::seconds(1);

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::string signalName(int signo) { return signo == SIGINT ? "SIGINT" : "SIGTERM"; }

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void serveUntilStopped(http::server& s, const http::handler& h, const http::serverLimits& limits,
                       std::chrono::seconds grace) {
  static std::atomic<int> received{0};
  // Whoever takes it first ends the process: the graceful end or a second signal.
  static std::mutex ending;
  static bool forced = false;
  // Waits for the signals for the rest of the process's life.
  std::thread([&s] {
    sigset_t set = stopSignals();
    int signo = 0;
    if (sigwait(&set, &signo) != 0) return;
    received.store(signo);
    s.stop();
    if (sigwait(&set, &signo) != 0) return;
    std::lock_guard lock(ending);
    forced = true;
    // At once, but not leaving half-written reports behind: what runs is cut off, and
    // its handlers get a moment to remove what they started.
    const std::size_t requests = s.openConnections();
    const std::size_t sends = background::inFlight();
    s.cutOff();
    (void)s.drain(clock::now() + kSecondSignalCleanup);
    log::println("Stopping at once on a second " + signalName(signo) + ";",
                 counted(requests, "request", "requests") + " and " +
                     counted(sends, "background send", "background sends") + " cut off");
    std::_Exit(1);
  }).detach();

  Error stopped = s.serve(h, limits);
  const int signo = received.load();
  if (signo == 0) log::fatal(stopped);

  const auto deadline = clock::now() + grace;
  std::size_t requests = s.drain(deadline);
  std::size_t sends = background::waitIdle(deadline);
  if (requests > 0) {
    s.cutOff();
    (void)s.drain(clock::now() + kCleanupTime);
  }
  std::unique_lock lock(ending);
  if (forced) {
    lock.unlock();
    for (;;) pause();  // the signal watcher is ending the process
  }
  if (requests == 0 && sends == 0) {
    log::println("Stopped on " + signalName(signo) + "; nothing was in flight");
  } else {
    log::println("Stopped on " + signalName(signo) + "; cut off in flight:",
                 counted(requests, "request", "requests") + ", " +
                     counted(sends, "background send", "background sends"));
  }
  // Detached threads (webhook sends, the index) may still run: end without running
  // static destructors under them.
  std::_Exit(0);
}

}  // namespace bugdrop::start
