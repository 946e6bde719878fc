#include "platform/core/logger.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/core/io.h"

namespace bugdrop::log {
namespace {

std::atomic<int> output_fd{2};

// Longest first, so a secret that holds another is replaced whole.
std::vector<std::string>& secrets() {
  static std::vector<std::string> list;
  return list;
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

std::string redact(std::string_view message) {
  std::string text(message);
  replaceSecrets(text);
  bool line_end = text.ends_with('\n');
  if (line_end) text.pop_back();
  std::string out;
  out.reserve(text.size() + 1);
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      out.push_back(c);
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.append("\\x").push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  if (line_end) out.push_back('\n');
  return out;
}

void line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  int n =
      std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out;
  std::string shown = redact(message);
  out.reserve(static_cast<std::size_t>(n) + shown.size() + 1);
  out.append(prefix, static_cast<std::size_t>(n)).append(shown);
  if (out.back() != '\n') out.push_back('\n');
  (void)io::writeToFd(output_fd.load(std::memory_order_relaxed), out);
}

void fatalLine(std::string_view message) {
  line(message);
  std::_Exit(1);
}

int setOutputFd(int fd) { return output_fd.exchange(fd); }

}  // namespace bugdrop::log
