// Runs a fuzz target over kept inputs without libFuzzer, so that the seed
// corpora and every input a fuzzer ever found replay as ordinary tests in
// every build (the sanitizer build included).
//
//   <target>_replay <file or directory>...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path operand = argv[i];
    if (fs::is_directory(operand)) {
      for (const auto& entry : fs::directory_iterator(operand)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.push_back(operand);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  for (const fs::path& input : inputs) {
    const std::vector<std::uint8_t> bytes = velmar::fuzz::read_whole(input);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("%zu inputs replayed clean\n", inputs.size());
  return 0;
}
