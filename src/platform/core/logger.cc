#include "platform/core/logger.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/io.h"
#include "platform/core/strings.h"

namespace bugdrop::log {
namespace {

std::atomic<int> output_fd{2};

// Where lines meet on their way out. Lines logged at the same moment share one write:
// a thread that finds no write under way writes everything queued, its own line
// included, and keeps writing while more has come meanwhile; one that finds a write
// under way leaves its line to that writer and goes on. Each write takes the output
// file's position lock, which threads writing their own lines queued on under load.
// Lines stay whole and in the order they were queued; a writer stays only while lines
// come faster than it writes, and a full queue makes loggers wait, as a slow output
// did before.
class outbox {
 public:
  void post(std::string_view text) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queued_.size() < kQueueLimit; });
    queued_.append(text);
    if (writing_) return;
    writing_ = true;
    while (!queued_.empty()) {
      batch_.swap(queued_);
      room_.notify_all();
      lock.unlock();
      (void)io::writeToFd(output_fd.load(std::memory_order_relaxed), batch_);
      emptyKeeping(batch_, kKeptRoom);
      lock.lock();
    }
    writing_ = false;
    emptyKeeping(queued_, kKeptRoom);
    idle_.notify_all();
  }

  // Waits until every line queued so far has been written.
  void flush() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !writing_; });
  }

 private:
  // Lines waiting beyond this make the next logger wait for room.
  static constexpr std::size_t kQueueLimit = 1 << 20;
  static constexpr std::size_t kKeptRoom = 64 * 1024;

  std::mutex mu_;
  std::condition_variable room_;
  std::condition_variable idle_;
  std::string queued_;
  std::string batch_;  // the writer's, while writing_
  bool writing_ = false;
};

// Never destroyed: detached threads may still log while the process exits.
outbox& lines() {
  static outbox* box = new outbox;
  return *box;
}

// Longest first, so a secret that holds another is replaced whole. Never destroyed, as
// the outbox above.
std::vector<std::string>& secrets() {
  static auto* list = new std::vector<std::string>;
  return *list;
}

void replaceSecrets(std::string& text) {
  constexpr std::string_view kHidden = "xxxxx";
  for (const std::string& secret : secrets()) {
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kHidden.size())) {
      text.replace(at, secret.size(), kHidden);
    }
  }
}

}  // namespace

void addSecret(std::string_view secret) {
  if (secret.size() < kMinSecretSize) return;
  auto& list = secrets();
  if (std::ranges::find(list, secret) != list.end()) return;
  auto at =
      std::ranges::find_if(list, [&](const std::string& s) { return s.size() < secret.size(); });
  list.emplace(at, secret);
}

namespace {

// Appends message as redact() yields it. A line without secrets or control bytes,
// the usual case, is copied in one piece.
void appendRedacted(std::string& out, std::string_view message) {
  std::string replaced;
  if (!secrets().empty()) {
    replaced.assign(message);
    replaceSecrets(replaced);
    message = replaced;
  }
  const bool line_end = message.ends_with('\n');
  if (line_end) message.remove_suffix(1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < message.size(); ++i) {
    // Eight bytes at a time while none is a control byte (below 0x20, or 0x7f).
    while (i + 8 <= message.size()) {
      std::uint64_t word;
      std::memcpy(&word, message.data() + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
      const std::uint64_t del = word ^ (kOnes * 0x7f);
      if (((word - kOnes * 0x20) & ~word & kHigh) != 0 || ((del - kOnes) & ~del & kHigh) != 0)
        break;
      i += 8;
    }
    if (i == message.size()) break;
    auto b = static_cast<unsigned char>(message[i]);
    if (b >= 0x20 && b != 0x7f) continue;
    out.append(message.substr(plain, i - plain));
    plain = i + 1;
    if (b == '\r') {
      out.append("\\r");
    } else if (b == '\n') {
      out.append("\\n");
    } else {
      out.append("\\x").push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  out.append(message.substr(plain));
  if (line_end) out.push_back('\n');
}

// The "2024/03/05 14:23:01 " in front of a line, rendered once a second per thread.
std::string_view timePrefix() {
  struct cache {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local cache c;
  std::time_t now = std::time(nullptr);
  if (now != c.second) {
    std::tm local{};
    localtime_r(&now, &local);
    int n =
        std::snprintf(c.text, sizeof c.text, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    c.size = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof c.text - 1) : 0;
    c.second = now;
  }
  return std::string_view(c.text, c.size);
}

}  // namespace

std::string redact(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 1);
  appendRedacted(out, message);
  return out;
}

namespace detail {

// A thread keeps the room of lines up to this long for the next one.
constexpr std::size_t kKeptLineRoom = 4096;

std::string& lineBuffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

void trimLineBuffer(std::string& buffer) {
  if (buffer.capacity() > kKeptLineRoom) std::string().swap(buffer);
}

}  // namespace detail

void line(std::string_view message) {
  std::string_view prefix = timePrefix();
  // Not lineBuffer(): message may be in that one.
  thread_local std::string out;
  out.clear();
  out.reserve(prefix.size() + message.size() + 16);
  out.append(prefix);
  appendRedacted(out, message);
  if (out.back() != '\n') out.push_back('\n');
  lines().post(out);
  detail::trimLineBuffer(out);
}

void fatalLine(std::string_view message) {
  line(message);
  lines().flush();
  std::_Exit(1);
}

int setOutputFd(int fd) {
  // Lines logged before the change go where they were meant to.
  lines().flush();
  return output_fd.exchange(fd);
}

}  // namespace bugdrop::log
