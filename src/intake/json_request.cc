#include "intake/json_request.h"

#include <algorithm>
#include <cstring>

#include "intake/store.h"
#include "platform/core/logger.h"
#include "platform/json/json_reader.h"

namespace bugdrop::intake {
namespace {

// Compares a client's key with one of our (lower-case ASCII) key names: ASCII letters
// match ignoring case, and U+017F (long s) and U+212A (Kelvin sign) fold to "s" and
// "k", the two non-ASCII letters whose simple case folding lands in ASCII.
bool keyMatches(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(want)) return false;
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xc5\xbf") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

enum class field { none, text, app, version, userAgent, logs, data, labels, id, lines };

constexpr std::pair<std::string_view, field> kBodyKeys[] = {
    {"text", field::text},       {"app", field::app},
    {"version", field::version}, {"user_agent", field::userAgent},
    {"logs", field::logs},       {"data", field::data},
    {"labels", field::labels},
};
constexpr std::pair<std::string_view, field> kLogKeys[] = {{"id", field::id},
                                                           {"lines", field::lines}};

template <std::size_t N>
field lookup(const std::pair<std::string_view, field> (&keys)[N], std::string_view key) {
  // An exact match wins over a folded one; with key names that differ in more than
  // case, the folded comparison alone would already be unambiguous.
  for (const auto& [name, f] : keys)
    if (key == name) return f;
  for (const auto& [name, f] : keys)
    if (keyMatches(key, name)) return f;
  return field::none;
}

std::string_view keyName(field f) {
  for (const auto& [name, g] : kBodyKeys)
    if (g == f) return name;
  for (const auto& [name, g] : kLogKeys)
    if (g == f) return name;
  return "";
}

// Fills a jsonPayload from the reader's events. A repeated key decodes onto what the
// earlier one left: an array fills the elements already there and then cuts the list
// to its own length, an object merges into the map already there, null clears a list
// or map and leaves a string alone. After the first wrong type the events are only
// consumed, so that a later syntax error is still the one reported: a document that
// is not JSON at all says so before any complaint about its contents.
class payloadDecoder final : public json::handler {
 public:
  explicit payloadDecoder(jsonPayload& out) : out_(out) {}

  const std::optional<std::string>& typeError() const { return error_; }

  void null() override {
    if (skipping()) return;
    frame& f = stack_.back();
    switch (f.kind) {
      case ctx::root:
        return;
      case ctx::body:
        switch (f.pending) {
          case field::logs:
            out_.Logs.clear();
            return;
          case field::data:
            out_.Data.clear();
            return;
          case field::labels:
            out_.Labels.reset();
            return;
          default:
            return;
        }
      case ctx::logs:
        if (f.index >= out_.Logs.size()) out_.Logs.emplace_back();
        ++f.index;
        return;
      case ctx::labels:
        if (f.index >= out_.Labels->size()) out_.Labels->emplace_back();
        ++f.index;
        return;
      case ctx::data:
        out_.Data[data_key_].clear();
        return;
      case ctx::logEntry:
        return;
    }
  }
  void boolean(bool) override { scalar("a boolean"); }
  void number(std::string_view) override { scalar("a number"); }

  void string(std::string_view s) override {
    if (skipping()) return;
    frame& f = stack_.back();
    switch (f.kind) {
      case ctx::body:
        switch (f.pending) {
          case field::text:
            out_.Text = s;
            return;
          case field::app:
            out_.AppName = s;
            return;
          case field::version:
            out_.Version = s;
            return;
          case field::userAgent:
            out_.UserAgent = s;
            return;
          case field::none:
            return;
          default:
            break;
        }
        break;
      case ctx::logEntry:
        if (f.pending == field::id) out_.Logs[f.index].ID = s;
        if (f.pending == field::lines) out_.Logs[f.index].Lines = s;
        return;
      case ctx::data:
        out_.Data[data_key_] = std::string(s);
        return;
      case ctx::labels: {
        auto& labels = *out_.Labels;
        if (f.index < labels.size()) {
          labels[f.index] = std::string(s);
        } else {
          labels.emplace_back(s);
        }
        ++f.index;
        return;
      }
      default:
        break;
    }
    mismatch("a string");
  }

