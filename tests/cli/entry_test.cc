// The program's entry, run as a real process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "cli/run.h"
#include "common/version.h"
#include "support/program.h"
#include "support/qel_runner.h"

namespace qel::test {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST(Usage, HasFortyFiveLinesWithAlignedNotes) {
  const std::string& usage = cli::usageText();
  ASSERT_FALSE(usage.empty());
  EXPECT_NE(usage.back(), '\n');
  auto l = lines(usage);
  ASSERT_EQ(l.size(), 45u);
  EXPECT_EQ(l[0], "Qel standalone server CLI (Windows / Linux; no Node.js required)");
  EXPECT_EQ(l[1], "");
  EXPECT_EQ(l[40], "");
  for (int row = 1; row <= 38; ++row) {
    const std::string& line = l[row + 1];
    std::string indent = row == 36 ? "    " : "  ";
    EXPECT_TRUE(line.starts_with(indent) && line[indent.size()] != ' ') << line;
  }
  // Notes start in column 40 (rows 5, 19) and 43 (rows 31, 33).
  EXPECT_EQ(l[6].substr(39), "Linux: check and install the official release");
  EXPECT_EQ(l[6].substr(0, 39).find_last_not_of(' '), std::string("  qel agent update").size() - 1);
  EXPECT_EQ(l[20].substr(39), "safe connection metadata + setup links");
  EXPECT_EQ(l[32], "  qel secrets create NAME" + std::string(42 - 25, ' ') + "value on stdin");
  EXPECT_EQ(l[34], "  qel secrets set ID" + std::string(42 - 20, ' ') + "value on stdin");
  EXPECT_EQ(l[37], "    First external request: --contact OWNER_CONTACT_LINK --name CLIENT_NAME");
  EXPECT_EQ(l[44], "Values are never printed. No custom application launcher is required.");
}

// The whole text, byte for byte: a changed word, space or line anywhere shows
// up here with its place.
TEST(Usage, IsTheGoldenText) {
  constexpr std::string_view kGolden = R"usage(Qel standalone server CLI (Windows / Linux; no Node.js required)

  qel version
  qel agent install --ticket-stdin [--name HOST_NAME]
  qel agent status
  qel agent service
  qel agent update                     Linux: check and install the official release
  qel ai config --key-stdin [--url HTTPS_ORIGIN]
  qel ai models [--query TEXT] [--provider ID] [--modality TYPE]
  qel ai schema MODEL
  qel ai quote MODEL --input input.json --mode managed|byok [--connection ID]
  qel ai run MODEL --input input.json --quote ID --request-id KEY --mode managed|byok
  qel ai request ID
  qel corvane submit --input check.json --request-id KEY
  qel corvane request CHECK_ID
  qel corvane recent
  qel corvane cancel CHECK_ID
  qel corvane recover CHECK_ID
  qel ai upload FILE
  qel ai key-env --env .env --var QEL_AI_API_KEY
  qel mail status                      safe connection metadata + setup links
  qel mail bindings
  qel mail identities BOX --binding ID
  qel mail draft BOX --binding ID --connector ID --request-id KEY --json-stdin
  qel mail read BOX MESSAGE --binding ID [--output FILE] [--overwrite]
  qel mail raw BOX MESSAGE --binding ID --output FILE [--overwrite]
  qel mail attachment BOX MESSAGE ATTACHMENT --binding ID --output FILE [--overwrite]
  qel mail install-skill [--if-openclaw]
  qel mail listen [--config protected-file] [--once]
  qel mail reply BOX PARENT --binding ID --text-stdin [--subject TEXT]
  qel mail send BOX DRAFT --binding ID --connector ID --version N --request-id KEY
  qel secrets list
  qel secrets create NAME                 value on stdin
  qel secrets rename ID NAME
  qel secrets set ID                      value on stdin
  qel secrets delete ID
  qel secrets request NAME [--purpose TEXT] [--request-id ID] [--wait]
    First external request: --contact OWNER_CONTACT_LINK --name CLIENT_NAME
  qel secrets status REQUEST_ID
  qel secrets save ID --env .env --var API_KEY

Waiting delivery: add --wait --env .env --var API_KEY to secrets request.
Configuration: QEL_CONFIG_FILE (default ~/.config/qel/machine.json).
Identity is automatically installed inside your managed Qel server.
Values are never printed. No custom application launcher is required.)usage";
  EXPECT_EQ(cli::usageText(), kGolden);
}

struct EntryCase {
  std::vector<std::string> args;
  int exitCode;
  std::string out;  // "USAGE" stands for the usage text and a newline
  std::string err;
};

class EntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryTest, DispatchesAndReportsOneLine) {
  const auto& c = GetParam();
  TempDir home;
  auto r = runQel(c.args, {.stdinFromNull = true, .env = {{"HOME", home.path()}}, .unsetEnv = {"QEL_CONFIG_FILE"}});
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_EQ(r.out, c.out == "USAGE" ? cli::usageText() + "\n" : c.out);
  EXPECT_EQ(r.err, c.err.empty() ? "" : c.err + "\n");
}

