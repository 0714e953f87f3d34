// The directory walk shared by the listing and the extraction.
#include "fat/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "base/fatal.h"
#include "host/host_path.h"

namespace velmar {

namespace {

// The eleven name bytes of a "." entry: a further block that opens with
// one is the first block of another directory.
bool opens_with_dot_entry(std::span<const std::uint8_t> block) {
  static constexpr char kDotName[] = ".          ";
  return std::equal(block.begin(), block.begin() + 11, kDotName);
}

// An empty directory is the one the path is relative to: the name alone.
std::string host_path_below(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : join_host_path(directory, name);
}

// How many bytes the walk reads ahead from a directory block at position:
// from the root, its whole run and the block after it; from any other
// block, kDirectoryReadAhead.
constexpr std::size_t kDirectoryReadAhead = 4096;

std::size_t directory_read_ahead(const ImageFile& image, std::int64_t position) {
  if (position == image.root_offset) {
    // The data area, and so the end of the root's run, starts at cluster 2.
    const std::int64_t data_start = static_cast<std::int64_t>(image.cluster_base) + 2 * std::int64_t{image.cluster_size};
    const std::int64_t root_run = data_start - image.root_offset;
    // No layout has a root run longer than this; a larger figure is not
    // trusted with a buffer.
    constexpr std::int64_t kLongestRootRun = 64 * 1024;
    if (root_run > 0 && root_run <= kLongestRootRun) {
      return std::max(kDirectoryReadAhead, static_cast<std::size_t>(root_run + kDirectoryBlockSize));
    }
  }
  return kDirectoryReadAhead;
}

// The 512 bytes at position, or an empty span when the image holds fewer;
// served from the volume's window, which is read anew from position when
// it does not hold them, or when first_block asks for a window that
// starts at position. The span lasts until the next call.
std::span<const std::uint8_t> directory_block_at(FatVolume& volume, std::int64_t position, bool first_block) {
  if (position < 0) return {};
  constexpr auto kBlock = static_cast<std::size_t>(kDirectoryBlockSize);
  // A directory's first block starts a window of its own, so that its
  // further blocks come from the same read.
  const bool held = first_block ? position == volume.window_position && volume.window_length >= kBlock
                                : volume.window_position >= 0 && position >= volume.window_position &&
                                      static_cast<std::uint64_t>(position - volume.window_position) + kBlock <=
                                          volume.window_length;
  if (!held) {
    const auto read = read_image_at(volume, position, directory_read_ahead(volume.image, position), volume.window);
    volume.window_position = position;
    volume.window_length = read.size();
    if (read.size() < kBlock) return {};
  }
  const auto offset = static_cast<std::size_t>(position - volume.window_position);
  return std::span<const std::uint8_t>(volume.window.data() + offset, kBlock);
}

}  // namespace

std::span<const std::uint8_t> read_image_at(FatVolume& volume, std::int64_t position, std::size_t size,
                                            std::vector<std::uint8_t>& buffer) {
  if (position < 0) return {};
  if (buffer.size() < size) buffer.resize(size);
  const std::size_t got = volume.image.stream.read_at(position, std::span(buffer.data(), size));
  return std::span<const std::uint8_t>(buffer.data(), got);
}

void walk_directory(FatVolume& volume, const PendingDirectory& directory) {
  ImageFile& image = volume.image;
  if (image.command == Command::CatalogueContents && image.tracks == 0 && image.sectors_per_track == 0) {
    volume.console.print("[%s]\n", image.name.c_str());
    return;
  }
  if (directory.position < 0) {
    stop_with_error(5202, "seeking image file <%s> at position %ld", image.name.c_str(),
                    static_cast<long>(directory.position));
  }
  std::span<const std::uint8_t> block = directory_block_at(volume, directory.position, true);
  if (block.empty()) {
    stop_with_error(5203, "reading image file <%s> at position %ld (pass=%d)", image.name.c_str(),
                    static_cast<long>(directory.position), 1);
  }
  if (image.command == Command::Contents) {
    volume.console.print("[%s]:[%s]\n", image.name.c_str(), directory.path.c_str());
  }
  if (volume.destination) {
    ensure_host_directory(volume, host_directory_for(volume, directory), 5205);
  }

  // Neither counter wraps round, however many records a crafted volume
  // lets one directory hold.
  long count = 0;
  long total = 0;
  for (int pass = 1;; ++pass) {
    bool any_valid = false;
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(kDirectoryBlockSize); offset += kEntrySize) {
      const DirectoryEntry entry = read_directory_entry(block.subspan(offset, kEntrySize));
      if (!is_valid_entry(entry, image)) continue;
      any_valid = true;
      ++count;
      if (volume.destination) {
        extract_entry(volume, entry, directory);
      } else {
        print_entry_line(volume, entry, directory);
      }
      total += entry.size;
    }
    if (!any_valid) break;
    const std::int64_t next = static_cast<std::int64_t>(directory.position) +
                              static_cast<std::int64_t>(kDirectoryBlockSize) * pass;
    block = directory_block_at(volume, next, false);
    if (block.empty()) {
      stop_with_error(5206, "reading image file <%s> at position %ld (pass=%d)", image.name.c_str(),
                      static_cast<long>(directory.position), pass + 1);
    }
    // Directories made one after another lie in adjacent clusters: the
    // next one's "." entry ends this one.
    if (opens_with_dot_entry(block)) break;
  }
  if (!volume.destination && image.command != Command::CatalogueContents) {
    volume.console.print("%ld entry(s) total length %ld byte(s)\n\n", count, total);
  }
}

