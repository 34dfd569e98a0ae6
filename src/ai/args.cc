#include "ai/args.h"

#include <algorithm>
#include <array>

namespace qel::ai {
namespace {

constexpr std::array<std::string_view, 13> kValueFlags = {
    "env",   "url",    "var",      "mode",     "sort",       "input",      "query",
    "quote", "key-env", "modality", "provider", "connection", "request-id",
};

}  // namespace

std::string AIArgs::flag(const std::string& name) const {
  auto it = flags.find(name);
  return it == flags.end() ? std::string() : it->second;
}

bool AIArgs::onlyFlags(std::initializer_list<std::string_view> allowed) const {
  return std::ranges::all_of(flags, [&](const auto& entry) {
    return std::ranges::find(allowed, std::string_view(entry.first)) != allowed.end();
  });
}

Result<AIArgs> aiArgs(const std::vector<std::string>& words) {
  AIArgs args;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!word.starts_with("--")) {
      args.words.push_back(word);
      continue;
    }
    std::string name = word.substr(2);
    if (args.flags.contains(name)) return fail("Duplicate AI flag");
    if (name == "key-stdin") {
      args.flags.emplace(std::move(name), "true");
      continue;
    }
    if (std::ranges::find(kValueFlags, std::string_view(name)) == kValueFlags.end()) {
      return fail("Unknown AI flag");
    }
    if (i + 1 >= words.size() || words[i + 1].starts_with("--")) return fail("Missing AI flag value");
    args.flags.emplace(std::move(name), words[++i]);
  }
  return args;
}

}  // namespace qel::ai
