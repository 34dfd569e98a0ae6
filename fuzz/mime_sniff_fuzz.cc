// Content sniffing: always a type, decided by the first 512 bytes only.
#include "ai/mime_sniff.h"
#include "check.h"

using namespace qel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const std::string type = ai::sniffContentType(input);
  fuzz::require(!type.empty() && type.find('/') != std::string::npos, "a media type comes back");
  fuzz::require(ai::sniffContentType(input.substr(0, ai::kSniffLength)) == type, "only the first 512 bytes count");
  return 0;
}
