// A FAT12 image builder of the project's own, for test fixtures, fuzz seeds
// and the bundled sample floppy. It lays out the standard DOS volume of each
// of the floppy formats (boot sector, two FATs, root directory, data
// area) and places directories and files in clusters one after another in
// the order they are added, each in one contiguous run. For volumes that
// have been used, a file's clusters can be given one by one, a directory
// grown into clusters elsewhere, and either FAT copy changed after the fact.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmar::fatbuild {

// The floppy formats of image/formats.h, in the order of its table.
enum class Capacity { K1440, K720, K1200, K360, K180, K1680, K2880, K320, K160, Last = K160 };

// Geometry and DOS layout of one capacity (offsets into the IBM image), as
// the program's format table gives them.
struct Geometry {
  std::int32_t bytes;  // the data size: 1474560 for 1.44 MB ...
  int tracks, sectors_per_track, heads;
  int sectors_per_fat, root_entries, sectors_per_cluster;
  std::uint8_t media;
  int reserved_sectors = 1;
  int fat_copies = 2;
  std::int32_t root_offset() const;   // (reserved_sectors + fat_copies × sectors_per_fat) × 512
  std::int32_t data_offset() const;   // root_offset + root_entries × 32
  std::int32_t cluster_size() const;  // sectors_per_cluster × 512
  std::int32_t cluster_offset(std::uint16_t cluster) const;  // data_offset + (cluster − 2) × cluster_size
  std::int32_t total_sectors() const;                        // bytes / 512
  std::int32_t cluster_count() const;  // clusters of the data area, numbered 2 to cluster_count + 1
};
const Geometry& geometry_of(Capacity capacity);

// A volume of a capacity laid out otherwise than the standard way, as other
// formatters make them: each field given replaces the standard one, in the
// layout and in the boot sector's parameter block alike.
struct LayoutChange {
  std::optional<int> sectors_per_cluster = std::nullopt;
  std::optional<int> root_entries = std::nullopt;
  std::optional<int> reserved_sectors = std::nullopt;
  std::optional<int> fat_copies = std::nullopt;
  std::optional<int> sectors_per_fat = std::nullopt;
};

// Date and time fields as a FAT entry stores them, and the ten bytes at
// offsets 12 to 21 (zero as DOS wrote them; later systems fill in the
// lower-case flags, the creation time and date and the access date).
struct Stamp {
  std::uint16_t time = 0x6000;  // 12:00:00
  std::uint16_t date = 0x2821;  // 1 January 2000
  std::array<std::uint8_t, 10> reserved{};
};

// A 32-byte directory record with every field given, for crafted volumes.
struct RawEntry {
  std::array<std::uint8_t, 11> name{};  // 8 + 3, blank padded, no dot
  std::uint8_t attribute = 0x20;
  std::array<std::uint8_t, 10> reserved{};
  std::uint16_t time = 0x6000;
  std::uint16_t date = 0x2821;
  std::uint16_t first_cluster = 0;
  std::uint32_t size = 0;
};

// "README.TXT" -> "README  TXT"; "." and ".." as their special names. Text
// longer than 8 + 3 is cut; no case is changed.
std::array<std::uint8_t, 11> fat_name(std::string_view name);
std::array<std::uint8_t, 32> encode_entry(const RawEntry& entry);

// Long (VFAT) names: the checksum of a short entry's eleven name bytes,
// and the slots of a long name for it in the order they stand in front of
// it (the one numbered N|0x40 first, 1 last): 13 UTF-16 units each, ended
// by 0x0000 and padded with 0xFFFF.
std::uint8_t short_name_checksum(const std::array<std::uint8_t, 11>& name);
std::vector<std::array<std::uint8_t, 32>> long_name_slots(std::u16string_view long_name,
                                                          const std::array<std::uint8_t, 11>& short_name);

// Which FAT copy an edit changes.
enum class FatCopy { First, Second, Both };

// Misuse (a missing parent, a name taken twice, a full directory or volume)
// throws std::runtime_error.
class Fat12Builder {
 public:
  explicit Fat12Builder(Capacity capacity);
  Fat12Builder(Capacity capacity, const LayoutChange& change);
  ~Fat12Builder();
  Fat12Builder(const Fat12Builder&);
  Fat12Builder& operator=(const Fat12Builder&);
  Fat12Builder(Fat12Builder&&) noexcept;
  Fat12Builder& operator=(Fat12Builder&&) noexcept;

