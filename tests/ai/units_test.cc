// In-process checks of the pieces whose rules are easiest to see in a table:
// the flag reader, MIME parameters, input compaction and the printers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/args.h"
#include "ai/input_file.h"
#include "ai/json_input.h"
#include "ai/multipart.h"
#include "ai/print.h"
#include "ai/request.h"
#include "common/io.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "support/qel_runner.h"

namespace qel::ai {
namespace {

struct ArgsCase {
  std::vector<std::string> words;
  std::string error = {};  // empty: accepted
  std::vector<std::string> plain = {};
  std::map<std::string, std::string> flags = {};
};

class AIArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(AIArgsTest, SplitsWordsAndFlags) {
  const auto& c = GetParam();
  auto args = aiArgs(c.words);
  if (!c.error.empty()) {
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error().text, c.error);
    return;
  }
  ASSERT_TRUE(args) << args.error().text;
  EXPECT_EQ(args->words, c.plain);
  EXPECT_EQ(args->flags, c.flags);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AIArgsTest,
    ::testing::Values(
        ArgsCase{{"--mode", "managed", "quote", "M", "--input", "i.json"}, "", {"quote", "M"},
                 {{"mode", "managed"}, {"input", "i.json"}}},
        ArgsCase{{"config", "--key-stdin", "--url", "https://h"}, "", {"config"},
                 {{"key-stdin", "true"}, {"url", "https://h"}}},
        ArgsCase{{"upload", "-", "-x"}, "", {"upload", "-", "-x"}, {}},
        ArgsCase{{"models", "--query", ""}, "", {"models"}, {{"query", ""}}},
        ArgsCase{{"--mode", "managed", "--mode", "byok", "quote", "M"}, "Duplicate AI flag"},
        ArgsCase{{"--key-stdin", "--key-stdin"}, "Duplicate AI flag"},
        ArgsCase{{"run", "--model", "M"}, "Unknown AI flag"},
        ArgsCase{{"run", "--"}, "Unknown AI flag"},
        ArgsCase{{"run", "--input"}, "Missing AI flag value"},
        ArgsCase{{"run", "--input", "--mode", "managed"}, "Missing AI flag value"},
        ArgsCase{{"--bogus", "x"}, "Unknown AI flag"}));

struct MediaCase {
  std::string filename;
  std::string formatted;
};

class MediaTypeTest : public ::testing::TestWithParam<MediaCase> {};

TEST_P(MediaTypeTest, FormatsTheFormDataDisposition) {
  EXPECT_EQ(formatMediaType("form-data", {{"name", "file"}, {"filename", GetParam().filename}}), GetParam().formatted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MediaTypeTest,
    ::testing::Values(MediaCase{"report.pdf", "form-data; filename=report.pdf; name=file"},
                      MediaCase{"my report.pdf", "form-data; filename=\"my report.pdf\"; name=file"},
                      MediaCase{"a\"b\\c.txt", "form-data; filename=\"a\\\"b\\\\c.txt\"; name=file"},
                      MediaCase{"", "form-data; filename=\"\"; name=file"},
                      MediaCase{"caf\xC3\xA9 (1).txt", "form-data; filename*=utf-8''caf%C3%A9%20%281%29.txt; name=file"},
                      MediaCase{"evil\r\nX-Injected: 1", "form-data; filename*=utf-8''evil%0D%0AX-Injected%3A%201; name=file"},
                      MediaCase{"tab\there", "form-data; filename=\"tab\there\"; name=file"}));

TEST(MediaType, RefusesNonTokenTypes) {
  EXPECT_EQ(formatMediaType("Form-Data", {}), "form-data");
  EXPECT_EQ(formatMediaType("bad type", {}), "");
  EXPECT_EQ(formatMediaType("form-data", {{"bad name", "x"}}), "");
}

TEST(FileForm, FramesOnePartWithAFreshBoundary) {
  ASSERT_TRUE(crypto::init());
  auto a = fileForm("file", "x.png", "image/png");
  auto b = fileForm("file", "x.png", "image/png");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->boundary.size(), 60u);
  EXPECT_NE(a->boundary, b->boundary);
  EXPECT_EQ(a->contentType, "multipart/form-data; boundary=" + a->boundary);
  EXPECT_EQ(a->head, "--" + a->boundary +
                         "\r\nContent-Disposition: form-data; filename=x.png; name=file\r\n"
                         "Content-Type: image/png\r\n\r\n");
  EXPECT_EQ(a->tail, "\r\n--" + a->boundary + "--\r\n");
}

TEST(CompactJSON, RemovesWhiteSpaceOutsideStringsOnly) {
  EXPECT_EQ(compactJSON(" {\n\t\"a b\" : [ 1.10 , 2e3 ],\r\n \"c\":\"x\\\" <y> & z\" } "),
            R"({"a b":[1.10,2e3],"c":"x\" \u003cy\u003e \u0026 z"})");
  // Escapes and duplicate members stay as written.
  EXPECT_EQ(compactJSON(R"({"k":"\u0041\/\\","k":1})"), R"({"k":"\u0041\/\\","k":1})");
  EXPECT_EQ(compactJSON("{\"s\":\"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x82\xAC\"}"), "{\"s\":\"\\u2028|\\u2029|\xE2\x82\xAC\"}");
}

