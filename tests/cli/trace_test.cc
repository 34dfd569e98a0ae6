// QEL_DEBUG adds lines beginning "qel debug: " to standard error and changes
// nothing else: standard output, the final sentence, the exit status, the
// files written and the requests sent are the same with and without it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "support/fake_service.h"
#include "support/in_process.h"
#include "support/program.h"
#include "support/qel_runner.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "qel debug: ";

// Standard error without the trace's lines.
std::string withoutTrace(const std::string& err) {
  std::istringstream in(err);
  std::string line, out;
  while (std::getline(in, line)) {
    if (!line.starts_with(kPrefix)) out += line + "\n";
  }
  return out;
}

// Every file below `root`: its content and mode.
std::map<std::string, std::string> files(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    std::string seen = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) seen += ":" + readFile(entry.path().string());
    out[fs::relative(entry.path(), root).string()] = seen;
  }
  return out;
}

std::vector<std::string> sent(const FakeService& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.path + "?" + r.query + " " + r.body);
  return out;
}

struct Row {
  std::string name;
  // Scripts the fake and writes the row's files into the directory.
  std::function<void(FakeService&, const std::string& dir)> setup;
  std::function<std::vector<std::string>(const std::string& dir)> args;
  std::string stdinData;
  std::string traced;  // a part of the trace this row must show
  // The same for qel.exe, where its trace words it otherwise.
  std::optional<std::string> tracedOnWindows;
  Platform platform = Platform::Both;
};

Reply json(int status, std::string body) { return Reply{.status = status, .body = std::move(body)}; }

void machine(FakeService& fake, const std::string& dir, unsigned mode = 0600, std::string origin = "") {
  if (origin.empty()) origin = fake.origin();
  writeFile(dir + "/machine.json", R"({"url":")" + origin + R"(","token":"machine-token"})", mode);
}

std::vector<std::string> words(std::vector<std::string> w) { return w; }

