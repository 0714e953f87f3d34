// -j -c's hashes, taken on threads from the image's data read once: every
// file's digests those of the bytes its byte runs name in the image file,
// the image's those of its data after any header, and a walk stopped by an
// error still hands on what it hashed before the error record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fat/fat_fixture.h"
#include "fatbuild/fatbuild.h"
#include "run/fixity.h"
#include "support/cli.h"
#include "support/native_header.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

namespace fs = std::filesystem;
namespace fb = fatbuild;
using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t size, unsigned seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 13 + seed) ^ (i >> 5));
  return bytes;
}

// Files in the root and below, some in pieces, one larger than the
// threads' share of a small file.
Bytes files_volume() {
  fb::Fat12Builder builder(fb::Capacity::K1440);
  builder.add_file("A.TXT", "a\n");
  builder.add_directory("SUB");
  builder.add_file("SUB\\GONE.BIN", pattern(3000, 1));
  builder.add_file("SUB\\KEPT.BIN", pattern(700, 2));
  builder.delete_entry("SUB\\GONE.BIN");
  builder.add_file("SUB\\PIECES.BIN", pattern(9000, 3));
  builder.add_file("BIG.BIN", pattern(400000, 4));
  return builder.build();
}

// SUB has no chain and is read as one run to the image's end: its walk
// stops there with an error after a file record in every block.
Bytes stopped_volume() { return volume_read_on_to_its_end(); }

struct HashedCase {
  const char* name;
  Bytes (*volume)();
  bool native;
  int status;
  // The entry records with hashes the run must write, at least.
  std::size_t files;
};

void PrintTo(const HashedCase& c, std::ostream* os) { *os << c.name; }

class HashedListingTest : public ::testing::TestWithParam<HashedCase> {};

TEST_P(HashedListingTest, HashesAreThoseOfTheBytesListed) {
  const HashedCase& c = GetParam();
  TempDir dir;
  const Bytes data = c.volume();
  const Bytes file = c.native ? native_image(data) : data;
  write_file(dir.path() / "vol.img", file);
  const RunResult result = run_cli({"-j", "-c", "vol.img"}, dir.path());
  ASSERT_EQ(result.status, c.status) << result.err;
  std::vector<Json> records;
  for (std::size_t start = 0; start < result.out.size();) {
    const std::size_t end = result.out.find('\n', start);
    records.push_back(Json::parse(result.out.substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const auto image = std::find_if(records.begin(), records.end(), [](const Json& r) { return r["type"] == "image"; });
  ASSERT_NE(image, records.end());
  const FixityDigests expected_image = Fixity::of(data);
  EXPECT_EQ((*image)["hashes"]["md5"], expected_image.md5);
  EXPECT_EQ((*image)["hashes"]["sha1"], expected_image.sha1);
  EXPECT_EQ((*image)["hashes"]["sha256"], expected_image.sha256);
  std::size_t hashed = 0;
  for (const Json& record : records) {
    if (record["type"] != "entry" || !record.contains("hashes")) continue;
    Bytes bytes;
    for (const Json& run : record.value("byte_runs", Json::array())) {
      const auto from = run["image_offset"].get<std::size_t>();
      const auto length = run["length"].get<std::size_t>();
      ASSERT_LE(from + length, file.size());
      bytes.insert(bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(from),
                   file.begin() + static_cast<std::ptrdiff_t>(from + length));
    }
    const FixityDigests expected = Fixity::of(bytes);
    EXPECT_EQ(record["hashes"]["md5"], expected.md5) << record["path"];
    EXPECT_EQ(record["hashes"]["sha1"], expected.sha1) << record["path"];
    EXPECT_EQ(record["hashes"]["sha256"], expected.sha256) << record["path"];
    ++hashed;
  }
  EXPECT_GE(hashed, c.files);
  EXPECT_EQ(records.back()["type"] == "error", c.status != 0);
}

const HashedCase kHashedCases[] = {
    {"IbmImage", files_volume, false, 0, 4},
    // The byte runs lie after the header in the file, the hashed data too.
    {"NativeImage", files_volume, true, 0, 4},
    {"WalkStoppedByAnError", stopped_volume, false, 1, 3 + (184320 - 4608) / 512},
};

INSTANTIATE_TEST_SUITE_P(Records, HashedListingTest, ::testing::ValuesIn(kHashedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::testing
