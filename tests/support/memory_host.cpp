// The host held in memory. Paths resolve as on a POSIX host: components
// relative to a directory descriptor, the working directory or the root,
// "." and "..", links followed on the way (at most 40) and at the end
// unless refused.
#include "support/memory_host.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

namespace velmar::testing {

namespace {

// One budget serves a whole resolve call: resolve_from counts it down by reference through nested
// links, so a link that points to itself ends in ELOOP instead of recursing without end.
constexpr int kMostLinks = 40;
// Measured in bytes for one component, not for the whole path: 255 pass, 256 give ENAMETOOLONG.
constexpr std::size_t kLongestName = 255;
// The device half of every node's HostFileId. It is the same for all nodes, so the inode alone
// tells two files apart.
constexpr std::uint64_t kMemoryDevice = 0x4D454D;

// Any access mode but kRead counts as writing. do_read_at tests the other way round and refuses
// kWrite alone.
bool writes(unsigned flags) { return (flags & host_open::kAccessMask) != host_open::kRead; }

// The components of a path one after another, empty ones left out.
class Components {
 public:
  // Skipping separators up front makes done() true at once for "/" or "//", which resolve_from
  // takes as the root itself.
  explicit Components(std::string_view path) : path_(path) { skip_separators(); }
  bool done() const { return at_ == path_.size(); }
  // Must not be called once done() is true. Separators after the part are skipped too, so for
  // "a//b/" done() turns true right after "b"; resolve_from relies on that to recognise the last
  // component.
  std::string_view next() {
    const std::size_t end = std::min(path_.find('/', at_), path_.size());
    const std::string_view part = path_.substr(at_, end - at_);
    at_ = end;
    skip_separators();
    return part;
  }

