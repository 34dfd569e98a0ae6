// Shell completion and the manual page, checked against the usage texts the
// program prints, so that neither can drift from the commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "cli/run.h"
#include "cli/mail.h"
#include "support/qel_runner.h"

namespace qel::test {
namespace {

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

bool isCommandWord(const std::string& t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; }) &&
         t[0] != '-';
}

std::string strip(std::string t) {
  std::erase(t, '[');
  std::erase(t, ']');
  return t;
}

// What the usage texts promise for one command: its words after "qel", its
// flags, which of them take a value, and fixed choices of a value.
struct Command {
  std::vector<std::string> path;
  std::set<std::string> flags;
  std::set<std::string> valueFlags;
  std::map<std::string, std::set<std::string>> choices;
};

void addFlags(Command& c, const std::vector<std::string>& t, std::size_t from) {
  for (std::size_t i = from; i < t.size(); ++i) {
    const std::string flag = strip(t[i]);
    if (!flag.starts_with("--")) continue;
    c.flags.insert(flag);
    // A value follows unless the flag closes its bracket or the next word is
    // another flag (or there is none).
    if (t[i].ends_with("]") || i + 1 == t.size() || strip(t[i + 1]).starts_with("--")) continue;
    c.valueFlags.insert(flag);
    const std::string value = strip(t[i + 1]);
    if (value.find('|') != std::string::npos) {
      std::istringstream parts(value);
      for (std::string p; std::getline(parts, p, '|');) c.choices[flag].insert(p);
    }
  }
}

std::vector<Command> usageCommands() {
  std::vector<Command> commands;
  auto find = [&](const std::vector<std::string>& path) -> Command& {
    for (auto& c : commands)
      if (c.path == path) return c;
    commands.push_back({.path = path});
    return commands.back();
  };
  std::vector<std::string> previous;
  for (const std::string* text : {&cli::usageText(), &cli::mailUsageText()}) {
    for (const std::string& line : splitLines(*text)) {
      auto t = tokens(line);
      if (line.starts_with("  qel ")) {
        t = tokens(line.substr(0, line.find("  ", 2)));  // a note follows after a run of spaces
        std::vector<std::string> path;
        std::size_t i = 1;
        for (; i < t.size() && isCommandWord(t[i]); ++i) path.push_back(t[i]);
        addFlags(find(path), t, i);
        previous = path;
      } else if (line.starts_with("    First external request:")) {
        addFlags(find(previous), t, 0);  // a continuation of the row before
      } else if (line.starts_with("Waiting delivery:")) {
        // "... to secrets request." names the command its flags belong to.
        auto to = std::find(t.begin(), t.end(), "to");
        std::vector<std::string> path(to + 1, t.end());
        if (!path.empty() && path.back().ends_with(".")) path.back().pop_back();
        addFlags(find(path), std::vector<std::string>(t.begin(), to), 0);
      }
    }
  }
  return commands;
}

// Runs a batch of completions in one shell and returns what each offered.
// Each query is the command line's words, the last being the one completed.
using Query = std::vector<std::string>;

std::vector<std::set<std::string>> complete(const std::string& shell, const std::vector<Query>& queries) {
  TempDir dir;
  std::string script;
  if (shell == "bash") {
    script = "source '" QEL_BASH_COMPLETION "'\n"
             "q() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _qel;"
             " printf '%s\\n' \"${COMPREPLY[@]}\"; echo '<end>'; }\n";
  } else {
    // Outside the completion system: stand-ins that print what would be offered.
    script = "fpath=('" QEL_ZSH_COMPLETION_DIR "' $fpath); autoload -Uz _qel\n"
             "compadd() { [[ $1 == -- ]] && shift; print -rl -- \"$@\"; }\n"
             "_files() { print -r -- '<files>'; }\n"
             "q() { words=(\"$@\"); CURRENT=$#; _qel; print -r -- '<end>'; }\n";
  }
  for (const auto& q : queries) {
    script += "q";
    for (const auto& w : q) script += " '" + w + "'";
    script += "\n";
  }
  writeFile(dir.file("script"), script);
  const std::string command = shell + (shell == "bash" ? " --norc --noprofile " : " -f ") + dir.file("script") +
                              " >" + dir.file("out") + " 2>" + dir.file("err");
  EXPECT_EQ(std::system(command.c_str()), 0) << shell << ": " << readFile(dir.file("err"));
  EXPECT_EQ(readFile(dir.file("err")), "") << shell;
  std::vector<std::set<std::string>> results(1);
  for (const std::string& line : splitLines(readFile(dir.file("out")))) {
    if (line == "<end>") {
      results.emplace_back();
    } else if (!line.empty()) {
      results.back().insert(line);
    }
  }
  results.pop_back();
  EXPECT_EQ(results.size(), queries.size()) << shell;
  results.resize(queries.size());
  return results;
}

