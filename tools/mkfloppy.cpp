// velmar-mkfloppy: writes the sample floppy that ships with velmar, a
// 1.44 MB IBM image holding a small FAT12 volume, to try the program on
// without a drive. Every stamp is fixed, so the file comes out the same
// byte for byte on every run.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "fatbuild/fatbuild.h"
#include "image/formats.h"

namespace {

using velmar::fatbuild::Stamp;

// FAT date and time fields for a fixed moment.
Stamp stamp_at(int year, int month, int day, int hour, int minute) {
  Stamp stamp;
  stamp.date = static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
  stamp.time = static_cast<std::uint16_t>((hour << 11) | (minute << 5));
  return stamp;
}

// Text files of the volume end their lines with CR LF, as DOS writes them.
std::string dos_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

constexpr std::string_view kReadme =
    "SAMPLE FLOPPY\n"
    "=============\n"
    "\n"
    "This is a virtual 1.44 MB floppy (an IBM image: the raw sectors of\n"
    "the disk, 1474560 bytes) made by velmar-mkfloppy for trying velmar\n"
    "without a floppy drive. It holds a FAT12 volume labelled SAMPLE with\n"
    "a few text files and two subdirectories.\n"
    "\n"
    "Things to try:\n"
    "\n"
    "  velmar -c floppy.img            list the files inside\n"
    "  velmar -x floppy.img out        extract them into out/floppy.img/\n"
    "                                  (the directory out must exist)\n"
    "  velmar -r floppy.img disk.img   convert it to a velmar image\n"
    "  velmar -d disk.img              show that image's header\n"
    "  velmar -l                       catalogue the images here\n"
    "  velmar -y floppy.img boot.bin   save its boot sector\n"
    "\n"
    "It can also stand in for the disk in drive A:\n"
    "\n"
    "  VELMAR_DRIVE_A=floppy.img velmar A: copy.img\n";

constexpr std::string_view kNote =
    "A short note: every file on this disk lies in one run of clusters,\n"
    "one after another, in the order they were written.\n";

// The table of the floppy formats, as the program's format table has them.
std::string formats_text() {
  std::string text =
      "Floppy formats velmar knows\n"
      "\n"
      "  -f  Capacity     Tracks  Heads  Sectors/track  Image bytes\n";
  int digit = 0;
  for (const velmar::FloppyFormat& format : velmar::floppy_formats) {
    char line[96];
    std::snprintf(line, sizeof line, "  %-4d%-13s%-8d%-7d%-15d%ld\n", ++digit, format.name, format.tracks, format.heads,
                  format.sectors_per_track, static_cast<long>(format.data_size()));
    text += line;
  }
  return text;
}

constexpr std::string_view kKinds =
    "Image kinds\n"
    "\n"
    "  IBM image     the raw sector data alone\n"
    "  velmar image  an 84-byte header, then the sector data\n"
    "  PC image      a 4-byte prefix, then the sector data\n"
    "\n"
    "velmar tells them apart by the length of the file.\n";

constexpr std::string_view kHello =
    "#include <stdio.h>\n"
    "\n"
    "int main(void)\n"
    "{\n"
    "    printf(\"Hello from the sample floppy!\\n\");\n"
    "    return 0;\n"
    "}\n";

constexpr std::string_view kBuild =
    "Compile HELLO.C with any C compiler, for example:\n"
    "\n"
    "  cc -o hello HELLO.C\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmar-mkfloppy <path>\n");
    return 1;
  }
  try {
    using namespace velmar::fatbuild;
    Fat12Builder builder(Capacity::K1440);
    builder.add_volume_label("SAMPLE");
    builder.add_file("README.TXT", dos_text(kReadme), stamp_at(2026, 3, 14, 9, 30));
    builder.add_file("NOTE.TXT", dos_text(kNote), stamp_at(2026, 3, 14, 9, 42));
    builder.add_directory("DOCS", stamp_at(2026, 3, 14, 10, 0));
    builder.add_file("DOCS\\FORMATS.TXT", dos_text(formats_text()), stamp_at(2026, 3, 14, 10, 5));
    builder.add_file("DOCS\\KINDS.TXT", dos_text(kKinds), stamp_at(2026, 3, 14, 10, 8));
    builder.add_directory("SRC", stamp_at(2026, 3, 15, 16, 20));
    builder.add_file("SRC\\HELLO.C", dos_text(kHello), stamp_at(2026, 3, 15, 16, 22));
    builder.add_file("SRC\\BUILD.TXT", dos_text(kBuild), stamp_at(2026, 3, 15, 16, 25));
    write_image(argv[1], builder.build());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velmar-mkfloppy: %s\n", error.what());
    return 1;
  }
  return 0;
}
