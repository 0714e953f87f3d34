// velmar-faultfs: a FUSE file system of one read-only file, "disk", holding
// an image's bytes, whose chosen 512-byte sectors fail every read with an
// I/O error. A loop device over it is a block device with bad sectors: the
// tests and benchmarks of the rescue copy read one through the host's
// block layer. Reads reach the file as asked (no page cache of its own),
// and each is counted.
//
//   velmar-faultfs IMAGE MOUNTPOINT STATS [LBA...]
//
// Runs in the foreground until MOUNTPOINT is unmounted, then writes STATS:
// "reads N", "sectors N" (sectors served), "failed N" (reads refused).
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr off_t kSector = 512;

struct Served {
  std::vector<char> bytes;
  std::set<off_t> bad;
  std::string stats;
  unsigned long reads = 0;
  unsigned long sectors = 0;
  unsigned long failed = 0;
};

Served served;

int get_attributes(const char* path, struct stat* status, fuse_file_info* /*file*/) {
  std::memset(status, 0, sizeof *status);
  if (std::strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, "/disk") != 0) return -ENOENT;
  status->st_mode = S_IFREG | 0444;
  status->st_nlink = 1;
  status->st_size = static_cast<off_t>(served.bytes.size());
  return 0;
}

int open_file(const char* path, fuse_file_info* file) {
  if (std::strcmp(path, "/disk") != 0) return -ENOENT;
  if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  file->direct_io = 1;
  return 0;
}

int read_file(const char* /*path*/, char* buffer, size_t size, off_t offset, fuse_file_info* /*file*/) {
  ++served.reads;
  const auto length = static_cast<off_t>(served.bytes.size());
  if (offset >= length) return 0;
  const off_t end = std::min<off_t>(offset + static_cast<off_t>(size), length);
  for (off_t sector = offset / kSector; sector * kSector < end; ++sector) {
    if (served.bad.count(sector) != 0) {
      ++served.failed;
      return -EIO;
    }
  }
  std::memcpy(buffer, served.bytes.data() + offset, static_cast<size_t>(end - offset));
  served.sectors += static_cast<unsigned long>((end - offset + kSector - 1) / kSector);
  return static_cast<int>(end - offset);
}

void destroy(void* /*data*/) {
  std::ofstream out(served.stats);
  out << "reads " << served.reads << "\nsectors " << served.sectors << "\nfailed " << served.failed << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: velmar-faultfs IMAGE MOUNTPOINT STATS [LBA...]\n");
    return 2;
  }
  std::ifstream image(argv[1], std::ios::binary);
  if (!image) {
    std::fprintf(stderr, "velmar-faultfs: cannot read %s\n", argv[1]);
    return 1;
  }
  served.bytes.assign(std::istreambuf_iterator<char>(image), std::istreambuf_iterator<char>());
  // The file system runs from "/": a relative name is made whole first.
  served.stats = argv[3];
  if (served.stats.empty() || served.stats[0] != '/') {
    char* here = getcwd(nullptr, 0);
    if (here != nullptr) served.stats = std::string(here) + "/" + served.stats;
    std::free(here);
  }
  for (int i = 4; i < argc; ++i) served.bad.insert(std::strtol(argv[i], nullptr, 10));

  fuse_operations operations{};
  operations.getattr = get_attributes;
  operations.open = open_file;
  operations.read = read_file;
  operations.destroy = destroy;
  // Foreground, one thread, other users (the loop driver's opener) allowed.
  char program[] = "velmar-faultfs";
  char foreground[] = "-f";
  char single[] = "-s";
  char options[] = "-o";
  char allow[] = "allow_other,ro";
  char* fuse_arguments[] = {program, foreground, single, options, allow, argv[2], nullptr};
  return fuse_main(6, fuse_arguments, &operations, nullptr);
}
