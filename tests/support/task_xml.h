// Reads a task definition file the way a test compares it: the bytes as
// UTF-16 little-endian after a byte order mark, then the document as a flat
// list of what it says, one entry per element text or attribute, each
// "Outer/Inner=text" or "Outer/Inner@attribute=value", in document order. A
// small reader for the plain documents this program writes (elements,
// attributes, text and the five predefined references); nullopt for what it
// does not understand or for mismatched tags.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.h"

namespace qel::test {

struct TaskXml {
  std::string declaration;           // "<?xml ...?>"
  std::vector<std::string> entries;  // as above
};

inline std::optional<std::string> utf16File(std::string_view bytes) {
  if (bytes.size() < 2 || bytes.size() % 2 != 0 || bytes.substr(0, 2) != "\xFF\xFE") return std::nullopt;
  std::u16string units;
  for (std::size_t i = 2; i < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return unicode::fromUtf16(units);
}

inline std::optional<std::string> xmlUnescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t end = text.find(';', i);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(i + 1, end - i - 1);
    if (name == "amp") out.push_back('&');
    else if (name == "lt") out.push_back('<');
    else if (name == "gt") out.push_back('>');
    else if (name == "quot") out.push_back('"');
    else if (name == "apos") out.push_back('\'');
    else return std::nullopt;
    i = end + 1;
  }
  return out;
}

inline std::optional<TaskXml> parseTaskXml(std::string_view doc) {
  TaskXml out;
  if (doc.starts_with("<?")) {
    const std::size_t end = doc.find("?>");
    if (end == std::string_view::npos) return std::nullopt;
    out.declaration = std::string(doc.substr(0, end + 2));
    doc.remove_prefix(end + 2);
  }
  std::vector<std::string> open;
  auto path = [&] {
    std::string p;
    for (const auto& name : open) p += (p.empty() ? "" : "/") + name;
    return p;
  };
  while (!doc.empty()) {
    if (doc.front() != '<') {
      const std::size_t end = doc.find('<');
      const std::string_view raw = doc.substr(0, end);
      doc.remove_prefix(end == std::string_view::npos ? doc.size() : end);
      if (raw.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
      auto text = xmlUnescape(raw);
      if (!text || open.empty()) return std::nullopt;
      out.entries.push_back(path() + "=" + *text);
      continue;
    }
    const std::size_t end = doc.find('>');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view tag = doc.substr(1, end - 1);
    doc.remove_prefix(end + 1);
    if (tag.starts_with("/")) {
      if (open.empty() || open.back() != tag.substr(1)) return std::nullopt;
      open.pop_back();
      continue;
    }
    const bool empty = tag.ends_with("/");
    if (empty) tag.remove_suffix(1);
    const std::size_t nameEnd = std::min(tag.find_first_of(" \t\r\n"), tag.size());
    open.emplace_back(tag.substr(0, nameEnd));
    tag.remove_prefix(nameEnd);
    for (;;) {
      const std::size_t at = tag.find_first_not_of(" \t\r\n");
      if (at == std::string_view::npos) break;
      tag.remove_prefix(at);
      const std::size_t eq = tag.find("=\"");
      if (eq == std::string_view::npos) return std::nullopt;
      const std::size_t close = tag.find('"', eq + 2);
      if (close == std::string_view::npos) return std::nullopt;
      auto value = xmlUnescape(tag.substr(eq + 2, close - eq - 2));
      if (!value) return std::nullopt;
      out.entries.push_back(path() + "@" + std::string(tag.substr(0, eq)) + "=" + *value);
      tag.remove_prefix(close + 1);
    }
    if (empty) open.pop_back();
  }
  if (!open.empty()) return std::nullopt;
  return out;
}

// Every entry of the logon task's definition, for an action and a user.
inline std::vector<std::string> logonTaskEntries(const std::string& command, const std::string& user) {
  return {
      "Task@version=1.2",
      "Task@xmlns=http://schemas.microsoft.com/windows/2004/02/mit/task",
      "Task/Triggers/LogonTrigger/Enabled=true",
      "Task/Triggers/LogonTrigger/UserId=" + user,
      "Task/Principals/Principal@id=Author",
      "Task/Principals/Principal/UserId=" + user,
      "Task/Principals/Principal/LogonType=InteractiveToken",
      "Task/Principals/Principal/RunLevel=LeastPrivilege",
      "Task/Settings/MultipleInstancesPolicy=IgnoreNew",
      "Task/Settings/DisallowStartIfOnBatteries=false",
      "Task/Settings/StopIfGoingOnBatteries=false",
      "Task/Settings/ExecutionTimeLimit=PT0S",
      "Task/Settings/RestartOnFailure/Interval=PT1M",
      "Task/Settings/RestartOnFailure/Count=3",
      "Task/Settings/Enabled=true",
      "Task/Actions@Context=Author",
      "Task/Actions/Exec/Command=" + command,
      "Task/Actions/Exec/Arguments=agent run",
  };
}

}  // namespace qel::test
