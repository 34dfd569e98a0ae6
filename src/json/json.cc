// Value helpers shared by the parser and the writer: lookups, construction,
// equality and the map-style view of a value.
#include "json/json.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <tuple>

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

namespace {

bool isFilledContainer(const Value& v) {
  if (const auto* a = std::get_if<Array>(&v.data)) return !a->empty();
  if (const auto* o = std::get_if<Object>(&v.data)) return !o->empty();
  return false;
}

// Moves every child that itself holds children onto `pending`, leaving `v`
// with leaves and empty containers only, which destroy without recursing.
void detachChildren(Value& v, std::vector<Value>& pending) {
  if (auto* a = std::get_if<Array>(&v.data)) {
    for (auto& e : *a) {
      if (isFilledContainer(e)) pending.push_back(std::move(e));
    }
  } else if (auto* o = std::get_if<Object>(&v.data)) {
    for (auto& m : *o) {
      if (isFilledContainer(m.second)) pending.push_back(std::move(m.second));
    }
  }
}

bool hasFilledChild(const Value& v) {
  if (const auto* a = std::get_if<Array>(&v.data)) {
    return std::any_of(a->begin(), a->end(), isFilledContainer);
  }
  if (const auto* o = std::get_if<Object>(&v.data)) {
    return std::any_of(o->begin(), o->end(), [](const Member& m) { return isFilledContainer(m.second); });
  }
  return false;
}

// Copies `src` into the null value `dst` level by level: each container is
// sized first, so the addresses of its new children stay valid on the list.
void copyTree(const Value& src, Value& dst) {
  std::vector<std::pair<const Value*, Value*>> work{{&src, &dst}};
  while (!work.empty()) {
    auto [s, d] = work.back();
    work.pop_back();
    if (const auto* a = std::get_if<Array>(&s->data)) {
      auto& out = d->data.emplace<Array>(a->size());
      for (size_t i = 0; i < a->size(); ++i) work.emplace_back(&(*a)[i], &out[i]);
    } else if (const auto* o = std::get_if<Object>(&s->data)) {
      auto& out = d->data.emplace<Object>();
      out.reserve(o->size());
      for (const auto& m : *o) out.emplace_back(std::piecewise_construct, std::forward_as_tuple(m.first), std::forward_as_tuple());
      for (size_t i = 0; i < o->size(); ++i) work.emplace_back(&(*o)[i].second, &out[i].second);
    } else {
      d->data = s->data;
    }
  }
}

}  // namespace

Value::Value(const Value& other) { copyTree(other, *this); }

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The old contents go through the destructor's work list, not the
    // variant's recursive assignment.
    Value old(std::move(*this));
    data = std::move(other.data);
  }
  return *this;
}

Value::~Value() {
  if (!hasFilledChild(*this)) return;
  std::vector<Value> pending;
  detachChildren(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detachChildren(v, pending);
  }
}

bool Value::erase(std::string_view key) {
  if (!isObject()) return false;
  auto& members = asObject();
  const auto end = std::remove_if(members.begin(), members.end(),
                                  [&](const Member& m) { return m.first == key; });
  const bool found = end != members.end();
  members.erase(end, members.end());
  return found;
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->data.index() != y->data.index()) return false;
    if (x->isNumber()) {
      if (x->asNumber().value != y->asNumber().value) return false;
    } else if (x->isBool()) {
      if (x->asBool() != y->asBool()) return false;
    } else if (x->isString()) {
      if (x->asString() != y->asString()) return false;
    } else if (x->isArray()) {
      const auto &p = x->asArray(), &q = y->asArray();
      if (p.size() != q.size()) return false;
      for (size_t i = 0; i < p.size(); ++i) work.emplace_back(&p[i], &q[i]);
    } else if (x->isObject()) {
      const auto &p = x->asObject(), &q = y->asObject();
      if (p.size() != q.size()) return false;
      for (size_t i = 0; i < p.size(); ++i) {
        if (p[i].first != q[i].first) return false;
        work.emplace_back(&p[i].second, &q[i].second);
      }
    }
  }
  return true;
}

Result<Value> generic(const Value& v) {
  Value root;
  std::vector<std::pair<const Value*, Value*>> work{{&v, &root}};
  std::vector<const Member*> order;
  while (!work.empty()) {
    auto [s, d] = work.back();
    work.pop_back();
    if (const auto* n = std::get_if<Number>(&s->data)) {
      if (!std::isfinite(n->value)) return fail("number out of range of a double");
      d->data = Number{n->value, {}};
    } else if (const auto* a = std::get_if<Array>(&s->data)) {
      auto& out = d->data.emplace<Array>(a->size());
      for (size_t i = 0; i < a->size(); ++i) work.emplace_back(&(*a)[i], &out[i]);
    } else if (const auto* o = std::get_if<Object>(&s->data)) {
      order.clear();
      for (const auto& m : *o) order.push_back(&m);
      // Stable, so among equal keys the last in input order ends each run.
      std::stable_sort(order.begin(), order.end(),
                       [](const Member* x, const Member* y) { return x->first < y->first; });
      size_t kept = 0;
      for (size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
        order[kept++] = order[i];
      }
      auto& out = d->data.emplace<Object>();
      out.reserve(kept);
      for (size_t i = 0; i < kept; ++i) {
        out.emplace_back(std::piecewise_construct, std::forward_as_tuple(order[i]->first), std::forward_as_tuple());
      }
      for (size_t i = 0; i < kept; ++i) work.emplace_back(&order[i]->second, &out[i].second);
    } else {
      d->data = s->data;
    }
  }
  return root;
}

}  // namespace qel::json
