/*
 * Finds where the AI settings file lives, loads it with environment overrides, picks the authority
 * for service calls, and saves new settings. loadAIConfig builds the settings in three layers, in
 * order: the built-in defaults, then the protected ai.json, then QEL_AI_API_KEY and QEL_AI_ORIGIN.
 * aiClient turns a url and key into a service client, and uses the machine identity when the key
 * is empty. runAIConfig chains these calls: it loads the current settings, checks the new key by
 * building a client with it, and only then writes the file at the path aiConfigPath gives. The
 * file it writes stays under the same byte limit that loadAIConfig reads with.
 */
#include "ai/config.h"

#include "common/build_config.h"
#include "common/input.h"
#include "common/paths.h"
#include "common/patterns.h"
#include "common/trace.h"
#include "json/decode.h"
#include "json/json.h"
#include "privatefs/availability.h"
#include "privatefs/privatefs.h"
#include "service/config.h"

namespace qel::ai {

namespace {

constexpr const char* kCannotRead = "Cannot read AI configuration";
constexpr const char* kInvalidConfig = "Invalid AI configuration";

// Largest ai.json, in bytes, that loadAIConfig reads; runAIConfig checks its encoded text against
// the same value, so any file it saves can be read back.
constexpr std::size_t kConfigLimit = 4096;

// An unset variable and one set to the empty string both give "", and every caller here treats ""
// as not set.
std::string variable(const Environment& env, std::string_view name) { return env.get(name).value_or(""); }

// The machine token form: 43 URL-safe base64 characters, no prefix.
bool machineToken(std::string_view token) {
  // Example: a 43-character token of letters, digits, "_" and "-" passes; one with "+", "/" or "="
  // padding fails.
  if (token.size() != 43) return false;
  for (char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view trimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> aiConfigPath(const Environment& env) {
  std::string configured = variable(env, "QEL_AI_CONFIG_FILE");
  if (!configured.empty()) {
    auto absolute = paths::absolute(configured);
    // A set path that cannot be made absolute is an error; the command does not fall back to the
    // default location.
    if (!absolute) return fail(kCannotRead);
    trace::configuration("ai.json", *absolute, "QEL_AI_CONFIG_FILE");
    return *absolute;
  }
  auto directory = paths::configDirectory(env);
  if (!directory) return fail("$HOME is not defined");
  auto path = paths::join(*directory, "ai.json");
  trace::configuration("ai.json", path, "default");
  return path;
}

Result<AIConfig> loadAIConfig(const Environment& env) {
  AIConfig config{QEL_CONSOLE_ORIGIN, ""};
  auto path = aiConfigPath(env);
  if (!path) return std::unexpected(path.error());

  bool missing = false;
  auto status = privatefs::statNoFollow(*path, &missing);
  // A missing file is not an error, and the defaults stand; any other lookup failure is.
  if (!status && !missing) return fail(kCannotRead);
  if (status) {
    auto read = privatefs::readProtected(*path, kConfigLimit);
    switch (read.state) {
      case privatefs::ReadState::Missing:
        break;  // removed since the look-up: as if it never existed
      case privatefs::ReadState::Unsafe:
        // When the platform cannot check access at all, that error is reported instead of the
        // generic refusal.
        if (auto checks = privatefs::accessChecksAvailable(); !checks) return std::unexpected(checks.error());
        return fail("Protected AI configuration required");
      case privatefs::ReadState::Unreadable:
        return fail(kInvalidConfig);
      case privatefs::ReadState::Ok: {
        auto parsed = json::parse(read.content);
        // Members present replace the defaults; absent or null ones keep them.
        using json::decode::field;
        if (!parsed || !parsed->isObject() ||
            !json::decode::object(*parsed, {field("url", config.url), field("apiKey", config.apiKey)}, false)) {
          return fail(kInvalidConfig);
        }
        break;
      }
    }
  }

  // The environment is applied after the file, so it overrides the file; an empty value leaves the
  // file or default value in place. Example: apiKey "k1" in the file and QEL_AI_API_KEY "k2" give
  // apiKey "k2".
  if (std::string key = variable(env, "QEL_AI_API_KEY"); !key.empty()) config.apiKey = key;
  if (std::string origin = variable(env, "QEL_AI_ORIGIN"); !origin.empty()) config.url = origin;
  if (trace::on()) {
    // Where the authority comes from, never the key itself.
    std::string line = "ai authority: ";
    if (config.apiKey.empty()) {
      line += "the machine identity, if any";
    } else {
      // The environment is read again here only to tell which source supplied the key that config
      // already holds; the origin is reported only when there is a key.
      line += variable(env, "QEL_AI_API_KEY").empty() ? "the scoped key of ai.json"
                                                      : "the scoped key of QEL_AI_API_KEY";
      line += variable(env, "QEL_AI_ORIGIN").empty() ? ", origin from ai.json or the default"
                                                     : ", origin from QEL_AI_ORIGIN";
    }
    trace::write(line);
  }
  return config;
}

Result<service::Client> aiClient(const Environment& env, std::string_view origin, std::string_view key) {
  if (!key.empty()) {
    if (!patterns::aiKey(key)) return fail("Invalid scoped Qel AI key");
    return service::newClient(origin, key);
  }
  // Machine identity path: the origin argument is ignored and the machine's own url is used.
  auto machine = service::readConfig(env);
  if (!machine) return std::unexpected(machine.error());
  if (!machineToken(machine->token)) {
    return fail("Run inside your managed Qel server, or configure a scoped external AI key");
  }
  // QEL_AI_ORIGIN may only restate the machine url, trailing slashes aside; any other origin needs
  // a scoped key.
  if (std::string override = variable(env, "QEL_AI_ORIGIN"); !override.empty()) {
    if (trimSlashes(override) != trimSlashes(machine->url)) {
      return fail("Managed identity uses its installed Qel origin; configure an external AI key for another origin");
    }
  }
  return service::newClient(machine->url, machine->token);
}

std::string encodeAIConfig(const AIConfig& config) {
  // Strings only, so the writer cannot fail.
  return *json::write(json::Object{{"url", config.url}, {"apiKey", config.apiKey}}) + "\n";
}

Status runAIConfig(const AIArgs& args, const Context& ctx) {
  if (args.words.size() != 1 || args.words[0] != "config") return fail("Invalid config arguments");
  if (!args.onlyFlags({"url", "key-stdin", "key-env"})) return fail(kUnsupportedFlag);
  // Equal answers mean both flags or neither were given, and both cases are refused.
  if (args.given("key-stdin") == args.given("key-env")) {
    return fail("Supply exactly one of --key-stdin or --key-env VAR");
  }

  // Loading first means an unreadable or invalid existing file stops the command before anything
  // is written; its url, which may come from QEL_AI_ORIGIN, becomes the origin when --url is
  // absent.
  auto effective = loadAIConfig(ctx.env);
  if (!effective) return std::unexpected(effective.error());
  std::string origin = args.given("url") ? args.flag("url") : effective->url;

  std::string key;
  if (args.given("key-stdin")) {
    auto value = io::stdinValue(ctx.in);
    if (!value) return std::unexpected(value.error());
    key = std::move(*value);
  } else {
    std::string name = args.flag("key-env");
    // The variable name is checked before it is read; an unset variable yields an empty key, which
    // the key check below then judges.
    if (!patterns::envName(name)) return fail("Invalid key environment variable");
    key = variable(ctx.env, name);
  }
  if (!patterns::aiKey(key)) {
    return fail("Supply a scoped external AI key; managed servers need no AI key configuration");
  }

  // The client is built only to check the key and origin before saving; it is not used afterwards.
  auto client = aiClient(ctx.env, origin, key);
  if (!client) return std::unexpected(client.error());

  // A file longer than the reader takes would be saved and then refuse every
  // AI command: refuse it here instead, keeping the previous file.
  std::string text = encodeAIConfig({origin, key});
  if (text.size() > kConfigLimit) return fail(kInvalidConfig);

  auto path = aiConfigPath(ctx.env);
  if (!path) return std::unexpected(path.error());
  if (auto written = privatefs::atomicPrivate(*path, text); !written) {
    return std::unexpected(written.error());
  }
  return ctx.out.write("AI configuration saved\n");
}

}  // namespace qel::ai
