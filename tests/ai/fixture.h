// Shared setting of the end-to-end tests: a private home, the loopback fake
// service, and the keys and identities the commands may act with.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/fake_service.h"
#include "support/in_process.h"
#include "support/program.h"
#include "support/qel_runner.h"

namespace qel::ai::testing {

inline const std::string kAIKey = "qel_ai_" + std::string(42, 'A') + "-";
inline const std::string kAPIKey = "qel_api_" + std::string(42, 'B') + "_";
inline const std::string kMachineToken = std::string(42, 'M') + "9";

using Env = std::vector<std::pair<std::string, std::string>>;

class EndToEnd : public ::testing::Test {
 protected:
  test::TempDir home;
  test::FakeService fake;

  std::string machinePath() const { return home.file("machine.json"); }
  std::string aiPath() const { return home.file("ai.json"); }

  // The environment of every run: the home and both configuration files in
  // the temporary directory; the AI variables only as the test sets them.
  // Paths in the temporary directory, in arguments and variables alike, are
  // handed to the program in its own form (support/program.h).
  test::RunResult qel(const std::vector<std::string>& args, const Env& extra = {}, const std::string& stdinData = "") {
    test::RunOptions options;
    options.env = environment(extra);
    options.unsetEnv = {"QEL_AI_API_KEY", "QEL_AI_ORIGIN", "QEL_EXTERNAL_CONFIG_FILE"};
    for (const auto& kv : extra) {
      std::erase_if(options.unsetEnv, [&](const std::string& n) { return n == kv.first; });
    }
    options.stdinData = stdinData;
    options.cwd = home.path();
    return test::runQel(programArgs(args), options);
  }

  // The same run in-process, where the environment holds nothing else and
  // there is no working directory of its own: paths must be absolute.
  test::RunResult qelInProcess(const std::vector<std::string>& args, const Env& extra = {},
                               const std::string& stdinData = "") {
    test::RunOptions options;
    options.env = environment(extra);
    options.stdinData = stdinData;
    return test::runInProcess(programArgs(args), options);
  }

  std::vector<std::string> programArgs(std::vector<std::string> args) const {
    for (auto& a : args) {
      if (a.starts_with(home.path())) a = test::programPath(a);
    }
    return args;
  }

  Env environment(const Env& extra) const {
    Env env = {{"HOME", home.path()}, {"QEL_CONFIG_FILE", machinePath()}, {"QEL_AI_CONFIG_FILE", aiPath()}};
    for (const auto& kv : extra) {
      std::erase_if(env, [&](const auto& e) { return e.first == kv.first; });
      env.push_back(kv);
    }
    for (auto& [name, value] : env) {
      if (name != "HOME" && name != "XDG_CONFIG_HOME" && value.starts_with(home.path())) value = test::programPath(value);
    }
    return env;
  }

  // A scoped key at the fake service.
  Env scoped(const std::string& key = kAIKey) const { return {{"QEL_AI_API_KEY", key}, {"QEL_AI_ORIGIN", fake.origin()}}; }

  void installMachine(const std::string& url, const std::string& token = kMachineToken) {
    test::writeFile(machinePath(), R"({"url":")" + url + R"(","token":")" + token + R"("})", 0600);
  }
};

// Expects a failed run with exactly this sentence and nothing on standard output.
inline void expectRefused(const test::RunResult& r, const std::string& sentence) {
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, sentence + "\n");
  EXPECT_EQ(r.out, "");
}

inline void expectOK(const test::RunResult& r, const std::string& out) {
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, out);
}

}  // namespace qel::ai::testing
