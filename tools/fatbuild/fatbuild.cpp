// The FAT12 image builder: standard DOS floppy layouts, contiguous cluster
// runs handed out in the order things are added, and the native and PC
// wrappings of the finished volume.
#include "fatbuild/fatbuild.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/bytes.h"
#include "image/checksum.h"
#include "image/image_file.h"

namespace velmar::fatbuild {

namespace {

constexpr std::int32_t kSectorSize = 512;
constexpr std::int32_t kEntrySize = 32;
// The widest value 12 bits hold; build() stores it in the entry of a chain's last cluster.
constexpr std::uint16_t kEndOfChain = 0xFFF;

constexpr std::uint8_t kAttributeVolumeLabel = 0x08;
constexpr std::uint8_t kAttributeDirectory = 0x10;
constexpr std::uint8_t kAttributeArchive = 0x20;
// Replaces the first byte of a record's name; the rest of the record stays as it was.
constexpr std::uint8_t kDeletedMark = 0xE5;

// Directory record fields.
constexpr std::size_t kEntryAttributeOffset = 11;
constexpr std::size_t kEntryReservedOffset = 12;
constexpr std::size_t kEntryTimeOffset = 22;
constexpr std::size_t kEntryDateOffset = 24;
constexpr std::size_t kEntryClusterOffset = 26;
constexpr std::size_t kEntrySizeOffset = 28;

// Boot sector and BPB fields.
constexpr std::size_t kOemOffset = 3;
constexpr std::size_t kBytesPerSectorOffset = 11;
constexpr std::size_t kSectorsPerClusterOffset = 13;
constexpr std::size_t kReservedSectorsOffset = 14;
constexpr std::size_t kFatCountOffset = 16;
constexpr std::size_t kRootEntriesOffset = 17;
constexpr std::size_t kTotalSectorsOffset = 19;
constexpr std::size_t kMediaOffset = 21;
constexpr std::size_t kSectorsPerFatOffset = 22;
constexpr std::size_t kSectorsPerTrackOffset = 24;
constexpr std::size_t kHeadsOffset = 26;
constexpr std::size_t kHiddenSectorsOffset = 28;
constexpr std::size_t kDriveNumberOffset = 36;
constexpr std::size_t kExtendedSignatureOffset = 38;
constexpr std::size_t kVolumeIdOffset = 39;
constexpr std::size_t kVolumeLabelOffset = 43;
constexpr std::size_t kFileSystemTypeOffset = 54;
constexpr std::size_t kBootCodeOffset = 62;
constexpr std::size_t kSignatureOffset = 510;
constexpr std::uint32_t kVolumeId = 0x19800101;  // fixed, so that images are reproducible

// The capacities are the program's floppy formats, in the order of its
// table, each with the standard layout the table gives it.
static_assert(static_cast<std::size_t>(Capacity::Last) + 1 == floppy_formats.size());
// Entry i belongs to the Capacity with value i, which is how geometry_of looks it up.
const auto kGeometries = [] {
  std::array<Geometry, floppy_formats.size()> geometries{};
  for (std::size_t i = 0; i < floppy_formats.size(); ++i) {
    const FloppyFormat& format = floppy_formats[i];
    const FatLayout& fat = format.fat;
    // Filled by position: the order here must match the order of Geometry's members.
    geometries[i] = {format.data_size(),   format.tracks,    format.sectors_per_track, format.heads,
                     fat.sectors_per_fat,  fat.root_entries, fat.sectors_per_cluster,  fat.media,
                     fat.reserved_sectors, fat.fat_copies};
  }
  return geometries;
}();

// FAT names are padded with spaces, not zeros.
std::array<std::uint8_t, 11> blank_name() {
  std::array<std::uint8_t, 11> name;
  name.fill(' ');
  return name;
}

// Text that is too long is cut to the field, and the rest of a longer field is left untouched, so
// callers fill it with spaces or zeros beforehand.
void copy_text(std::span<std::uint8_t> to, std::string_view text) {
  std::copy_n(text.begin(), std::min(text.size(), to.size()), to.begin());
}

// Sets FAT entry `cluster` of a 12-bit FAT to value.
void put_fat12(std::span<std::uint8_t> fat, std::uint16_t cluster, std::uint16_t value) {
  // Two entries share three bytes, so entry n starts at byte n + n/2. Entries 2 and 3 start at
  // bytes 3 and 4: setting 2 to 0x003 and 3 to 0xFFF gives the bytes 03 F0 FF.
  const std::size_t at = cluster + cluster / 2;
  if (cluster % 2 == 0) {
    fat[at] = static_cast<std::uint8_t>(value);
    // Byte at + 1 also holds the low four bits of the next entry, which must survive; the odd case
    // keeps its lower neighbour's bits in the same way. Entries can therefore be set in any order.
    fat[at + 1] = static_cast<std::uint8_t>((fat[at + 1] & 0xF0) | ((value >> 8) & 0x0F));
  } else {
    fat[at] = static_cast<std::uint8_t>((fat[at] & 0x0F) | ((value << 4) & 0xF0));
    fat[at + 1] = static_cast<std::uint8_t>(value >> 4);
  }
}

// Makes "\SUB\" and "SUB" the same key, and "\" the empty path that stands for the root. Case is
// left alone, so lookups are case-sensitive.
std::string normalised(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return std::string(path);
}

// "SUB\\DEEP\\FILE.TXT" -> "SUB\\DEEP" and "FILE.TXT".
std::pair<std::string, std::string> split_path(const std::string& path) {
  const auto slash = path.rfind('\\');
  // The empty parent path is the root's own, so find_node finds it without a special case.
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// With one reserved sector and two FATs of nine sectors, the root starts at (1 + 2 * 9) * 512 =
// 9728; with 224 root entries the data follows at 9728 + 7168 = 16896.
std::int32_t Geometry::root_offset() const { return (reserved_sectors + fat_copies * sectors_per_fat) * kSectorSize; }
std::int32_t Geometry::data_offset() const { return root_offset() + root_entries * kEntrySize; }
std::int32_t Geometry::cluster_size() const { return sectors_per_cluster * kSectorSize; }
std::int32_t Geometry::cluster_offset(std::uint16_t cluster) const {
  // Cluster numbers start at 2, so cluster 2 lies right at data_offset().
  return data_offset() + (static_cast<std::int32_t>(cluster) - 2) * cluster_size();
}
std::int32_t Geometry::total_sectors() const { return bytes / kSectorSize; }
// A partial cluster at the end is dropped. The highest usable number is this count plus 1, the
// limit that claim and allocate work with.
std::int32_t Geometry::cluster_count() const { return (bytes - data_offset()) / cluster_size(); }

const Geometry& geometry_of(Capacity capacity) { return kGeometries[static_cast<std::size_t>(capacity)]; }

// "README.TXT" becomes "README  TXT". The split is at the first dot, parts longer than 8 and 3
// characters are cut, and case is kept as given.
std::array<std::uint8_t, 11> fat_name(std::string_view name) {
  std::array<std::uint8_t, 11> out = blank_name();
  // Without this, the dot would be taken for the separator and the name would come out blank.
  if (name == "." || name == "..") {
    copy_text(out, name);
    return out;
  }
  const auto dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  copy_text(std::span(out).first(8), base);
  if (dot != std::string_view::npos) copy_text(std::span(out).subspan(8, 3), name.substr(dot + 1));
  return out;
}

// Writes the fields as given without checking them, so a test can encode records that no valid
// volume would hold.
std::array<std::uint8_t, 32> encode_entry(const RawEntry& entry) {
  std::array<std::uint8_t, 32> record{};
  std::copy(entry.name.begin(), entry.name.end(), record.begin());
  record[kEntryAttributeOffset] = entry.attribute;
  std::copy(entry.reserved.begin(), entry.reserved.end(), record.begin() + kEntryReservedOffset);
  put_le16(record, kEntryTimeOffset, entry.time);
  put_le16(record, kEntryDateOffset, entry.date);
  put_le16(record, kEntryClusterOffset, entry.first_cluster);
  put_le32(record, kEntrySizeOffset, entry.size);
  return record;
}

// One file or directory of the volume. Nodes refer to each other by index into nodes_, which stays
// valid when the vector grows or the builder is copied. A deleted node keeps its place for the
// same reason, and build() still writes its clusters.
struct Fat12Builder::Node {
  std::string path;  // without leading '\'; "" for the root
  bool is_directory = false;
  bool deleted = false;
  std::vector<std::uint16_t> chain;  // its clusters in order; none for the root
  std::uint16_t first_cluster() const { return chain.empty() ? 0 : chain.front(); }
  std::size_t parent = 0;
  std::size_t record_index = 0;  // its record in the parent's records
  // The number of records the directory has room for, deleted ones included; not used for files.
  std::size_t record_capacity = 0;
  std::vector<std::array<std::uint8_t, 32>> records;  // directories
  std::vector<std::uint8_t> data;                     // files
};

Fat12Builder::Fat12Builder(Capacity capacity) : Fat12Builder(capacity, LayoutChange{}) {}

Fat12Builder::Fat12Builder(Capacity capacity, const LayoutChange& change)
    : geometry_(geometry_of(capacity)), volume_label_(blank_name()) {
  geometry_.sectors_per_cluster = change.sectors_per_cluster.value_or(geometry_.sectors_per_cluster);
  geometry_.root_entries = change.root_entries.value_or(geometry_.root_entries);
  geometry_.reserved_sectors = change.reserved_sectors.value_or(geometry_.reserved_sectors);
  geometry_.fat_copies = change.fat_copies.value_or(geometry_.fat_copies);
  geometry_.sectors_per_fat = change.sectors_per_fat.value_or(geometry_.sectors_per_fat);
  // Sized after the changes above, since they alter the cluster count. The two extra places let a
  // cluster number serve as the index directly.
  taken_.assign(static_cast<std::size_t>(geometry().cluster_count()) + 2, false);
  Node root;
  root.is_directory = true;
  root.record_capacity = static_cast<std::size_t>(geometry().root_entries);
  // The root has to be node 0: delete_entry, grow_directory and build() recognise it by that
  // index.
  nodes_.push_back(std::move(root));
  copy_text(volume_label_, "NO NAME");
}

// The special members are defined here because destroying or copying a vector of Node needs the
// complete type.
Fat12Builder::~Fat12Builder() = default;
Fat12Builder::Fat12Builder(const Fat12Builder&) = default;
Fat12Builder& Fat12Builder::operator=(const Fat12Builder&) = default;
Fat12Builder::Fat12Builder(Fat12Builder&&) noexcept = default;
Fat12Builder& Fat12Builder::operator=(Fat12Builder&&) noexcept = default;

const Geometry& Fat12Builder::geometry() const { return geometry_; }

// Claims nothing. This is where a one-cluster file would go next; a longer one may start later if
// no free run begins here. On a full volume the result lies past the last cluster, as is_taken
// answers false there.
std::uint16_t Fat12Builder::next_free_cluster() const {
  std::uint32_t cluster = next_cluster_;
  while (is_taken(cluster)) ++cluster;
  return static_cast<std::uint16_t>(cluster);
}

bool Fat12Builder::is_taken(std::uint32_t cluster) const { return cluster < taken_.size() && taken_[cluster]; }

void Fat12Builder::claim(std::span<const std::uint16_t> clusters) {
  const std::int32_t last = geometry().cluster_count() + 1;
  for (const std::uint16_t cluster : clusters) {
    // The range test comes first because it guards the index into taken_. Marking each cluster at
    // once means that a number listed twice is refused the second time.
    if (cluster < 2 || cluster > last || taken_[cluster]) {
      throw std::runtime_error("fatbuild: cluster " + std::to_string(cluster) + " is not free");
    }
    taken_[cluster] = true;
  }
}

// Returns nodes_.size() when nothing matches, which callers must test before indexing. Deleted
// nodes are passed over, so their paths can be used again.
std::size_t Fat12Builder::find_node(std::string_view path) const {
  const std::string wanted = normalised(path);
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i].deleted && nodes_[i].path == wanted) return i;
  }
  return nodes_.size();
}