 private:
  void skip_separators() {
    while (at_ < path_.size() && path_[at_] == '/') ++at_;
  }
  // A view only: the path's string must outlive this object.
  std::string_view path_;
  std::size_t at_ = 0;
};

}  // namespace

MemoryHostSystem::MemoryHostSystem() : root_(make_node(HostFileType::Directory)) {
  // The root is its own parent, so ".." at the top stays at the top. The pointer is weak and forms
  // no ownership cycle.
  root_->parent = root_;
  working_directory_ = root_;
}

MemoryHostSystem::~MemoryHostSystem() {
  // Directories point up weakly, so the tree goes with the root.
  open_.clear();
}

// The node is not in the tree until the caller puts it among a directory's children; for a
// directory the caller must also set parent, or ".." finds nothing. A regular file starts with an
// empty buffer rather than a null one, because reads, writes and status dereference data
// unchecked.
std::shared_ptr<MemoryHostSystem::Node> MemoryHostSystem::make_node(HostFileType type) {
  auto node = std::make_shared<Node>();
  node->type = type;
  node->inode = next_inode_++;
  if (type == HostFileType::Regular) {
    node->data = std::make_shared<Bytes>();
    node->owns_data = true;
  }
  return node;
}

// Picks the directory to start from and leaves the walk to resolve_from. Failure is an empty
// result with errno set. A missing last name is not a failure: it comes back with a null node, and
// the caller decides whether that means "create here" or ENOENT. With an absolute path the
// descriptor is not looked at.
std::optional<MemoryHostSystem::Resolved> MemoryHostSystem::resolve(int directory, const std::string& path,
                                                                    bool follow_last) const {
  // Also guards the front() and back() calls further on, which are undefined for an empty string.
  if (path.empty()) {
    errno = ENOENT;
    return std::nullopt;
  }
  std::shared_ptr<Node> start;
  if (path.front() == '/') {
    start = root_;
  } else if (directory == kWorkingDirectory) {
    start = working_directory_;
  } else {
    const auto found = open_.find(directory);
    if (found == open_.end()) {
      errno = EBADF;
      return std::nullopt;
    }
    start = found->second.node;
    if (start->type != HostFileType::Directory) {
      errno = ENOTDIR;
      return std::nullopt;
    }
  }
  int links_left = kMostLinks;
  return resolve_from(std::move(start), path, follow_last, links_left);
}

std::optional<MemoryHostSystem::Resolved> MemoryHostSystem::resolve_from(std::shared_ptr<Node> start,
                                                                         const std::string& path, bool follow_last,
                                                                         int& links_left) const {
  // A path that ends in '/' names a directory: its last link is followed.
  const bool trailing = path.back() == '/';
  // A link's target comes through here as well, so an absolute target restarts at the root
  // wherever the link lies.
  std::shared_ptr<Node> at = path.front() == '/' ? root_ : std::move(start);
  Components parts(path);
  if (parts.done()) return Resolved{at, ".", at};
  while (!parts.done()) {
    const std::string_view part = parts.next();
    const bool last = parts.done();
    if (part.size() > kLongestName) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
    std::shared_ptr<Node> next;
    if (part == ".") {
      next = at;
    } else if (part == "..") {
      next = at->parent.lock();
    } else if (const auto found = at->children.find(part); found != at->children.end()) {
      // at is a directory at this point: the start was checked by resolve, and each later one by
      // the test at the foot of the loop.
      next = found->second;
    }
    if (!next) {
      if (last) return Resolved{at, std::string(part), nullptr};
      errno = ENOENT;
      return std::nullopt;
    }
    // A link in mid-path is followed whatever the caller asked; follow_last matters for the last
    // component alone.
    if (next->type == HostFileType::SymbolicLink && (!last || follow_last || trailing)) {
      // The fortieth link brings the count to 0 and still passes; the next one makes it -1 and
      // fails.
      if (--links_left < 0) {
        errno = ELOOP;
        return std::nullopt;
      }
      // The target is relative to the directory that holds the link, not to where the walk began.
      // Its own last link is followed too, so a chain of links collapses into one result.
      std::optional<Resolved> through = resolve_from(at, next->target, true, links_left);
      if (!through) return std::nullopt;
      // Parent and name are those of the target, so creating a file through a dangling link makes
      // the target and leaves the link in place.
      if (last) return through;
      next = through->node;
      if (!next) {
        errno = ENOENT;
        return std::nullopt;
      }
    }
    if (last) {
      if (trailing && next->type != HostFileType::Directory) {
        errno = ENOTDIR;
        return std::nullopt;
      }
      return Resolved{at, std::string(part), next};
    }
    if (next->type != HostFileType::Directory) {
      errno = ENOTDIR;
      return std::nullopt;
    }
    at = std::move(next);
  }
  return std::nullopt;
}

// Runs through the same call the program uses, so it leaves a MakeDirectory entry in changes(),
// unlike add_file and add_symbolic_link. Call clear_changes() after setting up if a test inspects
// the list.
bool MemoryHostSystem::add_directory(const std::string& path) {
  return do_make_directory_at(kWorkingDirectory, path, 0777) == 0;
}

bool MemoryHostSystem::add_file(const std::string& path, std::shared_ptr<const Bytes> bytes) {
  const std::optional<Resolved> where = resolve(kWorkingDirectory, path, false);
  // A link at the end is not followed, so even a dangling one counts as taken. The name ".." can
  // arrive with a null node when the directory's parent has been removed, and it must not become a
  // child's name.
  if (!where || where->node || where->name == "." || where->name == "..") return false;
  auto node = make_node(HostFileType::Regular);
  node->data = std::move(bytes);
  // make_node set this flag for its own buffer, now replaced by the caller's. Clearing it makes
  // write_bytes copy before it changes anything.
  node->owns_data = false;
  where->parent->children.emplace(where->name, std::move(node));
  return true;
}

bool MemoryHostSystem::add_file(const std::string& path, const Bytes& bytes) {
  return add_file(path, std::make_shared<const Bytes>(bytes));
}

bool MemoryHostSystem::add_symbolic_link(const std::string& path, const std::string& target) {
  const std::optional<Resolved> where = resolve(kWorkingDirectory, path, false);
  // The target is stored unresolved and may dangle or loop. An empty one is refused because
  // resolve_from takes its last character.
  if (!where || where->node || target.empty()) return false;
  auto node = make_node(HostFileType::SymbolicLink);
  node->target = target;
  where->parent->children.emplace(where->name, std::move(node));
  return true;
}

// Takes a link away, not what it points to, and records no change. Nodes still open, or serving as
// working directory, live on until they are let go. A path ending in "." or ".." returns false, as
// no child has that name.
bool MemoryHostSystem::remove(const std::string& path) {
  const std::optional<Resolved> where = resolve(kWorkingDirectory, path, false);
  if (!where || !where->node || where->node == root_) return false;
  return where->parent->children.erase(where->name) == 1;
}

bool MemoryHostSystem::set_working_directory(const std::string& path) {
  const std::optional<Resolved> where = resolve(kWorkingDirectory, path, true);
  if (!where || !where->node || where->node->type != HostFileType::Directory) return false;
  working_directory_ = where->node;
  return true;
}

// Hands out the file's own buffer, not a copy. While the caller holds it, the next write through a
// descriptor copies first, so the result stays a snapshot of this moment.
std::shared_ptr<const MemoryHostSystem::Bytes> MemoryHostSystem::contents(const std::string& path) const {
  const std::optional<Resolved> where = resolve(kWorkingDirectory, path, true);
  if (!where || !where->node || where->node->type != HostFileType::Regular) return nullptr;
  return where->node->data;
}

std::optional<std::uint64_t> MemoryHostSystem::inode_of(const std::string& path) const {
  const std::optional<Resolved> where = resolve(kWorkingDirectory, path, false);
  if (!where || !where->node) return std::nullopt;
  return where->node->inode;
}

// Links are reported but not followed, so a link to a parent cannot cause endless recursion. The
// visitor must not add or remove names, since the walk is iterating over the same maps.
void MemoryHostSystem::visit(const std::string& path,
                             const std::function<void(const std::string&, HostFileType)>& visitor) const {
  const std::optional<Resolved> where = resolve(kWorkingDirectory, path, true);
  if (!where || !where->node || where->node->type != HostFileType::Directory) return;
  // A std::function rather than a plain lambda, so that the body can call itself by name.
  const std::function<void(const Node&, const std::string&)> walk = [&](const Node& directory,
                                                                        const std::string& prefix) {
    for (const auto& [name, child] : directory.children) {
      const std::string below = prefix + "/" + name;
      visitor(below, child->type);
      if (child->type == HostFileType::Directory) walk(*child, below);
    }
  };
  walk(*where->node, path);
}

// The pointer refers into open_ and holds until that descriptor is closed; opening others does not
// move it.
MemoryHostSystem::OpenFile* MemoryHostSystem::open_file(int fd) {
  const auto found = open_.find(fd);
  if (found == open_.end()) {
    errno = EBADF;
    return nullptr;
  }
  return &found->second;
}

int MemoryHostSystem::do_open_at(int directory, const std::string& path, unsigned flags, unsigned /*mode*/) {
  using namespace host_open;
  const bool create = (flags & kCreate) != 0;
  // kExclusive has no effect without kCreate.
  const bool exclusive = create && (flags & kExclusive) != 0;
  // An exclusive create never follows a link at its end: the link is the
  // name taken.
  const std::optional<Resolved> where = resolve(directory, path, !exclusive && (flags & kNoFollow) == 0);
  if (!where) return -1;
  std::shared_ptr<Node> node = where->node;
  if (node) {
    if (exclusive) {
      errno = EEXIST;
      return -1;
    }
    // Reached only under kNoFollow; otherwise resolve has already gone through the link.
    if (node->type == HostFileType::SymbolicLink) {
      errno = ELOOP;
      return -1;
    }
    if ((flags & kDirectory) && node->type != HostFileType::Directory) {
      errno = ENOTDIR;
      return -1;
    }
    if (node->type == HostFileType::Directory && writes(flags)) {
      errno = EISDIR;
      return -1;
    }
    if (node->type == HostFileType::Regular && (flags & kTruncate) && writes(flags)) {
      if (!node->data->empty()) {
        // A new buffer instead of clearing the old one, which a test or the setup may still share.
        // An empty file keeps its buffer, but the change is recorded either way.
        node->data = std::make_shared<Bytes>();
        node->owns_data = true;
      }
      changes_.push_back({ChangeKind::Truncate, node->inode});
    }
  } else {
    if (!create) {
      errno = ENOENT;
      return -1;
    }
    if (flags & kDirectory) {
      errno = EINVAL;
      return -1;
    }
    node = make_node(HostFileType::Regular);
    where->parent->children.emplace(where->name, node);
    changes_.push_back({ChangeKind::CreateFile, node->inode});
  }
  // Numbers only go up, so a descriptor used after its close gives EBADF instead of reaching a
  // file opened later.
  const int fd = next_fd_++;
  open_.emplace(fd, OpenFile{std::move(node), flags, 0});
  return fd;
}

int MemoryHostSystem::do_close(int fd) {
  if (open_.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

std::int64_t MemoryHostSystem::do_read(int fd, std::span<std::uint8_t> buffer) {
  OpenFile* file = open_file(fd);
  if (file == nullptr) return -1;
  // The shared read makes the mode, type and range checks; only the position is kept here, and it
  // stays put on failure or at the end.
  const std::int64_t got = do_read_at(fd, buffer, file->position);
  if (got > 0) file->position += got;
  return got;
}

std::int64_t MemoryHostSystem::do_read_at(int fd, std::span<std::uint8_t> buffer, std::int64_t position) {
  OpenFile* file = open_file(fd);
  if (file == nullptr) return -1;
  if ((file->flags & host_open::kAccessMask) == host_open::kWrite) {
    errno = EBADF;
    return -1;
  }
  if (file->node->type == HostFileType::Directory) {
    errno = EISDIR;
    return -1;
  }
  if (position < 0) {
    errno = EINVAL;
    return -1;
  }
  const Bytes& data = *file->node->data;
  // Must come before the subtraction below, which would wrap for a position past the end. With 10
  // bytes, position 8 and a buffer of 4, the count is 2.
  if (static_cast<std::uint64_t>(position) >= data.size()) return 0;
  const std::size_t count = std::min(buffer.size(), data.size() - static_cast<std::size_t>(position));
  std::copy_n(data.begin() + position, count, buffer.begin());
  return static_cast<std::int64_t>(count);
}

// Shared by do_write and do_write_at. It moves either all the bytes or none. Directories cannot
// get past the first check, because do_open_at refuses to open them for writing.
std::int64_t MemoryHostSystem::write_bytes(OpenFile& file, std::span<const std::uint8_t> bytes, std::int64_t position) {
  if (!writes(file.flags)) {
    errno = EBADF;
    return -1;
  }
  if (position < 0) {
    errno = EINVAL;
    return -1;
  }
  // Bytes given from outside, or handed out since, are copied at the
  // first write; those made here and held by no one else are changed in
  // place (they were made as non-const Bytes).
  Node& node = *file.node;
  // Several descriptors on one file share the node, not the buffer, so they do not raise the
  // count; a result of contents() does.
  if (!node.owns_data || node.data.use_count() > 1) {
    node.data = std::make_shared<Bytes>(*node.data);
    node.owns_data = true;
  }
  Bytes& data = const_cast<Bytes&>(*node.data);
  const std::size_t end = static_cast<std::size_t>(position) + bytes.size();
  // Writing past the end fills the gap with zeros: 2 bytes at position 10 of a 4-byte file give 12
  // bytes, with 4 to 9 zero.
  if (data.size() < end) data.resize(end);
  std::copy(bytes.begin(), bytes.end(), data.begin() + position);
  changes_.push_back({ChangeKind::Write, file.node->inode, position, bytes.size()});
  return static_cast<std::int64_t>(bytes.size());
}

std::int64_t MemoryHostSystem::do_write(int fd, std::span<const std::uint8_t> bytes) {
  OpenFile* file = open_file(fd);
  if (file == nullptr) return -1;
  const std::int64_t put = write_bytes(*file, bytes, file->position);
  if (put > 0) file->position += put;
  return put;
}

std::int64_t MemoryHostSystem::do_write_at(int fd, std::span<const std::uint8_t> bytes, std::int64_t position) {
  OpenFile* file = open_file(fd);
  if (file == nullptr) return -1;
  return write_bytes(*file, bytes, position);
}

// Going past the end is allowed and does not grow the file; a later write does. In a 100-byte
// file, -10 from the end gives 90. A result below 0 leaves the position unchanged.
std::int64_t MemoryHostSystem::do_seek(int fd, std::int64_t offset, SeekFrom from) {
  OpenFile* file = open_file(fd);
  if (file == nullptr) return -1;
  const std::int64_t size =
      file->node->type == HostFileType::Regular ? static_cast<std::int64_t>(file->node->data->size()) : 0;
  const std::int64_t base = from == SeekFrom::Start ? 0 : from == SeekFrom::Current ? file->position : size;
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  file->position = base + offset;
  return file->position;
}

namespace {

// A template because Node is private to the class: a free function cannot name the type but can
// have it deduced.
template <typename NodeType>
void fill_status(const NodeType& node, HostStatus& status) {
  status.type = node.type;
  status.id = {kMemoryDevice, node.inode};
  status.special_device = 0;
  status.size = node.type == HostFileType::Regular        ? static_cast<std::int64_t>(node.data->size())
                : node.type == HostFileType::SymbolicLink ? static_cast<std::int64_t>(node.target.size())
                                                          : 0;
}

}  // namespace

bool MemoryHostSystem::do_status(int fd, HostStatus& status) {
  const OpenFile* file = open_file(fd);
  if (file == nullptr) return false;
  fill_status(*file->node, status);
  return true;
}

bool MemoryHostSystem::do_status_at(int directory, const std::string& path, bool follow_links, HostStatus& status) {
  const std::optional<Resolved> where = resolve(directory, path, follow_links);
  if (!where) return false;
  // resolve reports a missing last name as success, so the error has to be set here.
  if (!where->node) {
    errno = ENOENT;
    return false;
  }
  fill_status(*where->node, status);
  return true;
}

int MemoryHostSystem::do_make_directory_at(int directory, const std::string& path, unsigned /*mode*/) {
  const std::optional<Resolved> where = resolve(directory, path, false);
  if (!where) return -1;
  if (where->node) {
    errno = EEXIST;
    return -1;
  }
  auto node = make_node(HostFileType::Directory);
  // Without this, ".." inside the new directory would find nothing.
  node->parent = where->parent;
  changes_.push_back({ChangeKind::MakeDirectory, node->inode});
  where->parent->children.emplace(where->name, std::move(node));
  return 0;
}

int MemoryHostSystem::do_rename_at(int from_directory, const std::string& from, int to_directory,
                                   const std::string& to) {
  const std::optional<Resolved> source = resolve(from_directory, from, false);
  const std::optional<Resolved> target = resolve(to_directory, to, false);
  if (!source || !target) return -1;
  if (!source->node) {
    errno = ENOENT;
    return -1;
  }
  // Two names that lead to one node: nothing to do, and nothing is recorded.
  if (source->node == target->node) return 0;
  const bool source_is_directory = source->node->type == HostFileType::Directory;
  if (target->node && (target->node->type == HostFileType::Directory) != source_is_directory) {
    errno = source_is_directory ? ENOTDIR : EISDIR;
    return -1;
  }
  if (source_is_directory) {
    errno = EXDEV;  // directories stay where they were made
    return -1;
  }
  changes_.push_back({ChangeKind::Rename, source->node->inode});
  std::shared_ptr<Node> moved = source->node;
  source->parent->children.erase(source->name);
  // Replaces an existing target file. Descriptors open on the replaced file keep its old node and
  // bytes.
  target->parent->children.insert_or_assign(target->name, std::move(moved));
  return 0;
}

int MemoryHostSystem::do_remove_at(int directory, const std::string& path) {
  const std::optional<Resolved> where = resolve(directory, path, false);
  if (!where) return -1;
  if (!where->node) {
    errno = ENOENT;
    return -1;
  }
  // A link to a directory is a link here, since the last one is not followed, and can be removed.
  if (where->node->type == HostFileType::Directory) {
    errno = EISDIR;
    return -1;
  }
  changes_.push_back({ChangeKind::Remove, where->node->inode});
  where->parent->children.erase(where->name);
  return 0;
}

int MemoryHostSystem::do_make_blocking(int fd) { return open_file(fd) != nullptr ? 0 : -1; }

// The files in memory keep no times: setting one changes nothing.
int MemoryHostSystem::do_set_modification_time(int fd, std::time_t /*moment*/) {
  return open_file(fd) != nullptr ? 0 : -1;
}

int MemoryHostSystem::do_set_length(int fd, std::int64_t length) {
  OpenFile* file = open_file(fd);
  if (file == nullptr) return -1;
  if (!writes(file->flags) || file->node->type != HostFileType::Regular) {
    errno = EINVAL;
    return -1;
  }
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  Node& node = *file->node;
  if (!node.owns_data || node.data.use_count() > 1) {
    node.data = std::make_shared<Bytes>(*node.data);
    node.owns_data = true;
  }
  const_cast<Bytes&>(*node.data).resize(static_cast<std::size_t>(length));
  changes_.push_back({ChangeKind::Truncate, node.inode, length});
  return 0;
}

bool MemoryHostSystem::do_list_directory(int fd, std::vector<HostDirectoryEntry>& entries) {
  const OpenFile* file = open_file(fd);
  if (file == nullptr) return false;
  if (file->node->type != HostFileType::Directory) {
    errno = ENOTDIR;
    return false;
  }
  // Appends in name order without clearing entries first, and gives no "." or "..".
  for (const auto& [name, child] : file->node->children) entries.push_back({name, child->type});
  return true;
}

std::optional<HostFileId> MemoryHostSystem::do_loop_backing_file(int /*fd*/) { return std::nullopt; }

}  // namespace velmar::testing
