// The KryoFlux stream reader: every block kind, streams cut short, and the
// names of stream files.
#include <gtest/gtest.h>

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
