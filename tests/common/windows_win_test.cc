// The Windows helpers of the lower layers: text conversion, command-line
// quoting as CommandLineToArgvW reads it back, and environment blocks.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>

#include "common/windows_win.h"
#include "support/win/temp_dir.h"

namespace qel::windows {
namespace {

using test::win::ScopedVariable;

TEST(WindowsText, WideAndNarrow) {
  EXPECT_EQ(wide("\xC3\xA9\xF0\x9F\x98\x80"), L"\u00E9\U0001F600");
  EXPECT_EQ(wide(std::string("a\0b", 3)), std::nullopt);  // a NUL would end a name early
  EXPECT_EQ(wide("\xFF"), std::nullopt);
  EXPECT_EQ(narrow(L"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(narrow(std::wstring(1, static_cast<wchar_t>(0xD800))), std::nullopt);
  EXPECT_EQ(narrowLossy(std::wstring(L"a") + static_cast<wchar_t>(0xD800) + L"b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(errorText(ERROR_FILE_NOT_FOUND).find("system error"), std::string::npos);
}

TEST(WindowsCommandLine, EveryArgumentReadsBackUnchanged) {
  const std::vector<std::wstring> args = {
      L"plain", L"two words", L"", L"tab\there", L"quote\"inside", L"\"", L"\"\"", L"back\\slash", L"trailing\\",
      L"trailing two\\\\", L"a\\\"b", L"a\\\\\"b c", L"\\\\server\\share\\", L"new\nline", L"\\", L"\\\"\\",
      L"x\\\\", L"\u00E9 \U0001F600", L"{\"a\":\"b c\"}",
  };
  for (const std::wstring& arg : args) {
    const std::wstring line = L"C:\\p.exe " + quoteArgument(arg) + L" end";
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(count, 3) << narrowLossy(line);
    EXPECT_EQ(std::wstring(argv[1]), arg) << narrowLossy(line);
    EXPECT_EQ(std::wstring(argv[2]), L"end");
    ::LocalFree(argv);
  }
  EXPECT_EQ(quoteArgument(L"plain"), L"plain");
  EXPECT_EQ(quoteArgument(L""), L"\"\"");
}

// What CommandLineToArgvW makes of a line, program name first.
std::vector<std::wstring> shellSplit(const std::wstring& line) {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> words;
  if (argv == nullptr) return words;
  for (int i = 0; i < count; ++i) words.emplace_back(argv[i]);
  ::LocalFree(argv);
  return words;
}

TEST(WindowsCommandLine, SplitsAsCommandLineToArgvW) {
  // Quotes in the program name, backslash runs before quotes, runs of
  // quotes inside and outside quoting, empty words, blanks at either end.
  const std::vector<std::wstring> lines = {
      L"p", L"p a b", L"\"C:\\Program Files\\q.exe\" a", L"\"p\"a b", L"\"p", L"\"\" a", L"p\"q a", L"p\\\"q\" a",
      L"  p a", L"\tp\ta\t", L"p a  ", L"p \"\"", L"p \"\" \"\"", L"p a\"\"b", L"p \"a b\"c d", L"p \\\\server\\share\\",
      L"p a\\b", L"p a\\\"b", L"p a\\\\\"b c\"", L"p a\\\\\\\"b", L"p \"a\\\"b\"", L"p \"a\\\\\" b", L"p a\\",
      L"p \"\"\"", L"p \"\"\"\"", L"p \"\"\"\"\"\"", L"p \"a\"\"b\"", L"p \"a\"\"\"b\"", L"p a\"\"\"b c", L"p \\\"\"",
      L"p \"a\\\"\"", L"p \"unclosed a b", L"p \n a", L"p \u00e9 \"\U0001F600 x\"",
  };
  for (const std::wstring& line : lines) {
    EXPECT_EQ(splitCommandLine(line), shellSplit(line)) << narrowLossy(line);
  }
  // Every line of up to seven characters from these five.
  const std::wstring alphabet = L"a \t\\\"";
  std::wstring line;
  std::vector<std::size_t> digits;
  int differing = 0;
  for (;;) {
    std::size_t k = 0;
    while (k < digits.size() && digits[k] + 1 == alphabet.size()) digits[k++] = 0;
    if (k == digits.size()) {
      if (digits.size() == 7) break;
      digits.push_back(0);
    } else {
      ++digits[k];
    }
    line.clear();
    for (std::size_t d : digits) line.push_back(alphabet[d]);
    if (splitCommandLine(line) != shellSplit(line) && ++differing <= 5) ADD_FAILURE() << narrowLossy(line);
  }
  EXPECT_EQ(differing, 0);
  // An empty line: no words (CommandLineToArgvW names the executable).
  EXPECT_TRUE(splitCommandLine(L"").empty());
}

std::vector<std::wstring> entries(const std::wstring& block) {
  std::vector<std::wstring> out;
  for (std::size_t i = 0; i < block.size() && block[i] != L'\0';) {
    const std::size_t end = block.find(L'\0', i);
    out.push_back(block.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::wstring upperName(const std::wstring& entry) {
  std::wstring name = entry.substr(0, entry.find(L'=', 1));
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
  return name;
}

TEST(WindowsEnvironment, BlockIsSortedReplacedAndEnded) {
  ScopedVariable inherited("qel_private_file", std::string("inherited"));
  ScopedVariable kept("QEL_TEST_KEPT", std::string("\xE2\x82\xAC"));
  auto block = environmentBlock({{"ZZ_LATE", "z"}, {"QEL_PRIVATE_FILE", "C:\\a b\\$x"}, {"ZZ_LATE", "last"}});
  ASSERT_TRUE(block);
  ASSERT_GE(block->size(), 2u);
  EXPECT_EQ(block->substr(block->size() - 2), std::wstring(2, L'\0'));
  const auto list = entries(*block);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const std::wstring& a, const std::wstring& b) { return upperName(a) < upperName(b); }));
  auto named = [&](const std::wstring& name) {
    std::vector<std::wstring> found;
    for (const auto& e : list) {
      if (upperName(e) == name) found.push_back(e);
    }
    return found;
  };
  // The inherited value goes, whatever its letter case; the last setting wins.
  EXPECT_EQ(named(L"QEL_PRIVATE_FILE"), std::vector<std::wstring>{L"QEL_PRIVATE_FILE=C:\\a b\\$x"});
  EXPECT_EQ(named(L"ZZ_LATE"), std::vector<std::wstring>{L"ZZ_LATE=last"});
  EXPECT_EQ(named(L"QEL_TEST_KEPT"), std::vector<std::wstring>{L"QEL_TEST_KEPT=\u20AC"});

  EXPECT_EQ(environmentBlock({{"A=B", "x"}}), std::nullopt);
  EXPECT_EQ(environmentBlock({{"", "x"}}), std::nullopt);
  EXPECT_EQ(environmentBlock({{"A", std::string("x\0y", 3)}}), std::nullopt);
}

}  // namespace
}  // namespace qel::windows
