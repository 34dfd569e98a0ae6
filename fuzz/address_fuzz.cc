// Mail addresses: a plain address parses to itself without a name, and every
// parsed address is again one mailbox.
#include "check.h"
#include "mail/address.h"

using namespace qel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  auto mailbox = mail::parseMailbox(input);
  if (mail::plainAddress(input)) {
    fuzz::require(mailbox.has_value(), "a plain address is a mailbox");
    fuzz::require(mailbox->name.empty() && mailbox->address == input, "a plain address parses to itself");
  }
  if (mailbox) {
    fuzz::require(mailbox->address.find('@') != std::string::npos, "an address holds an at sign");
    // A plain address in angle brackets is the same mailbox again.
    if (mail::plainAddress(mailbox->address)) {
      auto angled = mail::parseMailbox("<" + mailbox->address + ">");
      fuzz::require(angled.has_value() && angled->address == mailbox->address, "angle brackets keep the address");
    }
  }
  return 0;
}
