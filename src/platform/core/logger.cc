#include "platform/core/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/core/io.h"

namespace bugdrop::log {
namespace {
std::atomic<int> output_fd{2};
}  // namespace

void line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  int n =
      std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out;
  out.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  out.append(prefix, static_cast<std::size_t>(n)).append(message);
  if (out.back() != '\n') out.push_back('\n');
  (void)io::writeToFd(output_fd.load(std::memory_order_relaxed), out);
}

void fatalLine(std::string_view message) {
  line(message);
  std::_Exit(1);
}

int setOutputFd(int fd) { return output_fd.exchange(fd); }

}  // namespace bugdrop::log
