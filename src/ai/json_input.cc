/*
 * Loads model input files and rewrites JSON text into the program's compact form. aiJSONFile reads
 * at most kInputLimit bytes through readInputFile, parses them to require a single JSON object,
 * and returns the bytes as read. compactJSON walks the text once, with a flag that tracks whether
 * it is inside a string. Outside strings, white space is dropped; inside, the HTML-significant
 * characters and the two line separators are escaped.
 */
#include "ai/json_input.h"

#include "ai/input_file.h"
#include "json/json.h"

namespace qel::ai {

Result<std::string> aiJSONFile(const std::string& path) {
  std::string bytes;
  switch (readInputFile(path, kInputLimit, bytes)) {
    case ReadOutcome::Refused:
    case ReadOutcome::Grew:
      return fail("Use --input with a regular JSON file up to 32 MiB");
    case ReadOutcome::Unreadable:
      return fail("Invalid JSON input");
    case ReadOutcome::Ok:
      break;
  }
  auto value = json::parse(bytes);
  if (!value) return fail("Invalid JSON input");
  if (!value->isObject()) return fail("Model input must be a JSON object");
  // Parsing only checked the bytes; they are returned as read.
  return bytes;
}

std::string compactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      // These four are the only JSON white space, so nothing else outside a string is dropped.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        // An escape is kept as written; its second character cannot end the string.
        out += c;
        if (i + 1 < text.size()) out += text[++i];
        break;
      case '"':
        inString = false;
        out += c;
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript.
        if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace qel::ai
