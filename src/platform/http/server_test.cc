#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/logger.h"
#include "platform/http/router.h"

namespace bugdrop::http {
namespace {

// What the test handlers tell the tests from the server's threads.
struct observations {
  std::mutex mu;
  std::promise<void> release_block;
  std::shared_future<void> block_released = release_block.get_future().share();
  std::promise<std::string> stream_error;
  std::promise<bool> stream_cancelled;
  std::promise<std::string> file_error;
  // /hold: handlers that wait together until the test lets them go.
  std::condition_variable held_changed;
  int held = 0;
  bool let_go = false;
};

observations& seen() {
  static observations o;
  return o;
}

// An 8 MiB file whose bytes differ from their neighbours, so a region sent from the
// wrong offset shows.
const std::string& fileContent() {
  static const std::string content = [] {
    std::string c(8u << 20, '\0');
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i * 7 + i / 251);
    return c;
  }();
  return content;
}

const std::string& filePath() {
  static const std::string path = [] {
    std::string p = ::testing::TempDir() + "server_test_file_XXXXXX";
    int fd = ::mkstemp(p.data());
    std::string_view rest = fileContent();
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return p;
  }();
  return path;
}

std::string describeLength(const request& r) {
  return r.ContentLength ? std::to_string(*r.ContentLength) : "none";
}

router testRoutes() {
  router rt;
  rt.handle("/hello", [](responseWriter& w, request&) { (void)w.write("ok"); });
  // Writes n bytes in pieces of at most p (default: one write).
  rt.handle("/size", [](responseWriter& w, request& r) {
    std::size_t n = std::stoul(queryValue(r.RawQuery, "n"));
    std::string p = queryValue(r.RawQuery, "p");
    std::size_t piece = p.empty() ? n : std::stoul(p);
    std::string body(n, 'x');
    for (std::size_t i = 0; i < n; i += piece) {
      (void)w.write(std::string_view(body).substr(i, piece));
    }
  });
  rt.handle("/declared", [](responseWriter& w, request&) {
    w.header().set("Content-Length", "10000");
    (void)w.write(std::string(10000, 'd'));
  });
  // Sends n bytes of the file from off, after the text of pre, announcing the
  // length declared when given.
  rt.handle("/file", [](responseWriter& w, request& r) {
    int fd = ::open(filePath().c_str(), O_RDONLY | O_CLOEXEC);
    std::string declared = queryValue(r.RawQuery, "declared");
    if (!declared.empty()) w.header().set("Content-Length", declared);
    if (std::string pre = queryValue(r.RawQuery, "pre"); !pre.empty()) (void)w.write(pre);
    auto s = w.sendFile(fd, std::stoll(queryValue(r.RawQuery, "off")),
                        std::stoll(queryValue(r.RawQuery, "n")));
    if (queryValue(r.RawQuery, "report") == "1") {
      seen().file_error.set_value(s ? "" : s.error().text);
    }
    ::close(fd);
  });
  rt.handle("/flush", [](responseWriter& w, request&) {
    (void)w.write("a");
    w.flush();
    (void)w.write("b");
  });
  rt.handle("/status", [](responseWriter& w, request& r) {
    w.writeHeader(std::stoi(queryValue(r.RawQuery, "code")));
    (void)w.write("not sent");
  });
  rt.handle("/echo", [](responseWriter& w, request& r) {
    w.header().set("X-Length", describeLength(r));
    w.header().set("X-Has-Content-Length", r.Header.has("Content-Length") ? "yes" : "no");
    auto body = io::readAll(*r.Body);
    if (!body) return error(w, body.error().text, 400);
    (void)w.write(*body);
  });
  // The request line and every field as the handler got them, one per line.
  rt.handle("/fields", [](responseWriter& w, request& r) {
    std::string out = r.Method + " " + r.Target + "\n";
    for (const auto& f : r.Header.fields()) out += f.name + ": " + f.value + "\n";
    (void)w.write(out);
  });
  // Refuses at once and then drains, as the submission gate does.
  rt.handle("/early", [](responseWriter& w, request& r) {
    error(w, "Content too large", 413);
    (void)io::readAll(*r.Body);
  });
  rt.handle("/early-flushed", [](responseWriter& w, request& r) {
    error(w, "Content too large", 413);
    w.flush();
    (void)io::readAll(*r.Body);
  });
  rt.handle("/block", [](responseWriter& w, request&) {
    seen().block_released.wait();
    (void)w.write("released");
  });
  rt.handle("/hold", [](responseWriter& w, request&) {
    std::unique_lock lock(seen().mu);
    ++seen().held;
    seen().held_changed.notify_all();
    seen().held_changed.wait(lock, [] { return seen().let_go; });
    lock.unlock();
    (void)w.write("held");
  });
  rt.handle("/throw",
            [](responseWriter&, request&) -> void { throw std::runtime_error("handler blew up"); });
  rt.handle("/stream", [](responseWriter& w, request& r) {
    std::string block(64 * 1024, 's');
    for (;;) {
      auto s = w.write(block);
      if (!s) {
        // Later writes fail the same way.
        bool again_fails = !w.write("x");
        seen().stream_cancelled.set_value(r.Context.stop_requested() && again_fails);
        seen().stream_error.set_value(s.error().text);
        return;
      }
    }
  });
  return rt;
}

class serverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = server::listen("127.0.0.1:0");
    ASSERT_TRUE(s) << s.error().text;
    port_ = s->port();
    running_ = std::make_unique<server>(std::move(*s));
    // The handler owns its routes: a connection thread may outlive the suite.
    auto routes = std::make_shared<const router>(testRoutes());
    serving_ = std::thread([routes] {
      Error e = running_->serve([routes](responseWriter& w, request& r) { routes->serve(w, r); });
      EXPECT_EQ(e.text, "") << "serve() ends only when stopped";
    });
  }

  // Every connection must end before the server and the observations go away.
  static void TearDownTestSuite() {
    running_->stop();
    serving_.join();
    EXPECT_EQ(running_->drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)), 0u);
    running_.reset();
  }

  // A client connection with a receive time-out, so a hanging server fails the test.
  struct client {
    int fd = -1;
    std::string pending;  // bytes received but not yet handed out

    explicit client(int port) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error("connect failed");
      }
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~client() {
      if (fd >= 0) ::close(fd);
    }
    void send(std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    // Reads more bytes into pending; false at the end of the stream or a time-out.
    bool more() {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    std::string readUntil(std::string_view marker) {
      while (pending.find(marker) == std::string::npos) {
        if (!more()) return std::exchange(pending, {});
      }
      std::size_t end = pending.find(marker) + marker.size();
      std::string out = pending.substr(0, end);
      pending.erase(0, end);
      return out;
    }
    std::string readAll() {
      while (more()) {
      }
      return std::exchange(pending, {});
    }
    // True when the server has closed the connection (and sent nothing more).
    bool closedByServer() { return !more() && pending.empty(); }
  };

  struct response {
    int status = 0;
    std::map<std::string, std::string> fields;  // names lower-cased
    std::string body;
    std::string framing;  // "length", "chunked" or "close"
    bool has(const std::string& name) const { return fields.count(name) > 0; }
  };

  // Reads one answer as a client would frame it.
  static response readResponse(client& c, bool head = false) {
    response r;
    std::string header = c.readUntil("\r\n\r\n");
    if (header.empty()) return r;
    r.status = std::stoi(header.substr(9, 3));
    std::size_t pos = header.find("\r\n") + 2;
    while (pos + 2 < header.size()) {
      std::size_t end = header.find("\r\n", pos);
      std::string line = header.substr(pos, end - pos);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.fields[name] = line.substr(colon + 2);
      pos = end + 2;
    }
    bool no_body = head || r.status == 204 || r.status == 304 || r.status / 100 == 1;
    if (no_body) {
      r.framing = r.has("content-length") ? "length" : "none";
    } else if (r.has("transfer-encoding")) {
      r.framing = "chunked";
      for (;;) {
        std::string size_line = c.readUntil("\r\n");
        std::size_t size = std::stoul(size_line, nullptr, 16);
        while (c.pending.size() < size + 2 && c.more()) {
        }
        r.body += c.pending.substr(0, size);
        c.pending.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (r.has("content-length")) {
      r.framing = "length";
      std::size_t size = std::stoul(r.fields["content-length"]);
      while (c.pending.size() < size && c.more()) {
      }
      r.body = c.pending.substr(0, size);
      c.pending.erase(0, size);
    } else {
      r.framing = "close";
      r.body = c.readAll();
    }
    return r;
  }

  static response roundTrip(client& c, const std::string& raw, bool head = false) {
    c.send(raw);
    return readResponse(c, head);
  }

  static int port_;
  static std::unique_ptr<server> running_;
  static std::thread serving_;
};

int serverTest::port_ = 0;
std::unique_ptr<server> serverTest::running_;
std::thread serverTest::serving_;

TEST_F(serverTest, KeepAliveByVersionAndConnectionHeader) {
  struct Case {
    std::string label, request;
    bool kept;
    std::string connection;  // the answer's Connection header, "" when absent
  } cases[] = {
      {"1.1 default", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", true, ""},
      {"1.1 close", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, "close"},
      {"1.0 default", "GET /hello HTTP/1.0\r\n\r\n", false, ""},
      {"1.0 keep-alive", "GET /hello HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true,
       "keep-alive"},
      // No length to delimit it: the only end a 1.0 client understands is the close.
      {"1.0 keep-alive, long body", "GET /size?n=5000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       false, ""},
  };
  for (const auto& c : cases) {
    client cl(port_);
    response r = roundTrip(cl, c.request);
    ASSERT_EQ(r.status, 200) << c.label;
    EXPECT_EQ(r.has("connection") ? r.fields["connection"] : "", c.connection) << c.label;
    if (c.kept) {
      response again = roundTrip(cl, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(again.body, "ok") << c.label;
    } else {
      EXPECT_TRUE(r.framing == "close" || cl.closedByServer()) << c.label;
    }
  }
}

TEST_F(serverTest, FramingAroundTheAnswerBuffer) {
  struct Case {
    std::string target, version;
    std::string framing;
    std::size_t size;
  } cases[] = {
      {"/size?n=0", "1.1", "length", 0},
      {"/size?n=2048", "1.1", "length", 2048},
      {"/size?n=2048&p=100", "1.1", "length", 2048},
      {"/size?n=2049", "1.1", "chunked", 2049},
      {"/size?n=100000&p=1000", "1.1", "chunked", 100000},
      {"/size?n=2049", "1.0", "close", 2049},
      {"/declared", "1.1", "length", 10000},
      {"/flush", "1.1", "chunked", 2},
  };
  for (const auto& c : cases) {
    client cl(port_);
    response r = roundTrip(cl, "GET " + c.target + " HTTP/" + c.version + "\r\nHost: x\r\n\r\n");
    ASSERT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.framing, c.framing) << c.target << " " << c.version;
    EXPECT_EQ(r.body.size(), c.size) << c.target;
    EXPECT_FALSE(r.has("content-length") && r.has("transfer-encoding")) << c.target;
    // Only a non-empty body is labelled.
    EXPECT_EQ(r.has("content-type"), c.size > 0) << c.target;
    if (c.size > 0) {
      EXPECT_EQ(r.fields["content-type"], "text/plain; charset=utf-8");
    }
    EXPECT_TRUE(std::regex_match(
        r.fields["date"],
        std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
        << r.fields["date"];
  }
}

TEST_F(serverTest, HeadAndBodilessStatusesSendNoBody) {
  client cl(port_);
  response head = roundTrip(cl, "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.fields["content-length"], "2");
  response big = roundTrip(cl, "HEAD /size?n=5000 HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_FALSE(big.has("transfer-encoding"));
  for (std::string code : {"204", "304"}) {
    response r = roundTrip(cl, "GET /status?code=" + code + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(std::to_string(r.status), code);
    EXPECT_FALSE(r.has("content-length")) << code;
    EXPECT_FALSE(r.has("transfer-encoding")) << code;
  }
  // Had any of these leaked body bytes, this answer would not parse.
  EXPECT_EQ(roundTrip(cl, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok");
}

TEST_F(serverTest, FileRegionsGoOutExactly) {
  const std::string& content = fileContent();
  const std::size_t size = content.size();
  struct Case {
    std::string label, query;
    bool head;
    std::string framing, body;
    bool kept;
  } cases[] = {
      {"region", "off=1000&n=200000&declared=200000", false, "length", content.substr(1000, 200000),
       true},
      {"whole file", "off=0&n=" + std::to_string(size) + "&declared=" + std::to_string(size), false,
       "length", content, true},
      {"small region", "off=5&n=100&declared=100", false, "length", content.substr(5, 100), true},
      {"after held bytes", "off=7&n=300000&declared=300005&pre=hello", false, "length",
       "hello" + content.substr(7, 300000), true},
      {"no length", "off=3&n=100000", false, "chunked", content.substr(3, 100000), true},
      {"head", "off=0&n=200000&declared=200000", true, "length", "", true},
      // The file ends 50000 bytes into the region: the body stops there and the
      // connection, whose framing is now lost, is closed.
      {"file shorter than announced",
       "off=" + std::to_string(size - 50000) + "&n=100000&declared=100000", false, "length",
       content.substr(size - 50000), false},
  };
  for (const auto& c : cases) {
    client cl(port_);
    std::string method = c.head ? "HEAD" : "GET";
    cl.send(method + " /file?" + c.query + " HTTP/1.1\r\nHost: x\r\n\r\n");
    response r = readResponse(cl, c.head);
    ASSERT_EQ(r.status, 200) << c.label;
    EXPECT_EQ(r.framing, c.framing) << c.label;
    EXPECT_TRUE(r.body == c.body) << c.label << ": got " << r.body.size() << " bytes, want "
                                  << c.body.size();
    if (c.kept) {
      EXPECT_EQ(roundTrip(cl, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok") << c.label;
    } else {
      EXPECT_TRUE(cl.closedByServer()) << c.label;
    }
  }
}

TEST_F(serverTest, FileSentToAGoneClientFailsWithoutEndingTheProcess) {
  auto error = seen().file_error.get_future();
  {
    client cl(port_);
    int small = 4096;
    ::setsockopt(cl.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string n = std::to_string(fileContent().size());
    cl.send("GET /file?off=0&report=1&n=" + n + "&declared=" + n + " HTTP/1.1\r\nHost: x\r\n\r\n");
    cl.readUntil("\r\n\r\n");
  }
  ASSERT_EQ(error.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string text = error.get();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(write to 127\.0\.0\.1:\d+: (broken pipe|connection reset by peer))")))
      << text;
  client cl(port_);
  EXPECT_EQ(roundTrip(cl, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok");
}

TEST_F(serverTest, ConnectionIdleWhileTheWorkersShedTheirStacksServesOn) {
  client cl(port_);
  EXPECT_EQ(roundTrip(cl, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi").body,
            "hi");
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(roundTrip(cl, "GET /size?n=5000&p=7 HTTP/1.1\r\nHost: x\r\n\r\n").body.size(), 5000u);
  }
}

// Requests on one connection whose fields take from a few bytes to far more than a
// usual header: each handler sees exactly its own request's fields, none left over
// from or overwritten by the one before.
TEST_F(serverTest, FieldsOfLargeAndSmallHeadersReachTheHandlerIntact) {
  client cl(port_);
  for (std::size_t big : {0, 3000, 9000, 0, 40000, 10}) {
    // Blanks and tabs around a value are not part of it.
    std::string fields = "Host: x\r\nX-Blanks: \t a b\t \r\n";
    std::string expected = "GET /fields?big=" + std::to_string(big) + "\nHost: x\nX-Blanks: a b\n";
    for (int i = 0; i < 6; ++i) {
      std::string name = "X-F" + std::to_string(i);
      std::string value(i % 2 ? big : 3, static_cast<char>('a' + i));
      fields += name + ": " + value + "\r\n";
      expected += name + ": " + value + "\n";
    }
    EXPECT_EQ(
        roundTrip(cl, "GET /fields?big=" + std::to_string(big) + " HTTP/1.1\r\n" + fields + "\r\n")
            .body,
        expected)
        << big;
  }
}

TEST_F(serverTest, PipelinedRequestsAreAnsweredInOrder) {
  client cl(port_);
  cl.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /size?n=7 HTTP/1.1\r\nHost: x\r\n\r\n"
      "\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(readResponse(cl).body, "abc");
  EXPECT_EQ(readResponse(cl).body, "xxxxxxx");
  EXPECT_EQ(readResponse(cl).body, "ok");
}

// A burst larger than one read of the socket: after the requests in the buffer are
// answered, the rest still waits in the socket and brings no edge of its own.
TEST_F(serverTest, PipelinedBurstLargerThanOneReadIsAnsweredWhole) {
  constexpr int kRequests = 300;
  const std::string one =
      "GET /size?n=3 HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000, 'p') + "\r\n\r\n";
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += one;
  client cl(port_);
  std::thread sender([&] { cl.send(burst); });
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    if (readResponse(cl).body != "xxx") break;
  }
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

// Many clients at once, each pipelining requests in pieces cut at random places (so
// edges arrive while a worker still serves the connection) and some closing before
// they read their answers (so a connection ends while late events for it are queued).
// Every answer read must be whole and in order, and every connection must end.
TEST_F(serverTest, ManyClientsPipeliningAndClosingAtOnce) {
  constexpr int kThreads = 12, kConnectionsEach = 15, kRequests = 6;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rnd(static_cast<unsigned>(t));
      for (int i = 0; i < kConnectionsEach; ++i) {
        client cl(port_);
        std::string all;
        for (int r = 0; r < kRequests; ++r) {
          all += "GET /size?n=" + std::to_string(r + 1) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        }
        for (std::size_t at = 0; at < all.size();) {
          std::size_t n = std::min<std::size_t>(all.size() - at, 1 + rnd() % 40);
          cl.send(std::string_view(all).substr(at, n));
          at += n;
          if (rnd() % 4 == 0) std::this_thread::yield();
        }
        if (i % 3 == 2) continue;  // gone without reading
        for (int r = 0; r < kRequests; ++r) {
          if (readResponse(cl).body != std::string(static_cast<std::size_t>(r + 1), 'x')) {
            ++wrong;
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running_->openConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(running_->openConnections(), 0u) << "connections left open after their clients";
}

// A body long enough to be read from the socket while the worker holds the
// connection, which then hears no edges of its own: the next request must still be
// served, whether it comes after the answer or right behind the body.
TEST_F(serverTest, RequestAfterABodyReadFromTheSocketIsServed) {
  const std::string body(300 * 1024, 'b');
  const std::string upload =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  const std::string next = "GET /size?n=4 HTTP/1.1\r\nHost: x\r\n\r\n";
  for (bool pipelined : {false, true}) {
    client cl(port_);
    std::thread sender([&] {
      cl.send(upload);
      for (std::size_t at = 0; at < body.size(); at += 16 * 1024) {
        cl.send(std::string_view(body).substr(at, 16 * 1024));
      }
      if (pipelined) cl.send(next);
    });
    response echoed = readResponse(cl);
    sender.join();
    EXPECT_EQ(echoed.body.size(), body.size()) << "pipelined " << pipelined;
    if (!pipelined) cl.send(next);
    EXPECT_EQ(readResponse(cl).body, "xxxx") << "pipelined " << pipelined;
  }
}

TEST_F(serverTest, RequestBodyFraming) {
  struct Case {
    std::string label, request, body, length, has_cl;
    bool reusable = true;  // framing that two readers could take differently closes
  } cases[] = {
      {"length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "hello", "5",
       "yes"},
      {"chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n",
       "hello world", "none", "no"},
      // The chunks decide; the length is dropped, as if never sent.
      {"chunked with length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       "hello", "none", "no", false},
      {"empty length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: \r\n\r\n", "", "none",
       "no", false},
      {"no length", "POST /echo HTTP/1.1\r\nHost: x\r\n\r\n", "", "none", "no"},
  };
  for (const auto& c : cases) {
    client cl(port_);
    response r = roundTrip(cl, c.request);
    EXPECT_EQ(r.status, 200) << c.label;
    EXPECT_EQ(r.body, c.body) << c.label;
    EXPECT_EQ(r.fields["x-length"], c.length) << c.label;
    EXPECT_EQ(r.fields["x-has-content-length"], c.has_cl) << c.label;
    if (c.reusable) {
      // The body was framed right: the connection carries the next request.
      EXPECT_EQ(roundTrip(cl, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok") << c.label;
    } else {
      EXPECT_EQ(r.fields["connection"], "close") << c.label;
      cl.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(cl.readAll(), "") << c.label;
    }
  }
}

TEST_F(serverTest, BodyCutShortIsAReadError) {
  client cl(port_);
  cl.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  ::shutdown(cl.fd, SHUT_WR);
  response r = readResponse(cl);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "unexpected EOF\n");
}

TEST_F(serverTest, ContinueIsSentAtTheFirstBodyReadOnly) {
  // The handler reads: "100 Continue" comes before the client sends anything more.
  {
    client cl(port_);
    cl.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(cl.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    cl.send("body");
    response r = readResponse(cl);
    EXPECT_EQ(r.body, "body");
    EXPECT_EQ(roundTrip(cl, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok");
  }
  // An early refusal reaches the client without the body ever being sent or asked for,
  // and the connection ends since the body may still follow.
  for (std::string target : {"/early", "/early-flushed", "/hello"}) {
    client cl(port_);
    cl.send("POST " + target +
            " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n");
    std::string all = cl.readAll();
    EXPECT_EQ(all.find("100 Continue"), std::string::npos) << target << all;
    EXPECT_TRUE(all.starts_with(target == "/hello" ? "HTTP/1.1 200 " : "HTTP/1.1 413 "))
        << target << all;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << target << all;
  }
}

TEST_F(serverTest, FlushedRefusalIsCompleteWhileTheBodyIsStillDrained) {
  // A client that stops uploading on an early answer must be able to read it to its
  // end while the handler still waits for the rest of the body.
  client cl(port_);
  cl.send("POST /early-flushed HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
          std::string(1000, 'b'));
  response r = readResponse(cl);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.framing, "length");
  EXPECT_EQ(r.body, "Content too large\n");
}

TEST_F(serverTest, UnreadBodyIsDrainedAfterTheAnswer) {
  client cl(port_);
  std::string body(300000, 'b');
  cl.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n");
  // The answer comes before the body is sent: the server does not wait for it.
  response r = readResponse(cl);
  EXPECT_EQ(r.body, "ok");
  cl.send(body);
  EXPECT_EQ(roundTrip(cl, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok");
}

TEST_F(serverTest, RefusalsCloseTheConnection) {
  std::string huge_field = "X-Big: " + std::string(70 * 1024, 'a') + "\r\n";
  std::string many_fields;
  for (int i = 0; i < 20; ++i)
    many_fields += "X-F" + std::to_string(i) + ": " + std::string(60000, 'f') + "\r\n";
  struct Case {
    std::string label, request, status_line, body;
  } cases[] = {
      // The second request hides in a body Beast would take as empty.
      {"unknown coding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
      {"coding list",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
      {"huge field", "GET /hello HTTP/1.1\r\n" + huge_field + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"huge header", "GET /hello HTTP/1.1\r\n" + many_fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      {"two lengths", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    client cl(port_);
    cl.send(c.request);
    std::string all = cl.readAll();
    EXPECT_TRUE(all.starts_with(c.status_line + "\r\n")) << c.label << ": " << all.substr(0, 200);
    EXPECT_NE(all.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
        << c.label;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << c.label;
    EXPECT_TRUE(all.ends_with("\r\n\r\n" + c.body)) << c.label << ": " << all.substr(0, 200);
    EXPECT_EQ(all.find("HTTP/1.1 200"), std::string::npos) << c.label;
  }
}

TEST_F(serverTest, BlockedHandlerDoesNotDelayOthers) {
  client blocked(port_);
  blocked.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  client other(port_);
  EXPECT_EQ(roundTrip(other, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok");
  seen().release_block.set_value();
  EXPECT_EQ(readResponse(blocked).body, "released");
}

TEST_F(serverTest, HandlersBlockingEveryWorkerDoNotStopNewRequests) {
  // The server starts a worker per CPU it may use; one handler more than that must
  // still run, and a request after them all be answered, while none returns.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int blocking = CPU_COUNT(&set) + 1;
  std::vector<std::unique_ptr<client>> holders;
  for (int i = 0; i < blocking; ++i) {
    holders.push_back(std::make_unique<client>(port_));
    holders.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  {
    std::unique_lock lock(seen().mu);
    EXPECT_TRUE(seen().held_changed.wait_for(lock, std::chrono::seconds(20),
                                             [&] { return seen().held == blocking; }))
        << seen().held << " of " << blocking << " handlers running";
  }
  client other(port_);
  EXPECT_EQ(roundTrip(other, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok");
  {
    std::lock_guard lock(seen().mu);
    seen().let_go = true;
  }
  seen().held_changed.notify_all();
  for (auto& h : holders) EXPECT_EQ(readResponse(*h).body, "held");
}

TEST_F(serverTest, ExceptionInHandlerEndsOnlyItsConnection) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int old = log::setOutputFd(fds[1]);
  {
    client cl(port_);
    cl.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(cl.readAll(), "");
  }
  // The connection may end before its thread has logged: wait for the line, then
  // take the log back, so that no write can reach the pipe being closed.
  std::string logged;
  char buf[512];
  while (!logged.ends_with('\n')) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    logged.append(buf, static_cast<std::size_t>(n));
  }
  log::setOutputFd(old);
  ::close(fds[1]);
  ::close(fds[0]);
  EXPECT_TRUE(std::regex_search(
      logged, std::regex(R"(http: exception while serving 127\.0\.0\.1:\d+: handler blew up\n$)")))
      << logged;
  client cl(port_);
  EXPECT_EQ(roundTrip(cl, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok");
}

TEST_F(serverTest, WritesToAGoneClientFailAndCancelTheRequest) {
  auto error = seen().stream_error.get_future();
  auto cancelled = seen().stream_cancelled.get_future();
  {
    client cl(port_);
    int small = 4096;
    ::setsockopt(cl.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    cl.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    cl.readUntil("\r\n\r\n");
    // Closing with unread data resets the connection.
  }
  ASSERT_EQ(error.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string text = error.get();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(write to 127\.0\.0\.1:\d+: (broken pipe|connection reset by peer))")))
      << text;
  EXPECT_TRUE(cancelled.get());
}

TEST(serverListen, ErrorsAsStartUpLogsThem) {
  auto first = server::listen("127.0.0.1:0");
  ASSERT_TRUE(first);
  EXPECT_GT(first->port(), 0);
  std::string busy = "127.0.0.1:" + std::to_string(first->port());
  auto second = server::listen(busy);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "listen on " + busy + ": bind: address already in use");

  struct Case {
    std::string address, error;
  } cases[] = {
      {"9110", "listen: address 9110: missing port in address"},
      {"a:b:c", "listen: address a:b:c: too many colons in address"},
      {"127.0.0.1:70000", "listen on 127.0.0.1:70000: invalid port"},
      {"127.0.0.1:nosuchservice",
       "listen on 127.0.0.1:nosuchservice: unknown port name \"nosuchservice\""},
  };
  for (const auto& c : cases) {
    auto s = server::listen(c.address);
    ASSERT_FALSE(s) << c.address;
    EXPECT_EQ(s.error().text, c.error);
  }
  EXPECT_TRUE(server::listen("localhost:0"));
  EXPECT_TRUE(server::listen(":0"));
}

}  // namespace
}  // namespace bugdrop::http
