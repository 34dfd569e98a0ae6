// Values read from standard input. The first byte picks the reader:
//   v  a secret value: at most 16384 bytes, one final LF then one CR removed;
//   j  the model input of the AI commands: compacting keeps the value;
//   d  a new-message draft: decode, write, decode again.
#include <sys/mman.h>
#include <unistd.h>

#include "ai/json_input.h"
#include "check.h"
#include "common/input.h"
#include "json/json.h"
#include "mail/address.h"
#include "mail/originate.h"

using namespace qel;

namespace {

// The input is written to an in-memory file and rewound to offset 0, so io::stdinValue reads it
// from its first byte through an ordinary descriptor.
void secretValue(std::string_view input) {
  int fd = ::memfd_create("stdin", MFD_CLOEXEC);
  fuzz::require(fd >= 0, "memfd");
  fuzz::require(::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size()), "memfd write");
  fuzz::require(::lseek(fd, 0, SEEK_SET) == 0, "memfd seek");
  auto value = io::stdinValue(io::Reader{.handle = fd, .processStdin = false});
  ::close(fd);

  // The expected value drops one LF, then one CR only if it stood before that LF. So "a\r\n" gives
  // "a", "a\n\n" gives "a\n", and "a\r" stays "a\r".
  std::string_view expected = input;
  if (expected.ends_with('\n')) {
    expected.remove_suffix(1);
    if (expected.ends_with('\r')) expected.remove_suffix(1);
  }
  // The size limit applies to the raw input before any line break is removed, so 16384 bytes plus
  // a final "\n" is refused. A lone "\n" or "\r\n" is refused as empty.
  const bool acceptable = input.size() <= 16384 && !expected.empty();
  fuzz::require(value.has_value() == acceptable, "a value is refused only when too large or empty");
  if (value) fuzz::require(*value == expected, "only one final line break is removed");
}

// Only input that parses as JSON is checked. The compacted text must parse to the same value and
// be a fixed point of compaction. Any '<', '>', '&' or newline must be escaped, not left raw.
void modelInput(std::string_view input) {
  auto value = json::parse(input);
  if (!value) return;
  const std::string compact = ai::compactJSON(input);
  auto again = json::parse(compact);
  fuzz::require(again.has_value() && *again == *value, "compacting keeps the value");
  fuzz::require(ai::compactJSON(compact) == compact, "compacting is idempotent");
  for (char c : compact) fuzz::require(c != '<' && c != '>' && c != '&' && c != '\n', "escaped and on one line");
}

// Only the three fields to, subject and text are rebuilt into the second document, so the round
// trip compares those fields alone. Any other field of the input is not checked.
void draft(std::string_view input) {
  auto checked = mail::checkMailDraftInput(input);
  if (!checked) return;
  fuzz::require(!checked->to.empty() && checked->to.size() <= mail::kRecipientLimit, "1 to 100 recipients");
  json::Array to;
  for (const auto& address : checked->to) {
    fuzz::require(mail::plainAddress(address), "recipients are plain addresses");
    to.emplace_back(address);
  }
  auto text = json::write(json::Value(json::Object{{"to", std::move(to)}, {"subject", checked->subject},
                                                   {"text", checked->text}}));
  fuzz::require(text.has_value(), "a draft can be written");
  auto again = mail::checkMailDraftInput(*text);
  fuzz::require(again && again->to == checked->to && again->subject == checked->subject && again->text == checked->text,
                "a draft survives a round trip");
}

}  // namespace

// An empty input is ignored. A first byte other than v, j or d makes the rest a no-op.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::bytes(data + 1, size - 1);
  switch (data[0]) {
    case 'v': secretValue(input); break;
    case 'j': modelInput(input); break;
    case 'd': draft(input); break;
    default: break;
  }
  return 0;
}
