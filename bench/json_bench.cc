// Parser and writer throughput on documents shaped like large AI responses:
// arrays of records mixing strings (with characters the writer escapes),
// integers, fractions and nested objects.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "json/json.h"

namespace {

// Every field is derived from i through x, so the document is byte for byte the same on every run.
// For i = 0, x is just the added constant.
std::string record(uint64_t i) {
  // A small deterministic generator keeps the document the same on every run.
  const uint64_t x = i * 6364136223846793005ULL + 1442695040888963407ULL;
  // The text mixes raw multi-byte UTF-8 with markup, an ampersand, escaped quotes and an escaped
  // line feed. "cost" keeps a trailing zero and "big" is too large for 64 bits. Each meta object
  // has keys out of order, which gives the sorting writer work.
  std::string r = "{\"id\":\"req_" + std::to_string(i) + "\",\"model\":\"vendor/model-" + std::to_string(x % 97) +
                  "\",\"score\":0." + std::to_string(x % 1000003) + ",\"tokens\":" + std::to_string(x % 100000) +
                  ",\"cost\":1.10,\"big\":12345678901234567890123,\"ok\":true,\"note\":null,"
                  "\"text\":\"Caf\xc3\xa9 <b>bold</b> & \\\"quoted\\\"\\n line \xe2\x82\xac " +
                  std::to_string(x) +
                  "\",\"meta\":{\"zeta\":[1,2,3,-0.5,1e-7],\"alpha\":{\"b\":\"x\",\"a\":\"y\"}}}";
  return r;
}

std::string document(size_t bytes) {
  std::string doc = "{\"object\":\"list\",\"data\":[";
  // Records are added while the text is more than 200 bytes short of the target. The last record
  // and the closing "]}" can carry the size slightly past it.
  for (uint64_t i = 0; doc.size() < bytes - 200; ++i) {
    if (i) doc += ',';
    doc += record(i);
  }
  doc += "]}";
  return doc;
}

// Function-local statics build both documents on the first call and share them afterwards. That
// first call comes before any timed loop. Any argument other than 1 selects the 32 MiB document.
const std::string& doc(int64_t mib) {
  static const std::string small = document(1 << 20);
  static const std::string large = document(32u << 20);
  return mib == 1 ? small : large;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = doc(state.range(0));
  for (auto _ : state) {
    auto v = qel::json::parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// The document is parsed once, outside the loop, so only writing is timed. Throughput counts the
// output bytes of the last write, so compact and indented runs report different byte counts for
// the same input.
void writeBench(benchmark::State& state, qel::json::WriteOptions options) {
  const std::string& text = doc(state.range(0));
  const auto v = qel::json::parse(text);
  if (!v) {
    state.SkipWithError("parse failed");
    return;
  }
  size_t out = 0;
  for (auto _ : state) {
    auto w = qel::json::write(*v, options);
    out = w->size();
    benchmark::DoNotOptimize(w);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out));
  state.counters["out_bytes"] = static_cast<double>(out);
}

void BM_WriteCompact(benchmark::State& state) { writeBench(state, {}); }
// The AI printing form: indented, sorted members, numbers as received.
void BM_WriteIndentSortedExact(benchmark::State& state) {
  writeBench(state, {.indent = 2, .sortKeys = true, .exactNumbers = true});
}

// Only the conversion of the parsed value is timed. Throughput counts the input document's bytes.
void BM_Generic(benchmark::State& state) {
  const auto v = qel::json::parse(doc(state.range(0)));
  for (auto _ : state) {
    auto g = *qel::json::generic(*v);
    benchmark::DoNotOptimize(g);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc(state.range(0)).size()));
}

}  // namespace

// The argument is the document size in MiB, read back through state.range(0).
BENCHMARK(BM_Parse)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteIndentSortedExact)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Generic)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);
