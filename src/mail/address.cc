/*
 * Parses a single mailbox in RFC 5322 syntax with a small recursive-descent parser over a
 * string_view and one position. Each production either advances and returns its text or puts the
 * position back where it began, which lets parseMailbox try a bare address first, rewind to the
 * start and try the name-addr form. The character-class helpers decide which bytes each production
 * takes; bytes from 0x80 upward count as text because the whole input is checked as UTF-8 first.
 * Addresses come back with quoting, comments and folding removed.
 */
#include "mail/address.h"

#include "common/unicode.h"

namespace qel::mail {

namespace {

// Only space and tab; CR and LF are handled as a pair in skipFws.
bool isWsp(char c) { return c == ' ' || c == '\t'; }

bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 (the whole text is checked to be valid first)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '/': case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

bool isVchar(unsigned char c) { return (c >= 0x21 && c <= 0x7e) || c >= 0x80; }

// ctext and qtext: printable characters except the delimiters of their form.
bool isCtext(unsigned char c) { return isVchar(c) && c != '(' && c != ')' && c != '\\'; }
bool isQtext(unsigned char c) { return isVchar(c) && c != '"' && c != '\\'; }
bool isDtext(unsigned char c) { return isVchar(c) && c != '[' && c != ']' && c != '\\'; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool atEnd() const { return pos_ >= s_.size(); }
  std::size_t pos() const { return pos_; }
  void reset(std::size_t p) { pos_ = p; }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  // FWS: white space, optionally with CRLF folds (each CRLF followed by WSP).
  bool skipFws() {
    bool any = false;
    for (;;) {
      if (pos_ < s_.size() && isWsp(s_[pos_])) {
        ++pos_;
        any = true;
      } else if (pos_ + 2 < s_.size() && s_[pos_] == '\r' && s_[pos_ + 1] == '\n' && isWsp(s_[pos_ + 2])) {
        pos_ += 3;
        any = true;
      } else {
        return any;
      }
    }
  }

  // Tracks nesting by depth, so "(a(b)c)" goes 1, 2, 1, 0 and returns true just past the last ')'.
  // An unclosed comment or a byte outside ctext rewinds to the opening '(' and returns false.
  bool comment() {
    if (!peek('(')) return false;
    std::size_t start = pos_;
    ++pos_;
    int depth = 1;
    while (pos_ < s_.size()) {
      skipFws();
      if (pos_ >= s_.size()) break;
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '(') {
        ++depth;
        ++pos_;
      } else if (c == ')') {
        ++pos_;
        if (--depth == 0) return true;
      } else if (c == '\\') {
        // A quoted pair must escape a printable byte or WSP; a backslash at the very end of the
        // input fails the comment.
        if (pos_ + 1 >= s_.size() || !(isVchar(static_cast<unsigned char>(s_[pos_ + 1])) || isWsp(s_[pos_ + 1]))) break;
        pos_ += 2;
      } else if (isCtext(c)) {
        ++pos_;
      } else {
        break;
      }
    }
    pos_ = start;
    return false;
  }

  // CFWS, possibly empty. False only for a broken comment.
  bool skipCfws() {
    for (;;) {
      skipFws();
      // A '(' that does not form a valid comment makes the whole CFWS fail; it does not simply end
      // the skip.
      if (peek('(')) {
        if (!comment()) return false;
        continue;
      }
      return true;
    }
  }

  // 1*atext, optionally with single dots between runs (dot-atom-text).
  std::optional<std::string> atomText(bool dots) {
    std::size_t start = pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (isAtext(c)) {
        ++pos_;
      } else if (dots && c == '.') {
        ++pos_;
      } else {
        break;
      }
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (text.empty()) return std::nullopt;
    // Dot mode consumes "a..b" and then rewinds, so leading, trailing or doubled dots reject the
    // whole run.
    if (dots && (text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos)) {
      pos_ = start;
      return std::nullopt;
    }
    return std::string(text);
  }

