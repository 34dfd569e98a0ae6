// Media types: a parsed type is lower case "type/subtype", parses to itself,
// and the header it came from is recognised as that type.
#include "check.h"
#include "mail/media_type.h"

using namespace qel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  auto type = mail::parseMediaType(input);
  if (!type) {
    fuzz::require(!mail::mediaTypeIs(input, "text/plain"), "an unparsable value is no type");
    return 0;
  }
  auto slash = type->find('/');
  fuzz::require(slash != std::string::npos && slash > 0 && slash + 1 < type->size() &&
                    type->find('/', slash + 1) == std::string::npos,
                "one slash between two names");
  for (char c : *type) fuzz::require(!(c >= 'A' && c <= 'Z'), "lower case");
  auto again = mail::parseMediaType(*type);
  fuzz::require(again.has_value() && *again == *type, "a media type parses to itself");
  fuzz::require(mail::mediaTypeIs(input, *type), "the value is its own type");
  return 0;
}
