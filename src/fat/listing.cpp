// The contents listing of an image (-c) and its one-line catalogue form
// (-m), with the listing line that the salvage scan prints too.
#include <algorithm>
#include <charconv>
#include <span>
#include <string>
#include <string_view>

#include "base/fatal.h"
#include "fat/fat.h"
#include "fat/listing.h"
#include "fat/record_listing.h"
#include "fat/walk.h"

namespace velmar {

namespace {

// Writes the count lowest decimal digits of value at at, zeros leading.
void put_digits(char* at, int value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Fills "  YYYY/MM/DD HH:MM\n" with the stamp, as "  %04d/%02d/%02d
// %02d:%02d\n" prints it. Its fields come from bit fields that bound them
// (year 1980 to 2107, the others below 100), so each fills its width
// exactly.
void put_stamp(char* field, const EntryStamp& stamp) {
  put_digits(field + 2, stamp.year, 4);
  put_digits(field + 7, stamp.month, 2);
  put_digits(field + 10, stamp.day, 2);
  put_digits(field + 13, stamp.hour, 2);
  put_digits(field + 16, stamp.minute, 2);
}

}  // namespace

void list_image_contents(Context& context, const std::string& image_name) {
  ImageFile image;
  open_volume_image(context.console, image, image_name, KindReport::Print, FileMode::Read, {5402, 5403});
  FatVolume volume(context.console, image);
  volume.long_names = long_names_for(context.console, context.options, LongNames::Use::Listing);
  if (context.form != nullptr) {
    list_image_records(context, volume, context.form->wants_hashes());
    return;
  }
  ListingVisitor listing(volume);
  walk_volume(volume, listing);
}

void list_catalogue_contents(Context& context, const std::string& image_name, std::optional<HostFile> stream) {
  ImageFile image;
  take_volume_image(context.console, image, image_name, std::move(stream), KindReport::Quiet, {5402, 5403});
  FatVolume volume(context.console, image);
  // The catalogue reads no file's bytes: its records carry no hashes.
  if (context.form != nullptr) {
    volume.long_names = long_names_for(context.console, context.options, LongNames::Use::Listing);
    list_image_records(context, volume, false);
    return;
  }
  // A file of no image length is only named in the catalogue form.
  if (image.tracks == 0 && image.sectors_per_track == 0) {
    context.console.print("[%s]\n", image.name.c_str());
    return;
  }
  volume.long_names = long_names_for(context.console, context.options, LongNames::Use::Listing);
  CatalogueLineVisitor lines(volume);
  try {
    walk_volume(volume, lines);
  } catch (const FatalError&) {
    lines.write_pending();
    throw;
  }
}

void ListingVisitor::begin_directory(const PendingDirectory& directory) {
  // Under -n the long path, in UTF-8 as every name printed.
  const std::string& path = volume_.long_names && !directory.long_path.empty() ? directory.long_path : directory.path;
  volume_.console.print("[%s]:[%s]\n", volume_.image.name.c_str(), path.c_str());
}

void ListingVisitor::visit_entry(const DirectoryEntry& entry, const PendingDirectory& /*directory*/) {
  print_listing_line(volume_.console, volume_.image, entry,
                     volume_.long_names ? &volume_.long_names->current() : nullptr);
}

void ListingVisitor::end_directory(const PendingDirectory& /*directory*/, long count, long total) {
  volume_.console.print("%ld entry(s) total length %ld byte(s)\n\n", count, total);
}

void CatalogueLineVisitor::begin_directory(const PendingDirectory& directory) {
  prefix_.assign(volume_.image.name);
  prefix_.append(volume_.long_names && !directory.long_path.empty() ? directory.long_path : directory.path);
}

void CatalogueLineVisitor::visit_entry(const DirectoryEntry& entry, const PendingDirectory& /*directory*/) {
  if (entry.is_dot_entry() || entry.has(EntryAttribute::Directory)) return;
  // The padded name, then " %8ld  %04d/%02d/%02d %02d:%02d\n", built by
  // hand rather than through printf.
  char short_name[kEntryNameTextSize];
  std::string_view name(short_name, put_entry_name(entry, short_name));
  // Short lines are padded to column 45, longer ones to column 125; under
  // -n the columns are counted in characters.
  std::size_t length = prefix_.size() + name.size();
  if (volume_.long_names) {
    name = volume_.long_names->current().shown;
    length = utf8_length(prefix_) + utf8_length(name);
  }
  const std::size_t width = length <= 44 ? 45 : 125;
  const std::size_t padding = length < width ? width - length : 0;
  char digits[24];
  const auto [digits_end, error] = std::to_chars(digits, digits + sizeof digits, static_cast<long>(entry.size));
  (void)error;  // 24 characters hold any long
  const auto digit_count = static_cast<std::size_t>(digits_end - digits);
  const std::size_t size_blanks = digit_count < 8 ? 8 - digit_count : 0;
  char stamp[] = "  YYYY/MM/DD HH:MM\n";
  put_stamp(stamp, decode_stamp(entry));
  constexpr std::size_t kStampLength = sizeof stamp - 1;

  // The whole line is put in place at once: the catalogue writes one for
  // every file of every image of a tree.
  const std::size_t start = lines_.size();
  lines_.resize(start + prefix_.size() + name.size() + padding + 1 + size_blanks + digit_count + kStampLength);
  char* at = lines_.data() + start;
  at = std::copy(prefix_.begin(), prefix_.end(), at);
  at = std::copy(name.begin(), name.end(), at);
  at = std::fill_n(at, padding + 1 + size_blanks, ' ');
  at = std::copy(digits, digits_end, at);
  std::copy(stamp, stamp + kStampLength, at);
}

void CatalogueLineVisitor::end_directory(const PendingDirectory& /*directory*/, long /*count*/, long /*total*/) {
  write_pending();
}

void CatalogueLineVisitor::write_pending() {
  volume_.console.write(lines_);
  lines_.clear();
}

void print_listing_line(Console& console, const ImageFile& image, const DirectoryEntry& entry,
                        const EntryName* long_name) {
  if (entry.is_dot_entry()) return;
  const EntryStamp stamp = decode_stamp(entry);
  if (long_name != nullptr) {
    // The column in UTF-8, padded to its width in characters.
    const std::string& name = long_name->short_shown;
    console.write(name);
    constexpr std::size_t kNameWidth = 14;
    const std::size_t length = utf8_length(name);
    if (length < kNameWidth) console.write(std::string(kNameWidth - length, ' '));
  } else {
    std::string name;
    append_entry_name(entry, name);
    console.print("%-14s", name.c_str());
  }
  if (entry.has(EntryAttribute::Directory)) {
    console.write("  <DIR>");
  } else if (entry.has(EntryAttribute::VolumeLabel)) {
    console.write("  <VOL>");
  } else {
    console.write("       ");
  }
  const char letters[] = {entry.has(EntryAttribute::ReadOnly) ? 'R' : ' ',
                          entry.has(EntryAttribute::Hidden) ? 'H' : ' ', entry.has(EntryAttribute::System) ? 'S' : ' ',
                          entry.has(EntryAttribute::Archive) ? 'A' : ' '};
  console.write(std::string_view(letters, sizeof letters));
  console.print("  %04d/%02d/%02d %02d:%02d  %8ld  %04X %08lX", stamp.year, stamp.month, stamp.day, stamp.hour,
                stamp.minute, static_cast<long>(entry.size), static_cast<unsigned>(entry.first_cluster),
                static_cast<unsigned long>(static_cast<std::uint32_t>(cluster_position(image, entry.first_cluster))));
  if (long_name != nullptr) {
    console.write("  ");
    console.write(long_name->shown);
  }
  console.write("\n");
}

}  // namespace velmar
