// A host held in memory: directories, regular files and symbolic links
// behind the host seam, with every change the program makes recorded, so
// that tests and fuzz targets run the commands without touching a disk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host_system.h"

namespace velmar::testing {

class MemoryHostSystem final : public HostSystem {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // One change the program made, in the order made.
  enum class ChangeKind { Write, Truncate, CreateFile, MakeDirectory, Rename, Remove };
  struct Change {
    ChangeKind kind;
    std::uint64_t inode;
    std::int64_t position = 0;
    std::size_t size = 0;
  };

  MemoryHostSystem();
  ~MemoryHostSystem() override;

  // Setting up and looking at the host from outside the program; paths
  // are absolute or relative to the working directory. Each returns false
  // when the path cannot be made (its parent is missing, the name taken).
  bool add_directory(const std::string& path);
  // The file shares the bytes until the program writes to it.
  bool add_file(const std::string& path, std::shared_ptr<const Bytes> bytes);
  bool add_file(const std::string& path, const Bytes& bytes);
  bool add_symbolic_link(const std::string& path, const std::string& target);
  // Removes the name and everything below it.
  bool remove(const std::string& path);
  bool set_working_directory(const std::string& path);

  // The bytes of the regular file at path (links followed), or null.
  std::shared_ptr<const Bytes> contents(const std::string& path) const;
  // The inode of what path names (the last link not followed), or empty.
  std::optional<std::uint64_t> inode_of(const std::string& path) const;
  // Every name below the directory at path, depth first in name order:
  // its path (path + "/" + names) and its type.
  void visit(const std::string& path, const std::function<void(const std::string&, HostFileType)>& visitor) const;

  const std::vector<Change>& changes() const { return changes_; }
  void clear_changes() { changes_.clear(); }
  // The number of descriptors the program holds open.
  std::size_t open_count() const { return open_.size(); }

 protected:
  int do_open_at(int directory, const std::string& path, unsigned flags, unsigned mode) override;
  int do_close(int fd) override;
  std::int64_t do_read(int fd, std::span<std::uint8_t> buffer) override;
  std::int64_t do_read_at(int fd, std::span<std::uint8_t> buffer, std::int64_t position) override;
  std::int64_t do_write(int fd, std::span<const std::uint8_t> bytes) override;
  std::int64_t do_write_at(int fd, std::span<const std::uint8_t> bytes, std::int64_t position) override;
  std::int64_t do_seek(int fd, std::int64_t offset, SeekFrom from) override;
  bool do_status(int fd, HostStatus& status) override;
  bool do_status_at(int directory, const std::string& path, bool follow_links, HostStatus& status) override;
  int do_make_directory_at(int directory, const std::string& path, unsigned mode) override;
  int do_rename_at(int from_directory, const std::string& from, int to_directory, const std::string& to) override;
  int do_remove_at(int directory, const std::string& path) override;
  int do_make_blocking(int fd) override;
  int do_set_modification_time(int fd, std::time_t moment) override;
  int do_set_length(int fd, std::int64_t length) override;
  bool do_list_directory(int fd, std::vector<HostDirectoryEntry>& entries) override;
  std::optional<HostFileId> do_loop_backing_file(int fd) override;

 private:
  struct Node {
    HostFileType type = HostFileType::Regular;
    std::uint64_t inode = 0;
    std::shared_ptr<const Bytes> data;  // a regular file's bytes
    bool owns_data = false;             // made here, not const, shared with no one else
    std::map<std::string, std::shared_ptr<Node>, std::less<>> children;  // a directory's names
    std::weak_ptr<Node> parent;                                          // a directory's parent; the root's is itself
    std::string target;                                                  // a link's target
  };
  struct OpenFile {
    std::shared_ptr<Node> node;
    unsigned flags = 0;
    std::int64_t position = 0;
  };
  // Where a path leads: the directory holding its last name, the name,
  // and what the name is (null when nothing is there yet).
  struct Resolved {
    std::shared_ptr<Node> parent;
    std::string name;
    std::shared_ptr<Node> node;
  };

  std::shared_ptr<Node> make_node(HostFileType type);
  std::optional<Resolved> resolve(int directory, const std::string& path, bool follow_last) const;
  std::optional<Resolved> resolve_from(std::shared_ptr<Node> start, const std::string& path, bool follow_last,
                                       int& links_left) const;
  OpenFile* open_file(int fd);
  std::int64_t write_bytes(OpenFile& file, std::span<const std::uint8_t> bytes, std::int64_t position);

  std::shared_ptr<Node> root_;
  std::shared_ptr<Node> working_directory_;
  std::unordered_map<int, OpenFile> open_;
  int next_fd_ = 1000;
  std::uint64_t next_inode_ = 1;
  std::vector<Change> changes_;
};

}  // namespace velmar::testing
