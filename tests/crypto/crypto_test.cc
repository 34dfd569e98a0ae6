#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include "support/openssl_verify.h"

namespace qel::crypto {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Crypto, Sha256OfAbc) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("abc"), unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A streamed digest must not depend on how the data is cut: pieces that
// straddle the 64-byte block boundary, empty pieces and one single piece.
TEST(Crypto, StreamedSha256MatchesWholeDigest) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 37));
  const std::string whole = sha256Hex(data);
  for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65}, data.size()}) {
    Sha256 streamed;
    streamed.update("");
    for (std::size_t at = 0; at < data.size(); at += piece) streamed.update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(streamed.hexDigest(), whole) << "pieces of " << piece;
  }
  Sha256 empty;
  EXPECT_EQ(empty.hexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// RFC 8032, section 7.1, test 1.
TEST(Crypto, Ed25519Rfc8032Vector1) {
  const std::string seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  auto kp = keyPairFromSeed(seed);
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->seed, seed);
  EXPECT_EQ(kp->publicKey, pub);
  EXPECT_EQ(kp->privateKey, seed + pub);
  auto s = sign(kp->privateKey, "");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, sig);
  EXPECT_TRUE(verify(pub, "", sig));
  EXPECT_TRUE(test::opensslVerifyEd25519(pub, "", sig));
}

TEST(Crypto, SignaturesCheckedByOpenSSL) {
  auto kp = generateKeyPair();
  ASSERT_TRUE(kp);
  ASSERT_EQ(kp->privateKey.size(), 64u);
  const std::string msg("QEL-TEST\nline two\0with nul", 26);
  auto s = sign(kp->privateKey, msg);
  ASSERT_TRUE(s);
  EXPECT_TRUE(verify(kp->publicKey, msg, *s));
  EXPECT_TRUE(test::opensslVerifyEd25519(kp->publicKey, msg, *s));
  std::string tampered = *s;
  tampered[10] ^= 1;
  EXPECT_FALSE(verify(kp->publicKey, msg, tampered));
  EXPECT_FALSE(test::opensslVerifyEd25519(kp->publicKey, msg, tampered));
  EXPECT_FALSE(verify(kp->publicKey, msg + "x", *s));
  EXPECT_FALSE(verify(kp->publicKey.substr(1), msg, *s));
  EXPECT_FALSE(sign(kp->privateKey.substr(0, 32), msg));
  EXPECT_FALSE(keyPairFromSeed(std::string(31, 'a')));
  auto other = generateKeyPair();
  ASSERT_TRUE(other);
  EXPECT_NE(other->seed, kp->seed);
}

TEST(Crypto, RandomSources) {
  auto a = randomBytes(32), b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(randomBytes(0));
  const std::string d = randomDecimal();
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(d, randomDecimal());
}

TEST(Crypto, Base64UrlRoundTripAgainstIndependentDecoder) {
  for (std::size_t n = 0; n < 70; ++n) {
    std::string data;
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(0xfb + i * 37));
    const std::string text = base64url(data);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    EXPECT_EQ(base64urlDecode(text), data);
    std::string independent;
    ASSERT_TRUE(test::decodeBase64Url(text, &independent));
    EXPECT_EQ(independent, data);
  }
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url(""), "");
  EXPECT_EQ(base64urlDecode(""), "");
}

TEST(Crypto, Base64UrlStrictDecoding) {
  for (const char* bad : {"-_8=", "AA==", "YQ=", "+/8", "ab cd", "A", "YR", "YWJ", "YWF\n", "Y W"}) {
    EXPECT_FALSE(base64urlDecode(bad)) << bad;
    std::string ignored;
    EXPECT_FALSE(test::decodeBase64Url(bad, &ignored)) << bad;
  }
  EXPECT_EQ(base64urlDecode("YQ"), "a");
  EXPECT_EQ(base64urlDecode("YWI"), "ab");
}

}  // namespace
}  // namespace qel::crypto