  void startObject() override {
    if (skipping()) return void(++skip_);
    frame& f = stack_.back();
    if (f.kind == ctx::root) return push(ctx::body);
    if (f.kind == ctx::body && f.pending == field::data) return push(ctx::data);
    if (f.kind == ctx::logs) {
      if (f.index >= out_.Logs.size()) out_.Logs.emplace_back();
      return push(ctx::logEntry, f.index);
    }
    if (unknownValue()) return void(skip_ = 1);
    mismatch("an object");
    skip_ = 1;
  }
  void key(std::string_view name) override {
    if (skipping()) return;
    frame& f = stack_.back();
    if (f.kind == ctx::body) f.pending = lookup(kBodyKeys, name);
    if (f.kind == ctx::logEntry) f.pending = lookup(kLogKeys, name);
    if (f.kind == ctx::data) data_key_.assign(name);
  }
  void endObject() override {
    if (skip_ > 0) return void(--skip_);
    if (error_) return;
    bool entry = stack_.back().kind == ctx::logEntry;
    stack_.pop_back();
    if (entry) ++stack_.back().index;
  }
  void startArray() override {
    if (skipping()) return void(++skip_);
    frame& f = stack_.back();
    if (f.kind == ctx::body && f.pending == field::logs) return push(ctx::logs);
    if (f.kind == ctx::body && f.pending == field::labels) {
      if (!out_.Labels) out_.Labels.emplace();
      return push(ctx::labels);
    }
    if (unknownValue()) return void(skip_ = 1);
    mismatch("an array");
    skip_ = 1;
  }
  void endArray() override {
    if (skip_ > 0) return void(--skip_);
    if (error_) return;
    frame& f = stack_.back();
    if (f.kind == ctx::logs) out_.Logs.resize(f.index);
    if (f.kind == ctx::labels) out_.Labels->resize(f.index);
    stack_.pop_back();
  }

 private:
  enum class ctx { root, body, logs, logEntry, data, labels };
  struct frame {
    ctx kind;
    std::size_t index = 0;        // next element of an array; the entry of a logEntry
    field pending = field::none;  // field of the key just read, in an object
  };

  bool skipping() const { return skip_ > 0 || error_.has_value(); }
  bool unknownValue() const {
    const frame& f = stack_.back();
    return (f.kind == ctx::body || f.kind == ctx::logEntry) && f.pending == field::none;
  }
  void push(ctx k, std::size_t index = 0) { stack_.push_back(frame{k, index, field::none}); }
  void scalar(const char* what) {
    if (skipping() || unknownValue()) return;
    mismatch(what);
  }

  // Records the refusal of a value of JSON kind what (with its article: "a number")
  // where the body wants another kind, naming the place by our key names.
  void mismatch(const char* what) {
    const frame& f = stack_.back();
    auto at = [&](std::string_view list) {
      return "\"" + std::string(list) + "\"[" + std::to_string(f.index) + "]";
    };
    std::string where;
    const char* want = "a string";
    switch (f.kind) {
      case ctx::root:
        where = "the body";
        want = "an object";
        break;
      case ctx::body: {
        static constexpr std::pair<field, const char*> kKinds[] = {
            {field::logs, "an array of objects"},
            {field::data, "an object of strings"},
            {field::labels, "an array of strings"}};
        for (auto [g, kind] : kKinds)
          if (g == f.pending) want = kind;
        where = "\"" + std::string(keyName(f.pending)) + "\"";
        break;
      }
      case ctx::logs:
        where = at("logs");
        want = "an object";
        break;
      case ctx::logEntry:
        where = "\"" + std::string(keyName(f.pending)) + "\" in " + at("logs");
        break;
      case ctx::data:
        // Not the client's key: it may be long or hold any byte.
        where = "each value in \"data\"";
        break;
      case ctx::labels:
        where = at("labels");
        break;
    }
    error_ = "json: " + where + " must be " + want + ", not " + what;
  }

