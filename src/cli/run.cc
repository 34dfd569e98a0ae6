#include "cli/run.h"

#include "agent/agent.h"
#include "ai/ai.h"
#include "ai/corvane.h"
#include "cli/mail.h"
#include "common/args.h"
#include "common/trace.h"
#include "common/version.h"
#include "http/http.h"
#include "http/time_scale.h"
#include "secrets/secrets.h"

namespace qel::cli {

namespace {

Status dispatch(const Context& ctx, const std::vector<std::string>& words) {
  io::Writer& out = ctx.out;
  // The subsystem words are recognised only as the very first argument and
  // their subsystems parse their own words.
  if (!words.empty()) {
    std::vector<std::string> rest(words.begin() + 1, words.end());
    if (words[0] == "corvane") return ai::runCorvane(rest, ctx);
    if (words[0] == "agent") return agent::runAgent(rest, ctx);
    if (words[0] == "ai") return ai::runAI(rest, ctx);
    if (words[0] == "mail") return runMail(rest, ctx);
  }
  // The conventional spellings of help and version, as the very first word
  // only, stand for the command words; everything after is treated as it
  // would be after the command word itself.
  std::vector<std::string> aliased;
  const std::vector<std::string>* parsed = &words;
  if (!words.empty() && (words[0] == "--help" || words[0] == "-h" || words[0] == "--version")) {
    aliased = words;
    aliased[0] = words[0] == "--version" ? "version" : "help";
    parsed = &aliased;
  }
  auto args = parseArgs(*parsed);
  if (!args) return std::unexpected(args.error());
  const auto& w = args->words;
  if (w.empty() || w[0] == "help") return out.write(usageText() + "\n");
  if (w[0] == "version") return out.write(std::string("qel ") + kVersion + "\n");
  if (w[0] == "connect") return fail("Pairing is no longer needed. Qel installs server identity automatically");
  if (w[0] == "secrets" && w.size() >= 2) return secrets::runSecrets(*args, ctx);
  return fail("Unknown command. Run qel help");
}

}  // namespace

Status run(const Context& ctx, const std::vector<std::string>& words) {
  auto result = dispatch(ctx, words);
  // libcurl is loaded on the first exchange. When that fails, whatever the
  // command made of the failed exchange ("connection failed", ...) would send
  // the user looking at the network, while the installation is what is broken.
  if (!result && http::libraryMissing()) {
    return fail(std::string("Cannot load ") + http::kCurlLibrary + "; install the Debian package " +
                http::kCurlPackage);
  }
  return result;
}

int execute(const Context& ctx, const std::vector<std::string>& words) {
  const trace::Session session(ctx.env, ctx.err);
  const http::TestTimeScale scale(ctx.env);
  auto result = run(ctx, words);
  if (result) return 0;
  // Standard error is the last thing a failed run writes to; a failure to
  // write there leaves nowhere to report it.
  (void)ctx.err.write(result.error().text + "\n");
  return 1;
}

}  // namespace qel::cli
