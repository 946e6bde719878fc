#include "platform/httpclient/json_answer.h"

#include <algorithm>

#include "platform/core/strings.h"
#include "platform/json/json_reader.h"

namespace bugdrop::httpclient {
namespace {

class membersHandler : public json::handler {
 public:
  membersHandler(const std::vector<std::string_view>& names, std::string_view answer)
      : names_(names), answer_(answer), values_(names.size()) {}

  void null() override { value(nullptr); }
  void boolean(bool) override { value("a boolean"); }
  void number(std::string_view) override { value("a number"); }
  void string(std::string_view s) override {
    if (depth_ == 1 && member_ >= 0) values_[static_cast<std::size_t>(member_)].assign(s);
    value(nullptr);
  }
  void startObject() override {
    value("an object");
    ++depth_;
  }
  void key(std::string_view name) override {
    if (depth_ != 1) return;
    member_ = -1;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (equalFold(name, names_[i])) member_ = static_cast<int>(i);
    }
  }
  void endObject() override { --depth_; }
  void startArray() override {
    value("an array");
    ++depth_;
  }
  void endArray() override { --depth_; }

  std::vector<std::string>& values() { return values_; }
  const std::string& error() const { return error_; }

 private:
  // Called at the start of every value, before the depth changes; kind is null for
  // a null or string value (a string was taken already), else its JSON kind with
  // its article ("a number").
  void value(const char* kind) {
    if (!error_.empty() || kind == nullptr) return;
    if (depth_ == 0 && std::string_view(kind) != "an object") {
      error_ = "json: " + std::string(answer_) + " must be an object, not " + kind;
    } else if (depth_ == 1 && member_ >= 0) {
      error_ = "json: \"" + std::string(names_[static_cast<std::size_t>(member_)]) + "\" in " +
               std::string(answer_) + " must be a string, not " + kind;
    }
  }

  const std::vector<std::string_view>& names_;
  std::string_view answer_;
  std::vector<std::string> values_;
  std::string error_;
  int depth_ = 0;
  int member_ = -1;
};

bool onlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<std::vector<std::string>> readStringMembers(std::string body,
                                                   const std::vector<std::string_view>& names,
                                                   std::string_view answer) {
  membersHandler h(names, answer);
  // An answer without a body (a 204, say) carries no members rather than bad JSON.
  if (onlySpace(body)) return std::move(h.values());
  if (auto st = json::readFirstValue(body, h); !st) return fail(st.error());
  if (!h.error().empty()) return fail(h.error());
  return std::move(h.values());
}

std::string errorMessage(std::string_view body) {
  auto members = readStringMembers(std::string(body), {"message", "error"}, "errorResponse");
  if (members) {
    if (!(*members)[0].empty()) return (*members)[0];
    return (*members)[1];
  }
  auto start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  auto end = body.find_last_not_of(" \t\r\n");
  // An error page can be large; the log line needs only its beginning.
  constexpr std::size_t kMaxShown = 1024;
  return std::string(body.substr(start, std::min(end - start + 1, kMaxShown)));
}

}  // namespace bugdrop::httpclient
