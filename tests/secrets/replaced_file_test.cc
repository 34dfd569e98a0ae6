// Another qel process may replace a file by its atomic rename at any moment
// that qel is not holding the file's lock: between looking at the path and
// opening it. Such a file is looked at anew, not refused as unsafe; a file
// that is unsafe at any look still is. The replacement is made by a library
// preloaded into qel, just before each of its first opens of the path.
#include <cstdlib>
#include <string>

#include "cli_fixture.h"

namespace qel::secrets::testing {
namespace {

struct ReplacedCase {
  const char* name;
  const char* file;  // ".env" in the work directory, or "machine.json"
  std::vector<std::string> args;
  int replacements;  // of the first opens of the file
  bool linked;       // the replacement keeps a second hard link
  int exitCode;
  const char* err;
  std::string envAfter;  // the dotenv file's content afterwards
};
void PrintTo(const ReplacedCase& c, std::ostream* os) { *os << c.name; }

class ReplacedFile : public CliTest, public ::testing::WithParamInterface<ReplacedCase> {};

TEST_P(ReplacedFile, IsLookedAtAnewUnlessUnsafe) {
  QEL_ONLY_ON(Linux, "the file is replaced by a library preloaded into qel, which only the Linux program loads");
  const ReplacedCase& c = GetParam();
  installMachine();
  service_.on("POST", "/api/secrets/k1/read", reply(200, R"({"value":"Sup3r-s3cret value"})"));
  service_.on("GET", "/api/secrets", reply(200, R"({"items":[]})"));
  test::writeFile(work_.file(".env"), "OTHER=1\n", 0600);

  const std::string file = std::string(c.file) == ".env" ? work_.file(".env") : machinePath();
  char* real = ::realpath(file.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string target = real;
  std::free(real);
  std::vector<std::pair<std::string, std::string>> env = {
      {"LD_PRELOAD", QEL_REPLACE_PRELOAD},
      {"QEL_TEST_REPLACE_PATH", target},
      {"QEL_TEST_REPLACE_TIMES", std::to_string(c.replacements)},
      {"QEL_TEST_REPLACE_LINE", std::string(c.file) == ".env" ? "W='1'\n" : ""}};
  if (c.linked) env.emplace_back("QEL_TEST_REPLACE_LINKED", "1");
  // A sanitizer build insists on its runtime coming first among the preloads.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");

  auto r = qel(c.args, "", env);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(test::readFile(work_.file(".env")), c.envAfter);
  EXPECT_EQ(r.out.find("Sup3r"), std::string::npos) << r.out;
  if (c.exitCode == 0) {
    EXPECT_FALSE(test::exists(target + ".replacing"));
  }
}

std::string repeat(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

const std::vector<std::string> kSave = {"secrets", "save", "k1", "--env", ".env", "--var", "K"};
// The looks of a delivery: the file before the lock (up to 8), again under
// the lock (up to 8), its read, and the write's own look at the destination.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplacedFile,
    ::testing::Values(
        ReplacedCase{"dotenv_replaced_before_the_lock", ".env", kSave, 1, false, 0, "",
                     "OTHER=1\nW='1'\nK='Sup3r-s3cret value'\n"},
        ReplacedCase{"dotenv_replaced_at_every_look_but_the_last", ".env", kSave, 7, false, 0, "",
                     "OTHER=1\n" + repeat("W='1'\n", 7) + "K='Sup3r-s3cret value'\n"},
        // A busy file may be replaced at every look before the lock; under
        // it no delivery can replace it, so a replacement there is refused.
        ReplacedCase{"dotenv_replaced_at_every_look_before_the_lock", ".env", kSave, 8, false, 0, "",
                     "OTHER=1\n" + repeat("W='1'\n", 8) + "K='Sup3r-s3cret value'\n"},
        ReplacedCase{"dotenv_replaced_at_every_look_under_the_lock_too", ".env", kSave, 16, false, 1,
                     "Refusing unsafe dotenv file\n", "OTHER=1\n" + repeat("W='1'\n", 16)},
        // Refused as it stands: as the other writer left it, without K.
        ReplacedCase{"dotenv_replaced_by_a_linked_file", ".env", kSave, 1, true, 1, "Refusing unsafe dotenv file\n",
                     "OTHER=1\nW='1'\n"},
        ReplacedCase{"configuration_replaced_while_read", "machine.json", {"secrets", "list"}, 1, false, 0, "",
                     "OTHER=1\n"},
        ReplacedCase{"configuration_replaced_by_a_linked_file", "machine.json", {"secrets", "list"}, 1, true, 1,
                     "Cannot read protected server configuration\n", "OTHER=1\n"}));

}  // namespace
}  // namespace qel::secrets::testing
