#include "mail/address.h"

#include <gtest/gtest.h>

namespace qel::mail {
namespace {

struct AddressCase {
  const char* text;
  bool plain;
};

TEST(PlainAddress, AcceptsOnlyBareAddresses) {
  const AddressCase cases[] = {
      {"a@example.com", true},
      {"first.last@sub.example.org", true},
      {"o'brien+tag@example.com", true},
      {"x!#$%&*+/=?^_`{|}~-@example.com", true},
      {"user@localhost", true},
      {"user@[192.0.2.1]", true},
      {"\xC3\xBC" "ser@example.com", true},
      // Display names, angle brackets, comments and quoting.
      {"Ann <a@example.com>", false},
      {"\"Ann\" <a@example.com>", false},
      {"<a@example.com>", false},
      {"a@example.com (Ann)", false},
      {"(Ann) a@example.com", false},
      {"\"a\"@example.com", false},
      {"\"a b\"@example.com", false},
      // White space and folding around or inside.
      {" a@example.com", false},
      {"a@example.com ", false},
      {"a @example.com", false},
      {"a@ example.com", false},
      {"a@[192.0.2.1 ]", false},
      {"a@example.com\r\n", false},
      // Several mailboxes, groups and header smuggling.
      {"a@example.com, b@example.com", false},
      {"a@example.com,b@example.com", false},
      {"team: a@example.com;", false},
      {"a@example.com\r\nBcc: b@example.com", false},
      // Malformed addresses.
      {"", false},
      {"a", false},
      {"@example.com", false},
      {"a@", false},
      {"a@@example.com", false},
      {".a@example.com", false},
      {"a.@example.com", false},
      {"a..b@example.com", false},
      {"a@example..com", false},
      {"a@.example.com", false},
      {"a@example.com.", false},
      {"a b@example.com", false},
      {"a@exa mple.com", false},
      {"a@exa[mple.com", false},
      {"a\\b@example.com", false},
      {"a@example.com>", false},
      {"a@b@example.com", false},
      {"\xFF@example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plainAddress(c.text), c.plain) << "\"" << c.text << "\"";
  }
}

TEST(ParseMailbox, SeparatesNameFromAddress) {
  struct Case {
    const char* text;
    const char* name;
    const char* address;
  };
  const Case cases[] = {
      {"Ann Smith <a@example.com>", "Ann Smith", "a@example.com"},
      {"\"Smith, Ann\" <a@example.com>", "Smith, Ann", "a@example.com"},
      {" <a@example.com> ", "", "a@example.com"},
      {"a@example.com (comment (nested))", "", "a@example.com"},
      {"\"a b\"@example.com", "", "a b@example.com"},
      {"\"a\\\"b\"@example.com", "", "a\"b@example.com"},
      {"a@[ 192.0.2.1 ]", "", "a@[192.0.2.1]"},
  };
  for (const auto& c : cases) {
    auto mailbox = parseMailbox(c.text);
    ASSERT_TRUE(mailbox) << c.text;
    EXPECT_EQ(mailbox->name, c.name) << c.text;
    EXPECT_EQ(mailbox->address, c.address) << c.text;
  }
  for (const char* bad : {"Ann", "Ann <a@example.com", "a@example.com, b@example.com", "Ann <a@example.com> x",
                          "g: a@example.com;", "(unclosed a@example.com"}) {
    EXPECT_FALSE(parseMailbox(bad)) << bad;
  }
}

}  // namespace
}  // namespace qel::mail
