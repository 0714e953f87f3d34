// Long (VFAT) names: the slots that stand in front of a short entry, held
// to the rules Linux's vfat and mtools read them by, and the names that -n
// shows and gives host files: the long name where it is valid, else the
// short name read through a DOS code page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/console.h"
#include "fat/code_page.h"
#include "fat/entry.h"
#include "run/options.h"

namespace velmar {

inline constexpr std::uint8_t kLongNameAttributes = 0x0F;
// The sequence number's mark of the slot that holds a long name's end.
inline constexpr std::uint8_t kLastSlotMark = 0x40;
inline constexpr std::size_t kUnitsPerSlot = 13;
inline constexpr std::size_t kMostSlots = 20;
inline constexpr std::size_t kMostLongNameUnits = 255;
// A host file name holds at most this many bytes.
inline constexpr std::size_t kMostHostNameBytes = 255;

// True for a live long-name slot: attributes 0x0F, and a first byte that
// marks neither a deleted nor a never used record.
bool is_long_name_slot(std::span<const std::uint8_t> record);

// The checksum of the eleven name bytes of a short entry, as every slot of
// its long name holds it.
std::uint8_t short_name_checksum(const DirectoryEntry& entry);

// The slots in front of one entry, in the order they stand.
class LongNameSlots {
 public:
  void clear() { slots_.clear(); }
  bool empty() const { return slots_.empty(); }
  // A record that is no entry: a slot is kept (true), anything else ends
  // the run.
  bool take(std::span<const std::uint8_t> record);

  // The long name in UTF-8 when the slots are a valid one for the entry:
  // numbered N|0x40 down to 1, each with cluster field 0 and the entry's
  // checksum, UTF-16 without an unpaired surrogate, 1 to 255 units.
  std::optional<std::string> name_for(const DirectoryEntry& entry) const;
  // What the slots hold, valid or not, for a warning.
  std::string text() const;

 private:
  std::vector<std::array<std::uint8_t, kEntrySize>> slots_;
};

// An entry's name under -n: as listings show it (UTF-8), and as its host
// file or directory is named; and its 8.3 name as the short-name column
// shows it, in UTF-8 through the code page.
struct EntryName {
  std::string shown;
  std::string host;
  std::string short_shown = {};
};

// The short name in UTF-8 through the code page, the NT lower-case flags
// (byte 12, bits 3 and 4) honoured; "_" for control bytes.
std::string short_name_utf8(const DirectoryEntry& entry, const CodePage& page);
// The 8.3 name as listings print it without -n (the case as stored, 0x05
// as 0xE5, "_" for control bytes), each byte read through the code page.
std::string entry_name_utf8(const DirectoryEntry& entry, const CodePage& page);

// The names -n gives one volume's entries, one after another. Warnings go
// to the console: a run of slots that is no valid long name for the entry
// after it (7201), and, for host names, a long name that cannot name a
// host file (7202).
class LongNames {
 public:
  enum class Use { Listing, HostFiles };
  LongNames(Console& console, CodePage page, Use use) : console_(&console), page_(page), use_(use) {}

  void begin_directory() { slots_.clear(); }
  // True when the record is a long-name slot.
  bool pass_over(std::span<const std::uint8_t> record) { return slots_.take(record); }
  // Names the entry after the records passed over since the last one.
  const EntryName& name_entry(const DirectoryEntry& entry);
  const EntryName& current() const { return current_; }

 private:
  Console* console_;
  CodePage page_;
  Use use_;
  LongNameSlots slots_;
  EntryName current_;
};

// The names of the run's options: none without -n.
std::optional<LongNames> long_names_for(Console& console, const Options& options, LongNames::Use use);

// The number of characters of UTF-8 text (bytes that begin one).
std::size_t utf8_length(std::string_view text);

}  // namespace velmar
