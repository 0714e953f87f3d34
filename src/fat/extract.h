// The extraction handler: files of the volume copied into a host directory
// tree below the destination, one host directory per directory of the
// volume. The walk (-x) and the salvage scan (-a) both hand it entries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/console.h"
#include "fat/entry.h"
#include "fat/walk.h"
#include "host/host_directory.h"
#include "run/options.h"

namespace velmar {

class ExtractionVisitor final : public WalkVisitor {
 public:
  ExtractionVisitor(FatVolume& volume, std::string destination);

  // The directory's host directory is made sure to exist (5205).
  void begin_directory(const PendingDirectory& directory) override;
  // A file is copied into the directory's host directory (made sure to
  // exist, 5503) under a name that nothing takes yet.
  void visit_entry(const DirectoryEntry& entry, const PendingDirectory& directory) override;
  // Once the walk is over, each host directory made from a directory entry
  // gets the entry's date and time as its modification time (writing into
  // a directory sets its time, so this comes after everything inside it).
  // The image's own directory, the root's, keeps the time of its making;
  // nothing is printed, and a directory the host will not stamp keeps its
  // time as a file does.
  void stamp_directories();
  // Each file extracted becomes an entry record for the form, with its
  // host path and, where the form wants details, its bytes' hashes.
  void record_into(OutputForm* form, const Options& options) {
    form_ = form;
    options_ = &options;
  }

 private:
  // destination + "/" + the last component of the image name + "/" + the
  // host path (no trailing "/"), as messages show it.
  std::string host_directory_text(const std::string& host_path) const;
  // The host directory of a host path below the image's own ("" is that
  // one), opened relative to its parent's without following a link, and
  // made when nothing of its name exists. A link or any other file in its
  // place is no directory: making it fails (EEXIST) and the run stops with
  // error_number and the host's code.
  const HostDirectory& host_directory(const std::string& host_path, int error_number);
  const HostDirectory& parent_directory(const std::string& host_path, int error_number);
  [[noreturn]] void stop_creating(const std::string& host_path, int error_number, int code) const;
  // The file's bytes as one run of size bytes from start (fewer at the
  // image's end), or along its chain; both in copy_buffer_.
  std::span<const std::uint8_t> read_run(std::int64_t start, std::int64_t size);
  std::span<const std::uint8_t> read_chain(std::span<const std::uint16_t> chain, std::int64_t size);

  FatVolume& volume_;
  StampClock stamp_clock_;
  std::string destination_;
  std::string image_component_;  // the image name's last component
  // A few directories held open by host path; a walk breadth first finds
  // the parent of the next one among them.
  std::map<std::string, HostDirectory> open_;
  std::optional<HostDirectory> destination_directory_;
  // One file's run of bytes, read in one go.
  std::vector<std::uint8_t> copy_buffer_;
  // The moment of each directory entry's date and time by its first
  // cluster (the first entry that names a cluster is the one walked), and
  // the host directories begun with one, by host path.
  std::map<std::uint16_t, std::optional<std::time_t>> directory_moments_;
  std::vector<std::pair<std::string, std::time_t>> directories_to_stamp_;
  OutputForm* form_ = nullptr;
  const Options* options_ = nullptr;
};

// The checks and the opening with which an extraction starts: the
// destination exists (5601), the image's name, the image opened (5603,
// 5604).
void open_extraction_image(Context& context, ImageFile& image, const std::string& image_name,
                           const std::string& destination);

// The host name made from a FAT name: '/' and '\' become '_', so that no
// byte of a FAT name can lead a host path out of its directory.
std::string host_name_for(const std::string& fat_name);

// directory + "/" + name, or name alone below an empty directory (the one
// the path is relative to).
std::string host_path_below(const std::string& directory, const std::string& name);

// True for a bare drive designator ("C:") without a look-up, or a path that
// names a directory, links followed.
bool directory_exists(const std::string& path);

// Numbers the host file name (the text from name_start of host_file, a
// name inside directory) until it names nothing that exists there.
void pick_host_file_name(Console& console, const HostDirectory& directory, std::string& host_file,
                         std::size_t name_start);

}  // namespace velmar
