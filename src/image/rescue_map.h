// The map of a rescue copy: what is known of every 512-byte sector of a
// disk's data, in GNU ddrescue's mapfile format (comment lines, the line of
// the current position, then contiguous blocks "pos size status"), so that
// ddrescue's own tools read velmar's maps and velmar resumes theirs.
// velmar's own facts (how a sector failed, which source each pass read, a
// conflict) are comment lines beginning "# velmar: ", which ddrescue passes
// over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

// A map counts in sectors of this size; positions are offsets into the
// disk's data (a native image's header is not counted).
inline constexpr std::int64_t kMapSectorSize = 512;
// No floppy is larger: a map that claims more is no floppy's.
inline constexpr std::int64_t kLargestMapSize = std::int64_t{16} * 1024 * 1024;

// ddrescue's block statuses.
enum class SectorState : char {
  NonTried = '?',
  NonTrimmed = '*',
  NonScraped = '/',
  Bad = '-',
  Finished = '+',
};

// What velmar notes of one sector beyond its state.
struct SectorNote {
  std::uint8_t status = 0;  // the status byte of its last failed reading; 0 for none
  bool conflict = false;    // two good readings differed: the first is the one kept
  bool deleted = false;     // read, its data field bearing the deleted-data mark
  std::string detail;       // its place and how its reading ended, as the copy words it
  friend bool operator==(const SectorNote&, const SectorNote&) = default;
};

struct RescueMap {
  // The current position line: position, ddrescue's phase character and
  // pass.
  std::int64_t current_position = 0;
  char current_status = '?';
  int current_pass = 1;
  std::vector<SectorState> sectors;
  // Notes by sector; a sector without one has none here.
  std::vector<std::pair<std::uint32_t, SectorNote>> notes;
  // velmar's history lines (the passes and what they read), in order, each
  // without its "# velmar: " prefix.
  std::vector<std::string> history;

  friend bool operator==(const RescueMap&, const RescueMap&) = default;

  std::int64_t size() const { return static_cast<std::int64_t>(sectors.size()) * kMapSectorSize; }
  std::size_t count(SectorState state) const;
  bool all_finished() const { return count(SectorState::Finished) == sectors.size(); }
  // The note of a sector, made when it has none.
  SectorNote& note(std::uint32_t sector);
  const SectorNote* find_note(std::uint32_t sector) const;
};

// A map of sector_count sectors, none tried yet.
RescueMap new_rescue_map(std::size_t sector_count);

// Why a text is no map: the line (from 1) and what is wrong there.
struct MapFault {
  int line = 0;
  std::string what;
};

// The map the text holds, or the fault. Its blocks must be contiguous from
// 0, each at whole sectors, the whole no larger than kLargestMapSize.
std::optional<RescueMap> parse_rescue_map(std::string_view text, MapFault& fault);

// The map's text: velmar's comments, the current position, then one block
// per run of sectors of one state.
std::string format_rescue_map(const RescueMap& map);

// The map written to a new file beside path (".<name>.part", created
// exclusively) and renamed over path: a map file is whole at every moment.
// False when it cannot be written or renamed (errno tells why); the
// temporary file is then removed. A path that is a symbolic link is
// written through: the new file is made beside the link's target and
// takes its name, the link left as it is.
bool save_rescue_map(const std::string& path, const RescueMap& map);

// The map at path for a disk of data_size bytes, or none when no file has
// that name. Stops with 7102 when the file is no map, 7103 when it is
// another disk's, 7108 when it cannot be read.
std::optional<RescueMap> load_rescue_map(const std::string& path, std::int64_t data_size);

// The text of the file at path, or none when it cannot be opened or read
// (errno tells why).
std::optional<std::string> read_map_text(const std::string& path);

}  // namespace velmar
