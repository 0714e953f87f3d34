// The walk over the directory tree of a FAT volume inside an image, read
// without its FAT: each directory as consecutive 512-byte blocks from its
// first cluster, subdirectories breadth first. Also the two host
// operations that extraction needs.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/console.h"
#include "fat/entry.h"
#include "image/image_file.h"

namespace velmar {

inline constexpr std::int32_t kDirectoryBlockSize = 512;

// A directory of the volume: its path inside the volume as messages show
// it ("\", "\SUB\", "\SUB\DEEP\"), the host path below the image's host
// directory made from the same names ("", "SUB", "SUB/DEEP"), and where
// its first block lies in the image file.
struct PendingDirectory {
  std::string path;
  std::string host_path;
  std::int32_t position = 0;
};

// What one command works on while it looks inside one image: the image
// record, the destination of an extraction, the directories met and still
// to walk, and the buffers the image is read through.
struct FatVolume {
  FatVolume(Console& console_in, ImageFile& image_in, std::optional<std::string> destination_in = std::nullopt)
      : console(console_in), image(image_in), destination(std::move(destination_in)) {}

  Console& console;
  ImageFile& image;
  std::optional<std::string> destination;
  std::deque<PendingDirectory> pending_directories;
  // Positions of every directory walked or queued in this walk: a damaged
  // or crafted volume can hold a directory inside itself.
  std::unordered_set<std::int32_t> reached_positions;
  // The host directory that was last made sure to exist.
  std::string ensured_host_directory;

  // The walk takes a directory's 512-byte blocks from a window read ahead
  // of it in one go: the root's whole run, several blocks of any other.
  // The window holds window_length bytes of the image from window_position
  // (-1: nothing read yet).
  std::vector<std::uint8_t> window;
  std::int64_t window_position = -1;
  std::size_t window_length = 0;
  // The catalogue's line, reused from one file to the next.
  std::string line;
  // One file's run of bytes, read in one go.
  std::vector<std::uint8_t> copy_buffer;
};

// Up to size bytes of the image from position, read into buffer: fewer at
// the end of the file.
std::span<const std::uint8_t> read_image_at(FatVolume& volume, std::int64_t position, std::size_t size,
                                            std::vector<std::uint8_t>& buffer);

// Walks one directory: every valid entry goes to the listing handler, or
// to the extraction handler when the volume has a destination.
void walk_directory(FatVolume& volume, const PendingDirectory& directory);

// The root directory, then the whole tree, breadth first; empties the
// pending directories at the end.
void walk_volume(FatVolume& volume);

// Queues the subdirectory of entry, unless it is a dot entry or its
// position was reached before in this walk.
void queue_pending_directory(FatVolume& volume, const DirectoryEntry& entry, const PendingDirectory& parent);
void free_pending_directories(FatVolume& volume);

// The host name made from a FAT name: '/' and '\' become '_', so that no
// byte of a FAT name can lead a host path out of its directory.
std::string host_name_for(const std::string& fat_name);

// destination + "/" + the last component of the image name + "/" + the
// directory's host path (no trailing "/").
std::string host_directory_for(const FatVolume& volume, const PendingDirectory& directory);

// Makes sure the host directory exists: creates that one directory when
// directory_exists says no, and stops with error_number (and the host's
// code) when it cannot. The last one made sure of is not looked up again.
void ensure_host_directory(FatVolume& volume, const std::string& host_directory, int error_number);

// True for a bare drive designator ("C:") without a look-up, or a path that
// names a directory, links followed.
bool directory_exists(const std::string& path);
// Creates that one directory; 0, or the host's error number.
std::uint16_t create_directory(const std::string& path);

// The listing handler (-c, the catalogue form, the salvage scan).
void print_entry_line(FatVolume& volume, const DirectoryEntry& entry, const PendingDirectory& directory);
// The extraction handler (-x, the salvage scan).
void extract_entry(FatVolume& volume, const DirectoryEntry& entry, const PendingDirectory& directory);
// Numbers the host file name until it names nothing that exists.
void pick_host_file_name(Console& console, std::string& host_file, std::size_t name_start);

}  // namespace velmar
