// The walk over the directory tree of a FAT volume inside an image: each
// subdirectory along its cluster chain where the FAT holds a sound one,
// else as consecutive 512-byte blocks from its first cluster; the root as
// its own run of blocks; subdirectories breadth first. The walk prints
// nothing and touches no host file: it hands every directory and valid
// entry to a visitor, which lists, extracts or catalogues them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/console.h"
#include "fat/entry.h"
#include "fat/fat_table.h"
#include "fat/long_name.h"
#include "image/image_file.h"

namespace velmar {

inline constexpr std::int32_t kDirectoryBlockSize = 512;

// A directory of the volume: its path inside the volume as messages show
// it ("\", "\SUB\", "\SUB\DEEP\"), the host path below the image's host
// directory made from the same names ("", "SUB", "SUB/DEEP"), and where
// its first block lies in the image file, with its first cluster (0 for
// the root).
struct PendingDirectory {
  std::string path;
  std::string host_path;
  std::int64_t position = 0;
  std::uint16_t first_cluster = 0;
  // Under -n, the path made from the long names ("" for the root: path).
  std::string long_path = {};
};

// One image as a command reads its volume: the image record, where its FAT
// copies lie (once its layout is settled), a window of the image's bytes
// read ahead of the walk (the boot sector with the FAT and the root's whole
// run, or several blocks of any other directory, in one read), and its FAT
// (read with the boot sector or the root, or when a chain is first asked
// for).
struct FatVolume {
  FatVolume(Console& console_in, ImageFile& image_in) : console(console_in), image(image_in) {}

  Console& console;
  ImageFile& image;
  // window_length bytes of the image from window_position (-1: none yet).
  std::vector<std::uint8_t> window;
  std::int64_t window_position = -1;
  std::size_t window_length = 0;
  std::optional<FatPlace> fat_place;
  std::optional<FatTable> fat;
  // Under -n: the names of the entries, which the walk hands the records
  // between them, and which name the subdirectories' paths.
  std::optional<LongNames> long_names;
  // The directory blocks whose bytes are not the volume's (a rescue's
  // sectors not read), by position: the walk passes over them, their
  // entries unknown, and goes on with the blocks after them.
  std::function<bool(std::int64_t)> unread_block;
};

// Reads the boot sector and settles the volume's layout, once: the record
// takes the root and cluster positions of the volume's own parameter block
// where it is sound, else keeps the standard ones of its length. Every
// reading of the volume's directories and files comes after it.
void settle_volume_layout(FatVolume& volume);

// The volume's FAT copies, read from the image the first time they are
// asked for; copies that cannot be read hold no chain.
const FatTable& fat_table_of(FatVolume& volume);

// The sound chain of a file (no Directory bit) or directory entry, or none:
// then it is read as one run from its first cluster.
std::vector<std::uint16_t> chain_of_entry(FatVolume& volume, const DirectoryEntry& entry);

// Up to size bytes of the image from position, read into buffer: fewer at
// the end of the file.
std::span<const std::uint8_t> read_image_at(FatVolume& volume, std::int64_t position, std::size_t size,
                                            std::vector<std::uint8_t>& buffer);

// What the walk hands on. begin_directory comes once its first block has
// been read, end_directory after its last with the number of its valid
// entries and the sum of their sizes.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  virtual void begin_directory(const PendingDirectory& /*directory*/) {}
  virtual void visit_entry(const DirectoryEntry& entry, const PendingDirectory& directory) = 0;
  virtual void end_directory(const PendingDirectory& /*directory*/, long /*count*/, long /*total*/) {}
};

// The root directory, then every subdirectory below it, breadth first.
// Each 512-byte block of the image is read as a directory block at most
// once in the walk: a directory's walk ends before a block read already,
// and a directory whose first block was read already is not walked (a
// crafted volume can hold a directory inside itself, or name one run of
// blocks from many directories).
void walk_volume(FatVolume& volume, WalkVisitor& visitor);

}  // namespace velmar