// Returns the record's index, which delete_entry uses later. Records are only appended or marked,
// never taken out, so the index stays right.
std::size_t Fat12Builder::add_record(std::string_view directory_path, const std::array<std::uint8_t, 32>& record) {
  const std::size_t at = find_node(directory_path);
  if (at == nodes_.size() || !nodes_[at].is_directory) {
    throw std::runtime_error("fatbuild: no directory \"" + std::string(directory_path) + "\"");
  }
  Node& directory = nodes_[at];
  if (directory.records.size() >= directory.record_capacity) {
    throw std::runtime_error("fatbuild: directory \"" + std::string(directory_path) + "\" is full");
  }
  directory.records.push_back(record);
  return directory.records.size() - 1;
}

std::uint16_t Fat12Builder::allocate(std::int32_t clusters) {
  // An empty file owns no cluster and stores 0 as its first.
  if (clusters == 0) return 0;
  const std::int32_t last = geometry().cluster_count() + 1;
  // The first run of free clusters from next_cluster_ on: clusters given
  // one by one are stepped over.
  std::int32_t first = next_cluster_;
  // Looking for 3 clusters from 5 with 6 taken: 5 is free, 6 is not, so first becomes 7 and i is
  // reset to -1 for the loop to restart at 0. If 7, 8 and 9 are free the result is 7, and
  // next_cluster_ becomes 10.
  for (std::int32_t i = 0; i < clusters && first + clusters - 1 <= last; ++i) {
    if (is_taken(static_cast<std::uint32_t>(first + i))) {
      first += i + 1;
      i = -1;
    }
  }
  // Thrown before anything is marked, so a failed call leaves the cluster state as it was.
  if (first + clusters - 1 > last) throw std::runtime_error("fatbuild: volume full");
  next_cluster_ = static_cast<std::uint16_t>(first + clusters);
  for (std::int32_t i = 0; i < clusters; ++i) taken_[static_cast<std::size_t>(first + i)] = true;
  return static_cast<std::uint16_t>(first);
}

