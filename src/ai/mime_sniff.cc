/*
 * Guesses a content type from the leading bytes of data. sniffContentType cuts the data to
 * kSniffLength, then tries its matchers in a fixed order. HTML tags and the XML declaration come
 * first and are matched after leading white space; PDF, PostScript, byte order marks, images,
 * audio and video, embedded fonts, fonts and archives follow, and are matched at offset zero. The
 * first match wins, so the order of the checks and of each table's entries decides any overlap.
 * When nothing matches, the presence of a binary byte decides between octet-stream and plain text.
 */
#include "ai/mime_sniff.h"

#include <array>
#include <cstdint>
#include <span>

namespace qel::ai {
namespace {

using namespace std::string_view_literals;

// The white space skipped before tags: tab, line feed, form feed, carriage return and space.
bool whitespace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// Bytes that never occur in text (the "binary data bytes").
bool binaryByte(unsigned char b) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) fall outside these ranges, so
  // ordinary text passes.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// An HTML opening: the pattern (letters compared without case) after leading
// white space, followed by a tag-terminating byte (space or ">").
bool htmlPattern(std::string_view data, std::string_view pattern) {
  // One byte past the pattern is needed for the terminator, so data that is just "<HTML", with
  // nothing after it, is no match.
  if (data.size() < pattern.size() + 1) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(pattern[i]);
    unsigned char have = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 upper-cases an ASCII letter, so "<html " matches "<HTML"; only pattern
    // letters get this, so "<" and "!" compare exactly.
    if (want >= 'A' && want <= 'Z') have &= 0xDF;
    if (have != want) return false;
  }
  char next = data[pattern.size()];
  // Example: "<B>" matches "<B", but "<BR>" does not, because "R" follows; "<BR" in the list
  // matches it later.
  return next == ' ' || next == '>';
}

// The standard's pattern matching: every byte of the data masked, compared
// with the pattern. The data must be at least as long as the pattern.
bool maskedPattern(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand, ignoring the
// minor version field.
bool mp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = (std::uint32_t(static_cast<unsigned char>(data[0])) << 24) |
                          (std::uint32_t(static_cast<unsigned char>(data[1])) << 16) |
                          (std::uint32_t(static_cast<unsigned char>(data[2])) << 8) |
                          std::uint32_t(static_cast<unsigned char>(data[3]));
  // The box must fit in the data and be a multiple of 4; a box size of 8 or less leaves the loop
  // below empty, which gives false.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are read in 4-byte steps from offset 8, skipping offset 12. Example: box size 16 with
  // "mp42" at offset 8 matches at the first step.
  for (std::uint32_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// A type known by a fixed prefix at the start of the data.
struct Exact {
  std::string_view prefix;
  std::string_view type;
};

// A type known by masked comparison: each data byte is ANDed with its mask byte before comparing,
// so zero mask bytes act as wildcards.
struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// Every entry gives the same HTML type, so their order does not change the result.
constexpr std::array<std::string_view, 17> kHTML = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",      "<BODY",   "<BR",    "<P",   "<!--",
};

// Byte order marks: the masks take four bytes, so shorter data never matches.
constexpr std::array<Masked, 3> kBOM = {{
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
}};

// Kept apart from kImagesAfterWebP only to keep the checking order; the entries are plain
// prefixes.
constexpr std::array<Exact, 5> kImagesBeforeWebP = {{
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
}};
constexpr Masked kWebP = {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                          "image/webp"};
constexpr std::array<Exact, 2> kImagesAfterWebP = {{
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
}};

constexpr std::array<Masked, 6> kAudioVideo = {{
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
}};

// Embedded OpenType: "LP" at offset 34.
constexpr Masked kEOT = {
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
    "application/vnd.ms-fontobject"};

constexpr std::array<Exact, 10> kFontsAndArchives = {{
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO", "font/otf"},
    {"ttcf", "font/collection"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00" "asm"sv, "application/wasm"},
}};

// The first entry whose prefix starts the data wins; an empty view means no match, which callers
// test with empty().
std::string_view exact(std::string_view data, std::span<const Exact> table) {
  for (const auto& entry : table) {
    if (data.starts_with(entry.prefix)) return entry.type;
  }
  return {};
}

// The first matching entry wins; an empty view means no match.
std::string_view masked(std::string_view data, std::span<const Masked> table) {
  for (const auto& entry : table) {
    if (maskedPattern(data, entry.pattern, entry.mask)) return entry.type;
  }
  return {};
}

}  // namespace

std::string sniffContentType(std::string_view data) {
  // Only the first kSniffLength bytes count; a binary byte beyond them does not change the result.
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && whitespace(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  std::string_view trimmed = data.substr(firstNonWS);

  for (std::string_view pattern : kHTML) {
    if (htmlPattern(trimmed, pattern)) return "text/html; charset=utf-8";
  }
  if (maskedPattern(trimmed, "<?xml", "\xFF\xFF\xFF\xFF\xFF")) return "text/xml; charset=utf-8";
  // Every check from here on matches at the very first byte; only the HTML and XML checks above
  // skip leading white space.
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("%!PS-Adobe-")) return "application/postscript";
  if (auto type = masked(data, kBOM); !type.empty()) return std::string(type);

  if (auto type = exact(data, kImagesBeforeWebP); !type.empty()) return std::string(type);
  if (maskedPattern(data, kWebP.pattern, kWebP.mask)) return std::string(kWebP.type);
  if (auto type = exact(data, kImagesAfterWebP); !type.empty()) return std::string(type);

  if (auto type = masked(data, kAudioVideo); !type.empty()) return std::string(type);
  if (mp4(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";

  if (maskedPattern(data, kEOT.pattern, kEOT.mask)) return std::string(kEOT.type);
  if (auto type = exact(data, kFontsAndArchives); !type.empty()) return std::string(type);

  // Example: "hello\n" has no binary byte and is plain text, while one 0x00 among the first 512
  // bytes makes octet-stream. Empty data also ends as plain text.
  for (char c : trimmed) {
    if (binaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace qel::ai
