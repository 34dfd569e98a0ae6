// Whether the tests run under Wine rather than Windows. Wine lacks a few
// things that Windows has (symbolic links and reparse points, certificate
// checks by Schannel); a test of those skips itself there and says why.
#pragma once

#include <gtest/gtest.h>

namespace qel::test {

// False on Linux and on Windows itself.
bool underWine();

}  // namespace qel::test

#define QEL_SKIP_UNDER_WINE(reason) \
  if (::qel::test::underWine()) GTEST_SKIP() << "Wine cannot show this: " << (reason)
