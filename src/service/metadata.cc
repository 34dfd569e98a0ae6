#include "service/metadata.h"

#include <array>
#include <utility>
#include <vector>
#include <string_view>

namespace qel::service {

namespace {
constexpr std::array<std::string_view, 9> kRedacted = {"value",   "token",     "privateKey",   "contact",         "contactLink",
                                                       "signature", "ticket", "installation", "installationLink"};

bool redacted(std::string_view key) {
  for (auto k : kRedacted)
    if (k == key) return true;
  return false;
}
}  // namespace

json::Value metadata(const json::Value& v) {
  // Level by level with a work list, as deep as the parser allows, without
  // using the call stack: each container is sized before its children are
  // queued, so their addresses stay valid.
  json::Value root;
  std::vector<std::pair<const json::Value*, json::Value*>> work{{&v, &root}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    if (from->isArray()) {
      const auto& elements = from->asArray();
      auto& out = to->data.emplace<json::Array>(elements.size());
      for (std::size_t i = 0; i < elements.size(); ++i) work.emplace_back(&elements[i], &out[i]);
    } else if (from->isObject()) {
      auto& out = to->data.emplace<json::Object>();
      for (const auto& [key, value] : from->asObject()) {
        if (!redacted(key)) out.emplace_back(key, json::Value());
      }
      std::size_t i = 0;
      for (const auto& [key, value] : from->asObject()) {
        if (!redacted(key)) work.emplace_back(&value, &out[i++].second);
      }
    } else {
      to->data = from->data;
    }
  }
  return root;
}

Status printMetadata(io::Writer& out, const json::Value& v) {
  // Streamed in pieces: indentation can make the text many times larger than
  // the answer, and it is never held whole.
  const json::WriteOptions options{.indent = 2, .sortKeys = true, .exactNumbers = false};
  const json::Value copy = metadata(v);
  if (!json::encodable(copy, options)) return fail("Invalid Qel metadata");
  return json::writeTo(out, copy, options, "\n");
}

}  // namespace qel::service