  // Paths inside the volume use '\' ("SUB\\DEEP\\FILE.TXT"); the parent
  // must have been added before. A directory gets "." and ".." records and
  // as many clusters as its records need. Each returns the first cluster.
  // Clusters are handed out when a thing is added, so a directory is given
  // its size up front (clusters, at least 1); adding more records than it
  // holds throws. A file of no bytes gets no cluster (first cluster 0).
  std::uint16_t add_directory(std::string_view path, const Stamp& stamp = {}, int clusters = 1);
  std::uint16_t add_file(std::string_view path, std::span<const std::uint8_t> data, const Stamp& stamp = {});
  std::uint16_t add_file(std::string_view path, std::string_view text, const Stamp& stamp = {});
  // A volume label record (attribute 08h) in the root directory.
  void add_volume_label(std::string_view label, std::uint16_t first_cluster = 0);
  // A record placed as given in the directory at path ("" is the root),
  // after the records added so far; nothing is allocated for it.
  void add_raw_entry(std::string_view directory_path, const RawEntry& entry);
  // 32 bytes placed as given, likewise: a long-name slot, say.
  void add_raw_record(std::string_view directory_path, const std::array<std::uint8_t, 32>& record);
  // The slots of a long name for the short name (as fat_name makes it),
  // placed after the records so far: the entry added next takes it.
  void add_long_name(std::string_view directory_path, std::u16string_view long_name, std::string_view short_name);
  // Marks the first byte of the named entry E5h (deleted) in its directory;
  // its clusters and data stay where they are.
  void delete_entry(std::string_view path);
  // A file in the clusters given, in this chain order: as many as its size
  // needs, each one free. Returns the first.
  std::uint16_t add_file_at(std::string_view path, std::span<const std::uint8_t> data,
                            std::span<const std::uint16_t> clusters, const Stamp& stamp = {});
  // Grows the directory at path (not the root) by the clusters given, each
  // free, after those it has: its chain goes on through them and its later
  // records fill them in turn.
  void grow_directory(std::string_view path, std::span<const std::uint16_t> clusters);
  // The clusters of the directory or file at path, in chain order.
  std::vector<std::uint16_t> chain_of(std::string_view path) const;
  // Edits of the FATs as build() writes them, made in the order given after
  // every chain is written: one entry set to value, or a whole copy zeroed.
  void set_fat_entry(FatCopy copy, std::uint16_t cluster, std::uint16_t value);
  void zero_fat(FatCopy copy);
  // The next cluster that would be handed out.
  std::uint16_t next_free_cluster() const;

  // The whole volume as an IBM image (exactly geometry().bytes long): boot
  // sector with BPB and 55AA, the FATs with their chains, directories and
  // file data.
  std::vector<std::uint8_t> build() const;
  const Geometry& geometry() const;

 private:
  struct Node;
  std::size_t find_node(std::string_view path) const;  // index, or nodes_.size()
  std::size_t add_record(std::string_view directory_path, const std::array<std::uint8_t, 32>& record);
  std::uint16_t allocate(std::int32_t clusters);
  // Marks each of clusters taken; throws when one is out of range or taken.
  void claim(std::span<const std::uint16_t> clusters);
  bool is_taken(std::uint32_t cluster) const;
  std::size_t directory_node(std::string_view path) const;
  struct FatEdit {
    FatCopy copy;
    bool zero_all;
    std::uint16_t cluster;
    std::uint16_t value;
  };
  // The parent directory of a new entry at full (which must be free and
  // must have room for one more record), and the entry's own name.
  std::pair<std::size_t, std::string> parent_of_new(const std::string& full) const;

  Geometry geometry_;
  std::vector<Node> nodes_;  // nodes_[0] is the root
  std::uint16_t next_cluster_ = 2;
  std::vector<bool> taken_;  // by cluster number: every cluster handed out or given
  std::vector<FatEdit> fat_edits_;
  std::array<std::uint8_t, 11> volume_label_;
};

// The same data as a native image: the 84-byte header (title, data size,
// checksum, disk format, 0x22, private word 0x0100) in front.
std::vector<std::uint8_t> to_native(std::span<const std::uint8_t> ibm, std::string_view title = "untitled");
// The same data as a PC image (1.44 MB and 720 KB only): a 4-byte
// little-endian prefix in front.
std::vector<std::uint8_t> to_pc(std::span<const std::uint8_t> ibm, std::uint32_t prefix = 0);

void write_image(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace velmar::fatbuild