const std::string kVersionLine = std::string("qel ") + QEL_VERSION + "\n";

INSTANTIATE_TEST_SUITE_P(
    Table, EntryTest,
    ::testing::Values(EntryCase{{}, 0, "USAGE", ""}, EntryCase{{"--wait"}, 0, "USAGE", ""},
                      EntryCase{{"help", "me", "--wait"}, 0, "USAGE", ""},
                      EntryCase{{"help", "--output", "x"}, 1, "", "Unknown flag --output"},
                      EntryCase{{"version"}, 0, kVersionLine, ""},
                      EntryCase{{"version", "extra", "words"}, 0, kVersionLine, ""},
                      EntryCase{{"--env", "x", "version"}, 0, kVersionLine, ""},
                      EntryCase{{"version", "--env"}, 1, "", "Missing --env value"},
                      EntryCase{{"connect"}, 1, "",
                                "Pairing is no longer needed. Qel installs server identity automatically"},
                      EntryCase{{"--wait", "mail", "status"}, 1, "", "Unknown command. Run qel help"},
                      EntryCase{{"Secrets", "list"}, 1, "", "Unknown command. Run qel help"},
                      EntryCase{{"secrets"}, 1, "", "Unknown command. Run qel help"},
                      EntryCase{{"frobnicate"}, 1, "", "Unknown command. Run qel help"},
                      // The conventional spellings, first word only.
                      EntryCase{{"--help"}, 0, "USAGE", ""}, EntryCase{{"-h"}, 0, "USAGE", ""},
                      EntryCase{{"-h", "secrets", "list"}, 0, "USAGE", ""},
                      EntryCase{{"--version"}, 0, kVersionLine, ""},
                      EntryCase{{"--version", "--wait"}, 0, kVersionLine, ""},
                      EntryCase{{"--help", "--output", "x"}, 1, "", "Unknown flag --output"},
                      EntryCase{{"--wait", "--help"}, 1, "", "Unknown flag --help"},
                      EntryCase{{"--wait", "--version"}, 1, "", "Unknown flag --version"},
                      EntryCase{{"--wait", "-h"}, 1, "", "Unknown command. Run qel help"},
                      EntryCase{{"secrets", "--help"}, 1, "", "Unknown flag --help"},
                      EntryCase{{"--Help"}, 1, "", "Unknown flag --Help"}));

// A reader that went away makes the write fail like any other: one line on
// standard error and status 1, not an end by signal without a word.
TEST(Entry, ReportsAFailedWriteOfItsResult) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version"}, {"help"}}) {
    auto r = runQel(args, {.stdinFromNull = true, .stdoutUnread = true});
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_EQ(r.err, "write /dev/stdout: broken pipe\n") << args[0];
  }
}

// Without libcurl, a command that needs the network names the library and its
// package; a command that does not is unaffected. Hiding the library is a
// preload of the Linux program: qel.exe carries libcurl inside.
struct NoCurlCase {
  std::vector<std::string> args;
  bool hideCurl;
  int exitCode;
  std::string out;
  std::string err;
};

class NoCurlTest : public ::testing::TestWithParam<NoCurlCase> {};

TEST_P(NoCurlTest, NamesTheLibraryNotTheNetwork) {
  const auto& c = GetParam();
  if (c.hideCurl) {
    QEL_ONLY_ON(Linux, "libcurl is a shared library of the Linux program only");
  }
  TempDir home;
  // A loopback origin where nothing listens: with libcurl, a connection failure.
  writeFile(home.file("machine.json"), R"({"url":"http://127.0.0.1:1","token":"t"})", 0600);
  RunOptions options{.stdinFromNull = true,
                     .env = {{"HOME", home.path()}, {"QEL_CONFIG_FILE", home.file("machine.json")}}};
  if (c.hideCurl) {
    options.env.emplace_back("LD_PRELOAD", QEL_NO_CURL_PRELOAD);
    // A sanitizer build insists on its runtime coming first among the preloads.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
  }
  auto r = runQel(c.args, options);
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err.empty() ? "" : c.err + "\n");
}

const std::string kNoCurl = "Cannot load libcurl.so.4; install the Debian package libcurl4";

INSTANTIATE_TEST_SUITE_P(
    Table, NoCurlTest,
    ::testing::Values(NoCurlCase{{"secrets", "list"}, true, 1, "", kNoCurl},
                      NoCurlCase{{"secrets", "list"}, false, 1, "",
                                 "Qel connection failed; check connection and console origin"},
                      NoCurlCase{{"mail", "status"}, true, 1, "", kNoCurl},
                      NoCurlCase{{"version"}, true, 0, kVersionLine, ""},
                      NoCurlCase{{"connect"}, true, 1, "",
                                 "Pairing is no longer needed. Qel installs server identity automatically"}));

}  // namespace
}  // namespace qel::test
