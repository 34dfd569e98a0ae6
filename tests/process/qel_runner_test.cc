// The end-to-end runner itself: it must never hang on a child that ignores
// its input, and must keep standard output and standard error apart.
#include "support/qel_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/openssl_verify.h"

namespace qel::test {
namespace {

TEST(QelRunner, SeparatesOutputsAndSurvivesUnreadInput) {
  TempDir home;
  // Far more input than a pipe holds, to a command that never reads it.
  RunOptions options{.stdinData = std::string(4 << 20, 'x'), .env = {{"HOME", home.path()}}};
  auto version = runQel({"version"}, options);
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(version.out.starts_with("qel ")) << version.out;
  EXPECT_EQ(version.err, "");

  auto unknown = runQel({"no-such-command"}, {.stdinFromNull = true, .unsetEnv = {"HOME"}});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_FALSE(unknown.err.empty());
}

TEST(QelRunner, TempDirRemovesEvenLockedContent) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0700), 0);
    writeFile(dir.file("locked/f"), "data", 0400);
    ASSERT_EQ(symlink("/etc/passwd", dir.file("link").c_str()), 0);
    ASSERT_EQ(chmod(dir.file("locked").c_str(), 0), 0);
    EXPECT_EQ(readFile(dir.file("link")).empty(), false);
  }
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(exists("/etc/passwd"));
}

TEST(QelRunner, IndependentBase64UrlDecoder) {
  std::string out;
  ASSERT_TRUE(decodeBase64Url("-_8", &out));
  EXPECT_EQ(out, "\xfb\xff");
  ASSERT_TRUE(decodeBase64Url("", &out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(decodeBase64Url("-_9", &out));  // non-zero spare bits
  EXPECT_FALSE(decodeBase64Url("YQ==", &out));
}

}  // namespace
}  // namespace qel::test
