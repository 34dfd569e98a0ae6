#include "dotenv/dotenv.h"

#include <vector>

#include "common/patterns.h"

namespace qel::dotenv {

namespace {

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

bool isQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

}  // namespace

Result<std::string> encodeEnv(std::string_view name, std::string_view value) {
  if (!patterns::envName(name)) return fail("Invalid environment variable name");
  if (value.find('\0') != std::string_view::npos || value.find('\r') != std::string_view::npos) {
    return fail("Value cannot be represented safely in this dotenv file");
  }
  // The value is never escaped, so the quote must be one the value lacks. Many
  // dotenv readers expand "\n" inside double quotes, which would change the value.
  for (char quote : {'\'', '"', '`'}) {
    if (value.find(quote) != std::string_view::npos) continue;
    if (quote == '"' && value.find("\\n") != std::string_view::npos) continue;
    std::string line;
    line.reserve(name.size() + value.size() + 3);
    line.append(name);
    line.push_back('=');
    line.push_back(quote);
    line.append(value);
    line.push_back(quote);
    return line;
  }
  return fail("Value cannot be represented losslessly in a standard dotenv file");
}

Result<std::string> updateEnv(std::string_view text, std::string_view name, std::string_view value) {
  auto line = encodeEnv(name, value);
  if (!line) return std::unexpected(line.error());

  // Every match starts at a line start and stays on its line, so walking the
  // matches of the whole text while skipping those inside an assignment already
  // consumed (a multi-line quoted value) is the same as searching again from
  // each new position.
  std::vector<Span> spans;
  std::size_t pos = 0;
  for (const auto& match : patterns::dotenvAssignments(text)) {
    if (pos >= text.size()) break;
    if (match.begin < pos) continue;
    std::size_t valueStart = match.end;
    std::size_t end;
    if (valueStart < text.size() && isQuote(text[valueStart])) {
      std::size_t close = text.find(text[valueStart], valueStart + 1);
      if (close == std::string_view::npos) return fail("Existing dotenv file has an unterminated quoted value");
      end = text.find('\n', close + 1);
    } else {
      end = text.find('\n', valueStart);
    }
    if (end == std::string_view::npos) end = text.size();
    if (match.name == name) spans.push_back({match.begin, end});
    pos = end + 1;
  }

  std::string out;
  if (spans.empty()) {
    out.reserve(text.size() + line->size() + 2);
    out.append(text);
    if (!text.empty() && text.back() != '\n') out.push_back('\n');
    out.append(*line);
    out.push_back('\n');
    return out;
  }
  out.reserve(text.size() + line->size());
  out.append(text.substr(0, spans.front().start));
  out.append(*line);
  std::size_t from = spans.front().end;
  for (std::size_t i = 1; i < spans.size(); ++i) {
    out.append(text.substr(from, spans[i].start - from));
    from = spans[i].end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace qel::dotenv