std::string printed(const std::string& body) {
  auto document = json::Document::parse(body);
  EXPECT_TRUE(document) << body;
  if (!document) return "";
  io::StringWriter out;
  auto status = aiPrint(out, *document);
  EXPECT_TRUE(status);
  return out.text;
}

TEST(AIPrint, KeepsExactNumbersSortsAndDropsTopLevelSecrets) {
  EXPECT_EQ(printed(R"({"z":12345678901234567890123,"a":1.10,"token":"t","apiKey":"k","credential":"c",)"
                    R"("credentials":["c"],"nested":{"token":"kept","b":-0,"a":1E+2}})"),
            "{\n  \"a\": 1.10,\n  \"nested\": {\n    \"a\": 1E+2,\n    \"b\": -0,\n    \"token\": \"kept\"\n  },\n"
            "  \"z\": 12345678901234567890123\n}\n");
}

TEST(AIPrint, DuplicateKeysKeepTheLastAndArraysKeepOrder) {
  EXPECT_EQ(printed(R"({"b":1,"a":[3,{"y":1,"x":2}],"b":2})"),
            "{\n  \"a\": [\n    3,\n    {\n      \"x\": 2,\n      \"y\": 1\n    }\n  ],\n  \"b\": 2\n}\n");
  EXPECT_EQ(printed(R"([{"token":"array members are not top-level"}])"),
            "[\n  {\n    \"token\": \"array members are not top-level\"\n  }\n]\n");
  EXPECT_EQ(printed(R"("<&>")"), "\"\\u003c\\u0026\\u003e\"\n");
  EXPECT_EQ(printed("{}"), "{}\n");
}

TEST(AIPrint, PrintingInPiecesGivesTheWholeWritersText) {
  for (std::string doc : {R"({"a":{"b":{"c":{"d":{"e":[1,{"f":[]}],"g":{}}}}},"h":[[],[{}],[[[[[1.10]]]]]],"i":"x\ny"})",
                          R"([[[[[[]]]]]])", "[]", "-0", R"({"k":[{"a":{"b":{"c":{"d":{"e":{"z":1,"y":2}}}}}}]})"}) {
    auto value = json::parse(doc);
    ASSERT_TRUE(value) << doc;
    canonicalise(*value);
    auto whole = json::write(*value, {.indent = 2, .sortKeys = false, .exactNumbers = true});
    ASSERT_TRUE(whole);
    EXPECT_EQ(printed(doc), *whole + "\n") << doc;
  }
}

class BrokenPipe final : public io::Writer {
 public:
  Status write(std::string_view) override {
    ++calls;
    return fail("write /dev/stdout: broken pipe");
  }
  int calls = 0;
};

