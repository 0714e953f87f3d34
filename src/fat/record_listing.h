// The volume as records for the form chosen: the image, the volume, each
// directory and one entry record per entry of the walk, with its byte runs in the image file
// and, where the form asks, the fixity hashes of a file's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fat/code_page.h"
#include "fat/entry.h"
#include "fat/stamp.h"
#include "fat/walk.h"
#include "run/options.h"
#include "run/records.h"

namespace velmar {

// The DOS date and time as ISO 8601 local time with the host zone's
// offset ("2024-03-05T12:30:04+01:00"); none where they name no moment.
std::optional<std::string> iso_stamp(std::uint16_t date, std::uint16_t time);
// The same, with the zone's rules asked through clock (few look-ups for
// the entries of a volume).
std::optional<std::string> iso_stamp(StampClock& clock, std::uint16_t date, std::uint16_t time);

// The stamps of a volume's entries as ISO 8601 texts: the zone's rules
// asked through a clock, and the last few texts made kept by their fields,
// since the entries of a directory mostly share a handful of stamps.
class IsoStamps {
 public:
  // The text of the stamp into stamp, its room kept; none where the date
  // and time name no moment.
  void put(std::optional<std::string>& stamp, std::uint16_t date, std::uint16_t time);

 private:
  struct Kept {
    std::uint32_t fields = 0;
    std::optional<std::string> text;
  };
  static constexpr std::size_t kKept = 4;
  StampClock clock_;
  std::array<Kept, kKept> kept_;
  std::size_t kept_count_ = 0;
  std::size_t next_ = 0;
};

// The record of an entry of the directory, without hashes; its runs along
// its chain where the FAT holds a sound one, else as one run.
EntryRecord entry_record_of(FatVolume& volume, const DirectoryEntry& entry, const PendingDirectory& directory,
                            const CodePage& page, IsoStamps* stamps = nullptr);

// The same into record, its strings' room kept; without details only the
// fields the text lines show (see OutputForm::wants_details).
void fill_entry_record(EntryRecord& record, FatVolume& volume, const DirectoryEntry& entry,
                       const PendingDirectory& directory, const CodePage& page, IsoStamps* stamps, bool details);

// The record of a file -x extracted into host_path; with details, the
// hashes of its bytes too.
EntryRecord extracted_entry_record(FatVolume& volume, const DirectoryEntry& entry, const PendingDirectory& directory,
                                   const Options& options, const std::string& host_path,
                                   std::span<const std::uint8_t> bytes, bool details = true);

// The code page short names are read through for records: -o's, else 437.
CodePage record_code_page(const Options& options);

class RecordVisitor final : public WalkVisitor {
 public:
  RecordVisitor(FatVolume& volume, OutputForm& form, const Options& options, bool hashes, Listing listing);

  void begin_directory(const PendingDirectory& directory) override;
  void visit_entry(const DirectoryEntry& entry, const PendingDirectory& directory) override;
  void end_directory(const PendingDirectory& directory, long count, long total) override;

  // The files' hashes asked of work, from the image's disk data already
  // read (data, from offset in the image); each hashed record gets empty
  // hashes, to be filled in from work's answers in the records' order.
  void hash_on(FixityWork& work, std::span<const std::uint8_t> data, std::int64_t offset);

 private:
  void ask_hashes(EntryRecord& record);

  FatVolume& volume_;
  OutputForm& form_;
  CodePage page_;
  IsoStamps stamps_;
  bool hashes_;
  bool details_;
  DirectoryRecord directory_;
  EntryRecord record_;
  // Made only where files are hashed: the hashes' set-up is no small part
  // of a short listing's time.
  std::optional<Fixity> fixity_;
  std::vector<std::uint8_t> buffer_;
  FixityWork* work_ = nullptr;
  std::span<const std::uint8_t> data_;
  std::int64_t data_offset_ = 0;
};

// The image, volume, directory and entry records of an opened image, for
// the listing named; hashes of the image's data and its files when asked.
// A walk stopped by an error has the form write what it holds first.
void list_image_records(Context& context, FatVolume& volume, bool hashes, Listing listing);

}  // namespace velmar