namespace {

// The directory record of a new directory or file, with its stamp.
RawEntry stamped_entry(std::string_view name, std::uint8_t attribute, std::uint16_t first_cluster, std::uint32_t size,
                       const Stamp& stamp) {
  RawEntry entry;
  entry.name = fat_name(name);
  entry.attribute = attribute;
  entry.reserved = stamp.reserved;
  entry.time = stamp.time;
  entry.date = stamp.date;
  entry.first_cluster = first_cluster;
  entry.size = size;
  return entry;
}

}  // namespace

// Makes every check on the name and its parent before the caller takes clusters, so that a refused
// path uses up no space. Returns the parent's index and the bare name.
std::pair<std::size_t, std::string> Fat12Builder::parent_of_new(const std::string& full) const {
  if (find_node(full) != nodes_.size()) throw std::runtime_error("fatbuild: \"" + full + "\" exists already");
  const auto [parent_path, name] = split_path(full);
  const std::size_t parent = find_node(parent_path);
  if (parent == nodes_.size() || !nodes_[parent].is_directory) {
    throw std::runtime_error("fatbuild: no directory \"" + parent_path + "\" for \"" + full + "\"");
  }
  // add_record tests this again, but only after the clusters have been taken.
  if (nodes_[parent].records.size() >= nodes_[parent].record_capacity) {
    throw std::runtime_error("fatbuild: directory \"" + parent_path + "\" is full");
  }
  return {parent, std::string(name)};
}

