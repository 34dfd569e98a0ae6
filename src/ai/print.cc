#include "ai/print.h"

#include <algorithm>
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
  object.erase(object.begin() + static_cast<std::ptrdiff_t>(kept), object.end());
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

Status aiPrint(io::Writer& out, const json::Document& document) {
  json::PrintOptions options;
  options.dropTopLevel = {"token", "apiKey", "credential", "credentials"};
  return document.writeTo(out, options, "\n");
}

Status corvanePrint(io::Writer& out, const json::Value& value) {
  // Numbers pass through doubles: one beyond that range is no result.
  auto held = json::generic(value);
  if (!held) return fail("Invalid Corvane result");
  return json::writeTo(out, *held, {.indent = 2, .sortKeys = true}, "\n");
}

}  // namespace qel::ai
