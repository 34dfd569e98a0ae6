#include "ai/print.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <vector>

namespace qel::ai {
namespace {

void dedupeSorted(json::Object& object) {
  std::stable_sort(object.begin(), object.end(),
                   [](const json::Member& a, const json::Member& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < object.size(); ++i) {
    // Of equal keys, stable order puts the last one read at the end of its run.
    if (i + 1 < object.size() && object[i + 1].first == object[i].first) continue;
    if (kept != i) object[kept] = std::move(object[i]);
    ++kept;
  }
  object.resize(kept);
}

bool finiteNumbers(const json::Value& root) {
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->isNumber()) {
      if (!std::isfinite(v->asNumber().value)) return false;
    } else if (v->isArray()) {
      for (const auto& e : v->asArray()) pending.push_back(&e);
    } else if (v->isObject()) {
      for (const auto& m : v->asObject()) pending.push_back(&m.second);
    }
  }
  return true;
}

// Collects output and hands it to the writer in pieces, so that a large
// answer is never held a second time as one whole text.
class ChunkedWriter {
 public:
  explicit ChunkedWriter(io::Writer& out) : out_(out) {}
  void put(std::string_view text) {
    if (!status_) return;
    buffer_.append(text);
    if (buffer_.size() >= kChunk) flush();
  }
  Status finish() {
    flush();
    return status_;
  }

 private:
  static constexpr std::size_t kChunk = 1 << 16;
  void flush() {
    if (status_ && !buffer_.empty()) status_ = out_.write(buffer_);
    buffer_.clear();
  }
  io::Writer& out_;
  std::string buffer_;
  Status status_;
};

// Containers this close to the top are written member by member; anything
// deeper is written whole by the JSON writer and indented to its place. The
// text is the same as writing the whole value at once.
constexpr int kStreamDepth = 4;
constexpr json::WriteOptions kPrintOptions{.indent = 2, .sortKeys = false, .exactNumbers = true};

Status printIndented(ChunkedWriter& out, json::Value& value, int depth) {
  bool open = (value.isObject() && !value.asObject().empty()) || (value.isArray() && !value.asArray().empty());
  if (!open || depth >= kStreamDepth) {
    auto text = json::write(value, kPrintOptions);
    if (!text) return fail("Invalid AI JSON response");
    value = nullptr;  // printed: its memory can go
    // Line feeds occur only between tokens (strings escape them).
    const std::string pad(2 * static_cast<std::size_t>(depth), ' ');
    std::size_t at = 0;
    for (std::size_t lf = text->find('\n'); lf != std::string::npos; lf = text->find('\n', at)) {
      out.put(std::string_view(*text).substr(at, lf + 1 - at));
      out.put(pad);
      at = lf + 1;
    }
    out.put(std::string_view(*text).substr(at));
    return {};
  }
  const std::string inner(2 * static_cast<std::size_t>(depth + 1), ' ');
  const std::string outer(2 * static_cast<std::size_t>(depth), ' ');
  bool first = true;
  if (value.isObject()) {
    out.put("{\n");
    for (auto& member : value.asObject()) {
      out.put(first ? "" : ",\n");
      first = false;
      std::string key = inner;
      json::writeString(key, member.first);
      key += ": ";
      out.put(key);
      if (auto printed = printIndented(out, member.second, depth + 1); !printed) return printed;
    }
    out.put("\n" + outer + "}");
  } else {
    out.put("[\n");
    for (auto& element : value.asArray()) {
      out.put(first ? inner : ",\n" + inner);
      first = false;
      if (auto printed = printIndented(out, element, depth + 1); !printed) return printed;
    }
    out.put("\n" + outer + "]");
  }
  return {};
}

}  // namespace

void canonicalise(json::Value& root) {
  // Iterative, so that deeply nested answers cannot exhaust the stack here.
  std::vector<json::Value*> pending{&root};
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->isArray()) {
      for (auto& e : v->asArray()) pending.push_back(&e);
    } else if (v->isObject()) {
      dedupeSorted(v->asObject());
      for (auto& m : v->asObject()) pending.push_back(&m.second);
    }
  }
}

Status aiPrint(io::Writer& out, json::Value value) {
  canonicalise(value);
  if (value.isObject()) {
    constexpr std::array<std::string_view, 4> kHidden = {"token", "apiKey", "credential", "credentials"};
    std::erase_if(value.asObject(), [&](const json::Member& m) { return std::ranges::find(kHidden, m.first) != kHidden.end(); });
  }
  ChunkedWriter chunks(out);
  if (auto printed = printIndented(chunks, value, 0); !printed) return printed;
  chunks.put("\n");
  return chunks.finish();
}

Status corvanePrint(io::Writer& out, const json::Value& value) {
  if (!finiteNumbers(value)) return fail("Invalid Corvane result");
  auto text = json::write(json::generic(value), {.indent = 2, .sortKeys = true});
  if (!text) return fail("Invalid Corvane result");
  text->push_back('\n');
  return out.write(*text);
}

}  // namespace qel::ai