std::uint16_t Fat12Builder::add_directory(std::string_view path, const Stamp& stamp, int clusters) {
  const std::string full = normalised(path);
  if (full.empty()) throw std::runtime_error("fatbuild: the root directory exists already");
  if (clusters < 1) throw std::runtime_error("fatbuild: a directory needs at least one cluster");
  const auto [parent, name] = parent_of_new(full);
  const std::string parent_path = nodes_[parent].path;
  const std::uint16_t first = allocate(clusters);

  const RawEntry entry = stamped_entry(name, kAttributeDirectory, first, 0, stamp);

  Node node;
  node.path = full;
  node.is_directory = true;
  for (int i = 0; i < clusters; ++i) node.chain.push_back(static_cast<std::uint16_t>(first + i));
  node.parent = parent;
  // One 512-byte cluster holds 16 records, and "." and ".." take two of them.
  node.record_capacity = static_cast<std::size_t>(clusters * geometry().cluster_size() / kEntrySize);
  // "." is the directory's own record under another name, with the same stamp and first cluster.
  RawEntry dot = entry;
  dot.name = fat_name(".");
  node.records.push_back(encode_entry(dot));
  RawEntry dot_dot = entry;
  dot_dot.name = fat_name("..");
  dot_dot.first_cluster = nodes_[parent].first_cluster();  // 0 for the root
  node.records.push_back(encode_entry(dot_dot));

  // The record goes into the parent before the node is stored, since the node has to carry the
  // index that comes back.
  node.record_index = add_record(parent_path, encode_entry(entry));
  nodes_.push_back(std::move(node));
  return first;
}

