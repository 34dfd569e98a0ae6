// The qel-sandbox program itself: what it says on start, where it writes,
// how it answers what it does not know, and its state file across restarts.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>

#include "fixture.h"

extern char** environ;

namespace qel::sandbox::testing {
namespace {

using ::testing::HasSubstr;

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    ::closedir(d);
  }
  return out;
}

// Runs qel-sandbox with its standard output in a file until stopped.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> store{QEL_SANDBOX_BINARY};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) stop();
  }
  // SIGTERM, then the exit status (-1 when killed by a signal).
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool running() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

 private:
  pid_t pid_ = -1;
};

// Waits until the program's output holds `text`.
bool says(const std::string& log, const std::string& text) {
  auto holds = [&] { return test::exists(log) && test::readFile(log).find(text) != std::string::npos; };
  for (int i = 0; i < 400 && !holds(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return holds();
}

class SandboxProgram : public SandboxTest {
 protected:
  void SetUp() override {}  // the program, not the library, serves here
  std::string log() const { return root_.path() + "/log"; }
  std::string state() const { return dir() + "/state.json"; }
};

TEST_F(SandboxProgram, SaysWhatItIsAndKeepsItsStateBetweenRuns) {
  std::string origin, token;
  {
    Program program({dir(), "--state", state()}, log());
    ASSERT_TRUE(says(log(), "Serving"));
    const std::string banner = test::readFile(log());
    EXPECT_THAT(banner, HasSubstr("It is not the hosted service"));
    EXPECT_THAT(banner, HasSubstr("Origin: http://127.0.0.1:"));
    EXPECT_THAT(banner, HasSubstr("export QEL_CONFIG_FILE='" + file(kMachineFile) + "'"));
    EXPECT_THAT(banner, HasSubstr("  link: " + test::readFile(file(kInstallLinkFile))));
    EXPECT_THAT(banner, HasSubstr("  contact link: " + test::readFile(file(kContactLinkFile))));
    json machine = json::parse(test::readFile(file(kMachineFile)));
    origin = machine["url"];
    token = machine["token"];
    EXPECT_THAT(banner, HasSubstr("Origin: " + origin + " (plain HTTP"));
    EXPECT_THAT(test::readFile(file(kEnvFile)), HasSubstr("export QEL_AI_CONFIG_FILE='" + file(kAIFile) + "'\n"));

    ASSERT_EQ(output(qel({"secrets", "create", "KEPT"}, "kept-value\n"))["secret"]["name"], "KEPT");
    EXPECT_TRUE(program.running());
    EXPECT_EQ(program.stop(), 0);
  }
  EXPECT_THAT(test::readFile(log()), HasSubstr("sandbox: secret KEPT created\n"));
  EXPECT_EQ(modeOf(state()), 0600u);
  // Nothing outside its directory: the parent holds only what the test made.
  EXPECT_EQ(entries(root_.path()), (std::set<std::string>{"home", "log", "sandbox", "work"}));
  for (const auto& name : entries(dir())) EXPECT_EQ(modeOf(dir() + "/" + name), 0600u) << name;

  Program again({dir(), "--state", state()}, log());
  ASSERT_TRUE(says(log(), "Serving"));
  json machine = json::parse(test::readFile(file(kMachineFile)));
  EXPECT_EQ(machine["token"], token);
  const json listed = output(qel({"secrets", "list"}));
  std::vector<std::string> names;
  for (const auto& s : listed["secrets"]) names.push_back(s["name"]);
  EXPECT_THAT(names, ::testing::Contains("KEPT"));
}

TEST_F(SandboxProgram, UnknownOrMalformedRequestsGetJSONErrors) {
  Program program({dir()}, log());
  ASSERT_TRUE(says(log(), "Serving"));
  json machine = json::parse(test::readFile(file(kMachineFile)));
  const std::string origin = machine["url"];
  httplib::Client client(origin);
  const httplib::Headers auth{{"Authorization", "Bearer " + machine["token"].get<std::string>()}};
  struct Case {
    std::string method, path, body;
    bool authorized;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"GET", "/", "", false, 404, "not_found"},
      {"GET", "/api/unknown", "", true, 404, "not_found"},
      {"DELETE", "/api/mail/agent/bindings", "", true, 404, "not_found"},
      {"GET", "/api/secrets", "", false, 401, "unauthorized"},
      {"POST", "/api/secrets", "not json", true, 400, "invalid_secret"},
      {"POST", "/api/secrets", "[1,2]", true, 400, "invalid_secret"},
      {"POST", "/api/secrets/requests", "{\"name\":5}", true, 400, "invalid_request"},
      {"POST", "/api/agents/install/complete", "{}", false, 400, "invalid_request"},
      {"POST", "/api/agents/install/challenge",
       R"({"installationHash":")" + std::string(64, 'a') + R"(","publicKey":"AAAA","ticket":"x"})", false, 400,
       "invalid_request"},
      {"GET", "/api/mail/agent/deliveries", "", true, 404, "binding_not_found"},
      {"GET", "/api/corvane/checks", "", true, 403, "forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const httplib::Headers headers = c.authorized ? auth : httplib::Headers{};
    httplib::Result result = c.method == "GET"      ? client.Get(c.path.c_str(), headers)
                             : c.method == "DELETE" ? client.Delete(c.path.c_str(), headers)
                                                    : client.Post(c.path.c_str(), headers, c.body, "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    json body = json::parse(result->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << result->body;
    EXPECT_EQ(body["error"]["code"], c.code);
  }
  EXPECT_TRUE(program.running());
  EXPECT_EQ(program.stop(), 0);
}

TEST_F(SandboxProgram, RefusesADirectoryOthersCanRead) {
  ::mkdir(dir().c_str(), 0755);
  Program program({dir()}, log());
  for (int i = 0; i < 200 && program.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(program.running());
  EXPECT_EQ(test::readFile(log()), "qel-sandbox: The sandbox directory must be a private directory of this user\n");
  EXPECT_TRUE(entries(dir()).empty());
}

// The README's first command, on binaries already built: it runs the whole
// narrated session, leaves nothing behind and stops what it started.
TEST(SandboxDemo, RunsTheSessionAndCleansUp) {
  test::TempDir tmp;
  const std::string command = "env QEL_DEMO_NO_BUILD=1 QEL_BUILD_DIR='" + std::string(QEL_BUILD_ROOT) + "' TMPDIR='" +
                              tmp.path() + "' '" + QEL_DEMO_SCRIPT + "' 2>&1 </dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

  for (const char* expected : {"$ qel version\nqel ", "It is not the hosted service", "-rw------- .env\nOPENAI_API_KEY\n",
                               "\"text\": \"Hello from the qel demo. Runs are idempotent.\"",
                               "$ qel mail read mbx-demo msg-welcome --binding bnd-demo\n{\"message\":",
                               "hook: received \"Qel Mail\" for agent main, session hook:qel-mail:mbx-demo",
                               "hook: received \"Qel Mail quarantine\"", "hook: confirmed as run-2\n"})
    EXPECT_THAT(out, HasSubstr(expected));
  // The same request ID gave the same run, and the value never showed.
  std::smatch run;
  ASSERT_TRUE(std::regex_search(out, run, std::regex("\"id\": \"(air_[0-9a-f]+)\"")));
  EXPECT_THAT(out, HasSubstr("not a second payment:\n    \"id\": \"" + run[1].str() + "\""));
  EXPECT_FALSE(std::regex_search(out, std::regex("sandbox-[0-9a-f]{24}")));
  EXPECT_THAT(out, HasSubstr("reported ack\n"));

  // Its temporary directory is gone and the sandbox no longer answers.
  EXPECT_TRUE(entries(tmp.path()).empty());
  std::smatch origin;
  ASSERT_TRUE(std::regex_search(out, origin, std::regex("Origin: (http://127\\.0\\.0\\.1:[0-9]+)")));
  httplib::Client client(origin[1].str());
  client.set_connection_timeout(2);
  EXPECT_FALSE(client.Get("/api/secrets"));
}

}  // namespace
}  // namespace qel::sandbox::testing
