// Image files for the tests of the commands on image files alone: sector
// data as plain byte patterns, native images built around it, the progress
// lines a chunked transfer prints, and a run of the program by a user who
// cannot write a read-only file.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "image/checksum.h"
#include "image/image_file.h"
#include "support/checksum_of.h"
#include "support/cli.h"
#include "support/native_header.h"
#include "support/patterns.h"
#include "support/temp_dir.h"

namespace velmar::testing {

using Bytes = std::vector<std::uint8_t>;

// The five capacities in bytes of sector data.
inline constexpr std::int32_t k1440 = 1474560;
inline constexpr std::int32_t k720 = 737280;
inline constexpr std::int32_t k1200 = 1228800;
inline constexpr std::int32_t k360 = 368640;
inline constexpr std::int32_t k180 = 184320;

// A PC image: the 4-byte prefix, then the data.
inline Bytes pc_image(const Bytes& data, std::uint32_t prefix) {
  Bytes image(kPcPrefixSize);
  put_le32(image, 0, prefix);
  image.insert(image.end(), data.begin(), data.end());
  return image;
}

// One capacity of one kind, as a row of a table of cases.
struct ImageCase {
  const char* label;
  ImageKind kind;
  std::int32_t data_size;
  int kind_message;
  const char* capacity;
};

inline constexpr std::uint32_t kPcPrefix = 0x78563412;

// The image of the case's kind around the data: native with the program's
// header, PC with the prefix kPcPrefix, IBM the data alone.
inline Bytes image_of(const ImageCase& c, const Bytes& data) {
  switch (c.kind) {
    case ImageKind::Native: return native_image(data);
    case ImageKind::Pc: return pc_image(data, kPcPrefix);
    case ImageKind::Ibm: break;
  }
  return data;
}

// A native image whose header the update repairs: no data size, the
// private word's bytes swapped, and the stored checksum given.
inline Bytes unrepaired_native_image(const Bytes& data, const std::string& title, std::uint32_t stored) {
  Bytes image = native_image(data, title, stored);
  put_be32(image, kDataSizeOffset, 0);
  put_be16(image, kPrivateWordOffset, 0x0001);
  return image;
}

inline Bytes concat(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The progress lines of a transfer from start to end in steps of 9216
// bytes: "<prefix>%08ld   %02d%s done\r" with the position reached and the
// percentage of total.
inline std::string progress_lines(const std::string& prefix, std::int32_t start, std::int32_t end, std::int32_t total) {
  std::string text;
  for (std::int32_t position = start; position < end;) {
    position += std::min<std::int32_t>(9216, end - position);
    char line[96];
    std::snprintf(line, sizeof line, "%s%08d   %02d%% done\r", prefix.c_str(), position,
                  static_cast<int>(position * 100 / total));
    text += line;
  }
  return text;
}

// The carriage-return-ended progress lines of an output, in order.
inline std::vector<std::string> progress_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t cr; (cr = out.find('\r', start)) != std::string::npos; start = cr + 1) {
    const std::string segment = out.substr(start, cr - start);
    const std::size_t new_line = segment.rfind('\n');
    lines.push_back(new_line == std::string::npos ? segment : segment.substr(new_line + 1));
  }
  return lines;
}

inline std::string kind_line(int number, const std::string& name, const char* capacity, const char* kind) {
  char line[160];
  std::snprintf(line, sizeof line, "VLM%04dI  <%s> is a %s %s image.\n", number, name.c_str(), capacity, kind);
  return line;
}

inline std::string kind_line(const ImageCase& c, const std::string& name) {
  return kind_line(c.kind_message, name, c.capacity, image_kind_name(c.kind));
}

inline std::string header_line(const std::string& title, std::uint32_t size, std::uint32_t checksum) {
  char line[160];
  std::snprintf(line, sizeof line, "VLM1704I  Image name = <%s>, length=%08X chksum=%08X\n", title.c_str(), size,
                checksum);
  return line;
}

// Runs like run_cli, but a program still running after ten seconds is
// ended by SIGALRM (status 128 + 14), so that a run that waits for ever
// fails instead of holding the suite.
inline RunResult run_cli_within_seconds(const std::vector<std::string>& arguments, const TempDir& dir) {
  return run_binary(arguments, [&] {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    alarm(10);
  });
}

// A run that the program refuses: its arguments, what it prints on
// standard output after the banner, and its error lines.
struct RefusedRun {
  const char* label;
  std::vector<std::string> arguments;
  std::string out;
  std::string err;
};

inline void expect_refused(const RunResult& result, const RefusedRun& run) {
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kBanner + run.out);
  EXPECT_EQ(result.err, run.err);
}

// A file of the given bytes that nobody may write (mode 0444).
inline void make_read_only(const std::filesystem::path& path) {
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
}

}  // namespace velmar::testing
