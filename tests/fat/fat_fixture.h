// Shared helpers of the FAT volume tests: images made with the project's
// FAT12 builder, crafted records, and the tree a run leaves behind.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "disk/disk_service.h"
#include "fatbuild/fatbuild.h"
#include "form/forms.h"
#include "image/image_file.h"
#include "image/kinds.h"
#include "run/options.h"
#include "support/captured_console.h"
#include "support/cli.h"
#include "support/no_drives.h"
#include "support/temp_dir.h"

namespace velmar::testing {

namespace fb = velmar::fatbuild;

// The record of an image of this length as kind detection sets it: its
// layout by length and its kind.
inline ImageFile record_of_length(std::int64_t length) {
  const ImageLayout* layout = find_image_layout(length);
  ImageFile image;
  image.length = layout->length;
  image.root_offset = layout->root_offset;
  image.cluster_base = layout->cluster_base;
  image.cluster_size = layout->cluster_size;
  image.kind = layout->kind;
  return image;
}

// A record with every field given; name is "NAME    EXT" style, 11 bytes.
inline fb::RawEntry raw_entry(std::string_view name11, std::uint8_t attribute, std::uint16_t first_cluster,
                              std::uint32_t size, std::uint16_t time = 0x6000, std::uint16_t date = 0x2821) {
  fb::RawEntry entry;
  std::fill(entry.name.begin(), entry.name.end(), std::uint8_t{' '});
  std::copy_n(name11.begin(), std::min<std::size_t>(name11.size(), 11), entry.name.begin());
  entry.attribute = attribute;
  entry.first_cluster = first_cluster;
  entry.size = size;
  entry.time = time;
  entry.date = date;
  return entry;
}

// Writes the 32-byte record at offset of image.
inline void put_record(std::vector<std::uint8_t>& image, std::size_t offset, const fb::RawEntry& entry) {
  const auto record = fb::encode_entry(entry);
  std::copy(record.begin(), record.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

// A 180 KB volume whose root holds SUB and, in every further block from
// the root to the end of the image, a valid file record. The root's four
// blocks end where the data area begins; SUB has no chain (its FAT entry
// is free), so it is read as one run of blocks on to the image's end,
// where its walk stops.
inline std::vector<std::uint8_t> volume_read_on_to_its_end() {
  fb::Fat12Builder builder(fb::Capacity::K180);
  builder.add_raw_entry("", raw_entry("SUB", 0x10, 2, 0));
  std::vector<std::uint8_t> image = builder.build();
  const auto root = static_cast<std::size_t>(builder.geometry().root_offset());
  for (std::size_t at = root + 512; at < image.size(); at += 512) {
    put_record(image, at, raw_entry("FILL    BIN", 0x20, 2, 1));
  }
  return image;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// "%08X" of a value.
inline std::string hex8(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// Every path below root (relative, '/'-joined) with, for files, their bytes
// and, for links, "-> target"; directories map to "<dir>". An entry of root
// named skip is left out with everything below it.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root, const std::string& skip = "") {
  std::map<std::string, std::string> tree;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).string();
    if (!skip.empty() && relative == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      tree[relative] = "-> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[relative] = "<dir>";
    } else {
      const auto bytes = read_file(it->path());
      tree[relative] = std::string(bytes.begin(), bytes.end());
    }
  }
  return tree;
}

// A Context over a captured console and the text form, for calling a
// command entry directly.
struct DirectRun {
  CapturedConsole captured;
  Options options;
  std::unique_ptr<OutputForm> form = make_text_form({captured.console(), {}});
  Context context{captured.console(), options, form.get()};
};

}  // namespace velmar::testing
