/*
 * Checks that uuid() gives 200 distinct 36-character lowercase hex strings with dashes at 8, 13,
 * 18 and 23, the version digit 4, and a variant digit of 8, 9, a or b.
 */
#include "crypto/uuid.h"

#include <gtest/gtest.h>

#include <set>

#include "crypto/crypto.h"

namespace qel::crypto {
namespace {

TEST(Uuid, IsRandomVersionFourInLowercase) {
  ASSERT_TRUE(init());
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = uuid();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    for (size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[p], '-');
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    for (char c : *id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
    seen.insert(*id);
  }
  // A set of 200 entries means none of the 200 draws repeated.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace qel::crypto
