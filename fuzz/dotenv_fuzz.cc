// Dotenv update: the input is "NAME\0VALUE\0TEXT". After an update the text
// holds exactly one assignment of the name, written as encodeEnv writes it;
// the assignments of other names are the same as before; a second update
// with the same value changes nothing.
#include <optional>
#include <utility>

#include "check.h"
#include "common/patterns.h"
#include "dotenv/dotenv.h"

using namespace qel;

namespace {

struct Found {
  std::string_view name;
  std::string_view text;  // the whole assignment, from its line start to the end of its value
};

// The assignments of a text, read the way a dotenv loader reads them: an
// opening quote runs to the next same quote, line feeds included; anything
// else ends at the line feed. nullopt for a quote that never closes.
std::optional<std::vector<Found>> assignments(std::string_view text) {
  std::vector<Found> out;
  std::size_t pos = 0;
  for (const auto& m : patterns::dotenvAssignments(text)) {
    if (m.begin < pos) continue;  // a line inside an earlier quoted value
    std::size_t end;
    const char first = m.end < text.size() ? text[m.end] : '\0';
    if (first == '\'' || first == '"' || first == '`') {
      auto close = text.find(first, m.end + 1);
      if (close == std::string_view::npos) return std::nullopt;
      end = text.find('\n', close + 1);
    } else {
      end = text.find('\n', m.end);
    }
    if (end == std::string_view::npos) end = text.size();
    out.push_back({m.name, text.substr(m.begin, end - m.begin)});
    pos = end + 1;
  }
  return out;
}

std::vector<std::string_view> others(const std::vector<Found>& found, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& f : found)
    if (f.name != name) out.push_back(f.text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split(fuzz::bytes(data, size), 3);
  const std::string_view name = parts[0], value = parts[1], text = parts[2];

  auto line = dotenv::encodeEnv(name, value);
  auto updated = dotenv::updateEnv(text, name, value);
  if (!line) {
    fuzz::require(!updated, "an update needs an encodable assignment");
    return 0;
  }
  fuzz::require(line->starts_with(std::string(name) + "=") && line->size() >= name.size() + 3,
                "an assignment is the name, '=' and a quoted value");
  const auto before = assignments(text);
  fuzz::require(updated.has_value() == before.has_value(), "only an unterminated quote stops an update");
  if (!updated) return 0;

  const auto after = assignments(*updated);
  fuzz::require(after.has_value(), "the updated text reads back");
  std::size_t mine = 0;
  for (const auto& f : *after) {
    if (f.name != name) continue;
    ++mine;
    fuzz::require(f.text == *line, "the assignment is the encoded line");
  }
  fuzz::require(mine == 1, "exactly one assignment of the name");
  fuzz::require(others(*after, name) == others(*before, name), "other assignments untouched");

  auto again = dotenv::updateEnv(*updated, name, value);
  fuzz::require(again.has_value() && *again == *updated, "an update is idempotent");
  return 0;
}
