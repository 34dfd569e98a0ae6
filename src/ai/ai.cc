#include "ai/ai.h"

#include "ai/args.h"
#include "ai/commands.h"
#include "ai/config.h"

namespace qel::ai {

Status runAI(const std::vector<std::string>& words, const Context& ctx) {
  io::Writer& out = ctx.out;
  auto args = aiArgs(words);
  if (!args) return std::unexpected(args.error());
  if (args->words.empty()) return fail("Use qel ai models, schema, quote, run, request, upload, config or key-env");
  const std::string& command = args->words[0];
  if (command == "config") return runAIConfig(*args, ctx);

  // The authority is settled before the subcommand is even looked at, so a
  // host without one learns that first.
  auto config = loadAIConfig(ctx.env);
  if (!config) return std::unexpected(config.error());
  auto client = aiClient(ctx.env, config->url, config->apiKey);
  if (!client) return std::unexpected(client.error());

  if (command == "models" || command == "search") return runModels(*client, *args, out);
  if (command == "schema") return runSchema(*client, *args, out);
  if (command == "quote") return runModelCall(*client, *args, ModelCall::quote, out);
  if (command == "run") return runModelCall(*client, *args, ModelCall::run, out);
  if (command == "request" || command == "poll") return runRequest(*client, *args, out);
  if (command == "cancel") return runCancel(*client, *args, out);
  if (command == "upload") return runUpload(*client, *args, out);
  if (command == "key-env") return runKeyEnv(config->apiKey, *args, out);
  return fail("Unknown AI command");
}

}  // namespace qel::ai
