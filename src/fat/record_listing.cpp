// The records of a volume for the record forms.
#include "fat/record_listing.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <variant>

#include "base/bytes.h"
#include "base/fatal.h"
#include "fat/fat_table.h"
#include "fat/long_name.h"
#include "fat/stamp.h"
#include "image/image_record.h"

namespace velmar {

namespace {

// Writes the count lowest decimal digits of value at at, zeros leading.
void put_digits(char* at, long value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS+hh:mm" of local time fields and the zone's offset
// (seconds east) into text, its room kept; an offset's seconds are
// dropped, and so is a whole day.
void put_iso_text(std::string& text, long year, int month, int day, int hour, int minute, int seconds, long offset) {
  const long minutes = ((offset < 0 ? -offset : offset) / 60) % (24 * 60);
  if (year < 0 || year > 9999) {
    char wide[64];
    std::snprintf(wide, sizeof wide, "%04ld-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", year, month, day, hour, minute,
                  seconds, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    text.assign(wide);
    return;
  }
  text.assign("0000-00-00T00:00:00+00:00");
  put_digits(&text[0], year, 4);
  put_digits(&text[5], month, 2);
  put_digits(&text[8], day, 2);
  put_digits(&text[11], hour, 2);
  put_digits(&text[14], minute, 2);
  put_digits(&text[17], seconds, 2);
  text[19] = offset < 0 ? '-' : '+';
  put_digits(&text[20], minutes / 60, 2);
  put_digits(&text[23], minutes % 60, 2);
}

// The stamp of the moment into stamp, the room of a text it held kept;
// none where the moment is none or cannot be shown.
void put_iso_of_moment(std::optional<std::string>& stamp, std::optional<std::time_t> moment) {
  std::tm local{};
  if (!moment || localtime_r(&*moment, &local) == nullptr) {
    stamp.reset();
    return;
  }
  if (!stamp) stamp.emplace();
  put_iso_text(*stamp, local.tm_year + 1900L, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
               local.tm_sec, local.tm_gmtoff);
}

void put_iso_stamp(std::optional<std::string>& stamp, StampClock* clock, std::uint16_t date, std::uint16_t time) {
  if (clock == nullptr) {
    put_iso_of_moment(stamp, modification_time_of(date, time));
    return;
  }
  // On a day of one offset the stamp's own fields are its local time.
  if (const std::optional<long> offset = clock->day_offset(date, time)) {
    const EntryStamp fields = decode_stamp(date, time);
    if (!stamp) stamp.emplace();
    put_iso_text(*stamp, fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.seconds, *offset);
    return;
  }
  put_iso_of_moment(stamp, clock->moment_of(date, time));
}

}  // namespace

void IsoStamps::put(std::optional<std::string>& stamp, std::uint16_t date, std::uint16_t time) {
  const std::uint32_t fields = std::uint32_t{date} << 16 | time;
  for (std::size_t i = 0; i < kept_count_; ++i) {
    const Kept& kept = kept_[i];
    if (kept.fields != fields) continue;
    if (!kept.text) {
      stamp.reset();
    } else if (stamp) {
      stamp->assign(*kept.text);
    } else {
      stamp = kept.text;
    }
    return;
  }
  put_iso_stamp(stamp, &clock_, date, time);
  Kept& kept = kept_[next_];
  next_ = (next_ + 1) % kKept;
  kept_count_ = std::max(kept_count_, next_ == 0 ? kKept : next_);
  kept.fields = fields;
  if (!stamp) {
    kept.text.reset();
  } else if (kept.text) {
    kept.text->assign(*stamp);
  } else {
    kept.text = stamp;
  }
}

std::optional<std::string> iso_stamp(std::uint16_t date, std::uint16_t time) {
  std::optional<std::string> stamp;
  put_iso_stamp(stamp, nullptr, date, time);
  return stamp;
}

std::optional<std::string> iso_stamp(StampClock& clock, std::uint16_t date, std::uint16_t time) {
  std::optional<std::string> stamp;
  put_iso_stamp(stamp, &clock, date, time);
  return stamp;
}

CodePage record_code_page(const Options& options) {
  const std::optional<CodePage> page = code_page_numbered(options.code_page);
  return page ? *page : *code_page_numbered(437);
}

EntryRecord entry_record_of(FatVolume& volume, const DirectoryEntry& entry, const PendingDirectory& directory,
                            const CodePage& page, IsoStamps* stamps) {
  EntryRecord record;
  fill_entry_record(record, volume, entry, directory, page, stamps, true);
  return record;
}

void fill_entry_record(EntryRecord& record, FatVolume& volume, const DirectoryEntry& entry,
                       const PendingDirectory& directory, const CodePage& page, IsoStamps* stamps, bool details) {
  const ImageFile& image = volume.image;
  record.image.assign(image.name);
  record.directory = entry.has(EntryAttribute::Directory);
  record.volume_label = entry.has(EntryAttribute::VolumeLabel);
  record.size = entry.size;
  record.attributes = entry.attributes;
  record.first_cluster = entry.first_cluster;
  record.dos_date = entry.date;
  record.dos_time = entry.time;
  record.cluster_offset = static_cast<std::uint32_t>(cluster_position(image, entry.first_cluster));
  // The short-name column: under -n in UTF-8 through the code page, else
  // the name's bytes as stored.
  record.listed_name.clear();
  if (volume.long_names) {
    const EntryName& name = volume.long_names->current();
    record.listed_name.assign(name.short_shown);
    record.long_name = name.shown;
  } else {
    append_entry_name(entry, record.listed_name);
    record.long_name.reset();
  }
  record.byte_runs.clear();
  if (!details) return;
  // The texts are written into the record's own strings, so that a
  // record filled again for each entry keeps their room.
  // The 8.3 name as stored: without -n the listed name already.
  std::string stored_name;
  if (volume.long_names) append_entry_name(entry, stored_name);
  const std::string& name = volume.long_names ? stored_name : record.listed_name;
  record.short_name.clear();
  append_utf8_through(name, page, record.short_name);
  record.path.clear();
  append_utf8_through(directory.path, page, record.path);
  append_utf8_through(name, page, record.path);
  if (volume.long_names) {
    if (!record.long_path) record.long_path.emplace();
    std::string& long_path = *record.long_path;
    long_path.clear();
    if (directory.long_path.empty()) {
      append_utf8_through(directory.path, page, long_path);
    } else {
      long_path.append(directory.long_path);
    }
    long_path.append(*record.long_name);
  }
  // Each stamp through stamps where given, else with the zone asked anew.
  const auto put_stamp = [stamps](std::optional<std::string>& stamp, std::uint16_t date, std::uint16_t time) {
    if (stamps != nullptr) {
      stamps->put(stamp, date, time);
    } else {
      put_iso_stamp(stamp, nullptr, date, time);
    }
  };
  put_stamp(record.modified, entry.date, entry.time);
  // VFAT's creation time and date and access date lie in the bytes DOS
  // left reserved (offsets 14, 16 and 18 of the record); 0 where unset.
  const std::span<const std::uint8_t> reserved(entry.reserved);
  constexpr std::size_t kCreatedTime = 14 - kEntryReservedOffset;
  constexpr std::size_t kCreatedDate = 16 - kEntryReservedOffset;
  constexpr std::size_t kAccessedDate = 18 - kEntryReservedOffset;
  if (const std::uint16_t date = le16(reserved, kCreatedDate); date != 0) {
    put_stamp(record.created, date, le16(reserved, kCreatedTime));
  } else {
    record.created.reset();
  }
  if (const std::uint16_t date = le16(reserved, kAccessedDate); date != 0) {
    put_stamp(record.accessed, date, 0);
  } else {
    record.accessed.reset();
  }
  if (record.volume_label || entry.first_cluster == 0) return;
  const std::vector<std::uint16_t> chain = chain_of_entry(volume, entry);
  std::int64_t left = record.directory ? -1 : entry.size;
  std::int64_t file_offset = 0;
  if (chain.empty()) {
    // One run from the first cluster, as the file is read then.
    if (record.directory || left <= 0) return;
    const std::int64_t start = cluster_position(image, entry.first_cluster);
    const std::int64_t length = std::min<std::int64_t>(left, image.length - start);
    if (length > 0) record.byte_runs.push_back({0, start, length});
    return;
  }
  // Runs of consecutive clusters, found along the chain as it goes. Runs
  // lie in the image file: a chain that leads past its end (a crafted
  // volume's) ends there.
  for_each_cluster_run(chain, [&](const ClusterRun& run) {
    const std::int64_t start = cluster_position(image, run.first);
    std::int64_t length = std::min(std::int64_t{run.count} * image.cluster_size, image.length - start);
    if (left >= 0) length = std::min(length, left);
    if (length <= 0) return false;
    record.byte_runs.push_back({file_offset, start, length});
    file_offset += length;
    if (left >= 0) left -= length;
    return true;
  });
}

EntryRecord extracted_entry_record(FatVolume& volume, const DirectoryEntry& entry, const PendingDirectory& directory,
                                   const Options& options, const std::string& host_path,
                                   std::span<const std::uint8_t> bytes, bool details) {
  EntryRecord record;
  if (!details) {
    fill_entry_record(record, volume, entry, directory, record_code_page(options), nullptr, false);
    record.host_path = host_path;
    return record;
  }
  record = entry_record_of(volume, entry, directory, record_code_page(options));
  record.host_path = host_path;
  record.hashes = Fixity::of(bytes.first(std::min(bytes.size(), static_cast<std::size_t>(entry.size))));
  return record;
}

RecordVisitor::RecordVisitor(FatVolume& volume, OutputForm& form, const Options& options, bool hashes, Listing listing)
    : volume_(volume), form_(form), page_(record_code_page(options)), hashes_(hashes), details_(form.wants_details()) {
  directory_.listing = listing;
  record_.listing = listing;
  if (hashes_) fixity_.emplace();
}

void RecordVisitor::begin_directory(const PendingDirectory& directory) {
  directory_.image.assign(volume_.image.name);
  // Under -n the long path, in UTF-8 as every name listed.
  directory_.path.assign(volume_.long_names && !directory.long_path.empty() ? directory.long_path : directory.path);
  directory_.entries = 0;
  directory_.total_length = 0;
  form_.begin_directory(directory_);
}

void RecordVisitor::visit_entry(const DirectoryEntry& entry, const PendingDirectory& directory) {
  if (entry.is_dot_entry()) return;
  EntryRecord& record = record_;
  fill_entry_record(record, volume_, entry, directory, page_, &stamps_, details_);
  record.hashes.reset();
  if (hashes_ && !record.directory && !record.volume_label && work_ != nullptr) {
    ask_hashes(record);
  } else if (hashes_ && !record.directory && !record.volume_label) {
    // The file's bytes, run by run, into the hashes; a file cut short by
    // the image's end is hashed as far as it is read.
    for (const ByteRun& run : record.byte_runs) {
      buffer_.resize(static_cast<std::size_t>(run.length));
      const std::size_t got = volume_.image.stream.read_at(run.image_offset, buffer_);
      fixity_->add(std::span<const std::uint8_t>(buffer_.data(), got));
      if (got < buffer_.size()) break;
    }
    record.hashes = fixity_->finish();
  }
  form_.entry(record);
}

void RecordVisitor::hash_on(FixityWork& work, std::span<const std::uint8_t> data, std::int64_t offset) {
  work_ = &work;
  data_ = data;
  data_offset_ = offset;
}

void RecordVisitor::ask_hashes(EntryRecord& record) {
  record.hashes.emplace();
  std::vector<std::span<const std::uint8_t>> pieces;
  pieces.reserve(record.byte_runs.size());
  const auto size = static_cast<std::int64_t>(data_.size());
  for (const ByteRun& run : record.byte_runs) {
    const std::int64_t from = run.image_offset - data_offset_;
    if (from < 0 || from > size || run.length > size - from) {
      // A run before the disk data (a crafted chain's): the file's bytes
      // read from the image file, as far as they are read.
      auto bytes = std::make_shared<std::vector<std::uint8_t>>();
      for (const ByteRun& apart : record.byte_runs) {
        const std::size_t had = bytes->size();
        bytes->resize(had + static_cast<std::size_t>(apart.length));
        const std::size_t got = volume_.image.stream.read_at(
            apart.image_offset, std::span<std::uint8_t>(*bytes).subspan(had, static_cast<std::size_t>(apart.length)));
        bytes->resize(had + got);
        if (got < static_cast<std::size_t>(apart.length)) break;
      }
      work_->add(std::move(bytes));
      return;
    }
    pieces.push_back(data_.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(run.length)));
  }
  work_->add(std::move(pieces));
}

void RecordVisitor::end_directory(const PendingDirectory& /*directory*/, long count, long total) {
  directory_.entries = count;
  directory_.total_length = total;
  form_.end_directory(directory_);
}

namespace {

// What the walk hands a form while the image's record waits for its
// hashes: the volume's record, the entries and the console's lines, in
// their order, handed on after the image's record.
class HeldRecords final : public OutputForm, public ConsoleLines {
 public:
  void image(const ImageRecord& /*record*/) override {}
  void volume(const VolumeRecord& record) override { held_.emplace_back(record); }
  void entry(const EntryRecord& record) override { held_.emplace_back(record); }
  void message(const MessageRecord& /*record*/) override {}
  void error(int /*number*/, std::string_view /*text*/) override {}
  void line(std::string_view text) override { held_.emplace_back(std::string(text)); }

