// Host directories over the current host system.
#include "host/host_directory.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace velmar {

namespace {

// Opens host directories through a HostSystem and answers for the names inside one relative to its
// descriptor. Both public opens end in open_in, which uses the flags built here; a path refused as
// too long is walked down instead, one descriptor per component. Each object owns its descriptor,
// hands it over when moved and closes it when destroyed. Listing, status and creation use the
// system pointer unchecked, so they need a directory that was opened and not moved from.
unsigned directory_flags(LastLink last) {
  return host_open::kRead | host_open::kDirectory | (last == LastLink::Refuse ? host_open::kNoFollow : 0);
}

}  // namespace

HostDirectory::~HostDirectory() { close(); }

HostDirectory::HostDirectory(HostDirectory&& other) noexcept
    : system_(std::exchange(other.system_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

HostDirectory& HostDirectory::operator=(HostDirectory&& other) noexcept {
  if (this != &other) {
    close();
    system_ = std::exchange(other.system_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::optional<HostDirectory> HostDirectory::open_in(HostSystem& system, int directory, const std::string& path,
                                                    LastLink last) {
  const int fd = system.open_at(directory, path, directory_flags(last));
  if (fd < 0) return std::nullopt;
  return HostDirectory(system, fd);
}

std::optional<HostDirectory> HostDirectory::open(const std::string& path, LastLink last) {
  HostSystem& system = host_system();
  std::optional<HostDirectory> opened = open_in(system, kWorkingDirectory, path, last);
  // errno is still the one the failed open left; any other error is final and goes to the caller.
  if (!opened && errno == ENAMETOOLONG) opened = open_by_components(system, path, last);
  return opened;
}

std::optional<HostDirectory> HostDirectory::open_at(const HostDirectory& parent, const std::string& name,
                                                    LastLink last) {
  return open_in(*parent.system_, parent.fd_, name, last);
}

// Each component relative to the one before, links followed on the way as
// the host would follow them; the last one as asked.
std::optional<HostDirectory> HostDirectory::open_by_components(HostSystem& system, const std::string& path,
                                                               LastLink last) {
  std::optional<HostDirectory> at =
      open_in(system, kWorkingDirectory, !path.empty() && path.front() == '/' ? "/" : ".", LastLink::Follow);
  std::size_t start = 0;
  while (at) {
    while (start < path.size() && path[start] == '/') ++start;
    if (start == path.size()) return at;
    const std::size_t end = std::min(path.find('/', start), path.size());
    // Trailing slashes do not count as a further component. For "a//b/", "a" ends at 1 and "b"
    // follows at 3, so it is not last; "b" ends at 4 with only a slash after it, so it takes the
    // caller's choice.
    const bool is_last = path.find_first_not_of('/', end) == std::string::npos;
    // The child is opened through the parent's descriptor before the assignment closes that
    // parent, so no more than two levels are open at once.
    at = open_in(system, at->fd_, path.substr(start, end - start), is_last ? last : LastLink::Follow);
    start = end;
  }
  return at;
}

EntryKind HostDirectory::kind_of(const HostDirectoryEntry& entry) const {
  HostFileType type = entry.type;
  HostStatus status;
  if (type == HostFileType::Unknown) {
    // The listing gave no type, so the name itself is asked; one that cannot be answered for
    // becomes Other and does not fail the listing.
    if (!system_->status_at(fd_, entry.name, false, status)) return EntryKind::Other;
    type = status.type;
  }
  switch (type) {
    case HostFileType::Directory: return EntryKind::Directory;
    case HostFileType::Regular: return EntryKind::File;
    case HostFileType::SymbolicLink: break;
    default: return EntryKind::Other;
  }
  // Only links get here. One that leads to a directory or nowhere is Other, so a search cannot
  // loop through links.
  if (!system_->status_at(fd_, entry.name, true, status)) return EntryKind::Other;
  return status.type == HostFileType::Regular ? EntryKind::File : EntryKind::Other;
}

std::optional<std::vector<SortedEntry>> HostDirectory::sorted_entries() const {
  std::vector<HostDirectoryEntry> listed;
  if (!system_->list_directory(fd_, listed)) return std::nullopt;
  // std::string compares its characters as unsigned bytes.
  std::sort(listed.begin(), listed.end(),
            [](const HostDirectoryEntry& a, const HostDirectoryEntry& b) { return a.name < b.name; });
  std::vector<SortedEntry> entries;
  entries.reserve(listed.size());
  for (const HostDirectoryEntry& entry : listed) entries.push_back({entry.name, kind_of(entry)});
  return entries;
}

std::optional<HostStatus> HostDirectory::status_of(const std::string& name, bool follow_links) const {
  HostStatus status;
  if (!system_->status_at(fd_, name, follow_links, status)) return std::nullopt;
  return status;
}

int HostDirectory::make_directory(const std::string& name) const {
  if (system_->make_directory_at(fd_, name, 0777) == 0) return 0;
  // 0 means success, so a failure that left errno at 0 is returned as -1.
  return errno != 0 ? errno : -1;
}

bool HostDirectory::remove_file(const std::string& name) const {
  return fd_ >= 0 && system_->remove_at(fd_, name) == 0;
}

bool HostDirectory::set_modification_time(std::time_t moment) const {
  return fd_ >= 0 && system_->set_modification_time(fd_, moment) == 0;
}

bool HostDirectory::close() {
  if (fd_ < 0) return true;
  // The descriptor is forgotten before the host closes it, so a later close or the destructor
  // cannot close a reused number.
  return system_->close(std::exchange(fd_, -1)) == 0;
}

}  // namespace velmar