std::uint16_t Fat12Builder::add_file(std::string_view path, std::span<const std::uint8_t> data, const Stamp& stamp) {
  const std::string full = normalised(path);
  if (full.empty()) throw std::runtime_error("fatbuild: a file needs a name");
  const auto [parent, name] = parent_of_new(full);
  const std::string parent_path = nodes_[parent].path;
  const std::int32_t size = static_cast<std::int32_t>(data.size());
  // Rounds up: with 512-byte clusters, 513 bytes need (513 + 511) / 512 = 2, and 0 bytes need
  // none.
  const std::int32_t clusters = (size + geometry().cluster_size() - 1) / geometry().cluster_size();
  if (static_cast<std::int64_t>(data.size()) > geometry().bytes) throw std::runtime_error("fatbuild: volume full");
  const std::uint16_t first = allocate(clusters);

  const RawEntry entry = stamped_entry(name, kAttributeArchive, first, static_cast<std::uint32_t>(size), stamp);

  Node node;
  node.path = full;
  for (std::int32_t i = 0; i < clusters; ++i) node.chain.push_back(static_cast<std::uint16_t>(first + i));
  node.parent = parent;
  node.data.assign(data.begin(), data.end());
  node.record_index = add_record(parent_path, encode_entry(entry));
  nodes_.push_back(std::move(node));
  return first;
}

// The text is stored byte for byte, without changing line ends.
std::uint16_t Fat12Builder::add_file(std::string_view path, std::string_view text, const Stamp& stamp) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return add_file(path, std::span<const std::uint8_t>(bytes, text.size()), stamp);
}

// Places a file in exactly the clusters given, in that order, so tests can build fragmented or
// backward chains. next_cluster_ does not move; allocate steps over these clusters when it reaches
// them.
std::uint16_t Fat12Builder::add_file_at(std::string_view path, std::span<const std::uint8_t> data,
                                        std::span<const std::uint16_t> clusters, const Stamp& stamp) {
  const std::string full = normalised(path);
  if (full.empty()) throw std::runtime_error("fatbuild: a file needs a name");
  const auto [parent, name] = parent_of_new(full);
  const std::string parent_path = nodes_[parent].path;
  const auto needed =
      (static_cast<std::int64_t>(data.size()) + geometry().cluster_size() - 1) / geometry().cluster_size();
  // The count has to match exactly: too few would send build() past the end of the chain.
  if (needed != static_cast<std::int64_t>(clusters.size())) {
    throw std::runtime_error("fatbuild: \"" + full + "\" needs " + std::to_string(needed) + " clusters");
  }
  claim(clusters);
  const std::uint16_t first = clusters.empty() ? 0 : clusters.front();
  const RawEntry entry = stamped_entry(name, kAttributeArchive, first, static_cast<std::uint32_t>(data.size()), stamp);

  Node node;
  node.path = full;
  node.chain.assign(clusters.begin(), clusters.end());
  node.parent = parent;
  node.data.assign(data.begin(), data.end());
  node.record_index = add_record(parent_path, encode_entry(entry));
  nodes_.push_back(std::move(node));
  return first;
}

std::size_t Fat12Builder::directory_node(std::string_view path) const {
  const std::size_t at = find_node(path);
  if (at == nodes_.size() || !nodes_[at].is_directory) {
    throw std::runtime_error("fatbuild: no directory \"" + std::string(path) + "\"");
  }
  return at;
}

void Fat12Builder::grow_directory(std::string_view path, std::span<const std::uint16_t> clusters) {
  const std::size_t at = directory_node(path);
  // The root lies in a fixed area before the data and has no chain to extend.
  if (at == 0) throw std::runtime_error("fatbuild: the root directory cannot grow");
  claim(clusters);
  Node& node = nodes_[at];
  node.chain.insert(node.chain.end(), clusters.begin(), clusters.end());
  // Counted afresh from the whole chain: one cluster of 512 bytes grown by two gives 3 * 16 = 48
  // records. Existing records keep their index.
  node.record_capacity = node.chain.size() * static_cast<std::size_t>(geometry().cluster_size() / kEntrySize);
}

// Gives the clusters the builder assigned, untouched by set_fat_entry or zero_fat. Empty for the
// root and for an empty file.
std::vector<std::uint16_t> Fat12Builder::chain_of(std::string_view path) const {
  const std::size_t at = find_node(path);
  if (at == nodes_.size()) throw std::runtime_error("fatbuild: no entry \"" + std::string(path) + "\"");
  return nodes_[at].chain;
}

