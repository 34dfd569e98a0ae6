// The release key pairs of the test build: the first two are built into
// qel_test_release as its trusted keys, the third is trusted nowhere.
// Seeds and public keys are URL-safe base64 without padding.
#pragma once

namespace qel::test {

struct TestReleaseKey {
  const char* seed;
  const char* publicKey;
};

inline constexpr TestReleaseKey kReleaseKeyOne{"UTrEQY9ilNZ6-JDkVi71vR880aRnh4ZrGY6yVf_zBJ4",
                                               "LsjAI5g6Xjl5MDObszir_5XlWUpqxFS0PZ0imEBz8QI"};
inline constexpr TestReleaseKey kReleaseKeyTwo{"M6CWNzMRTZLLws4NoQWwnf-zkwhYVW0zU8scZpu76-E",
                                               "p1Q23SPbtflazShlfr_LMbnDL1mr_v6mrslbrXsUF6M"};
inline constexpr TestReleaseKey kUntrustedKey{"29mCmsMiduztEjaW_anRimLmsamjSWEL1qN4m1ulvKI",
                                              "SmNEKCDH6ueikculShXJWVzgL4gO4u9mTpD9mCcFxeU"};

}  // namespace qel::test
