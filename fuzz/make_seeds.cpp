// Writes the seed corpora of the fuzz targets: volumes made with the
// project's own FAT12 builder, ordinary ones and crafted ones, each stored
// as the selector byte of the harness and the image up to its last
// non-zero byte (the harness pads it back to its length with zeros).
//
//   velmar-make-seeds <corpus directory>
//
// writes <corpus directory>/<target>/<seed> for every target.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fatbuild/fatbuild.h"
#include "harness.h"

namespace fs = std::filesystem;
using namespace velmar::fatbuild;

namespace {

std::vector<std::uint8_t> text_bytes(std::size_t count, char seed) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i % 23);
  return bytes;
}

// A small tree three levels deep, as a user's floppy holds it.
Fat12Builder tree_volume(Capacity capacity) {
  Fat12Builder volume(capacity);
  volume.add_volume_label("FUZZDISK");
  volume.add_file("README.TXT", "A floppy for the fuzz seeds.\r\n");
  volume.add_file("0START.BAT", "@echo off\r\n");
  volume.add_file("ZLAST.DAT", text_bytes(700, 'z'));
  volume.add_directory("DOCS");
  volume.add_file("DOCS\\NOTES.TXT", text_bytes(1500, 'a'));
  volume.add_file("DOCS\\EMPTY.TXT", "");
  volume.add_directory("DOCS\\OLD");
  volume.add_file("DOCS\\OLD\\LOG.099", "old log\r\n");
  volume.add_directory("DOCS\\OLD\\DEEP");
  volume.add_file("DOCS\\OLD\\DEEP\\MAKEFILE", "all:\r\n");
  volume.add_directory("EMPTYDIR");
  volume.add_file("GONE.TXT", "deleted but still there\r\n");
  volume.delete_entry("GONE.TXT");
  return volume;
}

// Directories that reach themselves and their parents, and file entries
// whose start or size lie outside the image.
Fat12Builder crafted_volume(Capacity capacity) {
  Fat12Builder volume(capacity);
  const std::uint16_t sub = volume.add_directory("SUB");
  volume.add_file("SUB\\INSIDE.TXT", "inside\r\n");
  RawEntry loop;
  loop.name = fat_name("LOOP");
  loop.attribute = 0x10;
  loop.first_cluster = sub;
  volume.add_raw_entry("SUB", loop);
  RawEntry up = loop;
  up.name = fat_name("UP");
  up.first_cluster = 0;
  volume.add_raw_entry("SUB", up);
  // Plain file entries in the root that point where they should not, or
  // carry names no host path may take as they stand.
  struct RootEntry {
    const char* name;
    std::uint16_t first_cluster;
    std::uint32_t size;
  };
  for (const RootEntry& row : {
           RootEntry{"FAR.DAT", 0xFFF0, 100},
           RootEntry{"HUGE.DAT", 2, 0x7FFFFFF0u},
           RootEntry{"NEG.DAT", 3, 0x80000010u},
           RootEntry{"A/B\\C.D/E", 2, 5},
           RootEntry{"..", 2, 5},
       }) {
    RawEntry entry = {};
    entry.name = fat_name(row.name);
    entry.first_cluster = row.first_cluster;
    entry.size = row.size;
    volume.add_raw_entry("", entry);
  }
  return volume;
}

// A volume that has been used: a file in pieces (two before its first
// cluster), a subdirectory grown into a cluster far behind, small files in
// the gaps. Its chains are sound until a caller breaks them.
Fat12Builder used_volume(Capacity capacity) {
  Fat12Builder volume(capacity);
  const auto cluster = static_cast<std::size_t>(volume.geometry().cluster_size());
  volume.add_file("A.TXT", text_bytes(cluster + 10, 'a'));  // 2, 3
  volume.add_directory("SUB");                              // 4
  volume.add_file("B.TXT", text_bytes(2 * cluster, 'b'));   // 5, 6
  volume.add_file_at("FRAG.BIN", text_bytes(4 * cluster + 100, 'f'), std::vector<std::uint16_t>{12, 13, 8, 9, 20});
  volume.grow_directory("SUB", std::vector<std::uint16_t>{30});
  for (std::size_t i = 0; i < cluster / 32; ++i) {
    volume.add_file("SUB\\S" + std::to_string(i) + ".TXT", text_bytes(10 + i, 's'));
  }
  return volume;
}

// The used volume with a file from the image's last cluster on into two
// clusters before it: its run passes the image's end, its chain does not.
Fat12Builder wrapped_volume(Capacity capacity) {
  Fat12Builder volume = used_volume(capacity);
  const auto last = static_cast<std::uint16_t>(volume.geometry().cluster_count() + 1);
  const auto cluster = static_cast<std::size_t>(volume.geometry().cluster_size());
  volume.add_file_at("LAST.BIN", text_bytes(2 * cluster + 7, 'l'), std::vector<std::uint16_t>{last, 60, 61});
  return volume;
}

