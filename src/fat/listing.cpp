// The contents listing of an image (-c) and its one-line catalogue form
// (-m), with the listing handler that the walk and the salvage scan call.
#include <charconv>
#include <string>
#include <string_view>

#include "base/fatal.h"
#include "fat/fat.h"
#include "fat/walk.h"

namespace velmar {

namespace {

// Appends value as printf's "%<width>ld" would: right-aligned in width
// with blanks, never cut.
void append_padded(std::string& text, long value, std::size_t width) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  (void)error;  // 24 characters hold any long
  const auto length = static_cast<std::size_t>(end - digits);
  if (length < width) text.append(width - length, ' ');
  text.append(digits, length);
}

// Writes the count lowest decimal digits of value at at, zeros leading.
void put_digits(char* at, int value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Appends "  %04d/%02d/%02d %02d:%02d\n" of the stamp. Its fields come
// from bit fields that bound them (year 1980 to 2107, the others below
// 100), so each fills its width exactly.
void append_stamp(std::string& text, const EntryStamp& stamp) {
  char field[] = "  YYYY/MM/DD HH:MM\n";
  put_digits(field + 2, stamp.year, 4);
  put_digits(field + 7, stamp.month, 2);
  put_digits(field + 10, stamp.day, 2);
  put_digits(field + 13, stamp.hour, 2);
  put_digits(field + 16, stamp.minute, 2);
  text.append(field, sizeof field - 1);
}

}  // namespace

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
    // The catalogue writes a line per file of every image in a tree: the
    // line is put together in one reused buffer and written at once, as
    // " %8ld  %04d/%02d/%02d %02d:%02d\n" after the padded name.
    std::string& line = volume.line;
    line.assign(volume.image.name).append(directory.path).append(name);
    // Short lines are padded to column 45, longer ones to column 125.
    const std::size_t width = line.size() <= 44 ? 45 : 125;
    if (line.size() < width) line.append(width - line.size(), ' ');
    line.push_back(' ');
    append_padded(line, static_cast<long>(entry.size), 8);
    append_stamp(line, stamp);
    console.write(line);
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
