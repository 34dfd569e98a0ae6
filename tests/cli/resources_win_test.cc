// What Windows reads from qel.exe itself: the version resource (the file's
// properties, AppLocker publisher rules) and the application manifest.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/version.h"
#include "support/win/temp_dir.h"

namespace {

// The build's path of qel.exe as this program sees it.
const std::wstring& exe() {
  static const std::wstring path = qel::test::win::widen(qel::test::win::hostPath(QEL_EXE));
  return path;
}

std::string narrow(const wchar_t* text, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length && text[i] != 0; ++i) {
    out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
  }
  return out;
}

class VersionResource : public ::testing::Test {
 protected:
  void SetUp() override {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(exe().c_str(), &ignored);
    ASSERT_NE(size, 0u) << "qel.exe carries no version resource";
    data_.resize(size);
    ASSERT_TRUE(::GetFileVersionInfoW(exe().c_str(), 0, size, data_.data()));
  }

  // A string of the US English, Unicode table; empty when missing.
  std::string value(const wchar_t* name) {
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    void* text = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(data_.data(), key.c_str(), &text, &length) || text == nullptr) return "";
    return narrow(static_cast<const wchar_t*>(text), length);
  }

  std::vector<unsigned char> data_;
};

TEST_F(VersionResource, CarriesTheProgramsVersion) {
  EXPECT_EQ(value(L"ProductVersion"), qel::kVersion);
  EXPECT_EQ(value(L"FileVersion"), qel::kVersion);

  // The numeric versions are the version string's MAJOR.MINOR.PATCH.
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(qel::kVersion, "%u.%u.%u", &major, &minor, &patch), 3) << qel::kVersion;
  void* block = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(data_.data(), L"\\", &block, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(block);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  for (auto [ms, ls] : {std::pair{fixed->dwFileVersionMS, fixed->dwFileVersionLS},
                        std::pair{fixed->dwProductVersionMS, fixed->dwProductVersionLS}}) {
    EXPECT_EQ(HIWORD(ms), major);
    EXPECT_EQ(LOWORD(ms), minor);
    EXPECT_EQ(HIWORD(ls), patch);
    EXPECT_EQ(LOWORD(ls), 0u);
  }
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_F(VersionResource, NamesTheProductAndItsPublisher) {
  EXPECT_EQ(value(L"ProductName"), "Qel");
  EXPECT_EQ(value(L"CompanyName"), QEL_PUBLISHER);
  EXPECT_EQ(value(L"LegalCopyright"), QEL_COPYRIGHT);
  EXPECT_EQ(value(L"OriginalFilename"), "qel.exe");
  EXPECT_NE(value(L"FileDescription"), "");
  // The table Explorer looks for is the one announced.
  void* translation = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation", &translation, &length));
  ASSERT_GE(length, 4u);
  EXPECT_EQ(static_cast<const WORD*>(translation)[0], 0x0409);
  EXPECT_EQ(static_cast<const WORD*>(translation)[1], 1200);
}

// The manifest that the loader reads when it starts qel.exe.
TEST(ApplicationManifest, DeclaresUtf8AndAsInvoker) {
  HMODULE image = ::LoadLibraryExW(exe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr) << "no application manifest";
  HGLOBAL loaded = ::LoadResource(image, found);
  ASSERT_NE(loaded, nullptr);
  const std::string manifest(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(image, found));
  ::FreeLibrary(image);
  EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
  EXPECT_EQ(manifest.find("highestAvailable"), std::string::npos);
}

}  // namespace
