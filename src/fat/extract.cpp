// The extraction of every file of an image into a host directory tree (-x),
// with the extraction handler that the walk and the salvage scan call.
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <string>

#include "base/fatal.h"
#include "fat/fat.h"
#include "fat/walk.h"
#include "image/names.h"

namespace velmar {

namespace {

// Files are copied in chunks of this size: a file that runs past the end
// of the image keeps the whole chunks read before the short one.
constexpr std::int64_t kCopyChunkSize = 8192;

// Anything of that name, a dangling link included, takes the name.
bool host_name_taken(const std::string& path) { return host_name_exists(path); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void extract_files(Context& context, const std::string& image_name, const std::string& destination) {
  if (!directory_exists(destination)) {
    stop_with_error(5601, "specified directory <%s> does not exist", destination.c_str());
  }
  check_dos_file_name(image_name);
  ImageFile image;
  open_volume_image(context.console, image, image_name, Command::Extract, FileMode::Update, 5603, 5604);
  FatVolume volume(context.console, image, destination);
  walk_volume(volume);
}

void pick_host_file_name(Console& console, std::string& host_file, std::size_t name_start) {
  while (host_name_taken(host_file)) {
    console.print("VLM5504W  File already exists <%s>\n", host_file.c_str());
    const std::size_t dot = host_file.find('.', name_start);
    if (dot == std::string::npos) {
      host_file += ".001";
      continue;
    }
    if (dot + 3 < host_file.size() && is_digit(host_file[dot + 1]) && is_digit(host_file[dot + 2]) &&
        is_digit(host_file[dot + 3])) {
      const int n = (host_file[dot + 1] - '0') * 100 + (host_file[dot + 2] - '0') * 10 + (host_file[dot + 3] - '0');
      // Three digits hold no number past 999.
      if (n == 999) stop_with_error(5512, "no free file name for <%s>", host_file.c_str());
      host_file[dot + 1] = static_cast<char>('0' + (n + 1) / 100);
      host_file[dot + 2] = static_cast<char>('0' + ((n + 1) / 10) % 10);
      host_file[dot + 3] = static_cast<char>('0' + (n + 1) % 10);
      continue;
    }
    host_file.resize(dot + 1);
    host_file += "001";
  }
}

void extract_entry(FatVolume& volume, const DirectoryEntry& entry, const PendingDirectory& directory) {
  if (entry.is_dot_entry()) return;
  std::string name;
  append_entry_name(entry, name);
  if (entry.has(EntryAttribute::Directory)) {
    queue_pending_directory(volume, entry, directory);
    return;
  }
  if (entry.size == 0) return;

  ImageFile& image = volume.image;
  const std::string host_directory = host_directory_for(volume, directory);
  ensure_host_directory(volume, host_directory, 5503);
  std::string host_file = host_directory + "/";
  const std::size_t name_start = host_file.size();
  host_file += host_name_for(name);
  pick_host_file_name(volume.console, host_file, name_start);
  volume.console.print("VLM5505I  Extracting <%s:%s%s> = <%s>\n", image.name.c_str(), directory.path.c_str(),
                       name.c_str(), host_file.c_str());

  const std::int32_t start = cluster_position(image, entry.first_cluster);
  if (start > image.length) {
    volume.console.print("VLM5506E  Position %ld not valid (%d*%d)+%d\n", static_cast<long>(start),
                         static_cast<int>(static_cast<std::int16_t>(entry.first_cluster)),
                         static_cast<int>(image.cluster_size), static_cast<int>(image.cluster_base));
    volume.console.print("VLM5507E  file <%s> is skipped\n", host_file.c_str());
    return;
  }
  // Created exclusively and not through a link: nothing that exists is
  // ever changed.
  auto output = HostFile::open(host_file, FileMode::CreateNew);
  if (!output) stop_with_error(5508, "opening file <%s> for writing", host_file.c_str());

  if (entry.size <= 0) return;
  const std::int64_t size = entry.size;
  const std::int64_t available = std::max<std::int64_t>(static_cast<std::int64_t>(image.length) - start, 0);
  const auto data = read_image_at(volume, start, static_cast<std::size_t>(std::min(size, available)), volume.copy_buffer);
  const auto got = static_cast<std::int64_t>(data.size());
  // A run that goes past the end of the image keeps the whole chunks read
  // before the short one.
  const std::int64_t written = got >= size ? size : got / kCopyChunkSize * kCopyChunkSize;
  if (written > 0 && !output->write(data.first(static_cast<std::size_t>(written)))) {
    stop_with_error(5511, "writing file <%s> at position %ld", host_file.c_str(), static_cast<long>(start));
  }
  if (written < size) {
    stop_with_error(5510, "read error extracting file at position %ld(len=%d)", static_cast<long>(start),
                    static_cast<int>(std::min(kCopyChunkSize, size - written)));
  }
}

}  // namespace velmar
