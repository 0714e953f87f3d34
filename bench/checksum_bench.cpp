// image_checksum over the data of a 1.44 MB floppy, in bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "image/checksum.h"

namespace {

void BM_ImageChecksum(benchmark::State& state) {
  std::vector<std::uint8_t> data(1474560);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
  for (auto _ : state) {
    std::uint32_t sum = 0;
    velmar::image_checksum(sum, data);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_ImageChecksum);

}  // namespace