void Fat12Builder::set_fat_entry(FatCopy copy, std::uint16_t cluster, std::uint16_t value) {
  // The entry's second byte must lie inside the FAT. With nine sectors, 4608 bytes, entry 3071
  // ends at byte 4607 and passes, while 3072 is refused.
  if (static_cast<std::int64_t>(cluster) * 3 / 2 + 1 >= geometry().sectors_per_fat * kSectorSize) {
    throw std::runtime_error("fatbuild: the FAT has no entry " + std::to_string(cluster));
  }
  // Only noted here. build() applies the edits in call order after filling the FATs, so a zero_fat
  // made later wipes this entry and one made earlier does not.
  fat_edits_.push_back(FatEdit{.copy = copy, .zero_all = false, .cluster = cluster, .value = value});
}

void Fat12Builder::zero_fat(FatCopy copy) {
  fat_edits_.push_back(FatEdit{.copy = copy, .zero_all = true, .cluster = 0, .value = 0});
}

void Fat12Builder::add_volume_label(std::string_view label, std::uint16_t first_cluster) {
  RawEntry entry;
  entry.name = blank_name();
  copy_text(entry.name, label);
  entry.attribute = kAttributeVolumeLabel;
  entry.first_cluster = first_cluster;
  // The label takes one of the root's records. A full root throws here, before the boot sector's
  // label is changed.
  add_record("", encode_entry(entry));
  volume_label_ = entry.name;
}

// Adds no node and claims no cluster: the record is invisible to find_node, may repeat an existing
// name and may point anywhere.
void Fat12Builder::add_raw_entry(std::string_view directory_path, const RawEntry& entry) {
  add_record(directory_path, encode_entry(entry));
}

void Fat12Builder::add_raw_record(std::string_view directory_path, const std::array<std::uint8_t, 32>& record) {
  add_record(directory_path, record);
}

// Call this right before adding the entry with short_name to the same directory, since long-name
// slots belong directly in front of their short record and records are stored in call order.
void Fat12Builder::add_long_name(std::string_view directory_path, std::u16string_view long_name,
                                 std::string_view short_name) {
  for (const auto& slot : long_name_slots(long_name, fat_name(short_name))) add_record(directory_path, slot);
}

std::uint8_t short_name_checksum(const std::array<std::uint8_t, 11>& name) {
  std::uint8_t sum = 0;
  // Rotates the sum right by one bit, then adds the byte, modulo 256. After 0x41 the sum is 0x41;
  // rotated it is 0xA0, and adding 0x42 gives 0xE2.
  for (const std::uint8_t byte : name) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + byte);
  return sum;
}

std::vector<std::array<std::uint8_t, 32>> long_name_slots(std::u16string_view long_name,
                                                          const std::array<std::uint8_t, 11>& short_name) {
  constexpr std::size_t kUnitsPerSlot = 13;
  // The units sit in three groups around the attribute, type, checksum and cluster fields of an
  // ordinary record.
  constexpr std::size_t kUnitOffsets[kUnitsPerSlot] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  const std::size_t count = (long_name.size() + kUnitsPerSlot - 1) / kUnitsPerSlot;
  const std::uint8_t checksum = short_name_checksum(short_name);
  std::vector<std::array<std::uint8_t, 32>> slots;
  // The slot with the end of the name comes first and carries 0x40: a 20-unit name gives slots
  // numbered 0x42 and 0x01. An empty name gives none.
  for (std::size_t number = count; number >= 1; --number) {
    std::array<std::uint8_t, 32> slot{};
    slot[0] = static_cast<std::uint8_t>(number | (number == count ? 0x40 : 0));
    slot[kEntryAttributeOffset] = 0x0F;
    slot[13] = checksum;
    for (std::size_t i = 0; i < kUnitsPerSlot; ++i) {
      const std::size_t at = (number - 1) * kUnitsPerSlot + i;
      // One zero ends the name and 0xFFFF fills the rest. For 20 units, slot 2 holds units 13 to
      // 19, the zero and five fillers; a name of exactly 13 fills its slot and gets neither.
      const char16_t unit = at < long_name.size() ? long_name[at] : at == long_name.size() ? u'\0' : u'\xFFFF';
      put_le16(slot, kUnitOffsets[i], unit);
    }
    slots.push_back(slot);
  }
  return slots;
}

// Marks the record alone. The clusters stay taken, and build() still writes their chain and data,
// so the image holds a deleted entry whose contents are intact. Nodes below a deleted directory
// keep their own state.
void Fat12Builder::delete_entry(std::string_view path) {
  const std::size_t at = find_node(path);
  if (at == nodes_.size() || at == 0) throw std::runtime_error("fatbuild: no entry \"" + std::string(path) + "\"");
  Node& node = nodes_[at];
  nodes_[node.parent].records[node.record_index][0] = kDeletedMark;
  node.deleted = true;
}

