// Runs a fuzz target over the files named on the command line, one input per
// file, as libFuzzer does when it is given files. The ordinary test build
// links every target with this driver and replays the checked-in seeds, so a
// target that no longer compiles, or whose property breaks on a seed, fails
// the normal tests and not only the clang fuzz run.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional, as for libFuzzer: the targets that need it define it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    std::string data;
    std::FILE* file = std::fopen(argv[i], "rb");
    bool read = file != nullptr;
    if (read) {
      char buf[65536];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) data.append(buf, n);
      read = !std::ferror(file);
      std::fclose(file);
    }
    if (!read) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    // A buffer of exactly the input's size, as libFuzzer passes it, so that
    // a read past its end is seen by AddressSanitizer in a sanitized build.
    auto copy = std::make_unique<std::uint8_t[]>(data.size());
    if (!data.empty()) std::memcpy(copy.get(), data.data(), data.size());
    LLVMFuzzerTestOneInput(copy.get(), data.size());
  }
  return 0;
}
