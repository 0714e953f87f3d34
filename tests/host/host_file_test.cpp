#include "host/host_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/temp_dir.h"

namespace velmar {
namespace {

using testing::TempDir;

// Reads at a position: whole inside the file, short at its end, nothing
// past it, and the file's own position never moved.
TEST(HostFileReadAt, ReadsFromPositionWithoutMoving) {
  const TempDir dir;
  std::vector<std::uint8_t> bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  testing::write_file(dir / "f.img", bytes);
  auto file = HostFile::open((dir / "f.img").string(), FileMode::Read);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->seek(10));

  struct Case {
    const char* name;
    std::int64_t position;
    std::size_t size;
    std::size_t expected;
  };
  const Case cases[] = {
      {"Inside", 100, 200, 200},
      {"ShortAtEnd", 900, 200, 100},
      {"AtEnd", 1000, 16, 0},
      {"PastEnd", 5000, 16, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> buffer(c.size, 0xEE);
    ASSERT_EQ(file->read_at(c.position, buffer), c.expected) << c.name;
    for (std::size_t i = 0; i < c.expected; ++i) {
      ASSERT_EQ(buffer[i], bytes[static_cast<std::size_t>(c.position) + i]) << c.name << " byte " << i;
    }
    EXPECT_EQ(file->tell(), 10) << c.name;
  }
}

}  // namespace
}  // namespace velmar
