/*
 * Reads one configured mailbox and writes it back as header text. A cursor moves over the value,
 * and each reading step leaves it behind what it took. parseAddress first tries the whole value as
 * a bare address and, if that fails or leaves a rest, goes back and reads a display name and an
 * address in angle brackets. headerAddress builds on that result and picks the plainest form the
 * name allows.
 */
#include "platform/smtp/address.h"

#include "platform/smtp/encoding.h"

namespace bugdrop::smtp {
namespace {

// RFC 5322 3.2.3 atext, plus the bytes of UTF-8 sequences (RFC 6532 3.2).
bool isAtext(unsigned char c) {
  // Bytes from 0x80 up pass one by one; whether they form valid sequences is not checked here.
  if (c >= 0x80) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// A cursor over one value. A failed step does not move back, so a caller that wants another try
// saves pos() and calls reset().
class parser {
 public:
  explicit parser(std::string_view s) : s_(s) {}

  bool atEnd() const { return pos_ >= s_.size(); }
  bool peek(char c) const { return !atEnd() && s_[pos_] == c; }
  std::size_t pos() const { return pos_; }
  void reset(std::size_t pos) { pos_ = pos; }

  // Skips blanks and comments (RFC 5322 3.2.2). Folding never occurs in a single
  // configured value, so CR and LF are left for the caller to refuse.
  Status skipCFWS() {
    while (!atEnd()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '(') {
        // Comments nest, so the depth decides where one ends: "(a(b)c)" counts 1, 2, 1, 0. The
        // body runs before the test because the first round has to count the opening parenthesis.
        int depth = 0;
        do {
          if (atEnd()) return fail("mail: unclosed comment in address");
          char d = s_[pos_++];
          // A backslash takes the next character along, so an escaped parenthesis does not change
          // the depth.
          if (d == '\\' && !atEnd()) {
            ++pos_;
          } else if (d == '(') {
            ++depth;
          } else if (d == ')') {
            --depth;
          } else if (d == '\r' || d == '\n') {
            return fail("mail: invalid character in address");
          }
        } while (depth > 0);
      } else {
        break;
      }
    }
    return {};
  }

  // One atom; with dots, a dot-atom (RFC 5322 3.2.3); "" when none starts here.
  Result<std::string> atom(bool dots) {
    std::size_t start = pos_;
    while (!atEnd() &&
           (isAtext(static_cast<unsigned char>(s_[pos_])) || (dots && s_[pos_] == '.'))) {
      ++pos_;
    }
    std::string_view a = s_.substr(start, pos_ - start);
    // With dots allowed, "a.b" passes while ".a", "a." and "a..b" fail. An empty run is no error
    // here; callers decide what it means.
    if (dots && !a.empty() && (a.front() == '.' || a.back() == '.' || a.find("..") != a.npos)) {
      return fail("mail: misplaced dot in address");
    }
    return std::string(a);
  }

  // A quoted string starting at '"'; yields it as written (quotes included) and its
  // content with the quoted pairs resolved.
  Status quoted(std::string& raw, std::string& content) {
    // The cursor must stand on the opening quote, which is stepped over unchecked.
    std::size_t start = pos_++;
    content.clear();
    while (true) {
      if (atEnd()) return fail("mail: unclosed quote in address");
      auto c = static_cast<unsigned char>(s_[pos_++]);
      // Tested before the backslash is resolved, so an escaped quote is content and does not end
      // the string.
      if (c == '"') break;
      if (c == '\\') {
        if (atEnd()) return fail("mail: unclosed quote in address");
        c = static_cast<unsigned char>(s_[pos_++]);
      }
      // Runs on the resolved character too, so a backslash cannot bring in a control character.
      // Tab is the one exception.
      if ((c < ' ' && c != '\t') || c == 0x7f)
        return fail("mail: control character in quotes in address");
      content.push_back(static_cast<char>(c));
    }
    raw = std::string(s_.substr(start, pos_ - start));
    return {};
  }

  // The bare address (RFC 5322 3.4.1): local-part "@" domain, yielded as written.
  Result<std::string> addrSpec() {
    std::string local;
    if (peek('"')) {
      std::string content;
      // The raw form is kept: without its quotes, "a b" would no longer be a valid local part.
      if (auto st = quoted(local, content); !st) return fail(st.error());
    } else {
      auto a = atom(true);
      if (!a) return a;
      local = std::move(*a);
    }
    // Comes before the test for the @, so "@b.com" is told that nothing precedes it and "Name
    // Only" that the @ is missing.
    if (local.empty()) return fail("mail: nothing before the @ in address");
    if (!peek('@')) return fail("mail: missing @ in address");
    ++pos_;
    std::string domain;
    if (peek('[')) {
      std::size_t start = pos_++;
      while (!atEnd() && s_[pos_] != ']') {
        auto c = static_cast<unsigned char>(s_[pos_]);
        // The range from '!' to '~' leaves out blanks, controls and non-ASCII bytes, so "[1 2]"
        // fails at the blank.
        if (c < '!' || c > '~' || c == '[' || c == '\\')
          return fail("mail: invalid character in bracketed domain");
        ++pos_;
      }
      if (atEnd()) return fail("mail: unclosed [ in address");
      ++pos_;
      domain = std::string(s_.substr(start, pos_ - start));
    } else {
      auto d = atom(true);
      if (!d) return d;
      domain = std::move(*d);
    }
    if (domain.empty()) return fail("mail: nothing after the @ in address");
    return local + "@" + domain;
  }

  // display-name (RFC 5322 3.2.5 phrase, with the obsolete dots of 4.1): words
  // joined by one blank.
  Result<std::string> phrase() {
    std::string out;
    // Each round takes at least one character or leaves the loop, so it ends on any input.
    while (true) {
      if (auto st = skipCFWS(); !st) return fail(st.error());
      std::string word;
      if (peek('"')) {
        std::string raw;
        if (auto st = quoted(raw, word); !st) return fail(st.error());
      } else {
        auto a = atom(false);
        if (!a) return a;
        word = std::move(*a);
        // For "Q." the first atom is "Q", the dot is added, and the next atom is empty because a
        // blank follows; "Public" is then a word of its own.
        while (peek('.')) {  // obs-phrase: "John Q. Public"
          ++pos_;
          word.push_back('.');
          auto more = atom(false);
          if (!more) return more;
          word += *more;
        }
        // Nothing more that can be a word, such as '<' or the end. Only unquoted words are tested,
        // so an empty quoted string does not end the phrase.
        if (word.empty()) break;
      }
      if (!out.empty()) out.push_back(' ');
      out += word;
    }
    return out;
  }

 private:
  // A view only: the text must outlive the parser.
  std::string_view s_;
  std::size_t pos_ = 0;
};

// A phrase that can be written back bare: atoms separated by single blanks.
bool isPlainPhrase(std::string_view name) {
  // A quoted name may begin or end with a blank or hold several in a row. Written bare it would
  // lose them when read again, so it does not count as plain.
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c == ' ') {
      // The index is at least 1 here, since a leading blank was refused above.
      if (name[i - 1] == ' ') return false;
    } else if (c >= 0x80 || !isAtext(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<address> parseAddress(std::string_view s) {
  // Refused before any parsing, so a value that parses cannot start a second header line.
  if (s.find_first_of("\r\n") != s.npos) return fail("mail: invalid character in address");
  parser p(s);
  if (auto st = p.skipCFWS(); !st) return fail(st.error());
  if (p.atEnd()) return fail("mail: empty address");

  // A bare address first; failing that, [display-name] angle-addr.
  std::size_t start = p.pos();
  auto bare = p.addrSpec();
  if (bare) {
    // The address is moved out only on return; otherwise bare still tells below whether the first
    // try worked.
    if (auto st = p.skipCFWS(); st && p.atEnd()) return address{"", std::move(*bare)};
  }
  // Back to the first character after leading blanks and comments, since the failed try has moved
  // the cursor.
  p.reset(start);
  auto name = p.phrase();
  if (!name) return fail(name.error());
  if (auto st = p.skipCFWS(); !st) return fail(st.error());
  if (!p.peek('<')) return fail(bare ? Error{"mail: more than one address", {}} : bare.error());
  p.reset(p.pos() + 1);
  auto inner = p.addrSpec();
  if (!inner) return fail(inner.error());
  if (!p.peek('>')) return fail("mail: unclosed < in address");
  p.reset(p.pos() + 1);
  if (auto st = p.skipCFWS(); !st) return fail(st.error());
  if (!p.atEnd()) return fail("mail: more than one address");
  return address{std::move(*name), std::move(*inner)};
}

std::string headerAddress(std::string_view s) {
  auto a = parseAddress(s);
  // A value that does not parse comes back as it is, so a caller that must refuse it parses first,
  // as writeMessage does.
  if (!a || a->Name.empty()) return std::string(s);
  std::string out;
  // Tested first because encoded words must stay outside quotes, where readers would not decode
  // them.
  if (needsEncoding(a->Name)) {
    out = qEncodeWords(a->Name, 0);
  } else if (isPlainPhrase(a->Name)) {
    // A dot is no atom character, so John Q. Public is not plain and gets quotes below.
    out = a->Name;
  } else {
    out.push_back('"');
    for (char c : a->Name) {
      // The parser resolved these escapes, so they are put back; a bare quote would end the name
      // early.
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out + " <" + a->Address + ">";
}

}  // namespace bugdrop::smtp
