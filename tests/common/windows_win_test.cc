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
