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
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The history line of a run that settled its image: the checksum of the
// data as the image then held it, fill and all.
constexpr std::string_view kSettledPrefix = "settled: data checksum ";

std::string settled_line(std::uint32_t checksum) {
  char line[64];
  std::snprintf(line, sizeof line, "%.*s%08X", static_cast<int>(kSettledPrefix.size()), kSettledPrefix.data(),
                static_cast<unsigned>(checksum));
  return line;
}

// The checksum the map's last run settled its image with, when that run
// was the last to write it (a run killed later leaves no such last line).
std::optional<std::uint32_t> settled_checksum(const RescueMap& map) {
  if (map.history.empty() || !map.history.back().starts_with(kSettledPrefix)) return std::nullopt;
  const std::string digits = map.history.back().substr(kSettledPrefix.size());
  if (digits.size() != 8 || digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
}

// The history line that names what a run reads.
std::string source_line(const std::string& drive_operand, int drive) {
  return "run reading drive " + drive_operand + " (" + drive_path_from_environment(drive) + ")";
}

// What the map's last run read, or empty when no run of velmar's named it
// (a map that ddrescue wrote).
std::string last_source(const RescueMap& map) {
  const auto line = std::find_if(map.history.rbegin(), map.history.rend(),
                                 [](const std::string& held) { return held.starts_with("run reading drive "); });
  return line != map.history.rend() ? *line : std::string();
}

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
  // The whole disk held from the start, as a run that resumes an image
  // needs it for its checks; a new image is streamed instead.
  void hold_the_disk(std::size_t sector_count);
  std::array<std::uint8_t, kHeaderSize>& header() { return header_; }

  void run_passes();
  // Refuses, before anything is written, an image that does not hold what
  // the map says of it: a sector read holding the fill of its place, a
  // sector not read holding neither the fill nor zeros, a native header of
  // other data, data other than the map's last run settled. A sector not
  // read may hold data only where a run was killed after writing it.
  void check_image_against_map(const std::string& map_name) const;
  // Re-reads a sample of the sectors the map has read (the boot sector,
  // the first FAT sectors, a spread over the disk) and refuses a disk
  // that holds other bytes there: another disk is never merged.
  void check_same_disk(const std::string& drive_operand, const std::string& map_name);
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
  // The sectors not read yet, counted once and kept as sectors are marked
  // read (a count over the map at every progress line would cost a clean
  // copy more than its reads).
  std::size_t to_read() {
    if (!finished_known_) {
      finished_ = map_.count(SectorState::Finished);
      finished_known_ = true;
    }
    return map_.sectors.size() - finished_ - taken_count_;
  }

  void begin_pass(char phase, const char* history);
  void progress(const char* pass, int cylinder, int head);
  // One read of count sectors from first into the read buffer, with
  // attempts tries; a drive not ready is asked again and, still not ready,
  // stops the run.
  DiskResult read(int cylinder, int head, int first, int count, int attempts) {
    buffer_.resize(static_cast<std::size_t>(count) * kSectorSize);
    return read(cylinder, head, first, count, attempts, buffer_);
  }
  DiskResult read(int cylinder, int head, int first, int count, int attempts, std::span<std::uint8_t> into);
  // Where a read of count sectors from lba goes: straight into the piece
  // being streamed when they would be taken into it next, else the read
  // buffer.
  std::span<std::uint8_t> place_for_read(std::size_t lba, int count);
  void check_signal();
  // A sector read: its bytes into the image, then into the map.
  // Its bytes held, to be written with the sectors next to it.
  void take(std::size_t lba, std::span<const std::uint8_t> bytes);
  // The sectors taken written into the image in one write, then marked read.
  void write_taken();
  void mark_failed(std::size_t lba, SectorOutcome outcome);
  // The sectors of a run read well, each as its reading ended.
  // True for a sector not read whose image place holds the data kept of
  // its conflicting readings, not the unread fill.
  bool holds_conflict_data(std::size_t lba) const {
    const SectorNote* note = map_.find_note(static_cast<std::uint32_t>(lba));
    return note != nullptr && note->conflict;
  }
  // A conflict read: its data kept, the sector left bad and noted.
  void note_conflict(std::size_t lba, int cylinder, int head, int sector, std::span<const std::uint8_t> bytes,
                     const SectorOutcome& outcome, bool had_conflict);
  // A good reading of a sector noted as a conflict.
  void settle_conflict(std::size_t lba, int cylinder, int head, int sector, std::span<const std::uint8_t> bytes);
  // The sectors of a read, its bytes in read.
  void take_run(int cylinder, int head, int first, int count, const DiskResult& result,
                std::span<const std::uint8_t> read);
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
  // One reading of a sector for a comparison: false when it fails or the
  // backend does not vouch for its data.
  bool read_for_comparison(const SectorPlace& place, std::vector<std::uint8_t>& bytes);

  Context& context_;
  DiskService& disk_;
  int drive_;
  ImageFile& image_;
  RescueMap& map_;
  std::string map_name_;
  int spt_;
  // The disk's data as the image holds it, from sector streamed_to_ on,
  // once held_: a run that streams sectors in order from the first into a
  // new image checksums them as they are written and holds nothing more
  // than the sectors taken; the first sector taken out of that order, or a
  // settle with sectors still missing, holds the rest of the disk.
  std::vector<std::uint8_t> data_;
  bool held_ = false;
  std::vector<std::uint8_t> pending_;
  std::size_t streamed_to_ = 0;
  std::uint32_t streamed_sum_ = 0;
  std::array<std::uint8_t, kHeaderSize> header_{};
  std::vector<std::uint8_t> buffer_;
  static constexpr std::chrono::milliseconds kSaveInterval{100};
  // The sectors streamed are written in pieces of this many track sides:
  // a piece small enough to stay in the processor's cache is filled again
  // where the last one was, where a piece of the whole disk's size would
  // have the kernel find and clear a fresh page for every 4 KiB of it.
  static constexpr std::size_t kPendingSides = 8;
  std::chrono::steady_clock::time_point last_save_ = std::chrono::steady_clock::now();
  bool failed_since_save_ = false;
  std::vector<std::size_t> wrong_cylinder_;  // sectors found so in this run
  std::size_t taken_first_ = 0;
  std::size_t taken_count_ = 0;
  std::size_t finished_ = 0;
  bool finished_known_ = false;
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

DiskResult RescueRun::read(int cylinder, int head, int first, int count, int attempts, std::span<std::uint8_t> into) {
  DiskResult result;
  int not_ready = 0;
  for (int attempt = 1;; ++attempt) {
    result = disk_.read_sectors(drive_, cylinder, head, first, count, into);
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

void RescueRun::hold_the_disk(std::size_t sector_count) {
  if (held_) return;
  // The sectors taken while streaming are written first: the disk held
  // from here on has zeros where the image already holds its data.
  write_taken();
  held_ = true;
  // What a new image holds where nothing is written yet: zeros (an image
  // resumed is read in whole over this).
  data_.assign(sector_count * kSectorSize, 0);
}

void RescueRun::take(std::size_t lba, std::span<const std::uint8_t> bytes) {
  // A sector read before is never written again.
  if (map_.sectors[lba] == SectorState::Finished) return;
  if (taken_count_ != 0 && taken_first_ + taken_count_ != lba) write_taken();
  if (!held_ && taken_count_ == 0 && lba != streamed_to_) hold_the_disk(map_.sectors.size());
  if (taken_count_ == 0) taken_first_ = lba;
  ++taken_count_;
  if (held_) {
    std::copy(bytes.begin(), bytes.end(), data_.begin() + static_cast<std::ptrdiff_t>(lba * kSectorSize));
    return;
  }
  if (pending_.empty()) pending_.resize(kPendingSides * static_cast<std::size_t>(spt_) * kSectorSize);
  // A sector read into its place in the piece is there already.
  const auto place = std::span(pending_).subspan((taken_count_ - 1) * kSectorSize, kSectorSize);
  if (bytes.data() != place.data()) std::copy(bytes.begin(), bytes.end(), place.begin());
  // Written piece by piece: ahead of the map is always safe, a map never
  // claims more than its image holds.
  if (taken_count_ * kSectorSize >= pending_.size()) write_taken();
}

std::span<std::uint8_t> RescueRun::place_for_read(std::size_t lba, int count) {
  const std::size_t size = static_cast<std::size_t>(count) * kSectorSize;
  const std::size_t piece = kPendingSides * static_cast<std::size_t>(spt_) * kSectorSize;
  if (held_ || lba != streamed_to_ + taken_count_ || size > piece) {
    buffer_.resize(size);
    return buffer_;
  }
  if (pending_.empty()) pending_.resize(piece);
  // A piece without room for the whole read is written first.
  if (taken_count_ * kSectorSize + size > pending_.size()) write_taken();
  return std::span(pending_).subspan(taken_count_ * kSectorSize, size);
}

void RescueRun::write_taken() {
  if (taken_count_ == 0) return;
  const std::size_t at = taken_first_ * kSectorSize;
  const auto bytes =
      std::span<const std::uint8_t>(held_ ? data_ : pending_).subspan(held_ ? at : 0, taken_count_ * kSectorSize);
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
  if (!held_) {
    image_checksum(streamed_sum_, bytes);
    streamed_to_ += count;
  }
  std::fill_n(map_.sectors.begin() + static_cast<std::ptrdiff_t>(first), count, SectorState::Finished);
  finished_ += count;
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

void RescueRun::take_run(int cylinder, int head, int first, int count, const DiskResult& result,
                         std::span<const std::uint8_t> read) {
  for (int i = 0; i < count; ++i) {
    const int sector = first + i;
    const std::size_t lba = lba_of(cylinder, head, sector);
    const auto bytes = read.subspan(static_cast<std::size_t>(i) * kSectorSize, kSectorSize);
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
  // conflict found again keeps the data kept first. The disk is held from
  // here on: a later reading is compared with the data kept, and a sector
  // left unread is not streamed.
  if (!had_conflict) {
    hold_the_disk(map_.sectors.size());
    take(lba, bytes);
    write_taken();
    // Written, but not read: still one to read.
    --finished_;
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
      const auto into = place_for_read(lba_of(cylinder, head, sector), count);
      const DiskResult result = read(cylinder, head, sector, count, kCopyAttempts, into);
      if (result.failed) {
        for (int i = 0; i < count; ++i) map_.sectors[lba_of(cylinder, head, sector + i)] = SectorState::NonScraped;
        failed_since_save_ = true;
      } else {
        take_run(cylinder, head, sector, count, result, into);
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
        take_run(cylinder, head, sector, 1, result, buffer_);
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
  if (streamed_to_ < map_.sectors.size()) hold_the_disk(map_.sectors.size());
  // Every sector not read holds its marker (a run killed before it wrote
  // one may have left zeros); those streamed are all read.
  std::array<std::uint8_t, kSectorSize> marker{};
  for (std::size_t lba = streamed_to_; lba < map_.sectors.size(); ++lba) {
    if (map_.sectors[lba] == SectorState::Finished) continue;
    if (holds_conflict_data(lba)) continue;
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
  std::uint32_t checksum = streamed_sum_;
  if (held_) image_checksum(checksum, std::span(data_).subspan(streamed_to_ * kSectorSize));
  // The map names the data it was settled with: a later run checks that
  // the image it resumes is that image.
  const std::string settled = settled_line(checksum);
  if (!map_.history.empty() && map_.history.back().starts_with(kSettledPrefix)) {
    map_.history.back() = settled;
  } else {
    map_.history.push_back(settled);
  }
  if (image_.traits().has_header) {
    put_be32(header_, kDataChecksumOffset, checksum);
    if (const auto& title = context_.options.image_title) put_header_title(header_, *title);
    if (image_.stream.write_once_at(0, header_) != static_cast<std::int64_t>(header_.size())) {
      context_.console.print("\n");
      stop_with_error(7116, "writing image file [%s] header", image_.name.c_str());
    }
  }
  save_map();
}

void RescueRun::check_image_against_map(const std::string& map_name) const {
  const char* image_name = image_.name.c_str();
  const auto data_size = static_cast<std::uint32_t>(data_.size());
  if (image_.traits().has_header && be32(header_, kDataSizeOffset) != data_size) {
    stop_with_error(7163, "image [%s] has no velmar header of this disk's %u bytes", image_name,
                    static_cast<unsigned>(data_size));
  }
  const std::optional<std::uint32_t> settled = settled_checksum(map_);
  // A run that wrote its sectors and was killed before its map claimed
  // them leaves their data in sectors the map has not read; a run that
  // settled left the fill in every one (ddrescue, ending, what the file
  // held: zeros).
  const bool unread_hold_no_data = settled || (last_source(map_).empty() && map_.current_status == '+');
  std::array<std::uint8_t, kSectorSize> fill{};
  for (std::size_t lba = 0; lba < map_.sectors.size(); ++lba) {
    const SectorPlace place = place_of(lba);
    fill_unread_sector(fill, place.cylinder, place.head, place.sector);
    const auto held = std::span(data_).subspan(lba * kSectorSize, kSectorSize);
    const bool is_fill = std::equal(fill.begin(), fill.end(), held.begin());
    if (map_.sectors[lba] == SectorState::Finished) {
      if (is_fill) {
        stop_with_error(7160, "image [%s] holds the unread fill at LBA %u, which map [%s] has read", image_name,
                        static_cast<unsigned>(lba), map_name.c_str());
      }
    } else if (unread_hold_no_data && !is_fill && !holds_conflict_data(lba) &&
               std::any_of(held.begin(), held.end(), [](std::uint8_t b) { return b != 0; })) {
      // A run of velmar's leaves the fill, one of ddrescue's leaves zeros.
      stop_with_error(7162, "image [%s] holds data at LBA %u, which map [%s] has not read", image_name,
                      static_cast<unsigned>(lba), map_name.c_str());
    }
  }
  if (!settled) return;
  std::uint32_t checksum = 0;
  image_checksum(checksum, data_);
  const std::uint32_t in_header = image_.traits().has_header ? be32(header_, kDataChecksumOffset) : checksum;
  if (checksum != *settled || in_header != checksum) {
    stop_with_error(7161, "image [%s] is not the one map [%s] was saved with: data checksum %08X, the map's %08X",
                    image_name, map_name.c_str(), static_cast<unsigned>(checksum), static_cast<unsigned>(*settled));
  }
}

void RescueRun::check_same_disk(const std::string& drive_operand, const std::string& map_name) {
  const std::size_t total = map_.sectors.size();
  const auto comparable = [&](std::size_t lba) {
    const SectorNote* note = map_.find_note(static_cast<std::uint32_t>(lba));
    return map_.sectors[lba] == SectorState::Finished && (note == nullptr || (!note->conflict && !note->deleted));
  };
  // The boot sector, the sectors behind it where every format has its
  // first FAT, and one from each of kSpread stretches of the disk.
  constexpr std::size_t kSpread = 13;
  std::vector<std::size_t> sample = {0, 1, 2};
  for (std::size_t k = 0; k < kSpread; ++k) {
    std::size_t lba = k * total / kSpread + total / (2 * kSpread);
    const std::size_t end = (k + 1) * total / kSpread;
    while (lba < end && !comparable(lba)) ++lba;
    if (lba < end) sample.push_back(lba);
  }
  std::vector<std::uint8_t> bytes(kSectorSize);
  for (const std::size_t lba : sample) {
    if (lba >= total || !comparable(lba)) continue;
    const SectorPlace place = place_of(lba);
    // A sample sector this disk cannot read tells nothing either way.
    if (!read_for_comparison(place, bytes)) continue;
    if (!std::equal(bytes.begin(), bytes.end(), data_.begin() + static_cast<std::ptrdiff_t>(lba * kSectorSize))) {
      stop_with_error(7164,
                      "drive [%s] holds another disk than map [%s]: LBA %u (C=%02d H=%d S=%02d) differs from the image",
                      drive_operand.c_str(), map_name.c_str(), static_cast<unsigned>(lba), place.cylinder, place.head,
                      place.sector);
    }
  }
}

bool RescueRun::read_for_comparison(const SectorPlace& place, std::vector<std::uint8_t>& bytes) {
  const DiskResult result = disk_.read_sectors(drive_, place.cylinder, place.head, place.sector, 1, bytes);
  if (result.failed) return false;
  const SectorCondition condition = result.outcome(0).condition;
  return condition == SectorCondition::Good || condition == SectorCondition::Unknown;
}

}  // namespace

void fill_unread_sector(std::span<std::uint8_t> sector, int cylinder, int head, int sector_number) {
  char record[40];
  std::snprintf(record, sizeof record, " VELMAR UNREAD C=%02d H=%d S=%02d  \r\n", cylinder % 100, head % 10,
                sector_number % 100);
  constexpr std::size_t kRecord = 32;
  for (std::size_t at = 0; at < sector.size(); ++at) sector[at] = static_cast<std::uint8_t>(record[at % kRecord]);
}

namespace {

// An image that exists with its map keeps its kind: a raw image of the
// disk's data (as ddrescue writes one) for a format copied to native
// images, or a native one for a format copied raw.
void keep_the_kind_of(ImageFile& image, std::int64_t existing_length) {
  const std::int64_t data_size = image.length - image.data_offset();
  for (const ImageKind kind : {ImageKind::Ibm, ImageKind::Native}) {
    if (existing_length == data_size + traits_of(kind).data_offset) {
      image.kind = kind;
      image.length = static_cast<std::int32_t>(existing_length);
    }
  }
}

}  // namespace

RescueResult rescue_disk_to_image(Context& context, DiskService& disk, const std::string& drive_operand,
                                  const std::string& image_name, const std::string& map_name) {
  Console& console = context.console;
  RescueResult result;
  ImageFile& image = result.image;
  const int drive = select_disk_to_copy(context, disk, image, image_name, drive_operand);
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
  // A map that claims no sector read yet holds nothing of its image: the
  // image may not have been made or written whole (the map is saved first).
  const bool claims_nothing = loaded && loaded->count(SectorState::Finished) == 0;
  std::int64_t existing_length = -1;
  if (auto existing = HostFile::open(image.name, FileMode::Read)) existing_length = existing->seek_end();
  if (loaded && !claims_nothing && existing_length != image.length) keep_the_kind_of(image, existing_length);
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
    run.hold_the_disk(sector_count);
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
    run.check_image_against_map(map_name);
    // The sectors this run reads merge with those read before only when
    // the drive holds the same disk: another capture, another drive, or
    // another floppy put in the same drive is checked alike.
    if (!claims_nothing && !result.map.all_finished()) run.check_same_disk(drive_operand, map_name);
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
    const bool fresh_map = !loaded;
    if (fresh_map) {
      loaded = new_rescue_map(sector_count);
      save_rescue_map_or_stop(map_name, *loaded);
    }
    result.map = std::move(*loaded);
    // A new map streams its sectors into the new image; one that a run
    // stopped at once left may name a settled image of earlier runs, and
    // this run holds the disk as a resumed one does.
    if (!fresh_map) run.hold_the_disk(sector_count);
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
    // The header, and the image's whole length at once (zeros where nothing
    // is written yet, as a run killed on the way leaves it): the sectors are
    // written as they are read, and the markers of those not read when the
    // run settles.
    if (!image.stream.write(header) || !image.stream.set_length(image.length)) {
      stop_with_error(1204, "writing image file header [%s] (disk full)", image.name.c_str());
    }
  }
  // Which drive or capture this run read: captures of one disk from
  // several drives merge in one map. A map that names the data its image
  // was settled with stops naming it before this run writes any sector: a
  // run killed on the way leaves a map that its image still agrees with.
  const bool was_settled = settled_checksum(result.map).has_value();
  result.map.history.push_back(source_line(drive_operand, drive));
  if (was_settled) run.save_map();
  run.run_passes();
  return result;
}

}  // namespace velmar
