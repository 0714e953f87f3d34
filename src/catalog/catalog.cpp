// The image catalogue: a breadth-first walk over a host directory tree
// that prints one line per file from its native header (-l) or lists the
// contents of every image in it (-m).
#include "catalog/catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "fat/fat.h"
#include "base/bytes.h"
#include "image/image_file.h"

namespace velmar {

namespace {

// The walk of one run: the command and the directories still to be
// scanned. A directory leaves the queue when its scan begins, so memory
// follows the breadth of the tree, not its size.
struct Catalogue {
  Context& context;
  Command code;
  std::deque<std::string> queue;
  std::array<std::uint8_t, kHeaderSize> header{};
};

// Whether a directory was named by the user (a link to it is followed) or
// found by the walk (a link is never descended).
enum class DirectoryOrigin { Operand, Queued };

// One entry of a directory search, as the catalogue sees it.
struct SearchEntry {
  std::string name;
  bool is_directory;
};

// An open descriptor, closed whatever happens.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// What a directory entry is for the catalogue: a directory only when it is
// one itself, a file when it is or leads to a regular file; anything else
// (links to directories, dangling links, FIFOs, sockets, devices) is passed
// over, as a DOS directory search yields only files and directories.
enum class EntryType { Directory, File, Other };

EntryType entry_type(int directory_fd, const char* name, unsigned char d_type) {
  struct stat status {};
  switch (d_type) {
    case DT_DIR: return EntryType::Directory;
    case DT_REG: return EntryType::File;
    case DT_LNK: break;
    case DT_UNKNOWN:
      if (::fstatat(directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::Other;
      if (S_ISDIR(status.st_mode)) return EntryType::Directory;
      if (S_ISREG(status.st_mode)) return EntryType::File;
      if (!S_ISLNK(status.st_mode)) return EntryType::Other;
      break;
    default: return EntryType::Other;
  }
  if (::fstatat(directory_fd, name, &status, 0) != 0) return EntryType::Other;
  return S_ISREG(status.st_mode) ? EntryType::File : EntryType::Other;
}

std::string search_pattern(const std::optional<std::string>& directory) { return join_host_path(directory, "*.*"); }

int open_directory_at(int base_fd, const char* path, int flags) {
  int fd;
  do {
    fd = ::openat(base_fd, path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A path too long for the host to take whole is opened one component at a
// time, each relative to the one before, links followed on the way as the
// host would follow them; flags apply to the last component.
int open_long_directory(const std::string& path, int flags) {
  const int step_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int fd = open_directory_at(AT_FDCWD, path.front() == '/' ? "/" : ".", step_flags);
  std::size_t start = 0;
  while (fd >= 0) {
    while (start < path.size() && path[start] == '/') ++start;
    if (start == path.size()) return fd;
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string component = path.substr(start, end - start);
    const bool last = path.find_first_not_of('/', end) == std::string::npos;
    const int next = open_directory_at(fd, component.c_str(), last ? flags : step_flags);
    ::close(fd);
    fd = next;
    start = end;
  }
  return fd;
}

// Opens the directory for its search; a failure is 6101 with the pattern.
DirHandle open_search(const std::optional<std::string>& directory, DirectoryOrigin origin) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (origin == DirectoryOrigin::Queued) flags |= O_NOFOLLOW;
  const std::string path = directory ? *directory : std::string(".");
  int fd = open_directory_at(AT_FDCWD, path.c_str(), flags);
  if (fd < 0 && errno == ENAMETOOLONG) fd = open_long_directory(path, flags);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    stop_with_error(6101, "the path <%s> does not exist", search_pattern(directory).c_str());
  }
  return DirHandle(dir);
}

// The names of the directory with their types as the directory gives
// them, in ascending byte order of name ("." and ".." left out).
std::vector<std::pair<std::string, unsigned char>> sorted_names(DIR* dir,
                                                                const std::optional<std::string>& directory) {
  std::vector<std::pair<std::string, unsigned char>> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // A directory that fails part way through its listing is not shown
      // as complete.
      if (errno != 0) stop_with_error(6101, "the path <%s> does not exist", search_pattern(directory).c_str());
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(std::string(name), entry->d_type);
  }
  // std::string compares its characters as unsigned bytes.
  std::sort(names.begin(), names.end());
  return names;
}

void queue_subdirectory(Catalogue& catalogue, const std::optional<std::string>& directory, const std::string& name) {
  catalogue.queue.push_back(join_host_path(directory, name));
}

// A directory entry whose name begins with "." is ignored (on a POSIX host
// these are hidden directories); any other is queued. True when the entry
// was a directory.
bool handle_directory_entry(Catalogue& catalogue, const SearchEntry& entry,
                            const std::optional<std::string>& directory) {
  if (!entry.is_directory) return false;
  if (entry.name.front() != '.') queue_subdirectory(catalogue, directory, entry.name);
  return true;
}

// Reads the first 84 bytes of the file into header; the file is opened
// once and closed before the return. nullopt when the name no longer
// leads to a regular file: such an entry is passed over like any other.
std::optional<HeaderFault> read_catalogue_header(int directory_fd, const std::string& name,
                                                 std::span<std::uint8_t> header) {
  // No blocking open and no controlling terminal, should the entry have
  // been replaced by something else since the search.
  int raw_fd;
  do {
    raw_fd = ::openat(directory_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw_fd < 0 && errno == EINTR);
  if (raw_fd < 0) return HeaderFault::FileOpen;
  const UniqueFd fd(raw_fd);

  // The length is only asked for, never used: it comes from the file's
  // status, without reading the file.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return HeaderFault::SeekEnd;
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  if (status.st_size < 0) return HeaderFault::EndPosition;
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return HeaderFault::SeekStart;

  std::size_t done = 0;
  while (done < kHeaderSize) {
    const ssize_t got = ::read(fd.get(), header.data() + done, kHeaderSize - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return HeaderFault::ReadHeader;
    done += static_cast<std::size_t>(got);
  }
  return HeaderFault::None;
}

// -l's work for one entry of the directory open as directory_fd.
void show_image_line(Catalogue& catalogue, int directory_fd, const SearchEntry& entry,
                     const std::optional<std::string>& directory) {
  if (handle_directory_entry(catalogue, entry, directory)) return;
  const std::span<std::uint8_t> header(catalogue.header);
  const std::optional<HeaderFault> fault = read_catalogue_header(directory_fd, entry.name, header);
  if (fault) print_image_line(catalogue.context.console, entry.name, *fault, header);
}

// -m's work for one entry: the contents listing in its catalogue form.
void list_entry_contents(Catalogue& catalogue, const SearchEntry& entry,
                         const std::optional<std::string>& directory) {
  if (handle_directory_entry(catalogue, entry, directory)) return;
  list_image_contents(catalogue.context, join_host_path(directory, entry.name), Command::CatalogueContents);
}

void list_image_directory(Catalogue& catalogue, const std::optional<std::string>& directory,
                          DirectoryOrigin origin) {
  if (directory && catalogue.code == Command::Catalogue) {
    catalogue.context.console.print("Images in Directory <%s>:\n", join_host_path(directory, "").c_str());
  }
  const DirHandle dir = open_search(directory, origin);
  const int directory_fd = ::dirfd(dir.get());
  for (const auto& [name, d_type] : sorted_names(dir.get(), directory)) {
    const EntryType type = entry_type(directory_fd, name.c_str(), d_type);
    if (type == EntryType::Other) continue;
    const SearchEntry entry{name, type == EntryType::Directory};
    if (catalogue.code == Command::Catalogue) {
      show_image_line(catalogue, directory_fd, entry, directory);
    } else {
      list_entry_contents(catalogue, entry, directory);
    }
  }
}

// Scans every queued directory, those queued on the way included.
void list_queued_directories(Catalogue& catalogue) {
  while (!catalogue.queue.empty()) {
    const std::optional<std::string> directory = std::move(catalogue.queue.front());
    catalogue.queue.pop_front();
    list_image_directory(catalogue, directory, DirectoryOrigin::Queued);
  }
}

const char* fault_word(HeaderFault fault) {
  switch (fault) {
    case HeaderFault::FileOpen: return "FILE OPEN";
    case HeaderFault::SeekEnd: return "SEEK 1";
    case HeaderFault::EndPosition: return "SEEK 2";
    case HeaderFault::SeekStart: return "SEEK 3";
    case HeaderFault::ReadHeader: return "READ HEADER";
    case HeaderFault::None: break;
  }
  return "PRIVATE WORD";
}

}  // namespace

std::string join_host_path(const std::optional<std::string>& directory, const std::string& name) {
  return directory ? join_host_path(*directory, name) : name;
}

std::string catalogue_size_text(std::uint32_t data_size) {
  // Sizes are counted in thousands of bytes, as the floppy trade does:
  // 1,474,560 bytes is 1.4M and 737,280 is 737K. Beyond 999,999 K the
  // number of megabytes simply grows wider.
  const std::uint32_t k = data_size / 1000;
  char text[32];
  if (k < 1000) {
    std::snprintf(text, sizeof text, "%3uK", static_cast<unsigned>(k));
  } else {
    std::snprintf(text, sizeof text, "%1u.%1uM", static_cast<unsigned>(k / 1000),
                  static_cast<unsigned>((k % 1000) / 100));
  }
  return text;
}

void print_image_line(Console& console, const std::string& name, HeaderFault fault,
                      std::span<const std::uint8_t> header) {
  if (fault == HeaderFault::None && be16(header, kPrivateWordOffset) == kValidPrivateWord) {
    console.print("%-12s :  %s   %08lX   <%s>\n", name.c_str(),
                  catalogue_size_text(be32(header, kDataSizeOffset)).c_str(),
                  static_cast<unsigned long>(be32(header, kDataChecksumOffset)), header_title(header).c_str());
    return;
  }
  console.print("%-12s :                    %s error\n", name.c_str(), fault_word(fault));
}

void catalogue_images(Context& context, const std::optional<std::string>& directory, Command code) {
  Catalogue catalogue{context, code, {}, {}};
  list_image_directory(catalogue, directory, DirectoryOrigin::Operand);
  list_queued_directories(catalogue);
}

}  // namespace velmar