void walk_volume(FatVolume& volume) {
  PendingDirectory root{.path = "\\", .host_path = "", .position = volume.image.root_offset};
  volume.reached_positions.insert(root.position);
  walk_directory(volume, root);
  // The handlers append while the list is walked; a deque keeps the front
  // node in place while nodes are added at the back.
  while (!volume.pending_directories.empty()) {
    const PendingDirectory next = volume.pending_directories.front();
    volume.pending_directories.pop_front();
    walk_directory(volume, next);
  }
  free_pending_directories(volume);
}

void queue_pending_directory(FatVolume& volume, const DirectoryEntry& entry, const PendingDirectory& parent) {
  if (entry.is_dot_entry()) return;
  const std::int32_t position = cluster_position(volume.image, entry.first_cluster);
  // A directory reached before is walked once, under the first path that
  // reached it; the walk in breadth-first order meets that one first.
  if (!volume.reached_positions.insert(position).second) return;
  std::string name;
  append_entry_name(entry, name);
  volume.pending_directories.push_back(PendingDirectory{
      .path = parent.path + name + "\\",
      .host_path = host_path_below(parent.host_path, host_name_for(name)),
      .position = position,
  });
}

void free_pending_directories(FatVolume& volume) {
  volume.pending_directories.clear();
  volume.reached_positions.clear();
}

std::string host_name_for(const std::string& fat_name) {
  std::string host = fat_name;
  std::replace(host.begin(), host.end(), '/', '_');
  std::replace(host.begin(), host.end(), '\\', '_');
  return host;
}

std::string host_directory_for(const FatVolume& volume, const PendingDirectory& directory) {
  const std::string& name = volume.image.name;
  const std::size_t slash = name.rfind('/');
  const std::string image_component = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string path = host_path_below(*volume.destination, image_component);
  if (!directory.host_path.empty()) path = host_path_below(path, directory.host_path);
  return path;
}

void ensure_host_directory(FatVolume& volume, const std::string& host_directory, int error_number) {
  if (host_directory == volume.ensured_host_directory) return;
  if (!directory_exists(host_directory)) {
    const std::uint16_t code = create_directory(host_directory);
    if (code != 0) stop_with_error(error_number, "%04X creating directory <%s>", code, host_directory.c_str());
  }
  volume.ensured_host_directory = host_directory;
}

bool directory_exists(const std::string& path) {
  if (path.size() == 2 && path[1] == ':') return true;
  return is_host_directory(path);
}

std::uint16_t create_directory(const std::string& path) {
  const int error = make_host_directory(path);
  return static_cast<std::uint16_t>(error < 0 ? 0xFFFF : error);
}

}  // namespace velmar
