// The AI configuration ("ai.json" and its environment overrides) and the
// choice of authority for the AI and Corvane calls: an explicit scoped key
// always wins over the machine identity.
#pragma once

#include <string>
#include <string_view>

#include "ai/args.h"
#include "common/context.h"
#include "common/error.h"
#include "service/client.h"

namespace qel::ai {

struct AIConfig {
  std::string url;     // service origin for the external key
  std::string apiKey;  // external key; empty means the machine identity
};

// $QEL_AI_CONFIG_FILE made absolute when set, else ~/.config/qel/ai.json.
// Error: "Cannot locate AI configuration" when there is no home directory.
Result<std::string> aiConfigPath(const Environment& env);

// Defaults, then the protected file (at most 4096 bytes), then QEL_AI_API_KEY
// and QEL_AI_ORIGIN. Errors: the path's error, "Cannot read AI configuration",
// "Protected AI configuration required", "Invalid AI configuration".
Result<AIConfig> loadAIConfig(const Environment& env);

// The service client for the chosen authority. With a key: that key at
// `origin`. Without: the machine identity at its own installed origin.
Result<service::Client> aiClient(const Environment& env, std::string_view origin, std::string_view key);

// `qel ai config --key-stdin|--key-env VAR [--url ORIGIN]`.
Status runAIConfig(const AIArgs& args, const Context& ctx);

// The text stored in ai.json: compact, url then apiKey, final line feed.
std::string encodeAIConfig(const AIConfig& config);

}  // namespace qel::ai
