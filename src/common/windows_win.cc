/*
 * Converts UTF-8 text to the UTF-16 form that Windows calls take and back, and rebuilds the
 * command-line quoting and splitting that CommandLineToArgvW and the C runtime use. errorText and
 * narrowLossy turn system strings into UTF-8 even when they hold unpaired surrogates.
 * environmentBlock merges the requested settings into a copy of the process environment, dropping
 * inherited entries whose names match without regard to case, and lays out the sorted,
 * NUL-separated block. currentUserSid reads the process token once and caches its text.
 */
#include "common/windows_win.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>

#include "common/unicode.h"

namespace qel::windows {

// wide and narrow copy code units one by one between u16 and wide strings, which keeps each value
// only because both types are 16 bits wide.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 code units");

std::optional<std::wstring> wide(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  auto utf16 = unicode::toUtf16(text);
  if (!utf16) return std::nullopt;
  return std::wstring(utf16->begin(), utf16->end());
}

std::optional<std::string> narrow(std::wstring_view text) {
  const std::u16string utf16(text.begin(), text.end());
  return unicode::fromUtf16(utf16);
}

std::string narrowLossy(std::wstring_view text) {
  if (auto exact = narrow(text)) return *exact;
  std::wstring repaired(text);
  for (std::size_t i = 0; i < repaired.size(); ++i) {
    const wchar_t c = repaired[i];
    // A well-formed pair is skipped whole, and only a surrogate without its partner becomes
    // U+FFFD, so the second narrow finds no unpaired surrogate.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < repaired.size() && repaired[i + 1] >= 0xDC00 &&
        repaired[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      repaired[i] = 0xFFFD;
    }
  }
  return narrow(repaired).value_or("");
}

std::string errorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = narrowLossy(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  // Trailing line breaks, spaces and periods are removed, so "The pipe is being closed.\r\n"
  // becomes "the pipe is being closed" after the lowering below.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "system error " + std::to_string(code);
  // The first letter is lowered only when the second is not also a capital, so a message that
  // opens with an acronym keeps it.
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::wstring quoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring line = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character shows whether they precede a quote;
    // before one they are doubled and one more escapes the quote. Examples: x"y becomes "x\"y",
    // and a\"b becomes "a\\\"b".
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
  return line;
}

const std::wstring& currentUserSid() {
  static const std::wstring sid = [] {
    std::wstring text;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return text;
    // The first GetTokenInformation call only reports the size that TOKEN_USER needs; the second
    // reads into a buffer of that size.
    DWORD size = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    wchar_t* converted = nullptr;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &converted)) {
      text = converted;
      ::LocalFree(converted);
    }
    ::CloseHandle(token);
    return text;
  }();
  return sid;
}

std::vector<std::wstring> splitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> words;
  if (line.empty()) return words;
  const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  std::size_t i = 0;
  std::wstring& program = words.emplace_back();
  if (line[0] == L'"') {
    const std::size_t close = line.find(L'"', 1);
    program = line.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1);
    i = close == std::wstring_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !blank(line[i])) program.push_back(line[i++]);
  }
  // The quoting as CommandLineToArgvW counts it: 0 outside quotes, 1 inside,
  // 2 only in the middle of a run of quotes (one that just closed).
  int quotes = 0;
  bool inWord = false;
  std::size_t backslashes = 0;
  while (i < line.size()) {
    const wchar_t c = line[i];
    if (blank(c) && quotes == 0) {
      inWord = false;
      backslashes = 0;
      ++i;
      continue;
    }
    if (!inWord) {
      words.emplace_back();
      inWord = true;
    }
    std::wstring& word = words.back();
    if (c == L'\\') {
      ++backslashes;
      word.push_back(c);
      ++i;
      continue;
    }
    if (c != L'"') {
      backslashes = 0;
      word.push_back(c);
      ++i;
      continue;
    }
    // A quote: the backslashes before it count half; with an odd number of
    // them it is a literal quote, else it opens or closes the quoting.
    word.resize(word.size() - backslashes / 2 - backslashes % 2);
    if (backslashes % 2) {
      word.push_back(L'"');
    } else {
      ++quotes;
    }
    backslashes = 0;
    // The rest of the run of quotes.
    for (++i; i < line.size() && line[i] == L'"'; ++i) {
      // Example: "a""b c" gives a"b and c. The first quote opens the quoting (1); the pair after a
      // counts 2 and then 3, so the third adds a literal quote and closes the quoting, and the
      // space then ends the word.
      if (++quotes == 3) {
        word.push_back(L'"');
        quotes = 0;
      }
    }
    if (quotes == 2) quotes = 0;
  }
  return words;
}

namespace {

// The name of an environment entry: up to the first "=" after the first
// character (entries such as "=C:=C:\dir" begin with one).
std::wstring_view entryName(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

int compareNames(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}

}  // namespace

std::optional<std::wstring> environmentBlock(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::wstring> added;
  for (const auto& [name, value] : set) {
    auto wideName = wide(name);
    auto wideValue = wide(value);
    if (!wideName || !wideValue || wideName->empty() || wideName->find(L'=') != std::wstring::npos) {
      return std::nullopt;
    }
    // Removing an earlier setting of the same name before appending makes the last one win, and
    // keeps added free of case-insensitive duplicates.
    std::erase_if(added, [&](const std::wstring& e) { return compareNames(entryName(e), *wideName) == CSTR_EQUAL; });
    added.push_back(*wideName + L"=" + *wideValue);
  }
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    // The block is a run of NUL-ended strings closed by an empty one, so the walk stops at an
    // entry that starts with NUL.
    for (const wchar_t* p = block; *p != L'\0';) {
      const std::wstring_view entry(p);
      p += entry.size() + 1;
      const std::wstring_view name = entryName(entry);
      if (std::none_of(added.begin(), added.end(),
                       [&](const std::wstring& e) { return compareNames(entryName(e), name) == CSTR_EQUAL; })) {
        entries.emplace_back(entry);
      }
    }
    ::FreeEnvironmentStringsW(block);
  }
  entries.insert(entries.end(), added.begin(), added.end());
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return compareNames(entryName(a), entryName(b)) == CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  // An empty list still gets two NULs, so the block is never a single NUL.
  if (entries.empty()) out.push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

}  // namespace qel::windows