  // The files' hashes, in order, go into the entries that wait for them.
  void hand_on(OutputForm& form, ConsoleLines& lines, std::span<FixityDigests> hashes = {}) {
    for (Held& held : held_) {
      if (EntryRecord* entry = std::get_if<EntryRecord>(&held)) {
        if (entry->hashes && !hashes.empty()) {
          *entry->hashes = std::move(hashes.front());
          hashes = hashes.subspan(1);
        }
        form.entry(*entry);
      } else if (const VolumeRecord* volume = std::get_if<VolumeRecord>(&held)) {
        form.volume(*volume);
      } else {
        lines.line(std::get<std::string>(held));
      }
    }
    held_.clear();
  }

 private:
  using Held = std::variant<EntryRecord, VolumeRecord, std::string>;
  std::vector<Held> held_;
};

// The volume's record and the walk's.
void list_volume_records(Context& context, FatVolume& volume, OutputForm& form, bool hashes, Listing listing,
                         FixityWork* work = nullptr, std::span<const std::uint8_t> data = {}) {
  ImageFile& image = volume.image;
  settle_volume_layout(volume);
  form.volume(
      {image.name, 512, image.cluster_size, image.root_offset, image.cluster_base, image.data_offset(), image.length});
  RecordVisitor records(volume, form, context.options, hashes, listing);
  if (work != nullptr) records.hash_on(*work, data, static_cast<std::int64_t>(image.data_offset()));
  try {
    walk_volume(volume, records);
  } catch (const FatalError&) {
    form.write_held();
    throw;
  }
}

}  // namespace

void list_image_records(Context& context, FatVolume& volume, bool hashes, Listing listing) {
  OutputForm& form = *context.form;
  ImageFile& image = volume.image;
  const bool known = image.tracks != 0 || image.sectors_per_track != 0;
  if (!form.wants_details()) {
    // Only what the lines show: the image's name, and whether it is one.
    ImageRecord record;
    record.path = image.name;
    record.length = image.length;
    if (known) record.kind = image.traits().name;
    record.listing = listing;
    form.image(record);
    if (known) list_volume_records(context, volume, form, hashes, listing);
    return;
  }
  ConsoleLines* const lines = form.console_lines();
  if (hashes && known && lines != nullptr) {
    // libcrypto's set-up here while the disk data is read on another
    // thread; the image's digests are taken from it on the work's threads
    // while the walk lists the entries and asks for the files' digests,
    // from the same bytes. What the walk hands on meanwhile is held, and
    // follows the image's record as it would have.
    std::optional<std::vector<std::uint8_t>> data;
    FixityWork work;
    data = image_disk_data_while(image, [] { Fixity::prepare(); });
    if (data) {
      work.add({std::span<const std::uint8_t>(*data)});
      ImageRecord record = image_record_of(image, false);
      record.listing = listing;
      HeldRecords held;
      std::exception_ptr stopped;
      context.console.set_lines(&held);
      try {
        list_volume_records(context, volume, held, hashes, listing, &work, *data);
      } catch (...) {
        stopped = std::current_exception();
      }
      context.console.set_lines(lines);
      std::vector<FixityDigests> digests = work.finish();
      add_disk_data(record, *data, std::move(digests.front()));
      form.image(record);
      held.hand_on(form, *lines, std::span<FixityDigests>(digests).subspan(1));
      if (stopped) std::rethrow_exception(stopped);
      return;
    }
  }
  ImageRecord record = image_record_of(image, hashes);
  record.listing = listing;
  form.image(record);
  if (known) list_volume_records(context, volume, form, hashes, listing);
}

}  // namespace velmar
