// Host files as the commands use them: binary, unbuffered, every transfer
// looped until all of it has arrived so that a short write is seen at once.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/host_system.h"

namespace velmar {

class HostDirectory;

enum class FileMode {
  Read,             // "rb": an existing file, read only
  Update,           // "r+b": an existing file, read and write
  Create,           // "w+b": created or truncated, read and write
  CreateWriteOnly,  // "wb": created or truncated, write only
  CreateNew,        // created exclusively: fails when the name exists, links are not followed
};

class ReplacingFile;

class HostFile {
 public:
  HostFile() = default;
  ~HostFile();
  HostFile(HostFile&& other) noexcept;
  HostFile& operator=(HostFile&& other) noexcept;
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  // Empty when the file cannot be opened; errno tells why. The open never
  // waits (for the other end of a FIFO); a directory is never opened, nor
  // a FIFO as a Create file, which is read back. While a
  // ScopedOpenDirectory holds the path's directory, the file is opened
  // relative to it.
  static std::optional<HostFile> open(const std::string& path, FileMode mode);
  // The same, for a name relative to an open directory.
  static std::optional<HostFile> open_at(const HostDirectory& directory, const std::string& name, FileMode mode);
  // Opens with exactly the host_open flags given, nothing refused: for
  // callers that judge the file themselves (the disk layer's devices).
  static std::optional<HostFile> open_with_flags(const std::string& path, unsigned flags);

  bool is_open() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }

  // Reads up to buffer.size() bytes, fewer only at the end of the file.
  // Returns the number read, or -1 on an error.
  std::int64_t read(std::span<std::uint8_t> buffer);
  // True when the whole buffer was read; false on an error or at an end of
  // the file that comes first.
  bool read_exactly(std::span<std::uint8_t> buffer);
  // Reads up to buffer.size() bytes from position, leaving the file's
  // position where it was. Returns the number read before the end of the
  // file or an error: the bytes before a failed read are kept.
  std::size_t read_at(std::int64_t position, std::span<std::uint8_t> buffer) const;
  // True when every byte has been written.
  bool write(std::span<const std::uint8_t> bytes);
  // One transfer at position, as the host makes it (a device moves a run
  // of sectors whole or not at all): the count moved, or -1.
  std::int64_t read_once_at(std::int64_t position, std::span<std::uint8_t> buffer);
  std::int64_t write_once_at(std::int64_t position, std::span<const std::uint8_t> bytes);

  bool seek(std::int64_t offset);
  // Moves to the end; the position there, or -1.
  std::int64_t seek_end();
  // The current position, or -1.
  std::int64_t tell() const;

  // True when this open file and the file at path are one host file
  // (see is_same_host_file). A missing path is never it.
  bool is_same_file_as(const std::string& path) const;
  // The length of a regular file that has been neither read, written nor
  // moved in since it was opened (so it stands at its start), as its open
  // found it; empty for anything else. Spares a length's look-up the
  // seeks that measure it.
  std::optional<std::int64_t> untouched_length() const;

  // The file's status, or empty (errno tells why).
  std::optional<HostStatus> status() const;

  // Sets the file's modification time; its access time stays as it is.
  bool set_modification_time(std::time_t moment);
  // Sets the file's length (a longer file reads as zeros past the old end).
  bool set_length(std::int64_t length);

  // False when the host reports that the file could not be closed: after
  // writes, a sign that they may not all have arrived.
  bool close();

 private:
  HostFile(HostSystem& system, int fd) : system_(&system), fd_(fd) {}
  static std::optional<HostFile> open_in(int directory, const std::string& path, FileMode mode);
  friend class ReplacingFile;

  HostSystem* system_ = nullptr;
  int fd_ = -1;
  // A regular file's length at its open, until the first transfer or seek
  // moves its position; -1 otherwise.
  std::int64_t untouched_length_ = -1;
};

// A file written to take the place of the one a path names only once it
// is whole. Where the path names a regular file or nothing, the new file
// is made under a temporary name in the path's directory (created
// exclusively; see is_temporary_file_name) and given the path's name by
// put_in_place, in one step; until then the path keeps what it held, and
// a replacement dropped before (the command stopped) removes its
// temporary file. A process killed at any moment leaves at most that
// file, never a file under the path that is cut short. The replacement
// gets the mode a new file gets; a file the run may not write is not
// replaced: the open fails as an open in place would. Where the
// path names anything else (a symbolic link, a device, a FIFO), the file
// is opened in place, as an ordinary open does.
class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile();
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&& other) noexcept;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Opens the file that will take path's place, for mode (Create or
  // CreateWriteOnly: read back or not); empty when it cannot be made
  // (errno tells why). The replacement is recorded in replacing.
  static std::optional<HostFile> open(const std::string& path, FileMode mode, ReplacingFile& replacing);

  // Closes the file open() gave and gives it path's name. True when it has
  // it (at once for a file opened in place); false when the close or the
  // rename fails (errno tells why), and the temporary file is then removed:
  // a file whose last writes the host could not keep never takes the name.
  bool put_in_place(HostFile& file);

 private:
  void remove_temporary();

  std::string path_;
  std::string temporary_;  // empty when nothing waits to be put in place
};

// True for the names replacing files are made under while they are
// written: they begin with "." and end with ".part".
bool is_temporary_file_name(std::string_view name);

// A host file as the same-file checks see it: its device and inode (links
// followed) and, for a loop device, those of the file bound to it, which
// the device stands for.
struct HostFileIdentity {
  HostFileId id;
  std::optional<HostFileId> backing;
};

// The identity of the file at path, or empty when there is none.
std::optional<HostFileIdentity> host_file_identity(const std::string& path);

// One host file: the same device and inode, or a loop device and the file
// bound to it, or two loop devices bound to one file.
bool is_same_host_file(const HostFileIdentity& first, const HostFileIdentity& second);

// True when the two paths name one existing host file.
bool is_same_host_file(const std::string& first, const std::string& second);

// True when path names a directory, links followed.
bool is_host_directory(const std::string& path);

// The path itself, or, where it is a symbolic link, the path of the file
// its chain of links ends at (a file written there is written through the
// link); empty when the chain leads to nothing (errno tells why).
std::optional<std::string> path_through_links(const std::string& path);

}  // namespace velmar
