#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "common/input.h"
#include "common/patterns.h"

namespace qel {
namespace {

// Feeds `data` through a pipe, as a shell would with `printf ... | qel`.
Result<std::string> valueFrom(const std::string& data) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fds[1], data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  auto r = io::stdinValue(io::Reader{fds[0], true});
  ::close(fds[0]);
  writer.join();
  return r;
}

TEST(StdinValue, TrimsOneLineFeedThenOneCarriageReturn) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{{"abc\r\n", "abc"},
                                         {"abc\n\n", "abc\n"},
                                         {"abc\r", "abc\r"},
                                         {" abc \n", " abc "},
                                         {"abc\r\r\n", "abc\r"},
                                         {"a\nb", "a\nb"}}) {
    auto r = valueFrom(c.in);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, c.out);
  }
}

TEST(StdinValue, RefusesEmptyAndOversizedValues) {
  for (const std::string in : {"", "\n", "\r\n"}) {
    auto r = valueFrom(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Value cannot be empty");
  }
  auto exact = valueFrom(std::string(16384, 'x'));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 16384u);
  auto over = valueFrom(std::string(16385, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "Value too large or unreadable");
  // The bound applies before trimming: 16384 bytes and a line feed are too many.
  auto overWithNewline = valueFrom(std::string(16384, 'x') + "\n");
  ASSERT_FALSE(overWithNewline);
}

TEST(StdinValue, RefusesATerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal available";
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  auto r = io::stdinValue(io::Reader{slave, true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Supply the value on stdin, not as a command argument");
  ::close(slave);
  ::close(master);
}

TEST(Patterns, AcceptAndRefuse) {
  EXPECT_TRUE(patterns::safeID("Ab_-9"));
  EXPECT_TRUE(patterns::safeID(std::string(128, 'a')));
  EXPECT_FALSE(patterns::safeID(std::string(129, 'a')));
  EXPECT_FALSE(patterns::safeID(""));
  for (const char* bad : {"a/b", "a:b", "..", "a b", "a.b", "é"}) EXPECT_FALSE(patterns::safeID(bad)) << bad;
  EXPECT_TRUE(patterns::requestKey("qel-mail-reply:abc.1"));
  EXPECT_FALSE(patterns::requestKey("a/b"));
  EXPECT_FALSE(patterns::requestKey(std::string(129, 'k')));
  const std::string tail(43, 'A');
  EXPECT_TRUE(patterns::aiKey("qel_ai_" + tail));
  EXPECT_TRUE(patterns::aiKey("qel_api_" + std::string(42, '-') + "_"));
  EXPECT_FALSE(patterns::aiKey("qel_ai_" + tail + "A"));
  EXPECT_FALSE(patterns::aiKey("qel_ai_" + std::string(42, 'A')));
  EXPECT_FALSE(patterns::aiKey("qel_x_" + tail));
  EXPECT_FALSE(patterns::aiKey("qel_ai_" + std::string(42, 'A') + "="));
  EXPECT_TRUE(patterns::envName("_A1"));
  EXPECT_FALSE(patterns::envName("1A"));
  EXPECT_FALSE(patterns::envName(""));
  EXPECT_FALSE(patterns::envName("A-B"));
  EXPECT_TRUE(patterns::dotenvName(".env"));
  EXPECT_TRUE(patterns::dotenvName(".env.local-1_x"));
  for (const char* bad : {".env.", "env", ".envx", ".env.a.b", "x.env", ".env/x"})
    EXPECT_FALSE(patterns::dotenvName(bad)) << bad;
}

TEST(Patterns, DotenvAssignmentsMatchAtLineStarts) {
  std::string text = "A=1\n  export\tB =  2\nexport=3\n#C=4\nexported =5\nexport  \nD\n=6\n E=";
  auto found = patterns::dotenvAssignments(text);
  std::vector<std::string> names;
  for (const auto& a : found) names.emplace_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "export", "exported", "E"}));
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(text.substr(found[1].begin, found[1].end - found[1].begin), "  export\tB =  ");
  EXPECT_EQ(found[4].end, text.size());
  EXPECT_EQ(text.substr(found[0].begin, found[0].end - found[0].begin), "A=");
}

}  // namespace
}  // namespace qel
