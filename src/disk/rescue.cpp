// The rescue copy: three passes over what the map does not hold yet, each
// sector read written into the image before the map that claims it is
// renamed into place, so that a run stopped at any moment leaves a map
// that matches its image.
#include "disk/rescue.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/fatal.h"
#include "disk/drive_bay.h"
#include "disk/floppy_steps.h"
#include "image/checksum.h"
#include "image/native_header.h"
#include "image/rescue_map.h"

namespace velmar {

namespace {

// A track side is read whole this many times in the first pass: a bad area
// is left at once and scraped later, sector by sector.
constexpr int kCopyAttempts = 2;
// Rounds of the last pass over the sectors still bad.
constexpr int kRetryRounds = 3;
// A drive that is not ready is asked this many times before the run stops.
constexpr int kNotReadyAttempts = 3;

void save_rescue_map_or_stop(const std::string& map_name, const RescueMap& map) {
  if (!save_rescue_map(map_name, map)) stop_with_error(7109, "writing map [%s]", map_name.c_str());
}

// The signal that asked the run to stop, 0 while none has.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void note_stop_signal(int number) { stop_signal = number; }

// SIGINT and SIGTERM end a rescue run between two reads, its map saved;
// the handlers before it are back once it ends.
class StopSignals {
 public:
  StopSignals() : previous_interrupt_(install(SIGINT)), previous_terminate_(install(SIGTERM)) {}
  ~StopSignals() {
    std::signal(SIGINT, previous_interrupt_);
    std::signal(SIGTERM, previous_terminate_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  using Handler = void (*)(int);
  static Handler install(int number) {
    stop_signal = 0;
    return std::signal(number, note_stop_signal);
  }

  Handler previous_interrupt_;
  Handler previous_terminate_;
};

const char* wording_of(SectorCondition condition) {
  switch (condition) {
    case SectorCondition::BadCrc: return "bad CRC";
    case SectorCondition::NoData: return "no data field";
    case SectorCondition::NotFound: return "ID not found";
    case SectorCondition::WrongCylinder: return "ID names another cylinder or head";
    case SectorCondition::Deleted: return "deleted-data mark";
    case SectorCondition::Conflict: return "two good readings differ, the first kept";
    case SectorCondition::Good:
    case SectorCondition::Unknown: break;
  }
  return nullptr;
}

const char* wording_of(DiskStatus status) {
  switch (status) {
    case kStatusSectorNotFound: return "sector not found";
    case kStatusDataError: return "data error";
    case kStatusNotReady: return "drive not ready";
    default: return "read error";
  }
}

// One sector's place on the disk.
struct SectorPlace {
  int cylinder;
  int head;
  int sector;  // from 1
};

class RescueRun {
 public:
  RescueRun(Context& context, DiskService& disk, int drive, ImageFile& image, RescueMap& map, std::string map_name)
      : context_(context),
        disk_(disk),
        drive_(drive),
        image_(image),
        map_(map),
        map_name_(std::move(map_name)),
        spt_(image.sectors_per_track) {}

  std::vector<std::uint8_t>& data() { return data_; }
  std::array<std::uint8_t, kHeaderSize>& header() { return header_; }

  void run_passes();
  // The header's checksum (native images) and the map, as the data stands.
  void settle();
  void save_map();
  // After a track side: the map saved, when it is due.
  void side_done();

 private:
  SectorPlace place_of(std::size_t lba) const {
    const int side = static_cast<int>(lba) / spt_;
    return {side / image_.heads, side % image_.heads, static_cast<int>(lba) % spt_ + 1};
  }
  std::size_t lba_of(int cylinder, int head, int sector) const {
    return static_cast<std::size_t>((cylinder * image_.heads + head) * spt_ + sector - 1);
  }
  std::size_t side_count() const { return static_cast<std::size_t>(image_.tracks) * image_.heads; }
  std::size_t to_read() const { return map_.sectors.size() - map_.count(SectorState::Finished) - taken_count_; }

  void begin_pass(char phase, const char* history);
  void progress(const char* pass, int cylinder, int head);
  // One read of count sectors from first, with attempts tries; a drive not
  // ready is asked again and, still not ready, stops the run.
  DiskResult read(int cylinder, int head, int first, int count, int attempts);
  void check_signal();
  // A sector read: its bytes into the image, then into the map.
  // Its bytes held, to be written with the sectors next to it.
  void take(std::size_t lba, std::span<const std::uint8_t> bytes);
  // The sectors taken written into the image in one write, then marked read.
  void write_taken();
  void mark_failed(std::size_t lba, SectorOutcome outcome);
  // The sectors of a run read well, each as its reading ended.
  // A conflict read: its data kept, the sector left bad and noted.
  void note_conflict(std::size_t lba, int cylinder, int head, int sector, std::span<const std::uint8_t> bytes,
                     const SectorOutcome& outcome, bool had_conflict);
  // A good reading of a sector noted as a conflict.
  void settle_conflict(std::size_t lba, int cylinder, int head, int sector, std::span<const std::uint8_t> bytes);
  void take_run(int cylinder, int head, int first, int count, const DiskResult& result);
  [[noreturn]] void stop_not_ready(int cylinder, int head);

  void copy_pass();
  void scrape_pass();
  void retry_pass();
  // True when a read of one sector failed only for what the backend says
  // of it, its data transferred: a deleted-data mark (02h) or two good
  // readings that differ (10h, the first transferred).
  static bool read_with_its_mark(const SectorOutcome& outcome) {
    return (outcome.condition == SectorCondition::Deleted && outcome.status == kStatusAddressMarkNotFound) ||
           (outcome.condition == SectorCondition::Conflict && outcome.status == kStatusDataError);
  }
  // Reads, one at a time, each sector whose state is wanted, side by side;
  // with move_head_away, each after a read of a distant track.
  void read_sector_by_sector(const char* pass, bool (*wanted)(SectorState), bool move_head_away);

  Context& context_;
  DiskService& disk_;
  int drive_;
  ImageFile& image_;
  RescueMap& map_;
  std::string map_name_;
  int spt_;
  std::vector<std::uint8_t> data_;
  std::array<std::uint8_t, kHeaderSize> header_{};
  std::vector<std::uint8_t> buffer_;
  static constexpr std::chrono::milliseconds kSaveInterval{100};
  std::chrono::steady_clock::time_point last_save_ = std::chrono::steady_clock::now();
  bool failed_since_save_ = false;
  std::vector<std::size_t> wrong_cylinder_;  // sectors found so in this run
  std::size_t taken_first_ = 0;
  std::size_t taken_count_ = 0;
};

void RescueRun::begin_pass(char phase, const char* history) {
  map_.current_status = phase;
  map_.current_pass = phase == '?' ? 1 : phase == '/' ? 2 : 3;
  map_.history.emplace_back(history);
}

void RescueRun::progress(const char* pass, int cylinder, int head) {
  const int percent = image_.tracks > 1 ? cylinder * 100 / (image_.tracks - 1) : 100;
  context_.console.print("VLM7115I  %-8s track=%02d, head=%1d  %4u to read  %02d%s done\r", pass, cylinder, head,
                         static_cast<unsigned>(to_read()), percent, kPercent);
}

void RescueRun::check_signal() {
  if (stop_signal == 0) return;
  const int number = stop_signal;
  settle();
  context_.console.print("\n");
  stop_with_error(7113, "stopped by signal %d; map [%s] saved", number, map_name_.c_str());
}

void RescueRun::stop_not_ready(int cylinder, int head) {
  settle();
  context_.console.print("\n");
  stop_with_error(7112, "drive not ready (80h) at track=%d, head=%d; map [%s] saved", cylinder, head,
                  map_name_.c_str());
}

DiskResult RescueRun::read(int cylinder, int head, int first, int count, int attempts) {
  buffer_.resize(static_cast<std::size_t>(count) * kSectorSize);
  DiskResult result;
  int not_ready = 0;
  for (int attempt = 1;; ++attempt) {
    result = disk_.read_sectors(drive_, cylinder, head, first, count, buffer_);
    check_signal();
    if (!result.failed) return result;
    if (result.status == kStatusNotReady) {
      if (++not_ready >= kNotReadyAttempts) stop_not_ready(cylinder, head);
      --attempt;
    } else if (attempt >= attempts) {
      return result;
    }
    disk_.pause_between_attempts();
  }
}

void RescueRun::take(std::size_t lba, std::span<const std::uint8_t> bytes) {
  // A sector read before is never written again.
  if (map_.sectors[lba] == SectorState::Finished) return;
  if (taken_count_ != 0 && taken_first_ + taken_count_ != lba) write_taken();
  if (taken_count_ == 0) taken_first_ = lba;
  ++taken_count_;
  std::copy(bytes.begin(), bytes.end(), data_.begin() + static_cast<std::ptrdiff_t>(lba * kSectorSize));
}

void RescueRun::write_taken() {
  if (taken_count_ == 0) return;
  const std::size_t at = taken_first_ * kSectorSize;
  const auto bytes = std::span<const std::uint8_t>(data_).subspan(at, taken_count_ * kSectorSize);
  const std::size_t first = taken_first_;
  const std::size_t count = taken_count_;
  taken_count_ = 0;
  const auto position = static_cast<std::int64_t>(image_.data_offset()) + static_cast<std::int64_t>(at);
  if (image_.stream.write_once_at(position, bytes) != static_cast<std::int64_t>(bytes.size())) {
    // Not marked read: the map saved before the stop (run_passes settles
    // the run) does not claim them.
    context_.console.print("\n");
    stop_with_error(7111, "writing image file [%s] at offset %08lX", image_.name.c_str(),
                    static_cast<unsigned long>(at));
  }
  std::fill_n(map_.sectors.begin() + static_cast<std::ptrdiff_t>(first), count, SectorState::Finished);
}

void RescueRun::mark_failed(std::size_t lba, SectorOutcome outcome) {
  map_.sectors[lba] = SectorState::Bad;
  failed_since_save_ = true;
  if (outcome.condition == SectorCondition::WrongCylinder &&
      std::find(wrong_cylinder_.begin(), wrong_cylinder_.end(), lba) == wrong_cylinder_.end()) {
    wrong_cylinder_.push_back(lba);
  }
  const SectorPlace place = place_of(lba);
  const DiskStatus status = outcome.status;
  char detail[96];
  const char* how = wording_of(outcome.condition);
  std::snprintf(detail, sizeof detail, "C=%02d H=%d S=%02d %s%s%s", place.cylinder, place.head, place.sector,
                wording_of(status), how != nullptr ? ", " : "", how != nullptr ? how : "");
  SectorNote& note = map_.note(static_cast<std::uint32_t>(lba));
  note.status = status;
  note.detail = detail;
}

void RescueRun::take_run(int cylinder, int head, int first, int count, const DiskResult& result) {
  for (int i = 0; i < count; ++i) {
    const int sector = first + i;
    const std::size_t lba = lba_of(cylinder, head, sector);
    const auto bytes =
        std::span<const std::uint8_t>(buffer_).subspan(static_cast<std::size_t>(i) * kSectorSize, kSectorSize);
    const SectorCondition condition = result.outcome(i).condition;
    // A call that succeeds for a sector the backend could not vouch for
    // does not make it read.
    if (condition == SectorCondition::BadCrc || condition == SectorCondition::NoData) {
      mark_failed(lba, {.status = kStatusDataError, .condition = condition});
      continue;
    }
    if (condition == SectorCondition::NotFound || condition == SectorCondition::WrongCylinder) {
      mark_failed(lba, {.status = kStatusSectorNotFound, .condition = condition});
      continue;
    }
    const auto number = static_cast<std::uint32_t>(lba);
    const SectorNote* earlier = map_.find_note(number);
    const bool had_conflict = earlier != nullptr && earlier->conflict;
    if (condition == SectorCondition::Conflict) {
      note_conflict(lba, cylinder, head, sector, bytes, result.outcome(i), had_conflict);
      continue;
    }
    if (had_conflict) {
      settle_conflict(lba, cylinder, head, sector, bytes);
      continue;
    }
    take(lba, bytes);
    if (condition == SectorCondition::Deleted) {
      SectorNote& note = map_.note(number);
      note.status = 0;
      char detail[96];
      std::snprintf(detail, sizeof detail, "C=%02d H=%d S=%02d %s", cylinder, head, sector, wording_of(condition));
      note.detail = detail;
      note.deleted = true;
    } else if (const SectorNote* note = map_.find_note(number); note != nullptr && !note->conflict && !note->deleted) {
      // Read now: how it failed before no longer matters.
      map_.notes.erase(
          std::find_if(map_.notes.begin(), map_.notes.end(), [&](const auto& held) { return held.first == number; }));
    }
  }
}

void RescueRun::note_conflict(std::size_t lba, int cylinder, int head, int sector, std::span<const std::uint8_t> bytes,
                              const SectorOutcome& outcome, bool had_conflict) {
  // The data of a conflict is written (that of most of its readings, else
  // the first), but the sector is not read: it stays bad, its note saying
  // which readings differ, until a later good reading agrees with it. A
  // conflict found again keeps the data kept first.
  if (!had_conflict) {
    take(lba, bytes);
    write_taken();
  }
  map_.sectors[lba] = SectorState::Bad;
  failed_since_save_ = true;
  const bool majority = outcome.good_readings > 0 && 2 * outcome.agreeing_readings > outcome.good_readings;
  std::string revolutions;
  for (int r = 0; r < 32; ++r) {
    if (((outcome.differing_revolutions >> r) & 1u) == 0) continue;
    revolutions += (revolutions.empty() ? " " : ",") + std::to_string(r + 1);
  }
  char detail[160];
  if (outcome.good_readings > 0) {
    std::snprintf(detail, sizeof detail,
                  "C=%02d H=%d S=%02d conflict: %d good readings, %d agree with the data kept%s%s", cylinder, head,
                  sector, outcome.good_readings, outcome.agreeing_readings,
                  revolutions.empty() ? "" : "; revolutions differing:", revolutions.c_str());
  } else {
    std::snprintf(detail, sizeof detail, "C=%02d H=%d S=%02d %s", cylinder, head, sector,
                  wording_of(SectorCondition::Conflict));
  }
  SectorNote& note = map_.note(static_cast<std::uint32_t>(lba));
  note.status = kStatusDataError;
  note.conflict = true;
  if (had_conflict) return;
  note.detail = detail;
  context_.console.print("\nVLM7114W  conflict at track=%02d, head=%1d, sector=%02d: two good readings differ, %s\n",
                         cylinder, head, sector, majority ? "the majority kept" : "the first kept");
}

void RescueRun::settle_conflict(std::size_t lba, int cylinder, int head, int sector,
                                std::span<const std::uint8_t> bytes) {
  // A good reading from a later source that agrees with the data kept
  // makes it the majority: the sector is read. One that differs leaves the
  // conflict as it was.
  const auto kept = std::span<const std::uint8_t>(data_).subspan(lba * kSectorSize, kSectorSize);
  const auto number = static_cast<std::uint32_t>(lba);
  if (std::equal(bytes.begin(), bytes.end(), kept.begin())) {
    take(lba, bytes);
    map_.notes.erase(
        std::find_if(map_.notes.begin(), map_.notes.end(), [&](const auto& held) { return held.first == number; }));
    context_.console.print(
        "\nVLM7501I  conflict at track=%02d, head=%1d, sector=%02d settled: a later good reading "
        "agrees with the data kept\n",
        cylinder, head, sector);
    return;
  }
  map_.sectors[lba] = SectorState::Bad;
  failed_since_save_ = true;
  context_.console.print(
      "\nVLM7114W  conflict at track=%02d, head=%1d, sector=%02d: two good readings differ, "
      "the first kept\n",
      cylinder, head, sector);
}

void RescueRun::copy_pass() {
  begin_pass('?', "pass 1 copying whole track sides");
  for (std::size_t side = 0; side < side_count(); ++side) {
    const int cylinder = static_cast<int>(side) / image_.heads;
    const int head = static_cast<int>(side) % image_.heads;
    bool any = false;
    // Each run of sectors not tried yet in one call: a sector read before
    // is never read again.
    for (int sector = 1; sector <= spt_;) {
      const auto state = map_.sectors[lba_of(cylinder, head, sector)];
      if (state != SectorState::NonTried) {
        ++sector;
        continue;
      }
      int count = 1;
      while (sector + count <= spt_ && map_.sectors[lba_of(cylinder, head, sector + count)] == SectorState::NonTried) {
        ++count;
      }
      if (!any) progress("Copying", cylinder, head);
      any = true;
      map_.current_position = static_cast<std::int64_t>(lba_of(cylinder, head, sector)) * kMapSectorSize;
      const DiskResult result = read(cylinder, head, sector, count, kCopyAttempts);
      if (result.failed) {
        for (int i = 0; i < count; ++i) map_.sectors[lba_of(cylinder, head, sector + i)] = SectorState::NonScraped;
        failed_since_save_ = true;
      } else {
        take_run(cylinder, head, sector, count, result);
      }
      sector += count;
    }
    if (any) side_done();
  }
}

void RescueRun::scrape_pass() {
  const auto needs_scraping = [](SectorState s) {
    return s == SectorState::NonScraped || s == SectorState::NonTrimmed;
  };
  if (std::none_of(map_.sectors.begin(), map_.sectors.end(), needs_scraping)) return;
  begin_pass('/', "pass 2 scraping the failed track sides sector by sector");
  read_sector_by_sector("Scraping", needs_scraping, false);
}

void RescueRun::retry_pass() {
  const auto bad = [](SectorState s) { return s == SectorState::Bad; };
  for (int round = 1; round <= kRetryRounds; ++round) {
    if (map_.count(SectorState::Bad) == 0) return;
    if (round == 1) begin_pass('-', "pass 3 retrying the bad sectors");
    read_sector_by_sector("Retrying", bad, true);
  }
}

void RescueRun::read_sector_by_sector(const char* pass, bool (*wanted)(SectorState), bool move_head_away) {
  for (std::size_t side = 0; side < side_count(); ++side) {
    const int cylinder = static_cast<int>(side) / image_.heads;
    const int head = static_cast<int>(side) % image_.heads;
    bool any = false;
    for (int sector = 1; sector <= spt_; ++sector) {
      const std::size_t lba = lba_of(cylinder, head, sector);
      if (!wanted(map_.sectors[lba])) continue;
      if (!any) progress(pass, cylinder, head);
      any = true;
      map_.current_position = static_cast<std::int64_t>(lba) * kMapSectorSize;
      if (move_head_away) {
        // The head is moved away and back between attempts: a sector that
        // a drive misses at once may be found on a fresh approach. The
        // distant read's data is not used.
        const int distant = cylinder < image_.tracks / 2 ? image_.tracks - 1 : 0;
        (void)read(distant, head, 1, 1, 1);
      }
      const DiskResult result = read(cylinder, head, sector, 1, 1);
      if (!result.failed || read_with_its_mark(result.outcome(0))) {
        take_run(cylinder, head, sector, 1, result);
      } else {
        mark_failed(lba, result.outcome(0));
      }
    }
    if (any) side_done();
  }
}

void RescueRun::run_passes() {
  StopSignals signals;
  try {
    copy_pass();
    scrape_pass();
    retry_pass();
    map_.current_status = '+';
    map_.current_position = 0;
    settle();
  } catch (const FatalError&) {
    // The map is saved before any stop; when it cannot be, the first error
    // is the one reported.
    try {
      settle();
    } catch (const FatalError&) {
    }
    throw;
  }
  context_.console.print("\n");
  // The sectors still unread whose track side holds only an ID of their
  // number that names another cylinder or head, counted.
  const auto wrong = std::count_if(wrong_cylinder_.begin(), wrong_cylinder_.end(),
                                   [&](std::size_t lba) { return map_.sectors[lba] != SectorState::Finished; });
  if (wrong > 0) {
    context_.console.print(
        "VLM7502W  %u sector(s) not read: their track side holds an ID of their number naming "
        "another cylinder or head\n",
        static_cast<unsigned>(wrong));
  }
}

void RescueRun::side_done() {
  // A drive that reads a side in a fifth of a second has its map saved
  // after every side; sides that come faster (a virtual floppy, a capture)
  // are saved together, unless one of them failed. The map never claims
  // more than the image holds either way: each sector is written before it
  // is marked.
  if (!failed_since_save_ && std::chrono::steady_clock::now() - last_save_ < kSaveInterval) return;
  save_map();
}

void RescueRun::save_map() {
  // The sectors the map claims are in the image first.
  write_taken();
  if (!save_rescue_map(map_name_, map_)) {
    context_.console.print("\n");
    stop_with_error(7109, "writing map [%s]", map_name_.c_str());
  }
  last_save_ = std::chrono::steady_clock::now();
  failed_since_save_ = false;
}

void RescueRun::settle() {
  write_taken();
  // Every sector not read holds its marker (a run killed before it wrote
  // one may have left zeros).
  std::array<std::uint8_t, kSectorSize> marker{};
  for (std::size_t lba = 0; lba < map_.sectors.size(); ++lba) {
    if (map_.sectors[lba] == SectorState::Finished) continue;
    // A conflict holds the data kept of its readings.
    if (const SectorNote* note = map_.find_note(static_cast<std::uint32_t>(lba)); note != nullptr && note->conflict) {
      continue;
    }
    const SectorPlace place = place_of(lba);
    fill_unread_sector(marker, place.cylinder, place.head, place.sector);
    const auto held = std::span(data_).subspan(lba * kSectorSize, kSectorSize);
    if (std::equal(marker.begin(), marker.end(), held.begin())) continue;
    std::copy(marker.begin(), marker.end(), held.begin());
    const auto position =
        static_cast<std::int64_t>(image_.data_offset() + static_cast<std::int64_t>(lba * kSectorSize));
    if (image_.stream.write_once_at(position, held) != static_cast<std::int64_t>(kSectorSize)) {
      context_.console.print("\n");
      stop_with_error(7111, "writing image file [%s] at offset %08lX", image_.name.c_str(),
                      static_cast<unsigned long>(lba * kSectorSize));
    }
  }
  if (image_.traits().has_header) {
    std::uint32_t checksum = 0;
    image_checksum(checksum, data_);
    put_be32(header_, kDataChecksumOffset, checksum);
    if (const auto& title = context_.options.image_title) put_header_title(header_, *title);
    if (image_.stream.write_once_at(0, header_) != static_cast<std::int64_t>(header_.size())) {
      context_.console.print("\n");
      stop_with_error(7116, "writing image file [%s] header", image_.name.c_str());
    }
  }
  save_map();
}

}  // namespace

void fill_unread_sector(std::span<std::uint8_t> sector, int cylinder, int head, int sector_number) {
  char record[40];
  std::snprintf(record, sizeof record, " VELMAR UNREAD C=%02d H=%d S=%02d  \r\n", cylinder % 100, head % 10,
                sector_number % 100);
  constexpr std::size_t kRecord = 32;
  for (std::size_t at = 0; at < sector.size(); ++at) sector[at] = static_cast<std::uint8_t>(record[at % kRecord]);
}

RescueResult rescue_disk_to_image(Context& context, DiskService& disk, const std::string& drive_operand,
                                  const std::string& image_name, const std::string& map_name) {
  Console& console = context.console;
  RescueResult result;
  ImageFile& image = result.image;
  const int drive = select_drive_and_disk(context, disk, image, image_name, drive_operand);
  console.print("VLM7101I  Rescuing disk from drive [%s] to file [%s], map [%s]\n", drive_operand.c_str(),
                image.name.c_str(), map_name.c_str());
  const bool native = image.traits().has_header;
  if (native) check_header_title(context.options.image_title);
  if (disk.is_medium_of(drive, image.name)) {
    stop_with_error(1217, "source and destination are the same file <%s>", image.name.c_str());
  }
  if (map_name == image.name || disk.is_medium_of(drive, map_name) || is_same_host_file(map_name, image.name)) {
    stop_with_error(7130, "map [%s] is the image or the disk itself", map_name.c_str());
  }
  const std::int64_t data_size = image.length - image.data_offset();
  const auto sector_count = static_cast<std::size_t>(data_size / static_cast<std::int64_t>(kSectorSize));

  std::optional<RescueMap> loaded = load_rescue_map(map_name, data_size);
  RescueRun run(context, disk, drive, image, result.map, map_name);
  std::vector<std::uint8_t>& data = run.data();
  data.resize(static_cast<std::size_t>(data_size));
  // A map that claims no sector read yet holds nothing of its image: the
  // image may not have been made or written whole (the map is saved first).
  const bool claims_nothing = loaded && loaded->count(SectorState::Finished) == 0;
  std::int64_t existing_length = -1;
  if (auto existing = HostFile::open(image.name, FileMode::Read)) existing_length = existing->seek_end();
  if (loaded && (!claims_nothing || existing_length == image.length)) {
    // The image that goes with the map is read and updated, never made anew.
    auto opened = HostFile::open(image.name, FileMode::Update);
    if (!opened) {
      if (errno == ENOENT) {
        stop_with_error(7105, "map [%s] exists without its image [%s]", map_name.c_str(), image.name.c_str());
      }
      stop_with_error(7110, "cannot open image [%s] for update", image.name.c_str());
    }
    image.stream = std::move(*opened);
    const std::int64_t length = image.stream.seek_end();
    if (length != image.length) {
      stop_with_error(7106, "image [%s] is %lld bytes, not the %ld of this disk's %s image", image.name.c_str(),
                      static_cast<long long>(length), static_cast<long>(image.length), image.traits().name);
    }
    if (image.stream.read_at(0, std::span(run.header()).first(static_cast<std::size_t>(image.data_offset()))) !=
            static_cast<std::size_t>(image.data_offset()) ||
        image.stream.read_at(image.data_offset(), data) != data.size()) {
      stop_with_error(7110, "cannot open image [%s] for update", image.name.c_str());
    }
    result.map = std::move(*loaded);
    if (result.map.all_finished()) {
      console.print("VLM7107I  map [%s]: every sector is read already\n", map_name.c_str());
      // A run stopped after its last side leaves the header's checksum to
      // be settled.
      result.map.current_status = '+';
      result.map.current_position = 0;
      run.settle();
      return result;
    }
  } else {
    const bool exists = host_file_identity(image.name).has_value();
    // An image without its map may be an earlier copy: it is never replaced.
    if (exists && !loaded) {
      stop_with_error(7104, "image [%s] exists without its map [%s]", image.name.c_str(), map_name.c_str());
    }
    // The map first: a run stopped before it made the image leaves a map
    // that claims nothing, never an image without its map.
    if (!loaded) {
      loaded = new_rescue_map(sector_count);
      save_rescue_map_or_stop(map_name, *loaded);
    }
    result.map = std::move(*loaded);
    const auto front = static_cast<std::size_t>(image.data_offset());
    if (native) build_native_header(run.header(), static_cast<std::int32_t>(data_size), context.options.image_title);
    const auto header = std::span<const std::uint8_t>(run.header()).first(front);
    auto created = HostFile::open(image.name, exists ? FileMode::Update : FileMode::CreateNew);
    if (!created) stop_with_error(1203, "cannot open file [%s] for writing", image.name.c_str());
    image.stream = std::move(*created);
    if (exists) {
      // Only the start of a header, as a run stopped at once left it, is
      // written over: any other file is another image.
      const std::int64_t length = image.stream.seek_end();
      std::vector<std::uint8_t> held(static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, image.length)));
      if (length < 0 || length > static_cast<std::int64_t>(front) || image.stream.read_at(0, held) != held.size() ||
          !std::equal(held.begin(), held.end(), header.begin()) || !image.stream.seek(0)) {
        stop_with_error(7106, "image [%s] is %lld bytes, not the %ld of this disk's %s image", image.name.c_str(),
                        static_cast<long long>(length), static_cast<long>(image.length), image.traits().name);
      }
    }
    // The header, and the last sector's marker so that the image has its
    // whole length at once; the sectors between are written as they are
    // read, and the markers of those not read when the run settles.
    const auto last = data.size() - kSectorSize;
    const auto last_sector = std::span(data).subspan(last);
    const int last_side = static_cast<int>(sector_count - 1) / image.sectors_per_track;
    fill_unread_sector(last_sector, last_side / image.heads, last_side % image.heads, image.sectors_per_track);
    if (!image.stream.write(header) ||
        image.stream.write_once_at(static_cast<std::int64_t>(front + last), last_sector) !=
            static_cast<std::int64_t>(kSectorSize)) {
      stop_with_error(1204, "writing image file header [%s] (disk full)", image.name.c_str());
    }
  }
  // Which drive or capture this run read: captures of one disk from
  // several drives merge in one map.
  result.map.history.emplace_back("run reading drive " + drive_operand + " (" + drive_path_from_environment(drive) +
                                  ")");
  run.run_passes();
  return result;
}

}  // namespace velmar