  // DQUOTE *([FWS] qcontent) [FWS] DQUOTE, returned without quotes and with
  // quoted pairs resolved.
  std::optional<std::string> quotedString() {
    if (!peek('"')) return std::nullopt;
    std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (pos_ < s_.size()) {
      std::size_t before = pos_;
      if (skipFws()) {
        // Folding removes the CRLF; the white space itself is kept.
        for (std::size_t i = before; i < pos_; ++i) {
          // Only the WSP bytes of the fold are kept, so "a\r\n b" inside quotes yields "a b".
          if (isWsp(s_[i])) out.push_back(s_[i]);
        }
        continue;
      }
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size() || !(isVchar(static_cast<unsigned char>(s_[pos_ + 1])) || isWsp(s_[pos_ + 1]))) break;
        out.push_back(s_[pos_ + 1]);
        pos_ += 2;
      } else if (isQtext(c)) {
        out.push_back(static_cast<char>(c));
        ++pos_;
      } else {
        break;
      }
    }
    pos_ = start;
    return std::nullopt;
  }

  // "[" *([FWS] dtext) [FWS] "]", returned with brackets and without white space.
  std::optional<std::string> domainLiteral() {
    if (!peek('[')) return std::nullopt;
    std::size_t start = pos_;
    ++pos_;
    std::string out = "[";
    while (pos_ < s_.size()) {
      if (skipFws()) continue;
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == ']') {
        ++pos_;
        out.push_back(']');
        return out;
      }
      if (!isDtext(c)) break;
      out.push_back(static_cast<char>(c));
      ++pos_;
    }
    pos_ = start;
    return std::nullopt;
  }

  // local-part "@" domain, each side with optional CFWS around it.
  std::optional<std::string> addrSpec() {
    std::size_t start = pos_;
    // Rewinds past any leading CFWS as well, to where addrSpec started.
    auto fail = [&]() -> std::optional<std::string> {
      pos_ = start;
      return std::nullopt;
    };
    if (!skipCfws()) return fail();
    // A quoted local part comes back unquoted, so "\"a b\"@x" yields "a b@x".
    std::optional<std::string> local = peek('"') ? quotedString() : atomText(true);
    if (!local) return fail();
    if (!skipCfws()) return fail();
    if (!peek('@')) return fail();
    ++pos_;
    if (!skipCfws()) return fail();
    std::optional<std::string> domain = peek('[') ? domainLiteral() : atomText(true);
    if (!domain) return fail();
    if (!skipCfws()) return fail();
    return *local + "@" + *domain;
  }

  // display-name: one or more words (atoms or quoted strings), joined by one space.
  std::optional<std::string> phrase() {
    std::size_t start = pos_;
    std::string out;
    int words = 0;
    for (;;) {
      std::size_t before = pos_;
      if (!skipCfws()) break;
      // Words use atomText without dots, so an unquoted "J. Doe" stops at the '.', and
      // parseMailbox then refuses it because no '<' follows.
      std::optional<std::string> word = peek('"') ? quotedString() : atomText(false);
      if (!word) {
        // Rewinding to before the skipped CFWS leaves that CFWS for the check after the loop.
        pos_ = before;
        break;
      }
      // Words are joined by one space whatever separated them: "John  (x) Doe" yields "John Doe".
      if (words++ > 0) out.push_back(' ');
      out += *word;
    }
    if (words == 0) {
      pos_ = start;
      return std::nullopt;
    }
    if (!skipCfws()) {
      pos_ = start;
      return std::nullopt;
    }
    return out;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<Mailbox> parseMailbox(std::string_view text) {
  // This check is what lets isAtext and isVchar accept every byte from 0x80 upward.
  if (!unicode::validUtf8(text)) return std::nullopt;
  Parser p(text);

  // A bare address (local-part "@" domain) alone.
  if (auto address = p.addrSpec(); address && p.atEnd()) return Mailbox{"", *address};

  // name-addr: [display-name] [CFWS] "<" local-part "@" domain ">" [CFWS]
  p.reset(0);
  // Stays empty when the text opens with '<' after CFWS.
  std::string name;
  if (!p.skipCfws()) return std::nullopt;
  if (!p.peek('<')) {
    auto display = p.phrase();
    if (!display) return std::nullopt;
    name = *display;
  }
  if (!p.peek('<')) return std::nullopt;
  // The parser has no advance method, so stepping over '<' is done with reset.
  p.reset(p.pos() + 1);
  auto address = p.addrSpec();
  // addrSpec consumes CFWS on both sides, so "< a@b >" reaches '>' directly.
  if (!address || !p.peek('>')) return std::nullopt;
  p.reset(p.pos() + 1);
  if (!p.skipCfws() || !p.atEnd()) return std::nullopt;
  return Mailbox{name, *address};
}

bool plainAddress(std::string_view text) {
  auto mailbox = parseMailbox(text);
  // Comparing against the input refuses every form the parser normalises: " a@b" parses to "a@b",
  // which differs from the text.
  return mailbox && mailbox->name.empty() && mailbox->address == text;
}

}  // namespace qel::mail
