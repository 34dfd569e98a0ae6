// crypt32 and bcrypt are linked as delay imports (cmake/delay_import.cmake):
// not loaded at start, and loaded by the first call into them, which must
// then work as a direct import would.
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(DelayImport, LoadedOnTheFirstCallOnly) {
  // This program links the same libraries as qel.exe; it has made no
  // request, so neither DLL may be there yet.
  EXPECT_EQ(::GetModuleHandleW(L"crypt32.dll"), nullptr);
  EXPECT_EQ(::GetModuleHandleW(L"bcrypt.dll"), nullptr);

  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(::CertCloseStore(store, 0));
  EXPECT_NE(::GetModuleHandleW(L"crypt32.dll"), nullptr);

  unsigned char bytes[32] = {};
  ASSERT_EQ(::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG), 0);
  unsigned char zero[32] = {};
  EXPECT_NE(std::memcmp(bytes, zero, sizeof bytes), 0);
  EXPECT_NE(::GetModuleHandleW(L"bcrypt.dll"), nullptr);
}

}  // namespace
