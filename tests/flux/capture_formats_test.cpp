// The table of capture formats: which paths each row serves, and the
// bounds every capture is read within: a file or a stream set larger than
// any floppy's capture, and a capture whose tracks hold no flux, are
// refused before they are read.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "flux/capture_formats.h"
#include "flux/flux_support.h"

namespace velmar::testing {
namespace {

fluxenc::EncodeOptions small_capture() {
  fluxenc::EncodeOptions options;
  options.format = fluxenc::kFormat180;
  options.cylinders = 1;
  return options;
}

TEST(FluxFormats, EachRowServesItsPaths) {
  TempDir dir;
  const std::vector<std::uint8_t> image = pattern_data(image_size_of(fluxenc::kFormat180));
  const auto scp = write_capture(dir, CaptureKind::Scp, image, small_capture());
  const auto set = write_capture(dir, CaptureKind::Kryoflux, image, small_capture());
  struct Row {
    std::filesystem::path path;
    const char* format;  // null: none
    std::size_t files;
  };
  const Row rows[] = {{scp, "SuperCard Pro file", 1},
                      {set, "KryoFlux stream set", 1},
                      {set / "disk00.0.raw", "KryoFlux stream set", 1},
                      {dir / "none.scp", nullptr, 0},
                      {dir.path(), nullptr, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.string());
    const CaptureFormat* format = capture_format_of(row.path.string());
    if (row.format == nullptr) {
      EXPECT_EQ(format, nullptr);
      continue;
    }
    ASSERT_NE(format, nullptr);
    EXPECT_STREQ(format->name, row.format);
    EXPECT_EQ(format->files(row.path.string()).size(), row.files);
    EXPECT_NE(read_capture(*format, row.path.string()), nullptr);
  }
}

TEST(FluxFormats, CapturesBeyondTheBoundOrWithoutFluxAreRefused) {
  const std::vector<std::uint8_t> image = pattern_data(image_size_of(fluxenc::kFormat180));
  struct Row {
    const char* name;
    std::function<std::filesystem::path(const TempDir&)> make;
  };
  const auto over = static_cast<std::uintmax_t>(kLargestCapture) + 1;
  const Row rows[] = {
      {"SCP file one byte over the bound",
       [&](const TempDir& dir) {
         const auto path = write_capture(dir, CaptureKind::Scp, image, small_capture());
         std::filesystem::resize_file(path, over);
         return path;
       }},
      {"stream set over the bound in all",
       [&](const TempDir& dir) {
         fluxenc::EncodeOptions options = small_capture();
         options.cylinders = 2;
         const auto set = write_capture(dir, CaptureKind::Kryoflux, image, options);
         // Each file within the bound, the two together beyond it; what
         // follows a stream's end-of-file block does not count.
         std::filesystem::resize_file(set / "disk00.0.raw", over / 2 + 1);
         std::filesystem::resize_file(set / "disk01.0.raw", over / 2 + 1);
         return set;
       }},
      {"SCP file whose tracks hold no flux",
       [&](const TempDir& dir) {
         std::vector<std::uint8_t> header(16 + 168 * 4, 0);
         header[0] = 'S';
         header[1] = 'C';
         header[2] = 'P';
         header[5] = 1;
         const auto path = dir / "empty.scp";
         write_file(path, header);
         std::filesystem::resize_file(path, over - 2);
         return path;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto path = row.make(dir);
    const CaptureFormat* format = capture_format_of(path.string());
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(read_capture(*format, path.string()), nullptr);
  }
}

}  // namespace
}  // namespace velmar::testing
