#include "ai/print.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <vector>

namespace qel::ai {
namespace {

void dedupeSorted(json::Object& object) {
  std::stable_sort(object.begin(), object.end(),
                   [](const json::Member& a, const json::Member& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < object.size(); ++i) {
    // Of equal keys, stable order puts the last one read at the end of its run.
    if (i + 1 < object.size() && object[i + 1].first == object[i].first) continue;
    if (kept != i) object[kept] = std::move(object[i]);
    ++kept;
  }
  object.resize(kept);
}

bool finiteNumbers(const json::Value& root) {
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->isNumber()) {
      if (!std::isfinite(v->asNumber().value)) return false;
    } else if (v->isArray()) {
      for (const auto& e : v->asArray()) pending.push_back(&e);
    } else if (v->isObject()) {
      for (const auto& m : v->asObject()) pending.push_back(&m.second);
    }
  }
  return true;
}

}  // namespace

void canonicalise(json::Value& root) {
  // Iterative, so that deeply nested answers cannot exhaust the stack here.
  std::vector<json::Value*> pending{&root};
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->isArray()) {
      for (auto& e : v->asArray()) pending.push_back(&e);
    } else if (v->isObject()) {
      dedupeSorted(v->asObject());
      for (auto& m : v->asObject()) pending.push_back(&m.second);
    }
  }
}

Status aiPrint(io::Writer& out, json::Value value) {
  canonicalise(value);
  if (value.isObject()) {
    constexpr std::array<std::string_view, 4> kHidden = {"token", "apiKey", "credential", "credentials"};
    std::erase_if(value.asObject(), [&](const json::Member& m) { return std::ranges::find(kHidden, m.first) != kHidden.end(); });
  }
  // Already sorted and free of duplicates, so the writer need not sort again.
  auto text = json::write(value, {.indent = 2, .sortKeys = false, .exactNumbers = true});
  if (!text) return fail("Invalid AI JSON response");
  text->push_back('\n');
  return out.write(*text);
}

Status corvanePrint(io::Writer& out, const json::Value& value) {
  if (!finiteNumbers(value)) return fail("Invalid Corvane result");
  auto text = json::write(json::generic(value), {.indent = 2, .sortKeys = true});
  if (!text) return fail("Invalid Corvane result");
  text->push_back('\n');
  return out.write(*text);
}

}  // namespace qel::ai
