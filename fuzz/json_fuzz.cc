// JSON: whatever parses is written in every writer mode; the text must parse
// back to the same value and be written again byte for byte the same. The
// streamed writer gives exactly write()'s text, and a Document prints what
// write() prints for the same value with exact numbers.
#include <algorithm>
#include <vector>

#include "check.h"
#include "common/io.h"
#include "json/document.h"
#include "json/json.h"

using namespace qel;

namespace {

// A writer that takes at most `room` bytes and fails after that, to see that
// a writer's error comes back and nothing past it is written.
class ShortWriter final : public io::Writer {
 public:
  explicit ShortWriter(std::size_t room) : room_(room) {}
  Status write(std::string_view data) override {
    if (data.size() > room_) return fail("short write");
    room_ -= data.size();
    text.append(data);
    return {};
  }
  std::string text;

 private:
  std::size_t room_;
};

// The value a Document prints when it sorts keys: every object's members by
// key bytes, one per key (the last one read). Walked with a work list, as the
// input may nest thousands deep.
json::Value lastOfEachKeySorted(json::Value value) {
  std::vector<json::Value*> work{&value};
  while (!work.empty()) {
    json::Value* v = work.back();
    work.pop_back();
    if (v->isArray()) {
      for (auto& element : v->asArray()) work.push_back(&element);
    } else if (v->isObject()) {
      auto& members = v->asObject();
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member& x, const json::Member& y) { return x.first < y.first; });
      std::size_t kept = 0;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        if (kept != i) members[kept] = std::move(members[i]);
        ++kept;
      }
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
      for (auto& member : members) work.push_back(&member.second);
    }
  }
  return value;
}

void writers(const json::Value& value) {
  for (int indent : {0, 2}) {
    for (bool sortKeys : {false, true}) {
      for (bool exactNumbers : {false, true}) {
        const json::WriteOptions options{.indent = indent, .sortKeys = sortKeys, .exactNumbers = exactNumbers};
        auto text = json::write(value, options);
        fuzz::require(text.has_value() == json::encodable(value, options), "write fails only when not encodable");
        io::StringWriter streamed;
        auto status = json::writeTo(streamed, value, options, "\n");
        fuzz::require(status.has_value() == text.has_value(), "the streamed writer fails as write() does");
        if (!text) {
          fuzz::require(streamed.text.empty(), "nothing streamed for a value that cannot be written");
          continue;
        }
        fuzz::require(streamed.text == *text + "\n", "the streamed text is write()'s");

        auto again = json::parse(*text);
        fuzz::require(again.has_value(), "written text parses");
        // Equality compares numbers by value, so this holds without exact
        // numbers too: the shortest text reads back to the same double.
        if (!sortKeys) fuzz::require(*again == value, "written text holds the same value");
        if (sortKeys) {
          // Sorting reorders members, so compare the decoded form then.
          auto a = json::generic(*again), b = json::generic(value);
          fuzz::require(a.has_value() == b.has_value(), "sorting keeps every number in range or out");
          if (a) fuzz::require(*a == *b, "sorted text holds the same value");
        }
        auto rewritten = json::write(*again, options);
        fuzz::require(rewritten.has_value() && *rewritten == *text, "writing is idempotent");
      }
    }
  }

  // A writer failing part way: its error comes back, and what it took is a
  // prefix of the text.
  if (auto text = json::write(value); text && !text->empty()) {
    ShortWriter shortOut(text->size() / 2);
    auto status = json::writeTo(shortOut, value, {}, "\n");
    fuzz::require(!status && status.error().text == "short write", "the writer's error comes back");
    fuzz::require(text->starts_with(shortOut.text), "what was written is a prefix");
  }
}

void document(std::string_view input, const json::Value* value) {
  auto doc = json::Document::parse(std::string(input));
  fuzz::require(doc.has_value() == (value != nullptr), "a Document accepts exactly what parse accepts");
  if (!doc) return;
  fuzz::require(doc->isObject() == value->isObject(), "same kind of top-level value");
  const json::Value sorted = lastOfEachKeySorted(*value);
  for (int indent : {0, 2}) {
    for (bool sortKeys : {false, true}) {
      io::StringWriter out;
      fuzz::require(doc->writeTo(out, {.indent = indent, .sortKeys = sortKeys}, "\n").has_value(),
                    "a Document prints");
      auto expected = json::write(sortKeys ? sorted : *value, {.indent = indent, .exactNumbers = true});
      fuzz::require(expected.has_value(), "exact numbers are always written");
      fuzz::require(out.text == *expected + "\n", "a Document prints what write() prints");
    }
  }
  // Leaving out the first top-level member leaves out every member of its key.
  if (value->isObject() && !value->asObject().empty()) {
    const std::string key = value->asObject().front().first;
    json::Value rest = *value;
    rest.erase(key);
    io::StringWriter out;
    fuzz::require(doc->writeTo(out, {.indent = 2, .sortKeys = false, .dropTopLevel = {key}}, "").has_value(),
                  "a Document prints without a member");
    auto expected = json::write(rest, {.indent = 2, .exactNumbers = true});
    fuzz::require(expected.has_value() && out.text == *expected, "a dropped member is left out, nothing else");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  auto value = json::parse(input);
  document(input, value ? &*value : nullptr);
  if (value) writers(*value);
  return 0;
}
