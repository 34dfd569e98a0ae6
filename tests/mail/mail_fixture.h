// A machine identity pointing at a loopback fake service, and runners for
// `qel mail ...` with HOME set to a temporary directory: through the real
// binary, or in-process for the rows of a table.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/build_config.h"
#include "support/fake_service.h"
#include "support/in_process.h"
#include "support/program.h"
#include "support/qel_runner.h"

namespace qel::test {

inline const std::string kMailGuide = QEL_MAIL_GUIDE_URL;

// The three-line guidance text as the user sees it on standard error.
inline std::string guidance(const std::string& message, const std::string& link) {
  return message + "\nConfigure Mail: " + link + "\nGuide: " + kMailGuide + "\n";
}

// Names in a directory that begin with the Mail temporary prefix.
inline std::vector<std::string> mailTemporaries(const std::string& directory) {
  std::vector<std::string> found;
  if (DIR* d = ::opendir(directory.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).starts_with(".qel-mail-")) found.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return found;
}

class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((home.path() + "/.config").c_str(), 0700);
    ::mkdir((home.path() + "/.config/qel").c_str(), 0700);
    writeIdentity(service.origin(), "tok-123");
  }

  void writeIdentity(const std::string& url, const std::string& token, unsigned mode = 0600) {
    writeFile(home.path() + "/.config/qel/machine.json",
              "{\"url\":\"" + url + "\",\"token\":\"" + token + "\"}", mode);
  }
  void removeIdentity() { ::unlink((home.path() + "/.config/qel/machine.json").c_str()); }

  std::string origin() const { return service.origin(); }
  std::string work(const std::string& name) const { return out.file(name); }

  RunResult mail(std::vector<std::string> words, const std::string& input = "", bool nullStdin = false,
                 const std::string& cwd = "") {
    words.insert(words.begin(), "mail");
    RunOptions options;
    options.env = {{"HOME", home.path()}};
    options.unsetEnv = {"QEL_CONFIG_FILE", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY"};
    options.stdinData = input;
    options.stdinFromNull = nullStdin;
    options.cwd = cwd;
    return runQel(programArgs(words), options);
  }

  // The same run in-process (the environment is HOME alone).
  RunResult mailInProcess(std::vector<std::string> words, const std::string& input = "", bool nullStdin = false) {
    words.insert(words.begin(), "mail");
    RunOptions options;
    options.env = {{"HOME", home.path()}};
    options.stdinData = input;
    options.stdinFromNull = nullStdin;
    return runInProcess(programArgs(words), options);
  }

  // Paths in the temporary directories, in the program's own form
  // (support/program.h).
  std::vector<std::string> programArgs(std::vector<std::string> words) const {
    for (auto& w : words) {
      if (w.starts_with(home.path()) || w.starts_with(out.path())) w = programPath(w);
    }
    return words;
  }

  // Row `index` of a table: in-process, but the first row through the real
  // binary, so that every table keeps one end-to-end run.
  RunResult row(std::size_t index, const std::vector<std::string>& words, const std::string& input = "",
                bool nullStdin = false) {
    return index == 0 ? mail(words, input, nullStdin) : mailInProcess(words, input, nullStdin);
  }

  // A failure: status 1, nothing on standard output, exactly this on standard error.
  static void expectFailure(const RunResult& r, const std::string& err) {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }

  TempDir home;
  TempDir out;  // where commands save files
  FakeService service;
};

}  // namespace qel::test