// Volumes laid out otherwise than the standard way of their capacity, with
// a sound parameter block: shaped like a FreeDOS boot disk (2 sectors per
// cluster on 1.44 MB, files in subdirectories), and a 720 KB volume with
// one FAT copy, three reserved sectors and a smaller root whose files lie
// in pieces.
Fat12Builder freedos_volume() {
  Fat12Builder volume(Capacity::K1440, LayoutChange{.sectors_per_cluster = 2});
  volume.add_volume_label("FREEDOS");
  volume.add_file("KERNEL.SYS", text_bytes(3000, 'k'));
  volume.add_file("COMMAND.COM", text_bytes(5000, 'c'));
  volume.add_directory("FDOS");
  volume.add_directory("FDOS\\BIN");
  volume.add_file("FDOS\\AUTOEXEC.BAT", "@echo off\r\n");
  volume.add_file("FDOS\\BIN\\EDIT.EXE", text_bytes(2100, 'e'));
  volume.add_file("CONFIG.SYS", "files=20\r\n");
  return volume;
}

Fat12Builder one_fat_volume() {
  Fat12Builder volume(Capacity::K720, LayoutChange{.root_entries = 64, .reserved_sectors = 3, .fat_copies = 1});
  const auto cluster = static_cast<std::size_t>(volume.geometry().cluster_size());
  volume.add_directory("SUB");
  volume.add_file_at("FRAG.BIN", text_bytes(2 * cluster + 9, 'f'), std::vector<std::uint16_t>{9, 4, 6});
  volume.add_file("SUB\\IN.TXT", text_bytes(cluster + 1, 'i'));
  return volume;
}

// Long names as Windows writes them, in the root and in a directory with a
// long name of its own, and slots that are none: a wrong checksum, slots
// out of order, a deleted file's slots, a short name in code page 437.
Fat12Builder long_name_volume(Capacity capacity) {
  Fat12Builder volume(capacity);
  volume.add_long_name("", u"Letter to Grandma 1994.txt", "LETTER~1.TXT");
  volume.add_file("LETTER~1.TXT", text_bytes(600, 'l'));
  volume.add_long_name("", u"My Documents", "MYDOCU~1");
  volume.add_directory("MYDOCU~1");
  volume.add_long_name("MYDOCU~1", u"\u00C9clair au caf\u00E9 \U0001F600.txt", "ECLAIR~1.TXT");
  volume.add_file("MYDOCU~1\\ECLAIR~1.TXT", "eclair\r\n");
  for (const auto& slot : long_name_slots(u"Orphan.txt", fat_name("OTHER.TXT"))) volume.add_raw_record("", slot);
  volume.add_file("ORPHAN~1.TXT", "orphan\r\n");
  auto slots = long_name_slots(u"Out of order, more than one slot.txt", fat_name("ORDER~1.TXT"));
  std::swap(slots.front(), slots.back());
  for (const auto& slot : slots) volume.add_raw_record("", slot);
  volume.add_file("ORDER~1.TXT", "order\r\n");
  for (auto slot : long_name_slots(u"Deleted.txt", fat_name("DELETE~1.TXT"))) {
    slot[0] = 0xE5;
    volume.add_raw_record("", slot);
  }
  volume.add_file("DELETE~1.TXT", "deleted\r\n");
  volume.delete_entry("DELETE~1.TXT");
  volume.add_long_name("", u"..", "DOTDOT.TXT");
  volume.add_file("DOTDOT.TXT", "dot dot\r\n");
  volume.add_file("\x9A" "BER.TXT", "code page\r\n");
  return volume;
}

