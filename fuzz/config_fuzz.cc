// Configuration and identity files. The first byte picks the file, the rest
// is its content:
//   m  machine.json        a  agent.json        e  external.json
//   i  ai.json             l  mail.json (listener configuration)
// A file that decodes is written the way the program writes it and must
// decode to the same record.
#include <cstdlib>

#include "agent/identity.h"
#include "ai/config.h"
#include "check.h"
#include "json/json.h"
#include "listener/config.h"
#include "secrets/external.h"
#include "service/config.h"

using namespace qel;

namespace {

std::string machinePath() { return fuzz::scratchPath("machine.json"); }
std::string aiPath() { return fuzz::scratchPath("ai.json"); }

void machine(std::string_view input) {
  fuzz::writeScratch(machinePath(), input);
  auto config = service::readConfig(processEnvironment());
  if (!config) return;
  auto text = json::write(json::Value(json::Object{{"url", config->url}, {"token", config->token}}));
  fuzz::require(text.has_value(), "machine configuration can be written");
  fuzz::writeScratch(machinePath(), *text);
  auto again = service::readConfig(processEnvironment());
  fuzz::require(again && again->url == config->url && again->token == config->token,
                "machine configuration survives a round trip");
}

void agentIdentity(std::string_view input) {
  const std::string path = fuzz::scratchPath("agent.json");
  fuzz::writeScratch(path, input);
  auto identity = agent::readAgent(path);
  if (!identity) return;
  fuzz::require(agent::saveAgent(*identity).has_value(), "agent identity can be saved");
  auto again = agent::readAgent(path);
  fuzz::require(again && again->url == identity->url && again->privateKey == identity->privateKey &&
                    again->installation == identity->installation && again->hostId == identity->hostId &&
                    again->token == identity->token,
                "agent identity survives a round trip");
}

void external(std::string_view input) {
  const std::string path = fuzz::scratchPath("external.json");
  fuzz::writeScratch(path, input);
  auto config = secrets::decodeExternal(path);
  if (!config || !*config) return;
  auto text = secrets::encodeExternal(**config);
  fuzz::require(text.has_value(), "external identity can be written");
  fuzz::writeScratch(path, *text);
  auto again = secrets::decodeExternal(path);
  fuzz::require(again && *again, "a written external identity reads back");
  const auto &a = **config, &b = **again;
  fuzz::require(a.url == b.url && a.name == b.name && a.privateKey == b.privateKey && a.contact == b.contact &&
                    a.clientId == b.clientId && a.attempts == b.attempts,
                "external identity survives a round trip");
}

void aiConfig(std::string_view input) {
  fuzz::writeScratch(aiPath(), input);
  auto config = ai::loadAIConfig(processEnvironment());
  if (!config) return;
  const std::string written = ai::encodeAIConfig(*config);
  // Escaping can make the written text longer than the 4096 bytes the reader
  // takes: such a file is refused whole, never read as something else.
  fuzz::writeScratch(aiPath(), written);
  if (written.size() > 4096) {
    fuzz::require(!ai::loadAIConfig(processEnvironment()), "an oversized AI configuration is refused");
    return;
  }
  auto again = ai::loadAIConfig(processEnvironment());
  fuzz::require(again && again->url == config->url && again->apiKey == config->apiKey,
                "AI configuration survives a round trip");
}

void mailConfig(std::string_view input) {
  auto config = listener::decodeMailConfig(input);
  if (!config) return;
  (void)listener::validateMailConfig(*config);
  // Decoding is strict and exact: the same text read from the protected file
  // decodes alike, or fails only in the checks that follow decoding.
  auto read = listener::readMailConfig(fuzz::scratchFile(input));
  if (read) fuzz::require(read->hookUrl == config->hookUrl && read->agentId == config->agentId, "same decoding");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("QEL_CONFIG_FILE", machinePath().c_str(), 1);
  ::setenv("QEL_AI_CONFIG_FILE", aiPath().c_str(), 1);
  ::unsetenv("QEL_AI_API_KEY");
  ::unsetenv("QEL_AI_ORIGIN");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::bytes(data + 1, size - 1);
  switch (data[0]) {
    case 'm': machine(input); break;
    case 'a': agentIdentity(input); break;
    case 'e': external(input); break;
    case 'i': aiConfig(input); break;
    case 'l': mailConfig(input); break;
    default: break;
  }
  return 0;
}
