// Host files as the commands use them: binary, unbuffered, every transfer
// looped until all of it has arrived so that a short write is seen at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velmar {

enum class FileMode {
  Read,             // "rb": an existing file, read only
  Update,           // "r+b": an existing file, read and write
  Create,           // "w+b": created or truncated, read and write
  CreateWriteOnly,  // "wb": created or truncated, write only
  CreateNew,        // created exclusively: fails when the name exists, links are not followed
};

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
  // a FIFO as a Create file, which is read back.
  static std::optional<HostFile> open(const std::string& path, FileMode mode);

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

  bool seek(std::int64_t offset);
  // Moves to the end; the position there, or -1.
  std::int64_t seek_end();
  // The current position, or -1.
  std::int64_t tell() const;

  // True when this open file and the file at path are one host file
  // (same device and inode, links followed). A missing path is never it.
  bool is_same_file_as(const std::string& path) const;

  bool close();

 private:
  explicit HostFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// True when the two paths name one existing host file.
bool is_same_host_file(const std::string& first, const std::string& second);

}  // namespace velmar
