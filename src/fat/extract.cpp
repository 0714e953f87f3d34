// The extraction of every file of an image into a host directory tree (-x),
// with the extraction handler that the walk and the salvage scan call.
#include "fat/extract.h"

#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <string>

#include "base/fatal.h"
#include "fat/fat.h"
#include "fat/walk.h"
#include "host/host_path.h"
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
  FatVolume volume(context.console, image);
  ExtractionVisitor extraction(volume, destination);
  walk_volume(volume, extraction);
}

std::string host_name_for(const std::string& fat_name) {
  std::string host = fat_name;
  std::replace(host.begin(), host.end(), '/', '_');
  std::replace(host.begin(), host.end(), '\\', '_');
  return host;
}

std::string host_path_below(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : join_host_path(directory, name);
}

std::string ExtractionVisitor::host_directory_for(const PendingDirectory& directory) const {
  const std::string& name = volume_.image.name;
  const std::size_t slash = name.rfind('/');
  const std::string image_component = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string path = host_path_below(destination_, image_component);
  if (!directory.host_path.empty()) path = host_path_below(path, directory.host_path);
  return path;
}

void ExtractionVisitor::ensure_host_directory(const std::string& host_directory, int error_number) {
  if (host_directory == ensured_host_directory_) return;
  if (!directory_exists(host_directory)) {
    const std::uint16_t code = create_directory(host_directory);
    if (code != 0) stop_with_error(error_number, "%04X creating directory <%s>", code, host_directory.c_str());
  }
  ensured_host_directory_ = host_directory;
}

void ExtractionVisitor::begin_directory(const PendingDirectory& directory) {
  ensure_host_directory(host_directory_for(directory), 5205);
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

void ExtractionVisitor::visit_entry(const DirectoryEntry& entry, const PendingDirectory& directory) {
  // Directories are the walk's to queue; "." and ".." are no files.
  if (entry.is_dot_entry() || entry.has(EntryAttribute::Directory) || entry.size == 0) return;
  std::string name;
  append_entry_name(entry, name);

  FatVolume& volume = volume_;
  ImageFile& image = volume.image;
  const std::string host_directory = host_directory_for(directory);
  ensure_host_directory(host_directory, 5503);
  std::string host_file = host_directory + "/";
  const std::size_t name_start = host_file.size();
  host_file += host_name_for(name);
  pick_host_file_name(volume.console, host_file, name_start);
  volume.console.print("VLM5505I  Extracting <%s:%s%s> = <%s>\n", image.name.c_str(), directory.path.c_str(),
                       name.c_str(), host_file.c_str());

  const std::int32_t start = cluster_position(image, entry.first_cluster);
  // A file whose run would pass the image's end is skipped like one that
  // starts beyond it: only the salvage scan meets one (the validity test
  // keeps them from the walk), and one damaged record must not end the
  // scan for every file after it.
  const bool runs_past_end = start + static_cast<std::int64_t>(entry.size) > image.length;
  if (start > image.length || runs_past_end) {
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
  const auto data = read_image_at(volume, start, static_cast<std::size_t>(std::min(size, available)), copy_buffer_);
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
