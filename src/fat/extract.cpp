// The extraction of every file of an image into a host directory tree (-x),
// with the extraction handler that the walk and the salvage scan call.
#include "fat/extract.h"

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>

#include "base/fatal.h"
#include "fat/fat.h"
#include "fat/record_listing.h"
#include "fat/walk.h"
#include "host/host_path.h"
#include "image/names.h"

namespace velmar {

namespace {

// Files are copied in chunks of this size: of a file that runs past the
// end of the image, the whole chunks read before the short one are written
// (and removed with the file when the run stops).
constexpr std::int64_t kCopyChunkSize = 8192;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The entry's date and time, where they name a moment, become the file's
// modification time. Nothing is printed when the host refuses it: the
// bytes are all there, and the file keeps the time of its writing.
void stamp_host_file(HostFile& file, std::optional<std::time_t> modified) {
  if (modified) (void)file.set_modification_time(*modified);
}

// A file that could not be written whole is removed before the run stops:
// no file shorter than its entry stands under its name, and a rerun writes
// the whole file there rather than beside a fragment.
void remove_cut_file(HostFile& file, const HostDirectory& directory, const std::string& name) {
  (void)file.close();
  (void)directory.remove_file(name);
}

}  // namespace

void open_extraction_image(Context& context, ImageFile& image, const std::string& image_name,
                           const std::string& destination) {
  if (!directory_exists(destination)) {
    stop_with_error(5601, "specified directory <%s> does not exist", destination.c_str());
  }
  check_dos_file_name(image_name);
  // Only read: an image that may not be written (an archive's) is extracted.
  open_volume_image(context.console, image, image_name, KindReport::Print, FileMode::Read, {5603, 5604});
}

void extract_files(Context& context, const std::string& image_name, const std::string& destination) {
  ImageFile image;
  open_extraction_image(context, image, image_name, destination);
  FatVolume volume(context.console, image);
  volume.long_names = long_names_for(context.console, context.options, LongNames::Use::HostFiles);
  ExtractionVisitor extraction(volume, destination);
  extraction.record_into(context.form, context.options);
  walk_volume(volume, extraction);
  extraction.stamp_directories();
}

bool directory_exists(const std::string& path) {
  if (path.size() == 2 && path[1] == ':') return true;
  return is_host_directory(path);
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

ExtractionVisitor::ExtractionVisitor(FatVolume& volume, std::string destination)
    : volume_(volume), destination_(std::move(destination)) {
  const std::string& name = volume_.image.name;
  const std::size_t slash = name.rfind('/');
  image_component_ = slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string ExtractionVisitor::host_directory_text(const std::string& host_path) const {
  std::string path = host_path_below(destination_, image_component_);
  if (!host_path.empty()) path = host_path_below(path, host_path);
  return path;
}

void ExtractionVisitor::stop_creating(const std::string& host_path, int error_number, int code) const {
  stop_with_error(error_number, "%04X creating directory <%s>", static_cast<unsigned>(code & 0xFFFF),
                  host_directory_text(host_path).c_str());
}

const HostDirectory& ExtractionVisitor::parent_directory(const std::string& host_path, int error_number) {
  if (!host_path.empty()) {
    const std::size_t slash = host_path.rfind('/');
    return host_directory(slash == std::string::npos ? std::string() : host_path.substr(0, slash), error_number);
  }
  // The destination operand itself may be a link to a directory.
  if (!destination_directory_) {
    destination_directory_ = HostDirectory::open(destination_.empty() ? "." : destination_, LastLink::Follow);
    if (!destination_directory_) stop_creating(host_path, error_number, errno);
  }
  return *destination_directory_;
}

const HostDirectory& ExtractionVisitor::host_directory(const std::string& host_path, int error_number) {
  if (const auto held = open_.find(host_path); held != open_.end()) return held->second;
  const HostDirectory& parent = parent_directory(host_path, error_number);
  const std::size_t slash = host_path.rfind('/');
  const std::string name = host_path.empty()            ? image_component_
                           : slash == std::string::npos ? host_path
                                                        : host_path.substr(slash + 1);
  // Only a real directory is used: a link in its place is not followed,
  // so nothing is ever written through one.
  std::optional<HostDirectory> opened = HostDirectory::open_at(parent, name, LastLink::Refuse);
  if (!opened) {
    if (const int code = parent.make_directory(name); code != 0) stop_creating(host_path, error_number, code);
    opened = HostDirectory::open_at(parent, name, LastLink::Refuse);
    if (!opened) stop_creating(host_path, error_number, errno);
  }
  // Breadth first, the directories still needed are among the last few
  // opened; the others are closed rather than held to the end of a deep
  // walk (one is opened again, level by level from the nearest held, should
  // it be needed).
  constexpr std::size_t kHeldDirectories = 32;
  if (open_.size() >= kHeldDirectories) open_.clear();
  return open_.insert_or_assign(host_path, std::move(*opened)).first->second;
}

void ExtractionVisitor::begin_directory(const PendingDirectory& directory) {
  host_directory(directory.host_path, 5205);
  if (directory.first_cluster == 0) return;
  const auto moment = directory_moments_.find(directory.first_cluster);
  if (moment != directory_moments_.end() && moment->second) {
    directories_to_stamp_.emplace_back(directory.host_path, *moment->second);
  }
}

void ExtractionVisitor::stamp_directories() {
  if (!destination_directory_) return;
  for (const auto& [host_path, moment] : directories_to_stamp_) {
    if (const auto held = open_.find(host_path); held != open_.end()) {
      (void)held->second.set_modification_time(moment);
      continue;
    }
    // Opened again level by level, no link followed and nothing made: a
    // directory gone since is left alone.
    std::optional<HostDirectory> level =
        HostDirectory::open_at(*destination_directory_, image_component_, LastLink::Refuse);
    for (std::size_t start = 0; level && start < host_path.size();) {
      const std::size_t slash = std::min(host_path.find('/', start), host_path.size());
      level = HostDirectory::open_at(*level, host_path.substr(start, slash - start), LastLink::Refuse);
      start = slash + 1;
    }
    if (level) (void)level->set_modification_time(moment);
  }
}

void pick_host_file_name(Console& console, const HostDirectory& directory, std::string& host_file,
                         std::size_t name_start) {
  while (directory.status_of(host_file.substr(name_start), false)) {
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
  if (entry.has(EntryAttribute::Directory) && !entry.is_dot_entry()) {
    directory_moments_.try_emplace(entry.first_cluster, stamp_clock_.moment_of(entry.date, entry.time));
  }
  if (entry.is_dot_entry() || entry.has(EntryAttribute::Directory) || entry.size == 0) return;
  FatVolume& volume = volume_;
  // Under -n, the entry's long name (or its short name read through the
  // code page) and its long path.
  std::string name;
  std::string host_name;
  const std::string* path = &directory.path;
  if (volume.long_names) {
    name = volume.long_names->current().shown;
    host_name = volume.long_names->current().host;
    if (!directory.long_path.empty()) path = &directory.long_path;
  } else {
    append_entry_name(entry, name);
    host_name = host_name_for(name);
  }

  ImageFile& image = volume.image;
  const HostDirectory& host_directory = this->host_directory(directory.host_path, 5503);
  // Anything of the name, a dangling link included, takes it.
  std::string host_file = host_directory_text(directory.host_path) + "/";
  const std::size_t name_start = host_file.size();
  host_file += host_name;
  pick_host_file_name(volume.console, host_directory, host_file, name_start);
  volume.console.print("VLM5505I  Extracting <%s:%s%s> = <%s>\n", image.name.c_str(), path->c_str(), name.c_str(),
                       host_file.c_str());

  const std::int64_t start = cluster_position(image, entry.first_cluster);
  // Along its chain where the FAT holds a sound one, else one run from its
  // first cluster.
  const std::vector<std::uint16_t> chain = chain_of_entry(volume, entry);
  // A run that would pass the image's end is skipped like one that starts
  // beyond it: only the salvage scan meets one (the validity test keeps
  // them from the walk), and one damaged record must not end the scan for
  // every file after it.
  const bool runs_past_end = chain.empty() && start + static_cast<std::int64_t>(entry.size) > image.length;
  if (start > image.length || runs_past_end) {
    volume.console.print("VLM5506E  Position %ld not valid (%d*%d)+%d\n", static_cast<long>(start),
                         static_cast<int>(static_cast<std::int16_t>(entry.first_cluster)),
                         static_cast<int>(image.cluster_size), static_cast<int>(image.cluster_base));
    volume.console.print("VLM5507E  file <%s> is skipped\n", host_file.c_str());
    return;
  }
  // Created exclusively and not through a link: nothing that exists is
  // ever changed.
  auto output = HostFile::open_at(host_directory, host_file.substr(name_start), FileMode::CreateNew);
  if (!output) stop_with_error(5508, "opening file <%s> for writing", host_file.c_str());

  const std::optional<std::time_t> modified = stamp_clock_.moment_of(entry.date, entry.time);
  if (entry.size <= 0) {
    stamp_host_file(*output, modified);
    return;
  }
  const std::int64_t size = entry.size;
  const auto data = chain.empty() ? read_run(start, size) : read_chain(chain, size);
  const auto got = static_cast<std::int64_t>(data.size());
  // A run that goes past the end of the image writes the whole chunks
  // read before the short one (and is then removed with them).
  const std::int64_t written = got >= size ? size : got / kCopyChunkSize * kCopyChunkSize;
  if (written > 0 && !output->write(data.first(static_cast<std::size_t>(written)))) {
    remove_cut_file(*output, host_directory, host_file.substr(name_start));
    stop_with_error(5511, "writing file <%s> at position %ld", host_file.c_str(), static_cast<long>(start));
  }
  if (written < size) {
    remove_cut_file(*output, host_directory, host_file.substr(name_start));
    stop_with_error(5510, "read error extracting file at position %ld(len=%d)", static_cast<long>(start),
                    static_cast<int>(std::min(kCopyChunkSize, size - written)));
  }
  stamp_host_file(*output, modified);
  if (form_ != nullptr) {
    form_->entry(extracted_entry_record(volume, entry, directory, *options_, host_file, data, form_->wants_details()));
  }
}

std::span<const std::uint8_t> ExtractionVisitor::read_run(std::int64_t start, std::int64_t size) {
  const std::int64_t available = std::max<std::int64_t>(static_cast<std::int64_t>(volume_.image.length) - start, 0);
  return read_image_at(volume_, start, static_cast<std::size_t>(std::min(size, available)), copy_buffer_);
}

std::span<const std::uint8_t> ExtractionVisitor::read_chain(std::span<const std::uint16_t> chain, std::int64_t size) {
  const ImageFile& image = volume_.image;
  const auto total = static_cast<std::size_t>(size);
  if (copy_buffer_.size() < total) copy_buffer_.resize(total);
  // Each run of consecutive clusters in one read; the last is cut to the
  // size. Only the bytes before a short read count.
  std::size_t gathered = 0;
  for (const ClusterRun& run : runs_of(chain)) {
    const std::size_t wanted =
        std::min(static_cast<std::size_t>(run.count) * static_cast<std::size_t>(image.cluster_size), total - gathered);
    const std::size_t got =
        image.stream.read_at(cluster_position(image, run.first), std::span(copy_buffer_.data() + gathered, wanted));
    gathered += got;
    if (got < wanted) break;
  }
  return std::span<const std::uint8_t>(copy_buffer_.data(), gathered);
}

}  // namespace velmar
