/*
 * Each function ignores its arguments and fails with the same invalid-name message, so no dotenv
 * text is ever produced, updated or saved.
 */
#include "secrets/dotenv.h"

namespace qel::secrets {

// Placeholder until dotenv delivery is built.
Result<std::string> encodeEnv(std::string_view, std::string_view) { return fail("Invalid environment variable name"); }
Result<std::string> updateEnv(std::string_view, std::string_view, std::string_view) {
  return fail("Invalid environment variable name");
}
Status saveEnv(const std::string&, const std::string&, const std::string&) { return fail("Invalid environment variable name"); }

}  // namespace qel::secrets
