// The encoder's memo: captures of one shape encoded through it, one after
// another with other noise, seeds, stepping and kinds, hold the same bytes
// as each encoded on its own.
#include <gtest/gtest.h>

#include "flux/flux_support.h"

namespace velmar::testing {
namespace {

TEST(FluxEncoderMemo, CapturesEqualThoseEncodedWithoutIt) {
  struct Row {
    const char* name;
    double noise_ns;
    std::uint64_t seed;
    int noisy_revolutions;
    fluxenc::Stepping stepping;
    bool kryoflux;
  };
  // In this order through one memo: noise after none, a seed already
  // drawn for a longer side, fewer noisy revolutions, a seed seen before.
  const Row rows[] = {
      {"clean SCP", 0, 0, 0, fluxenc::Stepping::Single, false},
      {"noisy SCP", 120, 1, 0, fluxenc::Stepping::Single, false},
      {"noisy stream set read twice", 80, 1, 0, fluxenc::Stepping::Twice, true},
      {"first revolution noisy, another seed", 40, 2, 1, fluxenc::Stepping::EveryOther, false},
      {"the first seed again, other noise", 120, 1, 0, fluxenc::Stepping::Twice, false},
      {"clean stream set", 0, 0, 0, fluxenc::Stepping::Single, true},
  };
  const std::vector<std::uint8_t> image = pattern_data(image_size_of(fluxenc::kFormat360));
  std::map<std::uint64_t, fluxenc::EncodeMemo::Noise> noise;
  fluxenc::EncodeMemo memo;
  memo.noise = &noise;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fluxenc::EncodeOptions options;
    options.format = fluxenc::kFormat360;
    options.cylinders = 2;
    options.revolutions = 2;
    options.drift = 0.01;
    options.peak_shift_ns = 60;
    options.bad_sectors.push_back({{0, 1, 4}, 0b01});
    options.noise_ns = row.noise_ns;
    options.seed = row.seed;
    options.noisy_revolutions = row.noisy_revolutions;
    options.stepping = row.stepping;
    fluxenc::EncodeOptions memoised = options;
    memoised.memo = &memo;
    if (row.kryoflux) {
      const auto plain = fluxenc::encode_kryoflux(image, options);
      const auto fast = fluxenc::encode_kryoflux(image, memoised);
      ASSERT_EQ(plain.size(), fast.size());
      for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].name, fast[i].name);
        EXPECT_EQ(plain[i].bytes, fast[i].bytes) << plain[i].name;
      }
    } else {
      EXPECT_EQ(fluxenc::encode_scp(image, options), fluxenc::encode_scp(image, memoised));
    }
  }
  EXPECT_EQ(memo.sides.size(), 4u);  // two cylinders of two heads, made once
}

}  // namespace
}  // namespace velmar::testing