// Lays out the whole volume from the collected nodes and edits without changing the builder, so it
// can be called again after further additions. The order matters for the FATs: chains first, then
// the second copy, then the edits.
std::vector<std::uint8_t> Fat12Builder::build() const {
  const Geometry& g = geometry();
  std::vector<std::uint8_t> image(static_cast<std::size_t>(g.bytes), 0);
  const std::span<std::uint8_t> bytes(image);

  // Boot sector: a jump over the BPB to a stub that halts, and the signature.
  bytes[0] = 0xEB;
  // The jump distance counts from the end of the two-byte instruction: 62 - 2 = 60 lands on byte
  // 62, where the stub lies.
  bytes[1] = static_cast<std::uint8_t>(kBootCodeOffset - 2);
  bytes[2] = 0x90;
  copy_text(bytes.subspan(kOemOffset, 8), "VELMAR  ");
  put_le16(bytes, kBytesPerSectorOffset, kSectorSize);
  bytes[kSectorsPerClusterOffset] = static_cast<std::uint8_t>(g.sectors_per_cluster);
  put_le16(bytes, kReservedSectorsOffset, static_cast<std::uint16_t>(g.reserved_sectors));
  bytes[kFatCountOffset] = static_cast<std::uint8_t>(g.fat_copies);
  put_le16(bytes, kRootEntriesOffset, static_cast<std::uint16_t>(g.root_entries));
  put_le16(bytes, kTotalSectorsOffset, static_cast<std::uint16_t>(g.total_sectors()));
  bytes[kMediaOffset] = g.media;
  put_le16(bytes, kSectorsPerFatOffset, static_cast<std::uint16_t>(g.sectors_per_fat));
  put_le16(bytes, kSectorsPerTrackOffset, static_cast<std::uint16_t>(g.sectors_per_track));
  put_le16(bytes, kHeadsOffset, static_cast<std::uint16_t>(g.heads));
  put_le32(bytes, kHiddenSectorsOffset, 0);
  bytes[kDriveNumberOffset] = 0x00;
  bytes[kExtendedSignatureOffset] = 0x29;
  put_le32(bytes, kVolumeIdOffset, kVolumeId);
  std::copy(volume_label_.begin(), volume_label_.end(), bytes.begin() + kVolumeLabelOffset);
  copy_text(bytes.subspan(kFileSystemTypeOffset, 8), "FAT12   ");
  const std::uint8_t stub[] = {0xFA, 0xF4, 0xEB, 0xFD};  // cli; hlt; jmp back to hlt
  std::copy(std::begin(stub), std::end(stub), bytes.begin() + kBootCodeOffset);
  bytes[kSignatureOffset] = 0x55;
  bytes[kSignatureOffset + 1] = 0xAA;

  // The first FAT, then its copy (where there are two).
  const std::size_t fat_size = static_cast<std::size_t>(g.sectors_per_fat * kSectorSize);
  const auto fat_start = static_cast<std::size_t>(g.reserved_sectors * kSectorSize);
  const std::span<std::uint8_t> fat = bytes.subspan(fat_start, fat_size);
  // Entries 0 and 1 belong to no cluster. The first carries the media byte below four set bits:
  // 0xF0 gives 0xFF0.
  put_fat12(fat, 0, static_cast<std::uint16_t>(0xF00 | g.media));
  put_fat12(fat, 1, 0xFFF);
  for (const Node& node : nodes_) {
    for (std::size_t i = 0; i < node.chain.size(); ++i) {
      // Each entry names the next cluster: for the chain 2, 3, 5, entry 2 holds 3, entry 3 holds 5
      // and entry 5 holds 0xFFF. An empty chain writes nothing.
      put_fat12(fat, node.chain[i], i + 1 == node.chain.size() ? kEndOfChain : node.chain[i + 1]);
    }
  }
  const std::span<std::uint8_t> second_fat =
      g.fat_copies >= 2 ? bytes.subspan(fat_start + fat_size, fat_size) : std::span<std::uint8_t>();
  // Copied before the edits, so an edit to one FAT makes the two differ.
  if (!second_fat.empty()) std::copy(fat.begin(), fat.end(), second_fat.begin());
  for (const FatEdit& edit : fat_edits_) {
    for (const auto& [which, copy] : {std::pair{FatCopy::First, fat}, std::pair{FatCopy::Second, second_fat}}) {
      // With a single FAT, edits for the second have nothing to act on and are skipped.
      if (copy.empty() || (edit.copy != which && edit.copy != FatCopy::Both)) continue;
      if (edit.zero_all) {
        std::fill(copy.begin(), copy.end(), std::uint8_t{0});
      } else {
        put_fat12(copy, edit.cluster, edit.value);
      }
    }
  }

  // Directories and file data.
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = nodes_[i];
    const auto cluster_size = static_cast<std::size_t>(g.cluster_size());
    // Byte n of the directory's records or the file's data, in its chain.
    const auto place_of = [&](std::size_t n) -> std::size_t {
      // The root's records follow one another in their own area, outside the clusters.
      if (i == 0) return static_cast<std::size_t>(g.root_offset()) + n;
      // With the chain 7, 4 and 512-byte clusters, byte 600 falls in the second cluster, at offset
      // 88 of cluster 4.
      return static_cast<std::size_t>(g.cluster_offset(node.chain[n / cluster_size])) + n % cluster_size;
    };
    if (node.is_directory) {
      for (std::size_t r = 0; r < node.records.size(); ++r) {
        // 32 divides the cluster size evenly, so a record never straddles two clusters and one
        // copy is enough.
        std::copy(node.records[r].begin(), node.records[r].end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(place_of(r * kEntrySize)));
      }
    } else {
      // Goes cluster by cluster because neighbours in the chain need not be neighbours in the
      // image. The last piece may be shorter; the rest of its cluster keeps the zeros from the
      // start.
      for (std::size_t n = 0; n < node.data.size(); n += cluster_size) {
        const std::size_t piece = std::min(cluster_size, node.data.size() - n);
        std::copy_n(node.data.begin() + static_cast<std::ptrdiff_t>(n), piece,
                    bytes.begin() + static_cast<std::ptrdiff_t>(place_of(n)));
      }
    }
  }
  return image;
}

