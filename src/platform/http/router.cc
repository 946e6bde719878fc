#include "platform/http/router.h"

#include <algorithm>

namespace bugdrop::http {
namespace {

// True when cleanRoutePath(path) == path, as it is for nearly every request.
bool isCleanRoutePath(std::string_view path) {
  if (path == "/") return true;
  if (!path.starts_with('/')) return false;
  if (path.back() == '/') path.remove_suffix(1);
  return path.size() > 1 && isCleanPath(path);
}

}  // namespace

std::string cleanRoutePath(std::string_view path) {
  if (isCleanRoutePath(path)) return std::string(path);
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

  std::string cleaned;
  std::string_view path = r.Path;
  if (!isCleanRoutePath(path)) {
    cleaned = cleanRoutePath(path);
    path = cleaned;
  }
  if (wantsTrailingSlash(path)) return redirectTo(w, r, std::string(path) + "/");
  // Unclean paths never reach a handler, so ".." cannot slip past a subtree prefix.
  if (path != r.Path) return redirectTo(w, r, path);
  const route* hit = match(path);
  if (!hit) return notFound(w, r);
  hit->h(w, r);
}

}  // namespace bugdrop::http