TEST(AIPrint, ReturnsTheWriteErrorAndStopsWriting) {
  std::string big = "[";
  for (int i = 0; i < 50000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  big += "]";
  auto document = json::Document::parse(big);
  ASSERT_TRUE(document);
  BrokenPipe out;
  auto status = aiPrint(out, *document);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "write /dev/stdout: broken pipe");
  EXPECT_EQ(out.calls, 1);
}

TEST(CorvanePrint, PassesNumbersThroughDoubles) {
  auto value = json::parse(R"({"b":12345678901234567890123,"a":1.10,"token":"shown","c":1e21})");
  ASSERT_TRUE(value);
  io::StringWriter out;
  ASSERT_TRUE(corvanePrint(out, *value));
  EXPECT_EQ(out.text, "{\n  \"a\": 1.1,\n  \"b\": 1.2345678901234568e+22,\n  \"c\": 1e+21,\n  \"token\": \"shown\"\n}\n");
}

TEST(ServiceErrorSuffix, ShowsOnlyASafeCode) {
  EXPECT_EQ(serviceErrorSuffix(R"({"error":{"code":"quota.exceeded:v2-x_1"}})"), ": quota.exceeded:v2-x_1");
  EXPECT_EQ(serviceErrorSuffix(R"({"ERROR":{"Code":"folded"}})"), ": folded");
  EXPECT_EQ(serviceErrorSuffix(R"({"error":{"code":"has space"}})"), "");
  EXPECT_EQ(serviceErrorSuffix(R"({"error":{"code":""}})"), "");
  EXPECT_EQ(serviceErrorSuffix(R"({"error":{"code":")" + std::string(101, 'a') + R"("}})"), "");
  EXPECT_EQ(serviceErrorSuffix(R"({"error":{"code":")" + std::string(100, 'a') + R"("}})"), ": " + std::string(100, 'a'));
  EXPECT_EQ(serviceErrorSuffix(R"({"error":"forbidden"})"), "");
  EXPECT_EQ(serviceErrorSuffix(R"({"error":{"code":7}})"), "");
  // One decoding rule: a later null leaves the code, a wrong-typed duplicate
  // spoils the shape.
  EXPECT_EQ(serviceErrorSuffix(R"({"error":{"code":"kept","code":null}})"), ": kept");
  EXPECT_EQ(serviceErrorSuffix(R"({"error":{"code":7,"code":"later"}})"), "");
  EXPECT_EQ(serviceErrorSuffix(R"({"error":"x","error":{"code":"later"}})"), "");
  EXPECT_EQ(serviceErrorSuffix("<html>"), "");
  EXPECT_EQ(serviceErrorSuffix(""), "");
}

TEST(InputFileRead, SeesAFileThatGrewAfterItWasMeasured) {
  test::TempDir dir;
  const std::string path = dir.file("grows");
  test::writeFile(path, std::string(10, 'a'));
  InputFile file;
  ASSERT_EQ(InputFile::open(path, 10, file), InputFile::State::Ok);
  test::writeFile(path, std::string(11, 'b'));  // same file, rewritten longer
  std::string out;
  ASSERT_TRUE(file.readUpTo(11, out));
  EXPECT_EQ(out.size(), 11u);  // the caller sees limit + 1 bytes and refuses

  std::string whole;
  EXPECT_EQ(readInputFile(path, 11, whole), ReadOutcome::Ok);
  EXPECT_EQ(whole, std::string(11, 'b'));
  EXPECT_EQ(readInputFile(path, 10, whole), ReadOutcome::Refused);

  InputFile again;
  ASSERT_EQ(InputFile::open(path, 11, again), InputFile::State::Ok);
  std::string head;
  ASSERT_TRUE(again.readUpTo(4, head));
  ASSERT_TRUE(again.rewind());
  std::string all;
  ASSERT_TRUE(again.readUpTo(100, all));
  EXPECT_EQ(all, std::string(11, 'b'));
}

}  // namespace
}  // namespace qel::ai
