// The results of a run as records, for the output forms that a program
// reads: an image and its header, a volume, an entry, a damaged range, a
// rescue summary, a message with its number. Every command that lists
// hands them to the form chosen, one path for all forms: the text form
// prints the designed lines from them, a record form writes them its own
// way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "run/fixity.h"

namespace velmar {

// The listing a record belongs to, for a form that lays each one out its
// own way (the text form): -c's contents, -m's catalogue line per file,
// -l's line per image file; none for the records of a command whose
// designed lines are its numbered messages (-d, -x, a copy, a verify).
enum class Listing : std::uint8_t { None, Contents, Catalogue, Images };

// What a native header holds.
struct HeaderRecord {
  std::string title;
  std::uint32_t data_size = 0;
  std::uint32_t checksum = 0;
  bool private_word_valid = false;
};

// One image file (or the disk data an image was made from).
struct ImageRecord {
  std::string path;
  // The file's name in its directory, where the catalogue's lines show it.
  std::string name;
  // "velmar", "IBM" or "PC"; empty for a file of no image length.
  std::string kind;
  // The floppy format's name ("1.44 MB"); empty when none.
  std::string format;
  std::int64_t length = -1;
  std::optional<HeaderRecord> header;
  // Whether the data's checksum matches the header's; none where it was
  // not computed or the kind has no header.
  std::optional<bool> checksum_ok;
  std::optional<std::uint32_t> computed_checksum;
  // Of the disk data (the header not counted), where it was read whole.
  std::optional<FixityDigests> hashes;
  // What kept the catalogue from reading the header ("READ HEADER", ...).
  std::string fault;
  Listing listing = Listing::None;
};

// The FAT volume of an image as it was read.
struct VolumeRecord {
  std::string image;
  std::int64_t sector_size = 512;
  std::int64_t cluster_size = 0;
  std::int64_t root_offset = 0;
  std::int64_t cluster_base = 0;
  std::int64_t data_offset = 0;  // where the disk data begins in the file
  std::int64_t image_length = 0;
};

// A run of a file's bytes in the image file: offset from the file's start.
struct ByteRun {
  std::int64_t file_offset = 0;
  std::int64_t image_offset = 0;
  std::int64_t length = 0;
};

// A directory of the volume as the walk lists it: at its start, and at
// its end with the count and total length of its entries. For -l, a host
// directory of the tree at the start of its images.
struct DirectoryRecord {
  std::string image;
  // "\\SUB\\", and under -n its path of long names, as listings show it.
  std::string path;
  Listing listing = Listing::None;
  long entries = 0;
  long total_length = 0;
};

struct EntryRecord {
  std::string image;
  // "\SUB\NAME.EXT", and under -n the path of long names.
  std::string path;
  std::string short_name;
  std::optional<std::string> long_name;
  std::optional<std::string> long_path;
  bool directory = false;
  bool volume_label = false;
  std::int64_t size = 0;
  std::uint8_t attributes = 0;
  // "2024-03-05T12:30:04+01:00", where the date and time name a moment.
  std::optional<std::string> modified;
  // The creation stamp and the access date VFAT keeps, where set.
  std::optional<std::string> created;
  std::optional<std::string> accessed;
  std::uint16_t first_cluster = 0;
  // The fields as the directory holds them, for the listing columns: the
  // 8.3 name as listings show it (the case as stored; under -n in UTF-8
  // through the code page), the DOS date and time, and where the first
  // cluster lies in the image file.
  std::string listed_name;
  std::uint16_t dos_date = 0;
  std::uint16_t dos_time = 0;
  std::uint32_t cluster_offset = 0;
  std::vector<ByteRun> byte_runs;
  std::optional<FixityDigests> hashes;
  std::optional<std::string> host_path;
  Listing listing = Listing::None;
};

// A run of sectors not read, with the files it hurts.
struct DamageRecord {
  std::int64_t first_sector = 0;
  std::int64_t sectors = 0;
  std::vector<std::string> files;
};

struct RescueRecord {
  std::string image;
  std::string map;
  std::int64_t sectors = 0;
  std::int64_t read = 0;
  std::int64_t bad_areas = 0;
  std::int64_t conflicts = 0;
  bool finished = false;
  // What only the text shows: the picture of the disk, a row of sector
  // characters per track side (none where the map does not fit the
  // image's geometry), its heads, and whether every row is shown (-s).
  std::vector<std::string> picture;
  int heads = 0;
  bool every_row = false;
};

// A numbered line of the program ("VLM5304I  <disk.img> is a ...").
struct MessageRecord {
  int number = 0;
  char severity = 'I';
  std::string text;
};

// Receives the records of a run. A form that writes a document begins it
// before the first record and ends it at finish (also after an error).
class OutputForm {
 public:
  virtual ~OutputForm() = default;
  virtual void image(const ImageRecord& record) = 0;
  virtual void volume(const VolumeRecord& record) = 0;
  virtual void entry(const EntryRecord& record) = 0;
  virtual void begin_directory(const DirectoryRecord& /*record*/) {}
  virtual void end_directory(const DirectoryRecord& /*record*/) {}
  // The walk stopped on an error: what the form holds back for a
  // directory's end is written now, before the error's line.
  virtual void write_held() {}
  virtual void damage(const DamageRecord& /*record*/) {}
  virtual void rescue(const RescueRecord& /*record*/) {}
  virtual void message(const MessageRecord& record) = 0;
  // A fatal error: its line has gone to standard error as designed.
  virtual void error(int number, std::string_view text) = 0;
  virtual void finish() {}
  // Whether files' bytes are hashed for it.
  virtual bool wants_hashes() const { return true; }
  // Whether entries carry what only a record shows: byte runs, stamps in
  // ISO 8601, paths and short names through the code page. The text
  // lines show the directory's own fields instead.
  virtual bool wants_details() const { return true; }
  // Whether the form writes records of its own rather than the designed
  // lines. The rescue report prints its lines itself and hands its
  // records to such a form only.
  virtual bool writes_records() const { return true; }
  // Whether fork gives a form: a form of the same kind that writes whole
  // records to console, for the work of one image on a thread of its own.
  // A form whose records follow from those before them (a document's
  // numbering) has none.
  virtual bool forks() const { return false; }
  virtual std::unique_ptr<OutputForm> fork(Console& /*console*/) const { return nullptr; }
  // What takes the console's lines while the form is chosen, if anything.
  virtual ConsoleLines* console_lines() { return nullptr; }
};

}  // namespace velmar
