// A sandbox started in the test process with its files in a private
// directory, and the real qel binary pointed at it through the documented
// configuration (QEL_CONFIG_FILE, QEL_AI_CONFIG_FILE), as a newcomer would.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/sandbox.h"
#include "support/program.h"
#include "support/qel_runner.h"

namespace qel::sandbox::testing {

using nlohmann::json;

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The JSON a successful command printed; fails the test otherwise.
inline json output(const test::RunResult& r) {
  EXPECT_EQ(r.exitCode, 0) << r.err;
  json value = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << r.out;
  return value;
}

inline std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class SandboxTest : public ::testing::Test {
 protected:
  SandboxTest() {
    for (const char* sub : {"/home", "/work"}) ::mkdir((root_.path() + sub).c_str(), 0700);
    options_.dir = dir();
    options_.approveAfter = std::chrono::milliseconds(1000);
    // Long enough that a slow machine still sees a run before it finishes.
    options_.workFor = std::chrono::milliseconds(2000);
  }

  void start() {
    auto started = Sandbox::start(options_);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    sandbox_ = std::move(*started);
    if (test::againstWindows()) {
      // The listener's spool as qel.exe names the sandbox's directory.
      json mail = json::parse(test::readFile(file(kMailFile)));
      mail["spoolDir"] = test::programPath(mail["spoolDir"].get<std::string>());
      test::writeFile(file(kMailFile), mail.dump() + "\n", 0600);
    }
  }
  void SetUp() override { start(); }

  std::string dir() const { return root_.path() + "/sandbox"; }
  std::string file(const char* name) const { return dir() + "/" + name; }
  std::string home() const { return root_.path() + "/home"; }
  std::string work(const std::string& name = "") const { return root_.path() + "/work" + (name.empty() ? "" : "/" + name); }

  test::RunOptions runOptions(const std::string& stdinData) const {
    test::RunOptions o;
    o.stdinData = stdinData;
    o.cwd = work();
    o.env = {{"HOME", home()},
             {"XDG_CONFIG_HOME", test::programPath(home() + "/.xdg")},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"QEL_CONFIG_FILE", test::programPath(file(kMachineFile))},
             {"QEL_AI_CONFIG_FILE", test::programPath(file(kAIFile))}};
    // The sandbox writes its files owner-only; for qel.exe the fake
    // powershell.exe takes every file it has no list for as private.
    if (test::againstWindows()) o.env.emplace_back("QEL_FAKE_ACL_UNLISTED", "private");
    o.unsetEnv = {"QEL_AI_API_KEY", "QEL_AI_ORIGIN", "QEL_EXTERNAL_CONFIG_FILE", "http_proxy", "HTTP_PROXY",
                  "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    return o;
  }

  test::RunResult qel(const std::vector<std::string>& args, const std::string& stdinData = "") const {
    return test::runQel(args, runOptions(stdinData));
  }

  // Polls `args` until `done` holds for its JSON, at most about ten seconds.
  template <class Done>
  json pollUntil(const std::vector<std::string>& args, Done done) const {
    json last;
    for (int i = 0; i < 100; ++i) {
      last = output(qel(args));
      if (done(last)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "never reached: " << last.dump();
    return last;
  }

  test::TempDir root_;
  Options options_;
  std::unique_ptr<Sandbox> sandbox_;
};

}  // namespace qel::sandbox::testing
