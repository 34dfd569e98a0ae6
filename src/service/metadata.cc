#include "service/metadata.h"

#include <array>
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
  if (v.isArray()) {
    json::Array out;
    out.reserve(v.asArray().size());
    for (const auto& e : v.asArray()) out.push_back(metadata(e));
    return out;
  }
  if (v.isObject()) {
    json::Object out;
    for (const auto& [key, value] : v.asObject())
      if (!redacted(key)) out.emplace_back(key, metadata(value));
    return out;
  }
  return v;
}

Status printMetadata(io::Writer& out, const json::Value& v) {
  auto text = json::write(metadata(v), json::WriteOptions{.indent = 2, .sortKeys = true, .exactNumbers = false});
  if (!text) return fail("Invalid Qel metadata");
  return out.write(*text + "\n");
}

}  // namespace qel::service