std::string show(const Query& q) {
  std::string s;
  for (const auto& w : q) s += (s.empty() ? "" : " ") + (w.empty() ? std::string("''") : w);
  return s;
}

std::string show(const std::set<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += " " + w;
  return s;
}

Query line(const std::vector<std::string>& path, std::vector<std::string> tail) {
  Query q{"qel"};
  q.insert(q.end(), path.begin(), path.end());
  q.insert(q.end(), tail.begin(), tail.end());
  return q;
}

class Completion : public ::testing::TestWithParam<std::string> {};

TEST_P(Completion, OffersEveryWordAndFlagOfTheUsageTexts) {
  const std::string& shell = GetParam();
  const std::string files = shell == "bash" ? "" : "<files>";  // bash falls back to file names by itself
  const auto commands = usageCommands();
  // The parse reads the rows, their continuation and the closing lines.
  auto request = std::find_if(commands.begin(), commands.end(),
                              [](const Command& c) { return c.path == std::vector<std::string>{"secrets", "request"}; });
  ASSERT_NE(request, commands.end());
  EXPECT_EQ(request->flags, (std::set<std::string>{"--purpose", "--request-id", "--wait", "--contact", "--name",
                                                   "--env", "--var"}));
  EXPECT_EQ(request->valueFlags, (std::set<std::string>{"--purpose", "--request-id", "--contact", "--name",
                                                        "--env", "--var"}));

  std::map<std::vector<std::string>, std::set<std::string>> children;  // path -> next command words
  for (const auto& c : commands)
    for (std::size_t i = 0; i < c.path.size(); ++i)
      children[{c.path.begin(), c.path.begin() + i}].insert(c.path[i]);

  struct Expectation {
    Query query;
    std::set<std::string> includes;
    std::set<std::string> excludes;
    std::optional<std::set<std::string>> exactly;
  };
  std::vector<Expectation> expected;
  for (const auto& [path, words] : children) expected.push_back({line(path, {""}), words, {}, {}});
  for (const auto& c : commands) {
    // Once the command is complete, its siblings are no longer offered.
    if (!c.path.empty()) expected.push_back({line(c.path, {""}), c.flags, children[{c.path.begin(), c.path.end() - 1}], {}});
    if (c.flags.empty() && !children.contains(c.path))
      expected.push_back({line(c.path, {""}), {}, {}, std::set<std::string>{files}});
    for (const auto& flag : c.flags) {
      if (c.choices.contains(flag)) {
        expected.push_back({line(c.path, {flag, ""}), {}, {}, c.choices.at(flag)});
      } else if (c.valueFlags.contains(flag)) {
        // A free value: file names, not the command's flags.
        expected.push_back({line(c.path, {flag, ""}), {}, {}, std::set<std::string>{files}});
      } else {
        // A flag without a value leaves the command's flags on offer.
        std::set<std::string> others = c.flags;
        others.erase(flag);
        expected.push_back({line(c.path, {flag, ""}), others, {}, {}});
      }
    }
  }
  // Flags and their values may stand before and between the command words.
  expected.push_back({{"qel", "--env", ".env", "secrets", ""}, {"list", "request", "save"}, {}, {}});
  expected.push_back({{"qel", "--name", "mail", ""}, {"secrets", "mail", "ai"}, {"status", "read"}, {}});
  expected.push_back({{"qel", "mail", "read", "BOX", "MESSAGE", ""}, {"--binding", "--output"}, {"status"}, {}});

  std::vector<Query> queries;
  for (const auto& e : expected) queries.push_back(e.query);
  auto offered = complete(shell, queries);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = expected[i];
    std::set<std::string> got = offered[i];
    got.erase("");
    std::set<std::string> want = e.exactly.value_or(std::set<std::string>{});
    want.erase("");
    if (e.exactly) {
      EXPECT_EQ(got, want) << shell << ": " << show(e.query) << " ->" << show(got);
    }
    for (const auto& w : e.includes) EXPECT_TRUE(got.contains(w)) << shell << ": " << show(e.query) << " lacks " << w;
    for (const auto& w : e.excludes) EXPECT_FALSE(got.contains(w)) << shell << ": " << show(e.query) << " offers " << w;
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, Completion, ::testing::Values("bash", "zsh"));

