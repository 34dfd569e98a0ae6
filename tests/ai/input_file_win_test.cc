// Input files on Windows: read only when the path names one regular file
// with one link and no reparse point, within the bound.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "ai/input_file.h"
#include "support/wine.h"
#include "support/win/scripted_tool.h"

namespace qel::test {
namespace {

using ai::ReadOutcome;

TEST(InputFileWin, RegularFilesOnlyWithinTheBound) {
  WinTempDir dir{"input files ü"};
  writeWinFile(dir.file("in.json"), "{\"a\":1}");
  writeWinFile(dir.file("linked.json"), "{}");
  ASSERT_TRUE(::CreateHardLinkW(winPath(dir.file("second.json")).c_str(),
                                winPath(dir.file("linked.json")).c_str(), nullptr));
  std::filesystem::create_directory(winPath(dir.file("folder")));
  struct Case {
    std::string name;
    std::string path;
    std::size_t bound;
    ReadOutcome outcome;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"whole file", dir.file("in.json"), 100, ReadOutcome::Ok, "{\"a\":1}"},
      {"exactly the bound", dir.file("in.json"), 7, ReadOutcome::Ok, "{\"a\":1}"},
      {"one byte over", dir.file("in.json"), 6, ReadOutcome::Refused, ""},
      {"second hard link", dir.file("linked.json"), 100, ReadOutcome::Refused, ""},
      {"directory", dir.file("folder"), 100, ReadOutcome::Refused, ""},
      {"missing", dir.file("none.json"), 100, ReadOutcome::Refused, ""},
      {"device name", "NUL", 100, ReadOutcome::Refused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(ai::readInputFile(c.path, c.bound, out), c.outcome);
    if (c.outcome == ReadOutcome::Ok) {
      EXPECT_EQ(out, c.content);
    }
  }
}

TEST(InputFileWin, RewindReadsFromTheStartAgain) {
  WinTempDir dir;
  writeWinFile(dir.file("upload.bin"), std::string("ab\0\x1a" "cd", 6));
  ai::InputFile file;
  ASSERT_EQ(ai::InputFile::open(dir.file("upload.bin"), 100, file), ai::InputFile::State::Ok);
  EXPECT_EQ(file.size(), 6u);
  std::string head;
  ASSERT_TRUE(file.readUpTo(3, head));
  EXPECT_EQ(head, std::string("ab\0", 3));
  ASSERT_TRUE(file.rewind());
  std::string all;
  ASSERT_TRUE(file.readUpTo(100, all));
  EXPECT_EQ(all, std::string("ab\0\x1a" "cd", 6));
}

TEST(InputFileWin, SymbolicLinkIsRefused) {
  QEL_SKIP_UNDER_WINE("no symbolic links or reparse points");
  WinTempDir dir;
  writeWinFile(dir.file("target.json"), "{}");
  if (!::CreateSymbolicLinkW(winPath(dir.file("link.json")).c_str(),
                             winPath(dir.file("target.json")).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this account may not create symbolic links (developer mode is off)";
  }
  std::string out;
  EXPECT_EQ(ai::readInputFile(dir.file("link.json"), 100, out), ReadOutcome::Refused);
}

}  // namespace
}  // namespace qel::test
