// Value helpers shared by the parser and the writer: lookups, construction,
// equality and the map-style view of a value.
#include "json/json.h"

#include <algorithm>
#include <cstddef>

namespace qel::json {

namespace {

// Decodes one rune for case folding. Bytes that do not start a valid sequence
// come back as themselves with length 1, so they only ever match the same byte.
char32_t nextRune(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto c = static_cast<unsigned char>(s[i + k]);
    return (c & 0xC0) == 0x80 ? (c & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 >= 0) {
      i += 2;
      return (char32_t(b0 & 0x1F) << 6) | char32_t(c1);
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1;
    if (c1 >= 0 && c2 >= 0) {
      const char32_t r = (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
        i += 3;
        return r;
      }
    }
  }
  // Four-byte runes never fold to anything that matters here; comparing them
  // byte by byte gives the same answer.
  ++i;
  return 0x110000 + b0;
}

// Simple case folding as far as it can make a key equal to a name: ASCII
// letters, plus the two non-ASCII runes whose folding orbit contains an ASCII
// letter (KELVIN SIGN with k, LATIN SMALL LETTER LONG S with s).
char32_t fold(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return r;
}

}  // namespace

bool foldEquals(std::string_view key, std::string_view name) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    // Fast path for the common ASCII pair.
    const auto a = static_cast<unsigned char>(key[i]);
    const auto b = static_cast<unsigned char>(name[j]);
    if (a < 0x80 && b < 0x80) {
      if (fold(a) != fold(b)) return false;
      ++i;
      ++j;
      continue;
    }
    if (fold(nextRune(key, i)) != fold(nextRune(name, j))) return false;
  }
  return i == key.size() && j == name.size();
}

const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  const auto& members = asObject();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

const Value* Value::findFold(std::string_view key) const {
  if (!isObject()) return nullptr;
  // Every member whose key matches sets the same field in turn, so the last
  // matching member is the one a field-by-field decoder ends up holding.
  const auto& members = asObject();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key || foldEquals(it->first, key)) return &it->second;
  }
  return nullptr;
}

void Value::set(std::string key, Value v) {
  if (!isObject()) data = Object{};
  auto& members = asObject();
  auto first = std::find_if(members.begin(), members.end(),
                            [&](const Member& m) { return m.first == key; });
  if (first == members.end()) {
    members.emplace_back(std::move(key), std::move(v));
    return;
  }
  first->second = std::move(v);
  members.erase(std::remove_if(first + 1, members.end(),
                               [&](const Member& m) { return m.first == key; }),
                members.end());
}

bool operator==(const Value& a, const Value& b) {
  if (a.data.index() != b.data.index()) return false;
  if (a.isNumber()) return a.asNumber().value == b.asNumber().value;
  if (a.isBool()) return a.asBool() == b.asBool();
  if (a.isString()) return a.asString() == b.asString();
  if (a.isArray()) return a.asArray() == b.asArray();
  if (a.isObject()) return a.asObject() == b.asObject();
  return true;  // null
}

Value generic(const Value& v) {
  if (v.isNumber()) return Value(v.asNumber().value);
  if (v.isArray()) {
    Array out;
    out.reserve(v.asArray().size());
    for (const auto& e : v.asArray()) out.push_back(generic(e));
    return Value(std::move(out));
  }
  if (!v.isObject()) return v;
  const auto& members = v.asObject();
  std::vector<const Member*> order;
  order.reserve(members.size());
  for (const auto& m : members) order.push_back(&m);
  // Stable, so among equal keys the last in input order ends each run.
  std::stable_sort(order.begin(), order.end(),
                   [](const Member* x, const Member* y) { return x->first < y->first; });
  Object out;
  out.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
    out.emplace_back(order[i]->first, generic(order[i]->second));
  }
  return Value(std::move(out));
}

}  // namespace qel::json
