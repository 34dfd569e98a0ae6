// The shared patterns are simple enough to be checked by hand, which keeps
// them exact (no regex dialect questions) and free of start-up cost.
#include "common/patterns.h"

namespace qel::patterns {

namespace {
bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

template <class Pred>
bool allOf(std::string_view s, size_t min, size_t max, Pred pred) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
}  // namespace

bool safeID(std::string_view s) {
  return allOf(s, 1, 128, [](char c) { return isAlnum(c) || c == '_' || c == '-'; });
}

bool requestKey(std::string_view s) {
  return allOf(s, 1, 128, [](char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.' || c == ':'; });
}

bool aiKey(std::string_view s) {
  std::string_view rest;
  if (s.starts_with("qel_ai_")) {
    rest = s.substr(7);
  } else if (s.starts_with("qel_api_")) {
    rest = s.substr(8);
  } else {
    return false;
  }
  return allOf(rest, 43, 43, [](char c) { return isAlnum(c) || c == '_' || c == '-'; });
}

bool envName(std::string_view s) { return !s.empty() && isNameStart(s[0]) && allOf(s.substr(1), 0, s.size(), isNameChar); }

bool dotenvName(std::string_view s) {
  if (s == ".env") return true;
  if (!s.starts_with(".env.")) return false;
  return allOf(s.substr(5), 1, s.size(), [](char c) { return isAlnum(c) || c == '_' || c == '-'; });
}

std::vector<Assignment> dotenvAssignments(std::string_view text) {
  std::vector<Assignment> out;
  size_t lineStart = 0;
  while (lineStart <= text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    // Try the pattern at the start of this line. Backtracking matters only for
    // "export": when "export" is not followed by blanks and a name, the word
    // itself may be the variable name ("export=1", "exported=1").
    auto tryFrom = [&](size_t p) -> bool {
      size_t nameBegin = p;
      if (nameBegin >= lineEnd || !isNameStart(text[nameBegin])) return false;
      size_t q = nameBegin + 1;
      while (q < lineEnd && isNameChar(text[q])) ++q;
      size_t nameEnd = q;
      while (q < lineEnd && isBlank(text[q])) ++q;
      if (q >= lineEnd || text[q] != '=') return false;
      ++q;
      while (q < lineEnd && isBlank(text[q])) ++q;
      out.push_back({lineStart, q, text.substr(nameBegin, nameEnd - nameBegin)});
      return true;
    };
    size_t p = lineStart;
    while (p < lineEnd && isBlank(text[p])) ++p;
    bool matched = false;
    if (text.substr(p, 6) == "export" && p + 6 < lineEnd && isBlank(text[p + 6])) {
      size_t r = p + 6;
      while (r < lineEnd && isBlank(text[r])) ++r;
      matched = tryFrom(r);
    }
    if (!matched) tryFrom(p);
    if (lineEnd == text.size()) break;
    lineStart = lineEnd + 1;
  }
  return out;
}

}  // namespace qel::patterns
