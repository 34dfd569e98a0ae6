// Printing a 32 MiB AI answer with exact numbers: parse with number text kept,
// then the sorted, indented output that `qel ai` writes. The document is the
// same shape bench/ai_print.sh feeds to qel and to `jq -S .`.
#include <benchmark/benchmark.h>

#include <string>

#include "ai/print.h"
#include "common/io.h"
#include "json/json.h"

namespace {

class NullWriter final : public qel::io::Writer {
 public:
  qel::Status write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  std::size_t bytes = 0;
};

// Records with huge integers, trailing-zero decimals, escapes and nesting,
// repeated to just under 32 MiB.
std::string document() {
  const std::size_t limit = 33554432;
  std::string out = "{\"object\":\"list\",\"data\":[";
  for (int i = 0;; ++i) {
    std::string item = std::string(i ? "," : "") + "{\"id\":\"req_" + std::to_string(i) +
                       "\",\"status\":\"succeeded\",\"credits\":12345678901234567890123,\"price\":1.10,"
                       "\"latencyMs\":" + std::to_string(i % 997) +
                       ",\"output\":{\"text\":\"Result <b>" + std::to_string(i) +
                       "</b> & more \\u00e9\",\"scores\":[0.50,1e-7,-0.000120,3],\"done\":true,\"next\":null},"
                       "\"model\":\"vendor/model-v1\"}";
    if (out.size() + item.size() + 64 > limit) break;
    out += item;
  }
  out += "],\"total\":100000000000000000000000000001.000}";
  return out;
}

void BM_AIPrint32MiB(benchmark::State& state) {
  const std::string doc = document();
  for (auto _ : state) {
    auto value = qel::json::Document::parse(doc);
    if (!value) {
      state.SkipWithError("parse failed");
      return;
    }
    NullWriter out;
    auto printed = qel::ai::aiPrint(out, *value);
    benchmark::DoNotOptimize(printed);
    benchmark::DoNotOptimize(out.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["document_MiB"] = static_cast<double>(doc.size()) / (1 << 20);
}
BENCHMARK(BM_AIPrint32MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
