// The rescue map in GNU ddrescue's mapfile format: parsed, formatted, and
// written whole through a temporary file.
#include "image/rescue_map.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>

#include "base/fatal.h"
#include "host/host_file.h"
#include "host/host_system.h"

namespace velmar {

namespace {

// Converts a rescue map between its text and one state per 512-byte sector, and moves that text to
// and from disk. Parsing expands each block into sector states, and formatting joins runs of equal
// states into blocks again. Sector notes and history travel in comment lines behind the program's
// own prefix, so the block list keeps to ddrescue's form. The notes stay sorted by sector, which
// their look-up and the final range check rely on. Loading stops the run on a map that is
// unreadable, malformed or of the wrong size, while saving reports failure through its result and
// errno.
constexpr std::string_view kOwnPrefix = "# velmar: ";
// An own line starting with this word is parsed as a note and any other as history, so a history
// line must not begin with it.
constexpr std::string_view kNoteWord = "sector ";

// The parser casts an accepted character straight to SectorState and the formatter casts it back,
// so this set has to agree with the enumerator values.
bool is_block_state(char c) { return c == '?' || c == '*' || c == '/' || c == '-' || c == '+'; }
// The current position line also names the phases of filling and generating.
bool is_phase(char c) { return is_block_state(c) || c == 'F' || c == 'G'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The fields of a line, split at blanks.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // Trailing blanks end the scan with i equal to start, which would otherwise add an empty
    // field. The fields are views into the line and live no longer than its text.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// A number as ddrescue writes and reads them: 0x for hexadecimal, a leading
// 0 for octal, else decimal; no sign, and it must fit 63 bits.
std::optional<std::int64_t> number_of(std::string_view text) {
  int base = 10;
  // A bare "0x" is too short for this branch and falls to the octal one, where the x is refused as
  // a digit. A single "0" stays decimal.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // Tested before the multiplication, since signed overflow is undefined. For 0x8000000000000000
    // the value before the last digit is 2^59, one more than INT64_MAX / 16, so the number is
    // refused.
    if (value > (INT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

std::optional<std::uint8_t> hex_byte_of(std::string_view text) {
  // Two hexadecimal digits and "h": 10h.
  if (text.size() != 3 || text[2] != 'h') return std::nullopt;
  // The added 0x makes number_of read the digits in base 16: "10h" becomes "0x10" and gives 16.
  const auto value = number_of(std::string("0x").append(text.substr(0, 2)));
  if (!value || *value > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

// "sector N[ status XXh][ conflict]:[ detail]", the text after the prefix.
bool parse_note(std::string_view text, std::uint32_t& sector, SectorNote& note) {
  text.remove_prefix(kNoteWord.size());
  // The first colon ends the fixed fields, so the detail may hold colons of its own.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto fields = fields_of(text.substr(0, colon));
  if (fields.empty()) return false;
  // number_of also takes hexadecimal and octal: 0x10 gives 16 and 010 gives 8. Comparing with the
  // plain decimal text below refuses both spellings.
  const auto number = number_of(fields[0]);
  if (!number || *number >= kLargestMapSize / kMapSectorSize) return false;
  // Written in one form only, so that a note reads back as it was written.
  if (std::to_string(*number) != fields[0]) return false;
  sector = static_cast<std::uint32_t>(*number);
  std::size_t i = 1;
  if (i < fields.size() && fields[i] == "status") {
    if (i + 1 >= fields.size()) return false;
    const auto status = hex_byte_of(fields[i + 1]);
    // Zero stands for "no status" in a note, and note_line writes no status field for it.
    if (!status || *status == 0) return false;
    note.status = *status;
    i += 2;
  }
  if (i < fields.size() && fields[i] == "conflict") {
    note.conflict = true;
    ++i;
  }
  if (i < fields.size() && fields[i] == "deleted") {
    note.deleted = true;
    ++i;
  }
  // Unknown, repeated or misplaced words leave i short of the end: "5 deleted conflict" stops at 2
  // of 3 fields. A note that marks nothing is refused as well.
  if (i != fields.size() || (note.status == 0 && !note.conflict && !note.deleted)) return false;
  std::string_view detail = text.substr(colon + 1);
  if (!detail.empty()) {
    // A detail is one blank and at least one more character, matching note_line, which adds the
    // blank only for a detail that isn't empty. Further blanks belong to the detail.
    if (detail[0] != ' ' || detail.size() == 1) return false;
    detail.remove_prefix(1);
  }
  note.detail = std::string(detail);
  return true;
}

// Writes the fields in the order parse_note expects: sector 17 with status 10h, a conflict and
// detail "x" gives "# velmar: sector 17 status 10h conflict: x". The detail must hold no newline,
// as the parser works line by line.
std::string note_line(std::uint32_t sector, const SectorNote& note) {
  std::string line(kOwnPrefix);
  line += kNoteWord;
  line += std::to_string(sector);
  if (note.status != 0) {
    char status[16];
    std::snprintf(status, sizeof status, " status %02Xh", static_cast<unsigned>(note.status));
    line += status;
  }
  if (note.conflict) line += " conflict";
  if (note.deleted) line += " deleted";
  line += ':';
  if (!note.detail.empty()) line += ' ' + note.detail;
  return line;
}

}  // namespace

std::size_t RescueMap::count(SectorState state) const {
  return static_cast<std::size_t>(std::count(sectors.begin(), sectors.end(), state));
}

SectorNote& RescueMap::note(std::uint32_t sector) {
  const auto at = std::lower_bound(notes.begin(), notes.end(), sector,
                                   [](const auto& held, std::uint32_t wanted) { return held.first < wanted; });
  if (at != notes.end() && at->first == sector) return at->second;
  // Inserting at the lower bound keeps the notes sorted. The caller must give the new note a
  // status, conflict or deleted mark, because parse_note refuses one without any.
  return notes.insert(at, {sector, SectorNote{}})->second;
}

// Unlike note(), this adds nothing when the sector has no note, so it also serves as a test for
// presence.
const SectorNote* RescueMap::find_note(std::uint32_t sector) const {
  const auto at = std::lower_bound(notes.begin(), notes.end(), sector,
                                   [](const auto& held, std::uint32_t wanted) { return held.first < wanted; });
  return at != notes.end() && at->first == sector ? &at->second : nullptr;
}

// With a count of 0 the map formats to text without blocks, which parse_rescue_map refuses.
RescueMap new_rescue_map(std::size_t sector_count) {
  RescueMap map;
  map.sectors.assign(sector_count, SectorState::NonTried);
  return map;
}

std::optional<RescueMap> parse_rescue_map(std::string_view text, MapFault& fault) {
  RescueMap map;
  bool have_current = false;
  // The byte position where the next block has to start, which is also the number of bytes covered
  // so far.
  std::int64_t end = 0;
  int line_number = 0;
  // Captures the line number by reference, so the fault names the line being read at the moment of
  // refusal.
  const auto refuse = [&](const char* what) {
    fault = MapFault{line_number, what};
    return std::nullopt;
  };
  while (!text.empty()) {
    ++line_number;
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (!line.empty() && line[0] == '#') {
      // Other comment lines are dropped, including the title line, which format_rescue_map writes
      // afresh.
      if (!line.starts_with(kOwnPrefix)) continue;
      const std::string_view own = line.substr(kOwnPrefix.size());
      if (own.starts_with(kNoteWord)) {
        std::uint32_t sector = 0;
        SectorNote note;
        if (!parse_note(own, sector, note)) return refuse("velmar's sector note cannot be read");
        // Tested before note() is called, which would return the existing note and let the second
        // one overwrite it.
        if (map.find_note(sector) != nullptr) return refuse("a second note of one sector");
        map.note(sector) = std::move(note);
      } else {
        map.history.emplace_back(own);
      }
      continue;
    }
    const auto fields = fields_of(line);
    if (fields.empty()) continue;
    // The first line that is neither blank nor a comment is the position line; those after it are
    // blocks.
    if (!have_current) {
      if (fields.size() < 2 || fields.size() > 3) return refuse("expected the current position line");
      const auto position = number_of(fields[0]);
      if (!position) return refuse("the current position is no number");
      if (fields[1].size() != 1 || !is_phase(fields[1][0])) return refuse("unknown current status");
      map.current_position = *position;
      map.current_status = fields[1][0];
      if (fields.size() == 3) {
        const auto pass = number_of(fields[2]);
        if (!pass || *pass < 1 || *pass > 9999 || std::to_string(*pass) != fields[2]) {
          return refuse("the current pass is no number from 1");
        }
        map.current_pass = static_cast<int>(*pass);
      }
      have_current = true;
      continue;
    }
    if (fields.size() != 3) return refuse("expected a block: position, size, status");
    const auto position = number_of(fields[0]);
    const auto size = number_of(fields[1]);
    if (!position || !size) return refuse("a block's position or size is no number");
    if (fields[2].size() != 1 || !is_block_state(fields[2][0])) return refuse("unknown block status");
    // A sector's position is only its index in the vector, so a gap or overlap would shift all
    // later sectors. After a first block of 0x400 bytes, the next must start at 0x400.
    if (*position != end) return refuse("the blocks are not contiguous from 0");
    if (*size <= 0) return refuse("a block of no size");
    if (*position % kMapSectorSize != 0 || *size % kMapSectorSize != 0) {
      return refuse("a block that is not whole 512-byte sectors");
    }
    // Subtracting from the limit cannot overflow, as end never exceeds it, whereas adding a huge
    // size to end could. It also bounds the insertion below.
    if (*size > kLargestMapSize - end) return refuse("larger than any floppy");
    end += *size;
    map.sectors.insert(map.sectors.end(), static_cast<std::size_t>(*size / kMapSectorSize),
                       static_cast<SectorState>(fields[2][0]));
  }
  ++line_number;
  if (!have_current) return refuse("no current position line");
  if (map.sectors.empty()) return refuse("no blocks");
  if (!map.notes.empty() && map.notes.back().first >= map.sectors.size()) {
    line_number = 0;
    return refuse("a note of a sector beyond the map");
  }
  return map;
}

std::string format_rescue_map(const RescueMap& map) {
  std::string text = "# Rescue map of velmar, in GNU ddrescue's mapfile format\n";
  for (const std::string& line : map.history) {
    text.append(kOwnPrefix).append(line).push_back('\n');
  }
  for (const auto& [sector, note] : map.notes) text.append(note_line(sector, note)).push_back('\n');
  char line[96];
  // Eight digits are a minimum width, so a larger position prints in full.
  std::snprintf(line, sizeof line, "# current_pos  current_status  current_pass\n0x%08llX     %c               %d\n",
                static_cast<unsigned long long>(map.current_position), map.current_status, map.current_pass);
  text += line;
  text += "#      pos        size  status\n";
  std::size_t i = 0;
  while (i < map.sectors.size()) {
    // j ends one past the run of equal states. The states + + - give a block at 0 of 0x400 bytes
    // and one at 0x400 of 0x200 bytes.
    std::size_t j = i + 1;
    while (j < map.sectors.size() && map.sectors[j] == map.sectors[i]) ++j;
    std::snprintf(line, sizeof line, "0x%08llX  0x%08llX  %c\n",
                  static_cast<unsigned long long>(i * static_cast<std::size_t>(kMapSectorSize)),
                  static_cast<unsigned long long>((j - i) * static_cast<std::size_t>(kMapSectorSize)),
                  static_cast<char>(map.sectors[i]));
    text += line;
    i = j;
  }
  return text;
}

// With the leading dot and ".part" the temporary name has at most 206 bytes.
constexpr std::size_t kLongestMapNameKept = 200;

bool save_rescue_map(const std::string& given_path, const RescueMap& map) {
  // A map that is a symbolic link is written through to the file it names,
  // the link kept.
  const std::optional<std::string> through = path_through_links(given_path);
  if (!through) return false;
  const std::string& path = *through;
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The name is cut in the temporary one, which then stays within the 255
  // bytes a host name may hold.
  const std::string temporary = directory + "." + name.substr(0, kLongestMapNameKept) + ".part";
  HostSystem& system = host_system();
  auto file = HostFile::open(temporary, FileMode::CreateNew);
  if (!file && errno == EEXIST) {
    // Left by a run that was killed: it holds nothing of value.
    system.remove_at(kWorkingDirectory, temporary);
    file = HostFile::open(temporary, FileMode::CreateNew);
  }
  if (!file) return false;
  const std::string text = format_rescue_map(map);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const bool written = file->write(bytes) && file->close();
  if (!written || system.rename_at(kWorkingDirectory, temporary, kWorkingDirectory, path) != 0) {
    const int error = errno;
    system.remove_at(kWorkingDirectory, temporary);
    errno = error;
    return false;
  }
  return true;
}

std::optional<RescueMap> load_rescue_map(const std::string& path, std::int64_t data_size) {
  // This is the one case that returns empty; the failures below stop the run, so a damaged map is
  // never mistaken for an absent one.
  if (!host_file_identity(path)) return std::nullopt;
  const auto text = read_map_text(path);
  if (!text) stop_with_error(7108, "cannot read map [%s]", path.c_str());
  MapFault fault;
  auto map = parse_rescue_map(*text, fault);
  if (!map) {
    stop_with_error(7102, "map [%s] is no ddrescue map: line %d, %s", path.c_str(), fault.line, fault.what.c_str());
  }
  // Sector indexes only fit a disk of the same size: a map of 1440 sectors covers 737280 bytes and
  // is refused for a disk of 1474560.
  if (map->size() != data_size) {
    stop_with_error(7103, "map [%s] covers %lld bytes, the disk holds %lld", path.c_str(),
                    static_cast<long long>(map->size()), static_cast<long long>(data_size));
  }
  return map;
}

std::optional<std::string> read_map_text(const std::string& path) {
  auto file = HostFile::open(path, FileMode::Read);
  if (!file) return std::nullopt;
  std::string text;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    const std::int64_t got = file->read(chunk);
    // A failed read discards the text gathered so far, so that a partial map is not parsed.
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(got));
    // No map of a floppy comes near this; a larger file is no map.
    if (text.size() > static_cast<std::size_t>(kLargestMapSize)) {
      // Set by hand, as no system call failed here. The limit is tested after each chunk, so the
      // text outgrows it by 64 KiB at most.
      errno = EFBIG;
      return std::nullopt;
    }
  }
  return text;
}

}  // namespace velmar