TEST(BashCompletion, NarrowsToTheTypedPrefix) {
  auto offered = complete("bash", {{"qel", "mail", "qu"}, {"qel", "ai", "run", "--mo"}, {"qel", "ai", "run", "--mode", "b"}});
  EXPECT_EQ(offered[0], (std::set<std::string>{"quarantine-release", "quarantine-status"}));
  EXPECT_EQ(offered[1], (std::set<std::string>{"--mode"}));
  EXPECT_EQ(offered[2], (std::set<std::string>{"byok"}));
}

// PowerShell is not part of Debian, so the PowerShell script cannot run here:
// its table, read back from the script as generated, must name every command
// word, flag and fixed value of the usage texts where the script looks them
// up (the same walk as bash and zsh, tested above).
TEST(PowerShellCompletion, TableNamesEveryWordAndFlagOfTheUsageTexts) {
  const std::string script = readFile(QEL_POWERSHELL_COMPLETION);
  EXPECT_NE(script.find("Register-ArgumentCompleter -Native -CommandName qel, qel.exe -ScriptBlock {"),
            std::string::npos);
  std::map<std::string, std::set<std::string>> table;
  const std::regex row(R"(^ *'([^']*)' = '([^']*)'$)");
  for (const std::string& line : splitLines(script)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    EXPECT_FALSE(table.contains(m[1])) << "twice: " << m[1];
    const auto words = tokens(m[2]);
    table[m[1]] = std::set<std::string>(words.begin(), words.end());
  }
  ASSERT_TRUE(table.contains("@values"));
  const std::set<std::string>& values = table["@values"];

  const auto commands = usageCommands();
  ASSERT_FALSE(commands.empty());
  for (const auto& c : commands) {
    std::string key = "qel";
    for (const auto& word : c.path) {
      EXPECT_TRUE(table[key].contains(word)) << "'" << key << "' lacks " << word;
      key += " " + word;
    }
    ASSERT_TRUE(table.contains(key)) << "no row for '" << key << "'";
    for (const auto& flag : c.flags) {
      EXPECT_TRUE(table[key].contains(flag)) << "'" << key << "' lacks " << flag;
      EXPECT_EQ(values.contains(flag), c.valueFlags.contains(flag)) << flag << " in @values";
    }
    for (const auto& [flag, choices] : c.choices) EXPECT_EQ(table[flag], choices) << flag;
  }
}

// The manual page as man(1) renders it, with groff's warnings.
struct Rendered {
  int status;
  std::string text;
  std::string warnings;
};

Rendered renderManPage() {
  TempDir dir;
  const std::string command = "MANWIDTH=200 man --warnings -E UTF-8 -l '" QEL_MAN_PAGE "' >" + dir.file("out") +
                              " 2>" + dir.file("err");
  int status = std::system(command.c_str());
  return {status, readFile(dir.file("out")), readFile(dir.file("err"))};
}

TEST(ManPage, RendersWithoutWarningsAndCarriesTheUsageRows) {
  auto page = renderManPage();
  ASSERT_EQ(page.status, 0) << page.warnings;
  EXPECT_EQ(page.warnings, "");
  for (const std::string* text : {&cli::usageText(), &cli::mailUsageText()}) {
    for (const std::string& row : splitLines(*text)) {
      if (!row.starts_with("  qel ") && !row.starts_with("    First")) continue;
      EXPECT_NE(page.text.find(row), std::string::npos) << "missing from the manual page: " << row;
    }
  }
  for (const char* name : {"QEL_CONFIG_FILE", "QEL_EXTERNAL_CONFIG_FILE", "QEL_AI_CONFIG_FILE", "QEL_AI_API_KEY",
                           "QEL_AI_ORIGIN", "QEL_DEBUG", "OPENCLAW_STATE_DIR", "EXIT STATUS", "chmod 600"}) {
    EXPECT_NE(page.text.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace qel::test
