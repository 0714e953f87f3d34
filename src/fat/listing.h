// The two forms in which a volume's entries are listed: the contents
// listing of -c (a header and a summary per directory, one line per entry)
// and the one-line catalogue form of -m (one line per file).
#pragma once

#include <string>

#include "base/console.h"
#include "fat/entry.h"
#include "fat/walk.h"
#include "image/image_file.h"

namespace velmar {

class ListingVisitor final : public WalkVisitor {
 public:
  explicit ListingVisitor(FatVolume& volume) : volume_(volume) {}

  void begin_directory(const PendingDirectory& directory) override;
  void visit_entry(const DirectoryEntry& entry, const PendingDirectory& directory) override;
  void end_directory(const PendingDirectory& directory, long count, long total) override;

 private:
  FatVolume& volume_;
};

// The catalogue prints a line for every file of every image in a tree:
// the lines of a directory are put together in one buffer and written at
// its end (or, when the walk stops, by write_pending before the error).
class CatalogueLineVisitor final : public WalkVisitor {
 public:
  explicit CatalogueLineVisitor(FatVolume& volume) : volume_(volume) {}

  void begin_directory(const PendingDirectory& directory) override;
  void visit_entry(const DirectoryEntry& entry, const PendingDirectory& directory) override;
  void end_directory(const PendingDirectory& directory, long count, long total) override;
  void write_pending();

 private:
  FatVolume& volume_;
  std::string prefix_;  // the image's name and the directory's path
  std::string lines_;
};

// The listing line of one entry, as -c and the salvage scan print it, with
// the long name after its columns under -n (and the short name's column
// in UTF-8); "." and ".." entries print nothing.
void print_listing_line(Console& console, const ImageFile& image, const DirectoryEntry& entry,
                        const EntryName* long_name = nullptr);

}  // namespace velmar
