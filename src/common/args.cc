#include "common/args.h"

#include <array>
#include <string_view>

namespace qel {

namespace {
constexpr std::array<std::string_view, 7> kValueFlags = {"env", "var", "name", "contact", "purpose", "expires-in",
                                                         "request-id"};

bool isValueFlag(std::string_view name) {
  for (auto f : kValueFlags)
    if (f == name) return true;
  return false;
}
}  // namespace

std::string Args::flag(const std::string& name) const {
  auto it = flags.find(name);
  return it == flags.end() ? std::string() : it->second;
}

Result<Args> parseArgs(const std::vector<std::string>& words) {
  Args args;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.size() < 2 || word.compare(0, 2, "--") != 0) {
      args.words.push_back(word);
      continue;
    }
    // Nothing is split off the name: "--env=.env" is the flag "env=.env".
    std::string name = word.substr(2);
    if (name == "wait") {
      args.flags[name] = "true";
    } else if (isValueFlag(name)) {
      if (i + 1 >= words.size() || words[i + 1].starts_with("--")) return fail(format("Missing --%s value", name));
      args.flags[name] = words[++i];
    } else {
      return fail(format("Unknown flag --%s", name));
    }
  }
  return args;
}

}  // namespace qel
