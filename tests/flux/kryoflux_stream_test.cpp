// The KryoFlux stream reader: every block kind, streams cut short, random
// streams against a walk of their blocks one by one, and the names of
// stream files.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "flux/kryoflux_stream.h"

namespace velmar::testing {
namespace {

TEST(FluxKryoflux, EveryBlockKind) {
  const std::string info = "name=x, sck=20000000.0";
  std::vector<std::uint8_t> stream = {0x0D, 0x04, static_cast<std::uint8_t>(info.size() + 1), 0};
  stream.insert(stream.end(), info.begin(), info.end());
  stream.push_back(0);
  const std::vector<std::uint8_t> blocks = {0x30,                                // flux 0x30
                                            0x00, 0x05,                          // flux 5
                                            0x07, 0xFF,                          // flux 0x7FF
                                            0x08, 0x09, 0x01, 0x0A, 0x01, 0x02,  // no-ops
                                            0x0C, 0x12, 0x34,                    // flux 0x1234
                                            0x0B, 0x20,                          // flux 65536 + 0x20
                                            0x0D, 0x02, 12,   0,    1,    2,    3, 4, 5, 6, 7, 8,
                                            9,    10,   11,   12,                                  // index
                                            0x0D, 0x03, 8,    0,    0,    0,    0, 0, 0, 0, 0, 0,  // stream end
                                            0x0D, 0x0D, 0x0D, 0x0D,                                // end of file
                                            0x40};  // after the end: not read
  stream.insert(stream.end(), blocks.begin(), blocks.end());
  std::vector<StreamFile> files;
  files.push_back({{3, 1}, stream});
  const auto capture = open_kryoflux_set(std::move(files));
  ASSERT_NE(capture, nullptr);
  std::vector<std::uint32_t> flux;
  EXPECT_DOUBLE_EQ(capture->read_flux(0, flux), 50.0);
  EXPECT_EQ(flux, (std::vector<std::uint32_t>{0x30, 5, 0x7FF, 0x1234, 0x10020}));
  EXPECT_EQ(capture->tracks()[0].cylinder, 3);
  EXPECT_EQ(capture->tracks()[0].head, 1);

  struct Row {
    const char* name;
    std::size_t keep;
  };
  const std::size_t end_block = stream.size() - 5 - 12;
  for (const Row& row : {Row{"cut inside a block", stream.size() - 40}, Row{"cut before the stream end", end_block},
                         Row{"cut inside the info block", 10}}) {
    SCOPED_TRACE(row.name);
    std::vector<StreamFile> cut;
    cut.push_back({{0, 0}, {stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(row.keep)}});
    EXPECT_EQ(open_kryoflux_set(std::move(cut)), nullptr);
  }
}

// Random streams of every block kind, their index pulses anywhere (inside
// runs of one-byte blocks, in longer blocks, going back): the intervals
// and revolutions read are those of a walk of the blocks one by one.
TEST(FluxKryoflux, RandomStreamsReadAsTheirBlocksOneByOne) {
  std::mt19937 random(27);
  const auto draw = [&](unsigned below) { return static_cast<unsigned>(random() % below); };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::uint8_t> stream;
    std::vector<std::uint32_t> values;
    std::vector<std::uint64_t> pasts;  // the stream position just past each value's block
    std::vector<std::uint32_t> indexes;
    std::uint64_t position = 0;
    std::uint32_t overflow = 0;
    const auto value = [&](std::uint32_t flux, unsigned length) {
      position += length;
      values.push_back(overflow + flux);
      pasts.push_back(position);
      overflow = 0;
    };
    const unsigned blocks = 1 + draw(round % 3 == 0 ? 3000 : 60);
    for (unsigned b = 0; b < blocks; ++b) {
      const unsigned kind = draw(24);
      if (kind < 16) {
        const auto flux = static_cast<std::uint8_t>(0x0E + draw(0x100 - 0x0E));
        stream.push_back(flux);
        value(flux, 1);
      } else if (kind == 16) {
        const auto high = static_cast<std::uint8_t>(draw(8));
        const auto low = static_cast<std::uint8_t>(draw(0x100));
        stream.insert(stream.end(), {high, low});
        value(std::uint32_t{high} << 8 | low, 2);
      } else if (kind == 17) {
        const auto high = static_cast<std::uint8_t>(draw(0x100));
        const auto low = static_cast<std::uint8_t>(draw(0x100));
        stream.insert(stream.end(), {0x0C, high, low});
        value(std::uint32_t{high} << 8 | low, 3);
      } else if (kind == 18) {
        const unsigned length = 1 + draw(3);
        stream.push_back(static_cast<std::uint8_t>(0x08 + length - 1));
        stream.insert(stream.end(), length - 1, 0x55);
        position += length;
      } else if (kind == 19) {
        stream.push_back(0x0B);
        overflow += 0x10000;
        position += 1;
      } else {
        // An index pulse up to a few positions either side of here.
        const auto at = static_cast<std::uint32_t>(
            std::max<std::int64_t>(0, static_cast<std::int64_t>(position) + static_cast<int>(draw(9)) - 3));
        stream.insert(stream.end(),
                      {0x0D, 0x02, 12, 0, static_cast<std::uint8_t>(at), static_cast<std::uint8_t>(at >> 8),
                       static_cast<std::uint8_t>(at >> 16), static_cast<std::uint8_t>(at >> 24)});
        stream.insert(stream.end(), 8, 0);
        if (indexes.empty() || at >= indexes.back()) indexes.push_back(at);
      }
    }
    stream.insert(stream.end(), {0x0D, 0x03, 8, 0});
    stream.insert(stream.end(), 8, 0);
    stream.insert(stream.end(), {0x0D, 0x0D, 0x0D, 0x0D});

    std::vector<std::size_t> ends;
    std::size_t next = 1;
    for (std::size_t k = 0; k < values.size(); ++k) {
      for (; next < indexes.size() && indexes[next] < pasts[k]; ++next) ends.push_back(k);
    }
    ends.push_back(values.size());

    std::vector<StreamFile> files;
    files.push_back({{0, 0}, stream});
    const auto capture = open_kryoflux_set(std::move(files));
    ASSERT_NE(capture, nullptr);
    FluxTrack flux;
    capture->read_track(0, flux);
    EXPECT_EQ(flux.intervals, values);
    EXPECT_EQ(flux.revolution_ends, ends);
  }
}

TEST(FluxKryoflux, StreamNames) {
  struct Row {
    const char* name;
    bool valid;
    int cylinder;
    int head;
    const char* prefix;
  };
  const Row rows[] = {{"disk00.0.raw", true, 0, 0, "disk"}, {"track79.1.raw", true, 79, 1, "track"},
                      {"05.1.raw", true, 5, 1, ""},         {"disk00.2.raw", false, 0, 0, ""},
                      {"disk0.0.raw", false, 0, 0, ""},     {"disk00.0.img", false, 0, 0, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StreamName name;
    ASSERT_EQ(parse_stream_name(row.name, name), row.valid);
    if (!row.valid) continue;
    EXPECT_EQ(name.track.cylinder, row.cylinder);
    EXPECT_EQ(name.track.head, row.head);
    EXPECT_EQ(name.prefix, row.prefix);
  }
}

}  // namespace
}  // namespace velmar::testing