void write_seed(const fs::path& directory, const std::string& name, const std::vector<std::uint8_t>& image,
                bool mode_bit) {
  std::size_t end = image.size();
  while (end > 0 && image[end - 1] == 0) --end;
  fs::create_directories(directory);
  std::ofstream out(directory / name, std::ios::binary | std::ios::trunc);
  const char selector =
      static_cast<char>(velmar::fuzz::selector_byte(static_cast<std::int32_t>(image.size()), mode_bit));
  out.put(selector);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(end));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (directory / name).c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];

  const auto tree144 = tree_volume(Capacity::K1440).build();
  const auto tree720 = tree_volume(Capacity::K720).build();
  const auto tree180 = tree_volume(Capacity::K180).build();
  const auto crafted120 = crafted_volume(Capacity::K1200).build();
  const auto crafted360 = crafted_volume(Capacity::K360).build();
  const auto native720 = to_native(tree720, "seed volume");
  const auto native360 = to_native(crafted360, "crafted");
  const auto pc144 = to_pc(tree144, 0x78563412u);
  auto bad_header = to_native(tree180, std::string(62, 'T'));
  bad_header[0] = 0xFF;                                                   // a title length byte beyond the area
  bad_header[63] = 'T';                                                   // no zero byte left in the title area
  bad_header[82] = 0x12;                                                  // private word wrong
  bad_header[64] = bad_header[65] = bad_header[66] = bad_header[67] = 0;  // no data size

  const auto used360 = used_volume(Capacity::K360).build();
  Fat12Builder broken = used_volume(Capacity::K1440);
  broken.set_fat_entry(FatCopy::First, 13, 0);     // copy 2 still sound
  broken.set_fat_entry(FatCopy::Both, 5, 0xFF7);   // B.TXT meets a bad-cluster mark
  broken.set_fat_entry(FatCopy::Both, 30, 0x000);  // SUB's chain runs into a free entry
  const auto broken144 = broken.build();
  Fat12Builder looping = used_volume(Capacity::K720);
  looping.set_fat_entry(FatCopy::Both, 9, 12);   // FRAG.BIN loops
  looping.set_fat_entry(FatCopy::Both, 30, 4);   // SUB loops back to its first cluster
  looping.set_fat_entry(FatCopy::Second, 2, 2);  // A.TXT loops in copy 2 only
  const auto looping720 = to_native(looping.build(), "looping");
  const auto wrapped180 = wrapped_volume(Capacity::K180).build();
  Fat12Builder zeroed = used_volume(Capacity::K1200);
  zeroed.zero_fat(FatCopy::Both);  // no FAT at all: every file is one run
  const auto zeroed120 = zeroed.build();
  const auto freedos144 = freedos_volume().build();
  const auto one_fat720 = to_native(one_fat_volume().build(), "one FAT");
  // The formats of 21, 36 and 8 sectors per track.
  const auto treeDmf = tree_volume(Capacity::K1680).build();
  const auto native288 = to_native(tree_volume(Capacity::K2880).build(), "extra density");
  const auto used320 = used_volume(Capacity::K320).build();
  const auto native160 = to_native(wrapped_volume(Capacity::K160).build(), "eight sectors");
  const auto long144 = long_name_volume(Capacity::K1440).build();
  const auto long360 = to_native(long_name_volume(Capacity::K360).build(), "long names");

  for (const char* target : {"contents", "extract", "salvage"}) {
    const fs::path directory = root / target;
    write_seed(directory, "tree-1440-ibm", tree144, false);
    write_seed(directory, "tree-720-native", native720, true);
    write_seed(directory, "tree-180-ibm", tree180, false);
    write_seed(directory, "crafted-1200-ibm", crafted120, true);
    write_seed(directory, "crafted-360-native", native360, false);
    write_seed(directory, "tree-1440-pc", pc144, false);
    write_seed(directory, "used-360-ibm", used360, false);
    write_seed(directory, "used-1440-broken", broken144, true);
    write_seed(directory, "used-720-native-looping", looping720, false);
    write_seed(directory, "used-180-last-cluster", wrapped180, false);
    write_seed(directory, "used-1200-fat-zeroed", zeroed120, true);
    write_seed(directory, "shaped-1440-freedos", freedos144, false);
    write_seed(directory, "shaped-720-native-one-fat", one_fat720, true);
    write_seed(directory, "tree-1680-dmf-ibm", treeDmf, false);
    write_seed(directory, "tree-2880-native", native288, false);
    write_seed(directory, "used-320-ibm", used320, true);
    write_seed(directory, "used-160-native-last-cluster", native160, false);
    write_seed(directory, "long-names-1440-ibm", long144, true);
    write_seed(directory, "long-names-360-native", long360, false);
  }
  for (const char* target : {"kind", "dump", "catalogue"}) {
    const fs::path directory = root / target;
    write_seed(directory, "native-720", native720, false);
    write_seed(directory, "native-720-mode", native720, true);
    write_seed(directory, "native-360-crafted", native360, true);
    write_seed(directory, "native-180-bad-header", bad_header, false);
    write_seed(directory, "ibm-1440", tree144, true);
    write_seed(directory, "pc-1440", pc144, false);
    write_seed(directory, "shaped-1440-freedos-mode", freedos144, true);
    write_seed(directory, "ibm-1680-dmf", treeDmf, false);
    write_seed(directory, "native-2880", native288, true);
    write_seed(directory, "ibm-320", used320, false);
    write_seed(directory, "native-160", native160, false);
  }
  return 0;
}