std::vector<std::uint8_t> to_native(std::span<const std::uint8_t> ibm, std::string_view title) {
  // Room for the title, its zero byte and nothing more in the 63-byte area.
  if (title.size() >= kTitleAreaSize) throw std::runtime_error("fatbuild: title too long for a native header");
  std::vector<std::uint8_t> image(kHeaderSize + ibm.size(), 0);
  const std::span<std::uint8_t> header(image.data(), kHeaderSize);
  header[kTitleLengthOffset] = static_cast<std::uint8_t>(title.size());
  copy_text(header.subspan(kTitleOffset, kTitleAreaSize), title);
  put_be32(header, kDataSizeOffset, static_cast<std::uint32_t>(ibm.size()));
  std::uint32_t checksum = 0;
  // Adds to the running value passed in, which therefore has to start at 0.
  image_checksum(checksum, ibm);
  put_be32(header, kDataChecksumOffset, checksum);
  const FloppyFormat* format = format_of_data_size(static_cast<std::int64_t>(ibm.size()));
  // A size that matches no floppy format still gets a header, with 2 as its disk format.
  header[kDiskFormatOffset] = format != nullptr ? format->header_disk_format : 2;
  header[kFormatByteOffset] = 0x22;
  put_be16(header, kPrivateWordOffset, kValidPrivateWord);
  std::copy(ibm.begin(), ibm.end(), image.begin() + kHeaderSize);
  return image;
}

// The prefix is stored as given, low byte first, and not checked against the format, so a test can
// choose an unfitting one.
std::vector<std::uint8_t> to_pc(std::span<const std::uint8_t> ibm, std::uint32_t prefix) {
  const FloppyFormat* format = format_of_data_size(static_cast<std::int64_t>(ibm.size()));
  if (format == nullptr || format->messages.pc_kind == 0) {
    throw std::runtime_error("fatbuild: PC images exist for 1.44 MB and 720 KB only");
  }
  std::vector<std::uint8_t> image(kPcPrefixSize + ibm.size());
  put_le32(image, 0, prefix);
  std::copy(ibm.begin(), ibm.end(), image.begin() + kPcPrefixSize);
  return image;
}

void write_image(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("fatbuild: cannot create " + path);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing writes out what is still buffered, so a full disk may show only now; the check has to
  // come after it.
  out.close();
  if (!out) throw std::runtime_error("fatbuild: cannot write " + path);
}

}  // namespace velmar::fatbuild
