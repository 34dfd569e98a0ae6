// Standard streams on Windows: bytes pass unchanged, a terminal is a console
// (not the null device), and the process's own environment reads as UTF-8.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/environment.h"
#include "common/io.h"
#include "support/win/temp_dir.h"

namespace qel::io {
namespace {

using namespace test::win;

HANDLE open(const std::string& path, bool write) {
  return ::CreateFileW(widen(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, nullptr,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
}

NativeHandle native(HANDLE h) { return reinterpret_cast<NativeHandle>(h); }

constexpr char kRaw[] = "line\nnext\r\nend\x1A after\0zero\xFF";
const std::string kBytes(kRaw, sizeof kRaw - 1);

TEST(IoWin, BytesPassUnchangedBothWays) {
  TempDir dir;
  HANDLE out = open(dir.at("out"), true);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  HandleWriter writer(native(out), "out");
  EXPECT_TRUE(writer.write(kBytes));
  ::CloseHandle(out);
  EXPECT_EQ(readFile(dir.at("out")), kBytes);

  HANDLE in = open(dir.at("out"), false);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  const Reader reader{native(in), false};
  auto first = readUpTo(reader, 5);
  auto rest = readUpTo(reader, 1000);
  ::CloseHandle(in);
  ASSERT_TRUE(first);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*first + *rest, kBytes);
  EXPECT_EQ(*first, "line\n");
}

TEST(IoWin, PipeEndsAtTheWritersCloseAndAGoneReaderIsReported) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
  HandleWriter writer(native(w), "/dev/stdout");
  EXPECT_TRUE(writer.write("abc"));
  ::CloseHandle(w);
  auto data = readUpTo(Reader{native(r), false}, 100);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "abc");
  ::CloseHandle(r);

  ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
  ::CloseHandle(r);
  HandleWriter orphan(native(w), "/dev/stdout");
  auto failed = orphan.write("abc");
  ::CloseHandle(w);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "write /dev/stdout: broken pipe");

  // A named pipe whose server disconnected its client.
  const std::wstring name = L"\\\\.\\pipe\\qel-io-test-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE server = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                     nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(::DisconnectNamedPipe(server));
  auto disconnected = HandleWriter(native(client), "/dev/stdout").write("abc");
  ::CloseHandle(client);
  ::CloseHandle(server);
  ASSERT_FALSE(disconnected);
  EXPECT_EQ(disconnected.error().text, "write /dev/stdout: broken pipe");
}

TEST(IoWin, NullDeviceIsACharacterDeviceButNoTerminal) {
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  const Reader asStdin{native(nul), true};
  EXPECT_TRUE(characterDevice(asStdin));
  EXPECT_FALSE(isTerminal(asStdin));
  ::CloseHandle(nul);

  TempDir dir;
  ASSERT_TRUE(writeFile(dir.at("f"), "x"));
  HANDLE file = open(dir.at("f"), false);
  EXPECT_FALSE(characterDevice(Reader{native(file), true}));
  EXPECT_FALSE(isTerminal(Reader{native(file), true}));
  ::CloseHandle(file);
}

TEST(IoWin, ConsoleIsATerminal) {
  HANDLE console = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this run has no console";
  EXPECT_TRUE(isTerminal(Reader{native(console), true}));
  // Only the process's own standard input counts as the terminal to refuse.
  EXPECT_FALSE(isTerminal(Reader{native(console), false}));
  ::CloseHandle(console);

  // UTF-8 output reaches the console as the characters it encodes, whatever
  // the console's code page.
  HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(screen, INVALID_HANDLE_VALUE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(::GetConsoleScreenBufferInfo(screen, &info));
  HandleWriter writer(native(screen), "/dev/stdout");
  EXPECT_TRUE(writer.write("\xC3\xA9\xE2\x82\xAC"));
  wchar_t shown[2] = {};
  DWORD read = 0;
  ASSERT_TRUE(::ReadConsoleOutputCharacterW(screen, shown, 2, info.dwCursorPosition, &read));
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(std::wstring(shown, 2), L"\u00E9\u20AC");
  ::CloseHandle(screen);
}

TEST(IoWin, ProcessEnvironmentIsUtf8AndIgnoresLetterCase) {
  ScopedVariable set("QEL_TEST_VALUE", std::string("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_EQ(processEnvironment().get("QEL_TEST_VALUE"), "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
  EXPECT_EQ(processEnvironment().get("qel_test_value"), "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
  ScopedVariable empty("QEL_TEST_EMPTY", std::string());
  EXPECT_EQ(processEnvironment().get("QEL_TEST_EMPTY"), "");
  EXPECT_EQ(processEnvironment().nonEmpty("QEL_TEST_EMPTY"), std::nullopt);
  ScopedVariable unset("QEL_TEST_UNSET", std::nullopt);
  EXPECT_EQ(processEnvironment().get("QEL_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(processEnvironment().get(std::string("A\0B", 3)), std::nullopt);
}

}  // namespace
}  // namespace qel::io
