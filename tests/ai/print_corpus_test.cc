// The AI printer against the texts a released build printed for a corpus of
// answers (tests/ai/print_corpus; make.py writes the answers, make.sh printed
// them): exact numbers beyond a double, nesting at the parser's limit, every
// escape, duplicate and dropped members, empty containers, long strings and
// texts that go out in many pieces. Any change of a printed byte fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ai/print.h"
#include "common/io.h"
#include "crypto/crypto.h"
#include "json/document.h"

namespace qel::ai {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the printed text whole, or only its digest and length.
class Sink final : public io::Writer {
 public:
  explicit Sink(bool keep) : keep_(keep) {}
  Status write(std::string_view data) override {
    if (keep_) text.append(data);
    digest.update(data);
    size += data.size();
    return {};
  }
  std::string text;
  crypto::Sha256 digest;
  std::size_t size = 0;

 private:
  bool keep_;
};

TEST(AIPrintCorpus, PrintsWhatTheReleasedBuildPrinted) {
  int answers = 0;
  for (const auto& entry : fs::directory_iterator(QEL_AI_PRINT_CORPUS)) {
    if (entry.path().extension() != ".json") continue;
    ++answers;
    const fs::path stem = entry.path().parent_path() / entry.path().stem();
    const std::string name = entry.path().stem().string();
    const bool whole = fs::exists(stem.string() + ".out");
    ASSERT_TRUE(whole || fs::exists(stem.string() + ".sha256")) << name << ": no expected text";
    auto document = json::Document::parse(slurp(entry.path()));
    ASSERT_TRUE(document) << name;
    Sink out(whole);
    ASSERT_TRUE(aiPrint(out, *document)) << name;
    if (whole) {
      EXPECT_EQ(out.text, slurp(stem.string() + ".out")) << name;
    } else {
      std::istringstream expected(slurp(stem.string() + ".sha256"));
      std::string digest;
      std::size_t size = 0;
      expected >> digest >> size;
      EXPECT_EQ(out.size, size) << name;
      EXPECT_EQ(out.digest.hexDigest(), digest) << name;
    }
  }
  // A corpus that was not found would otherwise pass with nothing compared.
  EXPECT_GT(answers, 0);
}

}  // namespace
}  // namespace qel::ai
