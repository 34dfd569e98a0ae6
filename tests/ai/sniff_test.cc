#include <gtest/gtest.h>

#include <string>

#include "ai/mime_sniff.h"

namespace qel::ai {
namespace {

using namespace std::string_literals;

struct SniffCase {
  std::string name;
  std::string data;
  std::string type;
};

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, MatchesTheUnknownTypeRules) {
  EXPECT_EQ(sniffContentType(GetParam().data), GetParam().type) << GetParam().name;
}

const std::string kHTML = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
const std::string kBinary = "application/octet-stream";

INSTANTIATE_TEST_SUITE_P(
    Table, SniffTest,
    ::testing::Values(
        SniffCase{"empty", "", kText},
        SniffCase{"plain", "Hello, world\n", kText},
        SniffCase{"utf8", "gr\xC3\xBC\xC3\x9F dich\n", kText},
        SniffCase{"utf8_bom", "\xEF\xBB\xBFhello", kText},
        SniffCase{"utf8_bom_alone_is_short", "\xEF\xBB\xBF", kText},
        SniffCase{"utf16be_bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        SniffCase{"utf16le_bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        SniffCase{"html_doctype_lower", "  \n<!doctype html><p>x", kHTML},
        SniffCase{"html_tag_space", "<HtMl lang=en>", kHTML},
        SniffCase{"html_comment", "<!-- c -->", kHTML},
        SniffCase{"html_b_tag", "<b>bold</b>", kHTML},
        SniffCase{"html_needs_terminator", "<bx>", kText},
        SniffCase{"html_pattern_at_end", "<p", kText},
        SniffCase{"xml", "\t<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
        SniffCase{"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3", "application/pdf"},
        SniffCase{"pdf_not_after_space", " %PDF-1.7", kText},
        SniffCase{"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        SniffCase{"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
        SniffCase{"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
        SniffCase{"gif", "GIF89a\x01\x00"s, "image/gif"},
        SniffCase{"bmp", "BM\x3A\x00"s, "image/bmp"},
        SniffCase{"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        SniffCase{"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        SniffCase{"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
        SniffCase{"avi", "RIFF\x24\x00\x00\x00" "AVI LIST"s, "video/avi"},
        SniffCase{"ogg", "OggS\x00\x02"s, "application/ogg"},
        SniffCase{"mp3_id3", "ID3\x04\x00"s, "audio/mpeg"},
        SniffCase{"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        SniffCase{"mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
        SniffCase{"mp4_brand_only_in_version_field", "\x00\x00\x00\x10" "ftypisom" "mp41"s, kBinary},
        SniffCase{"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
        SniffCase{"woff2", "wOF2\x00\x01"s, "font/woff2"},
        SniffCase{"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
        SniffCase{"eot", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        SniffCase{"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        SniffCase{"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        SniffCase{"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        SniffCase{"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
        SniffCase{"binary", "\x00\x01\x02\x03\xFE"s, kBinary},
        SniffCase{"escape_byte_is_text", "\x1B[31mred", kText},
        SniffCase{"binary_byte_after_512", std::string(512, 'a') + "\x01", kText},
        SniffCase{"binary_byte_before_512", std::string(511, 'a') + "\x01", kBinary}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel::ai
