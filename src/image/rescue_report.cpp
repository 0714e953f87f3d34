// The report of a rescue map: counts, the picture of the disk, the runs of
// sectors not read.
#include "image/rescue_report.h"

#include <string>

namespace velmar {

namespace {

// The picture's character of a sector, its note (or null) given.
char picture_of(SectorState state, const SectorNote* note) {
  if (state == SectorState::Finished) {
    if (note != nullptr && note->conflict) return 'C';
    if (note != nullptr && note->deleted) return 'D';
    return '.';
  }
  return state == SectorState::Bad ? 'X' : static_cast<char>(state);
}

std::uint8_t status_of(const RescueMap& map, std::size_t lba) {
  const SectorNote* note = map.find_note(static_cast<std::uint32_t>(lba));
  return note != nullptr ? note->status : 0;
}

}  // namespace

void print_map_report(Console& console, OutputForm& form, RescueRecord record, const RescueMap& map,
                      const ImageFile& image, bool every_row) {
  const int heads = image.heads;
  const int spt = image.sectors_per_track;
  const std::size_t total = map.sectors.size();
  // The counts of the record, made of the same map.
  const auto read = static_cast<std::size_t>(record.read);
  const auto conflicts = static_cast<std::size_t>(record.conflicts);

  // Runs of unread sectors: consecutive, of one state and one status.
  struct Run {
    std::size_t first;
    std::size_t count;
  };
  std::vector<Run> runs;
  for (std::size_t lba = 0; lba < total; ++lba) {
    if (map.sectors[lba] == SectorState::Finished) continue;
    if (!runs.empty()) {
      Run& last = runs.back();
      const std::size_t previous = last.first + last.count - 1;
      if (previous + 1 == lba && map.sectors[previous] == map.sectors[lba] &&
          status_of(map, previous) == status_of(map, lba)) {
        ++last.count;
        continue;
      }
    }
    runs.push_back({lba, 1});
  }

  console.print("VLM7140I  Found %u sectors of %u: %u not read in %u bad area(s), %u conflict(s)\n",
                static_cast<unsigned>(read), static_cast<unsigned>(total), static_cast<unsigned>(total - read),
                static_cast<unsigned>(runs.size()), static_cast<unsigned>(conflicts));
  if (heads > 0 && spt > 0 && total == static_cast<std::size_t>(image.tracks) * static_cast<std::size_t>(heads * spt)) {
    console.print("VLM7141I  Sector map: . read, X not read, C conflict, D deleted mark, ? not tried, / not scraped\n");
    const std::size_t rows = total / static_cast<std::size_t>(spt);
    record.picture.assign(rows, std::string(static_cast<std::size_t>(spt), '.'));
    // The notes are in the order of their sectors: each is met once.
    auto next_note = map.notes.begin();
    std::size_t lba = 0;
    for (std::string& row : record.picture) {
      for (char& sector : row) {
        while (next_note != map.notes.end() && next_note->first < lba) ++next_note;
        const bool noted = next_note != map.notes.end() && next_note->first == lba;
        sector = picture_of(map.sectors[lba], noted ? &next_note->second : nullptr);
        ++lba;
      }
    }
  }
  record.heads = heads;
  record.every_row = every_row;
  form.rescue(record);
  for (const Run& run : runs) {
    const int side = spt > 0 ? static_cast<int>(run.first) / spt : 0;
    const std::uint8_t status = status_of(map, run.first);
    char status_text[16] = "not tried";
    if (status != 0) {
      std::snprintf(status_text, sizeof status_text, "%02Xh", static_cast<unsigned>(status));
    } else if (map.sectors[run.first] != SectorState::NonTried) {
      std::snprintf(status_text, sizeof status_text, "not scraped");
    }
    console.print("VLM7142W  not read: LBA %u (C=%02d H=%d S=%02d), %u sector(s), status %s\n",
                  static_cast<unsigned>(run.first), heads > 0 ? side / heads : 0, heads > 0 ? side % heads : 0,
                  spt > 0 ? static_cast<int>(run.first) % spt + 1 : 0, static_cast<unsigned>(run.count), status_text);
  }
}

}  // namespace velmar
