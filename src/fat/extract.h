// The extraction handler: files of the volume copied into a host directory
// tree below the destination, one host directory per directory of the
// volume. The walk (-x) and the salvage scan (-a) both hand it entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/console.h"
#include "fat/entry.h"
#include "fat/walk.h"

namespace velmar {

class ExtractionVisitor final : public WalkVisitor {
 public:
  ExtractionVisitor(FatVolume& volume, std::string destination)
      : volume_(volume), destination_(std::move(destination)) {}

  // The directory's host directory is made sure to exist (5205).
  void begin_directory(const PendingDirectory& directory) override;
  // A file is copied into the directory's host directory (made sure to
  // exist, 5503) under a name that nothing takes yet.
  void visit_entry(const DirectoryEntry& entry, const PendingDirectory& directory) override;

 private:
  // destination + "/" + the last component of the image name + "/" + the
  // directory's host path (no trailing "/").
  std::string host_directory_for(const PendingDirectory& directory) const;
  // Creates that one directory when directory_exists says no, and stops
  // with error_number (and the host's code) when it cannot. The last one
  // made sure of is not looked up again.
  void ensure_host_directory(const std::string& host_directory, int error_number);

  FatVolume& volume_;
  std::string destination_;
  std::string ensured_host_directory_;
  // One file's run of bytes, read in one go.
  std::vector<std::uint8_t> copy_buffer_;
};

// The host name made from a FAT name: '/' and '\' become '_', so that no
// byte of a FAT name can lead a host path out of its directory.
std::string host_name_for(const std::string& fat_name);

// directory + "/" + name, or name alone below an empty directory (the one
// the path is relative to).
std::string host_path_below(const std::string& directory, const std::string& name);

// Numbers the host file name until it names nothing that exists.
void pick_host_file_name(Console& console, std::string& host_file, std::size_t name_start);

}  // namespace velmar
