// A private home for one run of the real program (qel, or qel.exe under Wine:
// support/program.h) against the loopback fake service: its own machine
// configuration, external identity path and Git configuration, so nothing of
// the real user's setup takes part.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/fake_service.h"
#include "support/in_process.h"
#include "support/program.h"
#include "support/qel_runner.h"

namespace qel::secrets::testing {

inline test::Reply reply(int status, std::string body) {
  test::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

inline long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

inline std::string str(const json::Value& object, const std::string& key) {
  const json::Value* v = object.find(key);
  return v && v->isString() ? v->asString() : std::string("<none>");
}

class CliTest : public ::testing::Test {
 protected:
  std::string machinePath() const { return home_.file("machine.json"); }
  std::string externalPath() const { return home_.file("ext/external.json"); }

  // A managed identity for the fake service.
  void installMachine(const std::string& token = "machine-token") {
    test::writeFile(machinePath(), R"({"url":")" + service_.origin() + R"(","token":")" + token + R"("})", 0600);
  }

  test::RunResult qel(const std::vector<std::string>& args, const std::string& stdinData = "",
                      std::vector<std::pair<std::string, std::string>> extraEnv = {}) {
    return test::runQel(args, options(stdinData, std::move(extraEnv)));
  }

  // The same run in-process, on `clock`; paths must be absolute.
  test::RunResult inProcess(const std::vector<std::string>& args, Clock& clock) {
    test::RunOptions inherited = options();
    inherited.cwd.clear();
    return test::runInProcess(args, inherited, &clock);
  }

  test::RunOptions options(const std::string& stdinData = "",
                           std::vector<std::pair<std::string, std::string>> extraEnv = {}) {
    test::RunOptions options;
    options.stdinData = stdinData;
    options.cwd = work_.path();
    options.env = {{"HOME", home_.path()},
                   {"XDG_CONFIG_HOME", home_.file(".xdg")},
                   {"GIT_CONFIG_NOSYSTEM", "1"},
                   {"QEL_CONFIG_FILE", test::programPath(machinePath())},
                   {"QEL_EXTERNAL_CONFIG_FILE", test::programPath(externalPath())}};
    for (auto& e : extraEnv) options.env.push_back(std::move(e));
    return options;
  }

  void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

  test::FakeService service_;
  test::TempDir home_;
  test::TempDir work_;
};

}  // namespace qel::secrets::testing
