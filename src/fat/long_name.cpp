// Long names read from their slots, and the names -n gives entries.
#include "fat/long_name.h"

#include <algorithm>

#include "base/bytes.h"
#include "fat/extract.h"

namespace velmar {

namespace {

constexpr std::size_t kSequenceOffset = 0;
constexpr std::size_t kChecksumOffset = 13;
constexpr std::size_t kClusterOffset = 26;
// Where a slot's thirteen UTF-16 units lie: 5, 6 and 2 of them.
struct UnitRun {
  std::size_t offset, count;
};
constexpr UnitRun kUnitRuns[] = {{1, 5}, {14, 6}, {28, 2}};

constexpr char16_t kEndOfName = 0x0000;
constexpr char16_t kPadding = 0xFFFF;

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A character no name may print as itself: the C0 and C1 controls and DEL.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void append_shown(char32_t c, std::string& text) {
  if (is_control(c)) {
    text.push_back('_');
  } else {
    append_utf8(c, text);
  }
}

// The units in UTF-8; an unpaired surrogate fails when strict, else shows
// as U+FFFD.
bool append_units(const std::u16string& units, std::string& text, bool strict) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    if (is_high_surrogate(unit) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      append_shown(0x10000 + ((unit - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00), text);
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if (strict) return false;
      append_utf8(0xFFFD, text);
    } else {
      append_shown(unit, text);
    }
  }
  return true;
}

// The slot's units up to its end of name (or all thirteen), padding left out.
void append_slot_units(std::span<const std::uint8_t> slot, std::u16string& units, bool& ended) {
  for (const UnitRun& run : kUnitRuns) {
    for (std::size_t i = 0; i < run.count; ++i) {
      const auto unit = static_cast<char16_t>(le16(slot, run.offset + 2 * i));
      if (unit == kEndOfName) {
        ended = true;
        return;
      }
      units.push_back(unit);
    }
  }
}

}  // namespace

bool is_long_name_slot(std::span<const std::uint8_t> record) {
  return record[kEntryAttributesOffset] == kLongNameAttributes && record[0] != 0 && record[0] != kDeletedMark;
}

std::uint8_t short_name_checksum(const DirectoryEntry& entry) {
  std::uint8_t sum = 0;
  const auto add = [&](std::uint8_t byte) { sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + byte); };
  std::for_each(entry.name.begin(), entry.name.end(), add);
  std::for_each(entry.extension.begin(), entry.extension.end(), add);
  return sum;
}

bool LongNameSlots::take(std::span<const std::uint8_t> record) {
  if (!is_long_name_slot(record)) {
    slots_.clear();
    return false;
  }
  // A run longer than any valid one is invalid whatever came first.
  if (slots_.size() > kMostSlots) slots_.erase(slots_.begin());
  std::array<std::uint8_t, kEntrySize>& slot = slots_.emplace_back();
  std::copy_n(record.begin(), kEntrySize, slot.begin());
  return true;
}

std::optional<std::string> LongNameSlots::name_for(const DirectoryEntry& entry) const {
  const std::size_t count = slots_.size();
  if (count == 0 || count > kMostSlots) return std::nullopt;
  const std::uint8_t checksum = short_name_checksum(entry);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& slot = slots_[i];
    const auto sequence = static_cast<std::uint8_t>((count - i) | (i == 0 ? kLastSlotMark : 0));
    if (slot[kSequenceOffset] != sequence || slot[kChecksumOffset] != checksum || le16(slot, kClusterOffset) != 0) {
      return std::nullopt;
    }
  }
  // The slot numbered 1 stands last, just in front of the entry.
  std::u16string units;
  bool ended = false;
  for (std::size_t i = count; i-- > 0 && !ended;) append_slot_units(slots_[i], units, ended);
  if (units.empty() || units.size() > kMostLongNameUnits) return std::nullopt;
  std::string name;
  if (!append_units(units, name, true)) return std::nullopt;
  return name;
}

std::string LongNameSlots::text() const {
  // By their numbers, as the name would read had they stood in order.
  std::vector<const std::array<std::uint8_t, kEntrySize>*> in_order;
  for (std::size_t i = slots_.size(); i-- > 0;) in_order.push_back(&slots_[i]);
  std::stable_sort(in_order.begin(), in_order.end(), [](const auto* a, const auto* b) {
    return ((*a)[kSequenceOffset] & ~kLastSlotMark) < ((*b)[kSequenceOffset] & ~kLastSlotMark);
  });
  std::u16string units;
  for (const auto* slot : in_order) {
    bool ended = false;
    append_slot_units(*slot, units, ended);
  }
  std::erase(units, kPadding);
  std::string text;
  append_units(units, text, false);
  return text;
}

std::string short_name_utf8(const DirectoryEntry& entry, const CodePage& page) {
  // Set by Windows NT and later for a name or extension all in lower case.
  constexpr std::uint8_t kLowerCaseName = 0x08;
  constexpr std::uint8_t kLowerCaseExtension = 0x10;
  std::string text;
  const auto put_field = [&](std::span<const std::uint8_t> field, bool lower, bool first_field) {
    for (std::size_t i = 0; i < field.size(); ++i) {
      std::uint8_t byte = field[i];
      if (byte == 0 || byte == ' ') break;
      if (first_field && i == 0 && byte == kStoredE5) byte = kDeletedMark;
      if (lower && byte >= 'A' && byte <= 'Z') byte = static_cast<std::uint8_t>(byte - 'A' + 'a');
      append_utf8(is_control_name_byte(byte) ? U'_' : page.character_of(byte), text);
    }
  };
  const std::uint8_t flags = entry.reserved[0];
  put_field(entry.name, (flags & kLowerCaseName) != 0, true);
  if (entry.extension[0] != 0 && entry.extension[0] != ' ') {
    text.push_back('.');
    put_field(entry.extension, (flags & kLowerCaseExtension) != 0, false);
  }
  return text;
}

std::string entry_name_utf8(const DirectoryEntry& entry, const CodePage& page) {
  char bytes[kEntryNameTextSize];
  return utf8_through(std::string_view(bytes, put_entry_name(entry, bytes)), page);
}

const EntryName& LongNames::name_entry(const DirectoryEntry& entry) {
  const std::string short_name = short_name_utf8(entry, page_);
  current_.short_shown = entry_name_utf8(entry, page_);
  std::optional<std::string> long_name;
  if (!slots_.empty()) {
    long_name = slots_.name_for(entry);
    if (!long_name && !entry.is_dot_entry()) {
      console_->print("VLM7201W  Long name <%s> is not valid for <%s>: its short name is used\n", slots_.text().c_str(),
                      short_name.c_str());
    }
    slots_.clear();
  }
  current_.shown = long_name.value_or(short_name);
  current_.host = host_name_for(current_.shown);
  // "." and ".." name no file of their own, and the host takes no longer
  // name: the short name stands in.
  if (long_name && (*long_name == "." || *long_name == ".." || long_name->size() > kMostHostNameBytes)) {
    current_.host = host_name_for(short_name);
    if (use_ == Use::HostFiles) {
      console_->print("VLM7202W  Long name <%s> cannot name a host file: <%s> is used\n", long_name->c_str(),
                      current_.host.c_str());
    }
  }
  return current_;
}

std::optional<LongNames> long_names_for(Console& console, const Options& options, LongNames::Use use) {
  if (!options.long_names) return std::nullopt;
  // The driver takes no code page it has no table of.
  return LongNames(console, *code_page_numbered(options.code_page), use);
}

std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace velmar
