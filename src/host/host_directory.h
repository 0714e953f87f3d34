// Host directories held open, so that what lies below one is opened
// relative to it: a tree of any depth is walked with one open per level,
// and a link put in place of a directory is not followed unasked.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host_system.h"

namespace velmar {

// Whether the last component of a path may be a symbolic link that is
// followed; the components before it are followed as the host follows them.
enum class LastLink { Follow, Refuse };

// What an entry is to a directory search that yields only files and
// directories: a directory when it is one itself (a link to one is not), a
// file when it is or links to a regular file, anything else otherwise.
enum class EntryKind { Directory, File, Other };

struct SortedEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
};

class HostDirectory {
 public:
  HostDirectory() = default;
  ~HostDirectory();
  HostDirectory(HostDirectory&& other) noexcept;
  HostDirectory& operator=(HostDirectory&& other) noexcept;
  HostDirectory(const HostDirectory&) = delete;
  HostDirectory& operator=(const HostDirectory&) = delete;

  // Empty when the path is no directory that can be opened; errno tells
  // why. A path too long for the host to take whole is opened one
  // component at a time.
  static std::optional<HostDirectory> open(const std::string& path, LastLink last);
  // The directory name inside parent.
  static std::optional<HostDirectory> open_at(const HostDirectory& parent, const std::string& name, LastLink last);

  bool is_open() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }

  // The names in ascending byte order ("." and ".." left out), each with
  // its kind; empty when the directory cannot be read to its end.
  std::optional<std::vector<SortedEntry>> sorted_entries() const;
  // The status of a name inside, the link itself or what it leads to.
  std::optional<HostStatus> status_of(const std::string& name, bool follow_links) const;
  // Makes the directory name inside; 0, or the host's error number.
  int make_directory(const std::string& name) const;
  // Removes the name inside, which is not a directory's.
  bool remove_file(const std::string& name) const;
  // Sets the directory's own modification time; its access time stays.
  bool set_modification_time(std::time_t moment) const;

  bool close();

 private:
  HostDirectory(HostSystem& system, int fd) : system_(&system), fd_(fd) {}
  static std::optional<HostDirectory> open_in(HostSystem& system, int directory, const std::string& path,
                                              LastLink last);
  static std::optional<HostDirectory> open_by_components(HostSystem& system, const std::string& path, LastLink last);
  EntryKind kind_of(const HostDirectoryEntry& entry) const;

  HostSystem* system_ = nullptr;
  int fd_ = -1;
};

}  // namespace velmar