TEST(Trace, ChangesNothingButTheLinesItAdds) {
  std::string closed;
  {
    FakeService gone;
    closed = gone.origin();
  }
  const std::string binding = R"({"id":"b1","mailboxId":"m1","agentId":"main","replyMode":"manual"})";
  const Row rows[] = {
      {"secrets list", [](FakeService& f, const std::string& d) {
         machine(f, d);
         f.on("GET", "/api/secrets", json(200, R"({"secrets":[{"id":"s1","name":"A","value":"v"}]})"));
       },
       [](const std::string&) { return words({"secrets", "list"}); }, "", "http GET "},
      {"version", [](FakeService&, const std::string&) {}, [](const std::string&) { return words({"version"}); },
       "", ""},
      {"unknown command", [](FakeService&, const std::string&) {},
       [](const std::string&) { return words({"nothing"}); }, "", ""},
      {"refused status", [](FakeService& f, const std::string& d) {
         machine(f, d);
         f.on("GET", "/api/secrets", json(403, R"({"error":"no"})"));
       },
       [](const std::string&) { return words({"secrets", "list"}); }, "", ": 403, "},
      {"redirect", [](FakeService& f, const std::string& d) {
         machine(f, d);
         f.on("GET", "/api/secrets", Reply{.status = 302, .headers = {{"Location", "https://elsewhere.example/x"}}});
       },
       [](const std::string&) { return words({"secrets", "list"}); }, "",
       "redirect to https://elsewhere.example refused"},
      {"invalid answer", [](FakeService& f, const std::string& d) {
         machine(f, d);
         f.on("GET", "/api/secrets", json(200, "[1]"));
       },
       [](const std::string&) { return words({"secrets", "list"}); }, "", "received 3 bytes"},
      {"connection failed", [&closed](FakeService& f, const std::string& d) { machine(f, d, 0600, closed); },
       [](const std::string&) { return words({"secrets", "list"}); }, "", "failed: libcurl error 7"},
      {"unprotected machine configuration", [](FakeService& f, const std::string& d) { machine(f, d, 0644); },
       [](const std::string&) { return words({"secrets", "list"}); }, "", "gives group or others access",
       "access list check failed: PowerShell exit status 1"},
      {"no machine configuration", [](FakeService&, const std::string&) {},
       [](const std::string&) { return words({"secrets", "list"}); }, "", "does not exist"},
      {"secret created", [](FakeService& f, const std::string& d) {
         machine(f, d);
         f.on("POST", "/api/secrets", json(200, R"({"secret":{"id":"s2","name":"NEW"}})"));
       },
       [](const std::string&) { return words({"secrets", "create", "NEW"}); }, "value\n", "http POST "},
      {"secret saved into a dotenv file", [](FakeService& f, const std::string& d) {
         machine(f, d);
         f.on("POST", "/api/secrets/s1/read", json(200, R"({"value":"saved-value"})"));
       },
       [](const std::string& d) { return words({"secrets", "save", "s1", "--env", d + "/app/.env", "--var", "KEY"}); },
       "", "run \"git\"", "run \"git.exe\""},
      {"ai models with a scoped key", [](FakeService& f, const std::string&) {
         f.on("GET", "/api/ai/v1/models", json(200, R"({"models":[{"id":"m"}]})"));
       },
       [](const std::string&) { return words({"ai", "models", "--query", "sum"}); }, "", "/api/ai/v1/models?q=[redacted]: 200"},
      {"mail status", [&binding](FakeService& f, const std::string& d) {
         machine(f, d);
         f.on("GET", "/api/mail/agent/bindings", json(200, R"({"bindings":[)" + binding + "]}"));
       },
       [](const std::string&) { return words({"mail", "status"}); }, "", "http GET "},
      {"mail listener with an unprotected configuration", [](FakeService& f, const std::string& d) {
         machine(f, d);
         writeFile(d + "/mail.json", "{}", 0640);
       },
       [](const std::string& d) { return words({"mail", "listen", "--config", d + "/mail.json", "--once"}); }, "",
       "configuration mail.json: "},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    if (!runsOn(row.platform)) continue;
    TempDir dir;
    const std::string home = dir.file("home");
    const std::string work = dir.file("work");
    struct Seen {
      RunResult result;
      std::map<std::string, std::string> files;
      std::vector<std::string> requests;
    };
    // One fake for both runs, so that its address is the same in both.
    FakeService fake;
    std::size_t requestsBefore = 0;
    auto runOnce = [&](bool traced) {
      fs::remove_all(home);
      fs::remove_all(work);
      fs::create_directories(home);
      fs::create_directories(work);
      row.setup(fake, work);
      RunOptions options;
      options.stdinData = row.stdinData;
      options.env = {{"HOME", home},
                     {"QEL_CONFIG_FILE", work + "/machine.json"},
                     {"QEL_AI_API_KEY", "qel_ai_" + std::string(43, 'k')},
                     {"QEL_AI_ORIGIN", fake.origin()}};
      if (traced) options.env.emplace_back("QEL_DEBUG", "1");
      // One row through the real binary, the rest in-process.
      Seen seen;
      if (i == 0) {
        options.unsetEnv = {"QEL_DEBUG", "QEL_AI_CONFIG_FILE", "QEL_EXTERNAL_CONFIG_FILE"};
        seen.result = runQel(row.args(work), options);
      } else {
        seen.result = runInProcess(row.args(work), options);
      }
      seen.files = files(dir.path());
      const auto all = sent(fake);
      seen.requests.assign(all.begin() + static_cast<std::ptrdiff_t>(requestsBefore), all.end());
      requestsBefore = all.size();
      return seen;
    };
    const Seen plain = runOnce(false);
    const Seen traced = runOnce(true);
    EXPECT_EQ(plain.result.err.find(kPrefix), std::string::npos) << plain.result.err;
    EXPECT_EQ(traced.result.out, plain.result.out);
    EXPECT_EQ(traced.result.exitCode, plain.result.exitCode);
    EXPECT_EQ(withoutTrace(traced.result.err), plain.result.err);
    EXPECT_EQ(traced.files, plain.files);
    EXPECT_EQ(traced.requests, plain.requests);
    const std::string& shown = againstWindows() ? row.tracedOnWindows.value_or(row.traced) : row.traced;
    if (shown.empty()) {
      EXPECT_EQ(traced.result.err, plain.result.err);
    } else {
      EXPECT_NE(traced.result.err.find(shown), std::string::npos) << traced.result.err;
    }
  }
}

}  // namespace
}  // namespace qel::test
