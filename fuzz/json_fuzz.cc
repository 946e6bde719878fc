// Fuzzes the JSON reader and the submission body decoder on top of it. The reader's
// events must form one well-nested value with valid UTF-8 text and well-formed number
// literals; writing those events back out and reading the result again must give the
// same events. The body decoder must agree with the bare reader about syntax errors
// (they win over wrong types) and otherwise fail only with a type error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "intake/json_request.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_writer.h"

namespace {

using namespace bugdrop;

bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = b(i);
    std::size_t n = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((b(i + k) & 0xC0) != 0x80) return false;
    if (c == 0xE0 && b(i + 1) < 0xA0) return false;
    if (c == 0xED && b(i + 1) >= 0xA0) return false;
    if (c == 0xF0 && b(i + 1) < 0x90) return false;
    if (c == 0xF4 && b(i + 1) >= 0x90) return false;
    i += n;
  }
  return true;
}

// RFC 8259 number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool validNumber(std::string_view s) {
  std::size_t i = 0;
  auto digit = [&] { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  auto digits = [&] {
    if (!digit()) return false;
    while (digit()) ++i;
    return true;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Writes the events back out as compact JSON and checks their order as they come.
class rewriter final : public json::handler {
 public:
  std::string out;

  void null() override { value("null"); }
  void boolean(bool b) override { value(b ? "true" : "false"); }
  void number(std::string_view literal) override {
    if (!validNumber(literal)) std::abort();
    value(literal);
  }
  void string(std::string_view s) override {
    if (!validUTF8(s)) std::abort();
    beforeValue();
    json::appendString(out, s);
  }
  void startObject() override { open('{', true); }
  void key(std::string_view name) override {
    if (stack_.empty() || !stack_.back().object || stack_.back().wantValue) std::abort();
    if (!validUTF8(name)) std::abort();
    if (stack_.back().count++ > 0) out.push_back(',');
    json::appendString(out, name);
    out.push_back(':');
    stack_.back().wantValue = true;
  }
  void endObject() override { close('}', true); }
  void startArray() override { open('[', false); }
  void endArray() override { close(']', false); }

  void finish() const {
    if (!stack_.empty() || !done_) std::abort();
  }

 private:
  struct level {
    bool object;
    bool wantValue = false;
    std::size_t count = 0;
  };

  void beforeValue() {
    if (stack_.empty()) {
      if (done_) std::abort();  // a second top-level value
      done_ = true;
      return;
    }
    level& l = stack_.back();
    if (l.object) {
      if (!l.wantValue) std::abort();  // a value without its key
      l.wantValue = false;
    } else if (l.count++ > 0) {
      out.push_back(',');
    }
  }
  void value(std::string_view text) {
    beforeValue();
    out.append(text);
  }
  void open(char c, bool object) {
    beforeValue();
    out.push_back(c);
    stack_.push_back(level{object});
  }
  void close(char c, bool object) {
    if (stack_.empty() || stack_.back().object != object || stack_.back().wantValue) std::abort();
    stack_.pop_back();
    out.push_back(c);
  }

  std::vector<level> stack_;
  bool done_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::string document = input;
  rewriter first;
  Status read = json::readFirstValue(document, first);

  std::string body = input;
  auto decoded = intake::decodeJSONPayload(body);

  if (!read) {
    if (decoded || decoded.error().text != read.error().text) std::abort();
    return 0;
  }
  first.finish();
  // Valid JSON can only be refused for a value of the wrong kind.
  if (!decoded &&
      !(decoded.error().text.starts_with("json: ") && decoded.error().text.contains(" must be "))) {
    std::abort();
  }

  std::string again = first.out;
  rewriter second;
  if (!json::readFirstValue(again, second)) std::abort();
  second.finish();
  if (second.out != first.out) std::abort();
  return 0;
}
