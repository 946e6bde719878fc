/*
 * Cleans paths as text alone, without asking the file system, so symbolic links are not resolved.
 * cleanPath() builds the result element by element, while isCleanPath() walks the path once and
 * stops at the first thing cleaning would change. A rule changed in one must change in the other.
 */
#include "platform/core/path.h"

namespace bugdrop {

bool isCleanPath(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/" || path == ".") return true;
  if (path.back() == '/') return false;
  std::size_t at = path[0] == '/' ? 1 : 0;
  // A relative path may start with ".." elements, which nothing before them removes.
  bool leading = at == 0;
  // For "a/b", at goes 0, 2, 4 and passes the size of 3, which ends the loop.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(at, end - at);
    if (element.empty() || element == ".") return false;
    if (element == "..") {
      if (!leading) return false;
    } else {
      leading = false;
    }
    at = end + 1;
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // out[0, dotdot) cannot be removed by a "..": the root, or leading ".." elements
  // of a relative path.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last element with the slash before it: "abc/def" becomes "abc". For "/abc" the
      // cut stops at dotdot, 1, and keeps the root.
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Protects the ".." just written: "a/../../b" goes "a", "", "..", "../b".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace bugdrop
