#include "platform/httpclient/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "platform/core/strings.h"
#include "platform/httpclient/proxy.h"
#include "platform/url/url.h"

#ifndef BUGDROP_VERSION
#define BUGDROP_VERSION "dev"
#endif

namespace bugdrop::httpclient {
namespace {

constexpr std::size_t kMaxIdleHandles = 16;

// The time limit as an error text shows it: "300 s", "1.5 s", "250 ms".
std::string durationText(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + " ms";
  std::string s = std::to_string(ms / 1000);
  if (long long rest = ms % 1000) {
    std::string frac = std::to_string(1000 + rest).substr(1);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + " s";
}

// The URL as error texts show it, a password replaced with "***".
// String() escapes "@" inside the userinfo, so the first "@" after "//" ends it.
std::string shownURL(const url::url& u) {
  std::string s = u.String();
  if (!u.has_user || !u.user.password_set) return s;
  auto start = s.find("//");
  auto at = s.find('@', start);
  if (start == std::string::npos || at == std::string::npos) return s;
  return s.substr(0, start + 2) + u.user.username + ":***" + s.substr(at);
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // RFC 9110 5.6.2 token characters.
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

struct transfer {
  clientResponse response;
  bool got_headers = false;
  bool headers_only = false;
  bool stopped_after_headers = false;
  std::size_t header_bytes = 0;
  std::size_t max_header_bytes = 0;
  std::size_t max_body_bytes = 0;
  const char* over_limit = nullptr;  // "header" or "body" once the answer exceeded it
  int line_status = 0;               // the code of the status line being read
  std::stop_token stop;
};

// "HTTP/1.1 200 OK" gives 200 and "200 OK"; over HTTP/2 curl writes "HTTP/2 200",
// which has no reason phrase to keep.
void readStatusLine(transfer& t, std::string_view line) {
  std::size_t space = line.find(' ');
  std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  t.line_status = 0;
  for (std::size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    t.line_status = t.line_status * 10 + (rest[i] - '0');
  }
  bool has_reason = line.starts_with("HTTP/1.") || line.starts_with("HTTP/0.");
  t.response.status_text = has_reason ? std::string(rest) : std::string();
}

// Returning any count other than the one handed in makes libcurl end the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  if (size * n > t->max_body_bytes - t->response.body.size()) {
    t->over_limit = "body";
    return 0;
  }
  t->response.body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  t->header_bytes += size * n;
  if (t->header_bytes > t->max_header_bytes) {
    t->over_limit = "header";
    return 0;
  }
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer's fields do not belong to the final one.
    t->response.headers.clear();
    readStatusLine(*t, line);
    return size * n;
  }
  if (line.empty()) {
    t->got_headers = true;
    if (t->headers_only && t->line_status >= 200) {
      t->stopped_after_headers = true;
      return 0;
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = trimBlanks(line.substr(colon + 1));
  t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

std::string_view userAgent() { return "bugdrop/" BUGDROP_VERSION; }

std::string clientResponse::header(std::string_view name) const {
  for (const field& f : headers) {
    if (equalFold(f.name, name)) return f.value;
  }
  return {};
}

// DNS answers and TLS sessions are shared through one CURLSH, which libcurl supports
// across threads with lock callbacks. Connections are not: libcurl does not support
// sharing its connection cache between concurrent threads, so each easy handle keeps
// its own and idle handles are pooled, which gives keep-alive reuse without sharing.
struct httpClient::state {
  clientOptions options;
  proxyEnvironment proxy_env;
  std::string ca_file;
  std::string ca_dir;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex pool_mutex;
  std::vector<CURL*> idle;

  CURL* take() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* h) {
    // Reset keeps the handle's live connections while forgetting every option.
    curl_easy_reset(h);
    std::lock_guard lock(pool_mutex);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

httpClient::httpClient(clientOptions options) : state_(std::make_unique<state>()) {
  // curl_global_init is not thread-safe; clients are built at start-up on one thread.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  state_->options = std::move(options);
  // libcurl itself ignores these variables; honouring them as OpenSSL's own tools do
  // lets a test (or an operator) supply its own trust anchors.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) state_->ca_file = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) state_->ca_dir = d;
  state_->proxy_env = proxyEnvironment::fromProcess();
  state_->share = curl_share_init();
  if (state_->share) {
    curl_share_setopt(state_->share, CURLSHOPT_USERDATA, state_.get());
    curl_share_setopt(
        state_->share, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
          static_cast<state*>(user)->locks[data].lock();
        });
    curl_share_setopt(
        state_->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
          static_cast<state*>(user)->locks[data].unlock();
        });
    curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

httpClient::~httpClient() {
  for (CURL* h : state_->idle) curl_easy_cleanup(h);
  if (state_->share) curl_share_cleanup(state_->share);
}

Result<clientResponse> httpClient::send(const clientRequest& request) const {
  auto parsed = url::parse(request.url);
  if (!parsed) return fail(parsed.error());
  const url::url& u = *parsed;
  const std::string shown =
      backslashQuoted(request.shown_url.empty() ? shownURL(u) : request.shown_url);
  if (!validHeaderName(request.method)) {
    return fail("invalid method " + backslashQuoted(request.method) + " for " + shown);
  }
  const std::string prefix = request.method + " " + shown + ": ";
  if (u.scheme.empty()) return fail(prefix + "the URL has no scheme (http or https)");
  if (u.scheme != "http" && u.scheme != "https") {
    return fail(prefix + "unsupported URL scheme " + backslashQuoted(u.scheme) +
                " (http or https)");
  }
  if (u.host.empty()) return fail(prefix + "the URL has no host");
  if (request.stop.stop_requested()) return fail(prefix + "request canceled");

  // Header lines are handed to libcurl verbatim, so a line break in a value would
  // start a header of its own; refuse instead of sending something other than asked.
  curl_slist* list = nullptr;
  bool has_accept = false, has_content_type = false, has_user_agent = false;
  for (const field& f : request.headers) {
    if (!validHeaderName(f.name)) {
      curl_slist_free_all(list);
      return fail(prefix + "invalid header name " + backslashQuoted(f.name));
    }
    if (!validHeaderValue(f.value)) {
      curl_slist_free_all(list);
      return fail(prefix + "control character in the value of header " + backslashQuoted(f.name));
    }
    has_accept |= equalFold(f.name, "Accept");
    has_content_type |= equalFold(f.name, "Content-Type");
    has_user_agent |= equalFold(f.name, "User-Agent");
    // "Name;" is libcurl's spelling of a header with an empty value.
    std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    list = curl_slist_append(list, line.c_str());
  }
  const clientOptions& opt = state_->options;
  if (!validHeaderValue(opt.bearer_token)) {
    curl_slist_free_all(list);
    return fail(prefix + "control character in the value of header \"Authorization\"");
  }
  if (!opt.bearer_token.empty()) {
    list = curl_slist_append(list, ("Authorization: Bearer " + opt.bearer_token).c_str());
  }
  // Send only the fields the caller asked for: libcurl would otherwise add a default
  // Accept, a form Content-Type to every POST, and "Expect: 100-continue" to large
  // bodies, which costs a round trip (or a second) with peers that ignore it.
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");

  CURL* h = state_->take();
  if (!h) {
    curl_slist_free_all(list);
    return fail(prefix + "out of memory");
  }
  transfer t;
  t.stop = request.stop;
  t.headers_only = request.headers_only;
  t.max_header_bytes = opt.max_header_bytes;
  t.max_body_bytes = opt.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string target = u.String();
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);

  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy's answer to CONNECT is not the peer's: its head must neither end a
  // headers_only exchange nor show among the answer's fields.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The proxy is chosen here (proxy.h) rather than by libcurl's own reading of the
  // environment, which differs (lower-case http_proxy only, loopback proxied).
  // An empty string makes libcurl connect directly whatever the environment says.
  const std::string proxy = proxyFor(state_->proxy_env, u);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  if (!proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.timeout.count()));
  curl_easy_setopt(h, CURLOPT_SHARE, state_->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (!has_user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent().data());
  if (!state_->ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, state_->ca_file.c_str());
  if (!state_->ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, state_->ca_dir.c_str());
  // An https proxy is verified against the same trust anchors as the destination.
  if (!state_->ca_file.empty()) curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, state_->ca_file.c_str());
  if (!state_->ca_dir.empty()) curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, state_->ca_dir.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (request.stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  char* ip = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  std::string peer_ip = ip ? ip : "";
  // Detach the per-request pointers before the handle goes back to the pool.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  state_->give(h);
  curl_slist_free_all(list);

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped_after_headers)) {
    t.response.status = t.stopped_after_headers ? t.line_status : static_cast<int>(status);
    return std::move(t.response);
  }
  if (t.over_limit) {
    return fail(prefix + "answer from " + u.scheme + "://" + u.host + " has more than " +
                std::to_string(std::string_view(t.over_limit) == "body" ? opt.max_body_bytes
                                                                        : opt.max_header_bytes) +
                " bytes of " + t.over_limit);
  }
  std::string reason;
  // Through a proxy, a failed connection is the proxy's, and the text says so.
  auto proxy_url = proxy.empty() ? Result<url::url>() : url::parse(proxy);
  const url::url& dialed = proxy.empty() || !proxy_url ? u : *proxy_url;
  std::string port = dialed.port();
  if (port.empty())
    port = dialed.scheme == "https" ? "443" : dialed.scheme == "http" ? "80" : "1080";
  std::string host = peer_ip.empty() ? dialed.hostname() : peer_ip;
  std::string host_port =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      reason = (proxy.empty() ? "connect to " : "connect to proxy ") + host_port + ": " +
               (os_errno ? errnoText(static_cast<int>(os_errno)) : toLowerAscii(errbuf));
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      reason = "look up proxy " + dialed.hostname() + ": no such host";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      reason = "look up " + u.hostname() + ": no such host";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      reason = "no complete answer within the time limit of " + durationText(opt.timeout) +
               (t.got_headers ? " (the body was still arriving)" : " (no answer head yet)");
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      reason = "request canceled";
      break;
    case CURLE_GOT_NOTHING:
      reason = "connection closed without an answer";
      break;
    default:
      reason = toLowerAscii(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  return fail(prefix + reason);
}

}  // namespace bugdrop::httpclient