  jsonPayload& out_;
  std::vector<frame> stack_{frame{ctx::root}};
  std::string data_key_;
  std::size_t skip_ = 0;  // depth inside a value that is being passed over
  std::optional<std::string> error_;
};

// Length of the white space character (Unicode's White_Space property) at the start
// of s, or 0.
std::size_t spaceAtStart(std::string_view s) {
  auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2) return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  unsigned char c1 = b(1), c2 = b(2);
  if (c == 0xE1) return c1 == 0x9A && c2 == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE2 && c1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
  }
  if (c == 0xE2) return c1 == 0x81 && c2 == 0x9F ? 3 : 0;  // U+205F
  if (c == 0xE3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

// Splits the legacy Android "version" text into Data pairs: one "key: value" per line.
void addVersionLines(std::string_view text, std::map<std::string, std::string>& data) {
  for (;;) {
    std::size_t nl = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, nl));
    if (!line.empty()) {
      std::size_t colon = line.find(':');
      std::string_view key = trimSpace(line.substr(0, colon));
      std::string_view value =
          colon == std::string_view::npos ? "" : trimSpace(line.substr(colon + 1));
      data[std::string(key)] = std::string(value);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Reads a body into one string. The declared length sizes it up front, so a 55 MiB
// body is neither copied while it grows nor held twice; the space is not filled
// first either, so a client that declares much and sends little costs only address
// space, not memory.
Result<std::string> readBody(io::reader& in, std::optional<int64_t> declared) {
  std::string body;
  // One byte more than declared shows the end without a second buffer, and the
  // reader's padding spares it a copy.
  std::size_t cap = declared && *declared > 0
                        ? static_cast<std::size_t>(*declared) + 1 + json::kInputPadding
                        : 64 * 1024;
  std::optional<Error> failure;
  bool ended = false;
  std::size_t size = 0;
  while (!ended && !failure) {
    body.resize_and_overwrite(cap, [&](char* p, std::size_t n) {
      while (size < n) {
        auto got = in.read(std::span<char>(p + size, n - size));
        if (!got) {
          failure = got.error();
          break;
        }
        if (*got == 0) {
          ended = true;
          break;
        }
        size += *got;
      }
      return size;
    });
    cap *= 2;
  }
  if (failure) return fail(std::move(*failure));
  return body;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceAtStart(s)) s.remove_prefix(n);
  for (;;) {
    std::size_t cut = 0;
    for (std::size_t len = 1; len <= 3 && len <= s.size() && !cut; ++len) {
      if (spaceAtStart(s.substr(s.size() - len)) == len) cut = len;
    }
    if (!cut) return s;
    s.remove_suffix(cut);
  }
}

Result<jsonPayload> decodeJSONPayload(std::string& document) {
  jsonPayload out;
  payloadDecoder decoder(out);
  if (auto s = json::readFirstValue(document, decoder); !s) return std::unexpected(s.error());
  if (decoder.typeError()) return fail(*decoder.typeError());
  return out;
}

Result<payload> parseJSONBody(std::string& document, const std::string& report_dir) {
  auto decoded = decodeJSONPayload(document);
  if (!decoded) return std::unexpected(decoded.error());
  jsonPayload& body = *decoded;

  payload p;
  p.UserText = std::string(trimSpace(body.Text));
  p.Labels = std::move(body.Labels);
  p.Data = std::move(body.Data);

  for (std::size_t i = 0; i < body.Logs.size(); ++i) {
    const jsonLogEntry& entry = body.Logs[i];
    io::stringReader lines(entry.Lines);
    auto stored = saveLogPart(static_cast<int>(i), entry.ID, lines, report_dir);
    if (stored) {
      append(p.Logs, std::move(*stored));
    } else {
      std::string text = "Error saving log " + std::string(entry.ID) + ": " + stored.error().text;
      log::println(text);
      append(p.LogErrors, std::move(text));
    }
  }

  if (body.AppName.empty() && body.UserAgent == "Android") {
    p.AppName = "kivo-android";
    addVersionLines(body.Version, p.Data);
  } else {
    p.AppName = std::string(body.AppName);
    if (!body.UserAgent.empty()) p.Data["User-Agent"] = std::string(body.UserAgent);
    if (!body.Version.empty()) p.Data["Version"] = std::string(body.Version);
  }
  return p;
}

Result<payload> parseJSONRequest(http::request& r, const std::string& report_dir) {
  auto body = readBody(*r.Body, r.ContentLength);
  if (!body) return std::unexpected(body.error());
  return parseJSONBody(*body, report_dir);
}

}  // namespace bugdrop::intake
