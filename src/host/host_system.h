// The one door to the host's files and directories: every open, transfer,
// status and directory call of the program goes through the current
// HostSystem, so that a test or a fuzz target can put another host behind
// it (one in memory, one that makes a chosen call fail).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmar {

// What kind of file a name leads to.
enum class HostFileType { Regular, Directory, SymbolicLink, BlockDevice, CharacterDevice, Fifo, Socket, Unknown };

// Device and inode: one host file, whatever it is called.
struct HostFileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const HostFileId&, const HostFileId&) = default;
};

struct HostStatus {
  HostFileType type = HostFileType::Unknown;
  HostFileId id;
  std::uint64_t special_device = 0;  // the device number of a device node
  std::int64_t size = 0;
};

// One name of a directory with the type the directory gives for it
// (Unknown where the directory does not tell).
struct HostDirectoryEntry {
  std::string name;
  HostFileType type = HostFileType::Unknown;
};

// The flags of an open: one access mode and any of the others.
namespace host_open {
inline constexpr unsigned kRead = 0;
inline constexpr unsigned kWrite = 1;
inline constexpr unsigned kReadWrite = 2;
inline constexpr unsigned kAccessMask = 3;
inline constexpr unsigned kCreate = 1u << 2;
inline constexpr unsigned kExclusive = 1u << 3;
inline constexpr unsigned kTruncate = 1u << 4;
inline constexpr unsigned kNoFollow = 1u << 5;  // the last component must not be a link
inline constexpr unsigned kDirectory = 1u << 6;
inline constexpr unsigned kNonBlocking = 1u << 7;
inline constexpr unsigned kSync = 1u << 8;
inline constexpr unsigned kNoControllingTerminal = 1u << 9;
// Around the host's page cache: each transfer reaches the device as the
// sectors it names, its offset, size and buffer aligned to the device's
// blocks.
inline constexpr unsigned kDirect = 1u << 10;
}  // namespace host_open

// Stands for the working directory where a call takes a directory.
inline constexpr int kWorkingDirectory = -100;

enum class SeekFrom { Start, Current, End };

// Every call returns -1 (or false, or empty) and sets errno when it fails,
// as the POSIX calls do. Opens and transfers are made again while the host
// answers EINTR, here and nowhere else (never a close: its descriptor is
// gone whatever it answers); an implementation overrides the do_ calls.
class HostSystem {
 public:
  virtual ~HostSystem() = default;

  int open_at(int directory, const std::string& path, unsigned flags, unsigned mode = 0666);
  int close(int fd) { return do_close(fd); }
  // One transfer of at most buffer.size() bytes: the count moved, 0 at the
  // end of the file, -1 on an error.
  std::int64_t read(int fd, std::span<std::uint8_t> buffer);
  std::int64_t read_at(int fd, std::span<std::uint8_t> buffer, std::int64_t position);
  std::int64_t write(int fd, std::span<const std::uint8_t> bytes);
  std::int64_t write_at(int fd, std::span<const std::uint8_t> bytes, std::int64_t position);
  std::int64_t seek(int fd, std::int64_t offset, SeekFrom from) { return do_seek(fd, offset, from); }
  bool status(int fd, HostStatus& status) { return do_status(fd, status); }
  bool status_at(int directory, const std::string& path, bool follow_links, HostStatus& status) {
    return do_status_at(directory, path, follow_links, status);
  }
  int make_directory_at(int directory, const std::string& path, unsigned mode = 0777) {
    return do_make_directory_at(directory, path, mode);
  }
  // Gives the file at from the name to (in one step: whatever held that
  // name is replaced, and no moment sees neither file under it).
  int rename_at(int from_directory, const std::string& from, int to_directory, const std::string& to) {
    return do_rename_at(from_directory, from, to_directory, to);
  }
  // Removes a name that is not a directory's.
  int remove_at(int directory, const std::string& path) { return do_remove_at(directory, path); }
  // Clears the non-blocking flag the file was opened with.
  int make_blocking(int fd) { return do_make_blocking(fd); }
  // Sets the open file's modification time (whole seconds); its access
  // time stays as it is.
  int set_modification_time(int fd, std::time_t moment) { return do_set_modification_time(fd, moment); }
  // Sets the open file's length: cut, or extended with a hole that reads
  // as zeros and takes no space until it is written.
  int set_length(int fd, std::int64_t length) { return do_set_length(fd, length); }
  // Every name of the open directory ("." and ".." left out), in the
  // host's order.
  bool list_directory(int fd, std::vector<HostDirectoryEntry>& entries) { return do_list_directory(fd, entries); }
  // The file a loop device reads and writes, when fd is one that has a
  // file bound to it.
  std::optional<HostFileId> loop_backing_file(int fd) { return do_loop_backing_file(fd); }

