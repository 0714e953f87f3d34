// The contents listing of an image (-c) and its one-line catalogue form
// (-m), with the listing handler that the walk and the salvage scan call.
#include <string>

#include "driver/fatal.h"
#include "fat/fat.h"
#include "fat/walk.h"

namespace velmar {

void list_image_contents(Context& context, const std::string& image_name, Command code) {
  ImageFile image;
  open_volume_image(context.console, image, image_name, code, FileMode::Read, 5402, 5403);
  FatVolume volume(context.console, image);
  walk_volume(volume);
}

void print_entry_line(FatVolume& volume, const DirectoryEntry& entry, const PendingDirectory& directory) {
  if (entry.is_dot_entry()) return;
  std::string name;
  append_entry_name(entry, name);
  const EntryStamp stamp = decode_stamp(entry);
  Console& console = volume.console;

  if (volume.image.command == Command::CatalogueContents) {
    if (entry.has(EntryAttribute::Directory)) {
      queue_pending_directory(volume, entry, directory);
      return;
    }
    std::string line = volume.image.name + directory.path + name;
    // Short lines are padded to column 45, longer ones to column 125.
    const std::size_t width = line.size() <= 44 ? 45 : 125;
    if (line.size() < width) line.append(width - line.size(), ' ');
    console.write(line);
    console.print(" %8ld  %04d/%02d/%02d %02d:%02d\n", static_cast<long>(entry.size), stamp.year, stamp.month,
                  stamp.day, stamp.hour, stamp.minute);
    return;
  }

  console.print("%-14s", name.c_str());
  if (entry.has(EntryAttribute::Directory)) {
    console.write("  <DIR>");
    queue_pending_directory(volume, entry, directory);
  } else if (entry.has(EntryAttribute::VolumeLabel)) {
    console.write("  <VOL>");
  } else {
    console.write("       ");
  }
  const char letters[] = {entry.has(EntryAttribute::ReadOnly) ? 'R' : ' ', entry.has(EntryAttribute::Hidden) ? 'H' : ' ',
                          entry.has(EntryAttribute::System) ? 'S' : ' ', entry.has(EntryAttribute::Archive) ? 'A' : ' '};
  console.write(std::string_view(letters, sizeof letters));
  console.print("  %04d/%02d/%02d %02d:%02d  %8ld  %04X %08lX\n", stamp.year, stamp.month, stamp.day, stamp.hour,
                stamp.minute, static_cast<long>(entry.size), static_cast<unsigned>(entry.first_cluster),
                static_cast<unsigned long>(static_cast<std::uint32_t>(cluster_position(volume.image, entry.first_cluster))));
}

}  // namespace velmar
