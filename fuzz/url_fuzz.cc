// URLs: a parsed scheme is in lower case; origin normalisation is idempotent
// and yields an origin that parses to itself; a path segment escaped by
// pathEscape comes back unchanged.
#include "check.h"
#include "http/url.h"
#include "service/client.h"

using namespace qel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);

  if (auto parsed = url::parse(input)) {
    for (char c : parsed->scheme) fuzz::require(!(c >= 'A' && c <= 'Z'), "a parsed scheme is in lower case");
    (void)parsed->hostname();
    (void)parsed->port();
  }

  if (auto origin = service::normaliseOrigin(input)) {
    auto again = service::normaliseOrigin(*origin);
    fuzz::require(again.has_value() && *again == *origin, "origin normalisation is idempotent");
    auto parsed = url::parse(*origin);
    fuzz::require(parsed.has_value() && (parsed->scheme + "://" + parsed->host) == *origin,
                  "a normalised origin is scheme and host only");
  }

  const std::string escaped = url::pathEscape(input);
  auto parsed = url::parse("https://host.example/" + escaped);
  fuzz::require(parsed.has_value(), "an escaped segment parses");
  fuzz::require(parsed->path == "/" + std::string(input), "an escaped segment decodes to itself");
  fuzz::require(parsed->rawQuery.empty() && !parsed->hasFragment, "an escaped segment stays in the path");
  return 0;
}