 protected:
  virtual int do_open_at(int directory, const std::string& path, unsigned flags, unsigned mode) = 0;
  virtual int do_close(int fd) = 0;
  virtual std::int64_t do_read(int fd, std::span<std::uint8_t> buffer) = 0;
  virtual std::int64_t do_read_at(int fd, std::span<std::uint8_t> buffer, std::int64_t position) = 0;
  virtual std::int64_t do_write(int fd, std::span<const std::uint8_t> bytes) = 0;
  virtual std::int64_t do_write_at(int fd, std::span<const std::uint8_t> bytes, std::int64_t position) = 0;
  virtual std::int64_t do_seek(int fd, std::int64_t offset, SeekFrom from) = 0;
  virtual bool do_status(int fd, HostStatus& status) = 0;
  virtual bool do_status_at(int directory, const std::string& path, bool follow_links, HostStatus& status) = 0;
  virtual int do_make_directory_at(int directory, const std::string& path, unsigned mode) = 0;
  virtual int do_rename_at(int from_directory, const std::string& from, int to_directory, const std::string& to) = 0;
  virtual int do_remove_at(int directory, const std::string& path) = 0;
  virtual int do_make_blocking(int fd) = 0;
  virtual int do_set_modification_time(int fd, std::time_t moment) = 0;
  virtual int do_set_length(int fd, std::int64_t length) = 0;
  virtual bool do_list_directory(int fd, std::vector<HostDirectoryEntry>& entries) = 0;
  virtual std::optional<HostFileId> do_loop_backing_file(int fd) = 0;

  friend class HostSystemWrapper;
};

// A host system that hands every call on to another one; a test overrides
// the calls it wants to fail.
class HostSystemWrapper : public HostSystem {
 public:
  explicit HostSystemWrapper(HostSystem& inner) : inner_(inner) {}

 protected:
  int do_open_at(int directory, const std::string& path, unsigned flags, unsigned mode) override {
    return inner_.do_open_at(directory, path, flags, mode);
  }
  int do_close(int fd) override { return inner_.do_close(fd); }
  std::int64_t do_read(int fd, std::span<std::uint8_t> buffer) override { return inner_.do_read(fd, buffer); }
  std::int64_t do_read_at(int fd, std::span<std::uint8_t> buffer, std::int64_t position) override {
    return inner_.do_read_at(fd, buffer, position);
  }
  std::int64_t do_write(int fd, std::span<const std::uint8_t> bytes) override { return inner_.do_write(fd, bytes); }
  std::int64_t do_write_at(int fd, std::span<const std::uint8_t> bytes, std::int64_t position) override {
    return inner_.do_write_at(fd, bytes, position);
  }
  std::int64_t do_seek(int fd, std::int64_t offset, SeekFrom from) override { return inner_.do_seek(fd, offset, from); }
  bool do_status(int fd, HostStatus& status) override { return inner_.do_status(fd, status); }
  bool do_status_at(int directory, const std::string& path, bool follow_links, HostStatus& status) override {
    return inner_.do_status_at(directory, path, follow_links, status);
  }
  int do_make_directory_at(int directory, const std::string& path, unsigned mode) override {
    return inner_.do_make_directory_at(directory, path, mode);
  }
  int do_rename_at(int from_directory, const std::string& from, int to_directory, const std::string& to) override {
    return inner_.do_rename_at(from_directory, from, to_directory, to);
  }
  int do_remove_at(int directory, const std::string& path) override { return inner_.do_remove_at(directory, path); }
  int do_make_blocking(int fd) override { return inner_.do_make_blocking(fd); }
  int do_set_modification_time(int fd, std::time_t moment) override {
    return inner_.do_set_modification_time(fd, moment);
  }
  int do_set_length(int fd, std::int64_t length) override { return inner_.do_set_length(fd, length); }
  bool do_list_directory(int fd, std::vector<HostDirectoryEntry>& entries) override {
    return inner_.do_list_directory(fd, entries);
  }
  std::optional<HostFileId> do_loop_backing_file(int fd) override { return inner_.do_loop_backing_file(fd); }

  HostSystem& inner() { return inner_; }

 private:
  HostSystem& inner_;
};

// True when the status is that of a loop device (which may have a file
// bound to it).
bool is_loop_device(const HostStatus& status);

// The real host: POSIX calls, every descriptor opened close-on-exec.
HostSystem& posix_host_system();

// The host system every call of the program goes through: the POSIX one,
// unless a ScopedHostSystem has put another in its place.
HostSystem& host_system();

class ScopedHostSystem {
 public:
  explicit ScopedHostSystem(HostSystem& replacement);
  ~ScopedHostSystem();
  ScopedHostSystem(const ScopedHostSystem&) = delete;
  ScopedHostSystem& operator=(const ScopedHostSystem&) = delete;

 private:
  HostSystem* previous_;
};

}  // namespace velmar
