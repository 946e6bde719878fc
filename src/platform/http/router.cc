#include "platform/http/router.h"

#include <algorithm>

namespace bugdrop::http {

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
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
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

std::string cleanRoutePath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path[0] != '/') {
    rooted = "/";
    rooted.append(path);
    path = rooted;
  }
  std::string cleaned = cleanPath(path);
  if (path.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

void router::handle(std::string pattern, handler h) {
  for (auto& r : routes_) {
    if (r.pattern == pattern) {
      r.h = std::move(h);
      return;
    }
  }
  routes_.push_back(route{std::move(pattern), std::move(h)});
  // Longest subtree first, so the first prefix that matches is the most specific.
  std::stable_sort(routes_.begin(), routes_.end(), [](const route& a, const route& b) {
    return a.pattern.size() > b.pattern.size();
  });
}

const router::route* router::match(std::string_view path) const {
  for (const auto& r : routes_) {
    if (r.pattern == path) return &r;
  }
  for (const auto& r : routes_) {
    if (r.pattern.ends_with('/') && path.starts_with(r.pattern)) return &r;
  }
  return nullptr;
}

bool router::wantsTrailingSlash(std::string_view path) const {
  if (path.empty() || path.back() == '/') return false;
  for (const auto& r : routes_) {
    if (r.pattern == path) return false;
  }
  for (const auto& r : routes_) {
    if (r.pattern.size() == path.size() + 1 && r.pattern.ends_with('/') &&
        r.pattern.starts_with(path)) {
      return true;
    }
  }
  return false;
}

namespace {

void redirectTo(responseWriter& w, const request& r, std::string_view path) {
  std::string url = escapePath(path);
  if (!r.RawQuery.empty()) url.append("?").append(r.RawQuery);
  redirect(w, r, url, 301);
}

}  // namespace

void router::serve(responseWriter& w, request& r) const {
  if (r.Target == "*") {
    // "OPTIONS *" asks about the server as a whole, which no route answers.
    if (r.VersionMajor > 1 || (r.VersionMajor == 1 && r.VersionMinor >= 1)) {
      w.header().set("Connection", "close");
    }
    w.writeHeader(400);
    return;
  }

  // CONNECT names an authority, not a path: it is routed as it stands.
  if (r.Method == "CONNECT") {
    if (wantsTrailingSlash(r.Path)) return redirectTo(w, r, r.Path + "/");
    const route* hit = match(r.Path);
    if (!hit) return notFound(w, r);
    return hit->h(w, r);
  }

  std::string path = cleanRoutePath(r.Path);
  if (wantsTrailingSlash(path)) return redirectTo(w, r, path + "/");
  // Unclean paths never reach a handler, so ".." cannot slip past a subtree prefix.
  if (path != r.Path) return redirectTo(w, r, path);
  const route* hit = match(path);
  if (!hit) return notFound(w, r);
  hit->h(w, r);
}

}  // namespace bugdrop::http
