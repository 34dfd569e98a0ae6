// Email addresses in the syntax of RFC 5322 (with RFC 6532's UTF-8 atoms),
// without the obsolete forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::mail {

struct Mailbox {
  std::string name;     // display name, unquoted; empty when none
  std::string address;  // local-part "@" domain, quoting, comments and folding removed
};

// Parses text that holds exactly one mailbox (name-addr or a bare address, with
// optional comments and white space around it). A group, a list of several
// mailboxes or anything left over is refused.
std::optional<Mailbox> parseMailbox(std::string_view text);

// True when the text is exactly one mailbox without display name whose parsed
// address equals the text byte for byte: a bare "local@domain" with no angle
// brackets, quotes, comments or surrounding white space.
bool plainAddress(std::string_view text);

}  // namespace qel::mail
