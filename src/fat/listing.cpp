// The contents listing of an image (-c) and its one-line catalogue form
// (-m), handed to the form chosen as records; and the listing line that
// the salvage scan prints.
#include <string>
#include <string_view>

#include "fat/fat.h"
#include "fat/listing.h"
#include "fat/record_listing.h"
#include "fat/walk.h"

namespace velmar {

void list_image_contents(Context& context, const std::string& image_name) {
  ImageFile image;
  open_volume_image(context.console, image, image_name, KindReport::Print, FileMode::Read, {5402, 5403});
  FatVolume volume(context.console, image);
  volume.long_names = long_names_for(context.console, context.options, LongNames::Use::Listing);
  list_image_records(context, volume, context.form->wants_hashes(), Listing::Contents);
}

void list_catalogue_contents(Context& context, const std::string& image_name, std::optional<HostFile> stream) {
  ImageFile image;
  take_volume_image(context.console, image, image_name, std::move(stream), KindReport::Quiet, {5402, 5403});
  FatVolume volume(context.console, image);
  volume.long_names = long_names_for(context.console, context.options, LongNames::Use::Listing);
  // The catalogue reads no file's bytes: its records carry no hashes.
  list_image_records(context, volume, false, Listing::Catalogue);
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
