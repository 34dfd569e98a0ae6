#include "agent/text_rules.h"

#include "common/patterns.h"

namespace qel::agent {

namespace {

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

template <class Allowed>
bool allOf(std::string_view s, std::size_t min, std::size_t max, Allowed allowed) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (!allowed(c)) return false;
  }
  return true;
}

}  // namespace

bool urlToken43(std::string_view s) {
  return allOf(s, 43, 43, [](char c) { return alnum(c) || c == '_' || c == '-'; });
}

bool safeIdentifier(std::string_view s) { return patterns::safeID(s); }

bool hostIdentifier(std::string_view s) {
  return allOf(s, 36, 36, [](char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == '-'; });
}

bool sessionKey(std::string_view s) {
  return allOf(s, 1, 256, [](char c) { return alnum(c) || c == '_' || c == '.' || c == ':' || c == '/' || c == '-'; });
}

}  // namespace qel::agent
