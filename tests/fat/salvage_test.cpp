// The salvage scan (-a).
#include <gtest/gtest.h>

#include <string>

#include "fat/fat_fixture.h"

namespace velmar::testing {
namespace {

// Builds one volume whose records each probe one rule of the scan, then compares the complete
// output and the complete output tree, so an extra, missing or reordered record fails. The order
// expected is that of the bytes in the image, not of the directory tree: first the root's records,
// then those in SUB's cluster 3, then the copy in cluster 100. The cluster numbers noted beside
// the records follow from the order of the calls, so a file inserted in between shifts the offsets
// expected below.
TEST(Salvage, ListsAndExtractsCandidatesIntoOneDirectory) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K1440);
  builder.add_file("README.TXT", "read me");    // cluster 2
  builder.add_directory("SUB");                 // 3: size 0, never a candidate
  builder.add_file("SUB\\INNER.TXT", "inner");  // 4
  builder.add_file("0START.TXT", "zero");       // 5
  builder.add_file("ZEBRA.TXT", "zebra");       // 6
  fb::Stamp modern;
  modern.reserved = {0x18, 0x64, 0x23, 0x7A, 0x99, 0x5A, 0x99, 0x5A, 0, 0};
  builder.add_file("MODERN.TXT", "modern", modern);  // 7
  fb::Stamp odd;
  // One nonzero byte, the ninth, is enough to have the record refused, while MODERN.TXT passes
  // with its first eight filled. The file still takes cluster 8, so GONE.TXT gets 9.
  odd.reserved = {0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0};
  builder.add_file("ODD.TXT", "odd", odd);                               // 8: refused
  // Start and size are README.TXT's own, cluster 2 and 7 bytes, so the lower-case name is what
  // keeps this record out.
  builder.add_raw_entry("", raw_entry("lower   txt", 0x20, 2, 7));       // never found
  builder.add_file("GONE.TXT", "gone");                                  // 9
  builder.delete_entry("GONE.TXT");                                      // never found
  builder.add_raw_entry("", raw_entry("FAR     BIN", 0x20, 0xFFFF, 5));  // start beyond the image
  // Unlike SUB it has a size other than 0, and that makes a directory record show up in the list.
  builder.add_raw_entry("", raw_entry("SIZED", 0x10, 3, 512));           // listed as <DIR>, not extracted
  auto image = builder.build();
  // A stale copy of README.TXT's entry in a free cluster far on.
  const auto& g = builder.geometry();
  // Cluster 100 starts at 100 * 512 + 15872 = 67072, behind everything the builder wrote, so the
  // scan meets the copy last. README.TXT was added first, so its record is the first 32 bytes of
  // the root.
  const std::size_t stale = static_cast<std::size_t>(g.cluster_offset(100));
  std::copy_n(image.begin() + g.root_offset(), 32, image.begin() + static_cast<std::ptrdiff_t>(stale));
  fb::write_image((dir / "s.img").string(), image);
  std::filesystem::create_directory(dir / "out");

  const RunResult result = run_cli({"-a", "s.img", "out"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  // 65535 * 512 + 15872 = 33569792, far beyond a 1.44 MB image. The position is reckoned with the
  // start as 65535, yet the message prints the same start as a signed 16-bit number, -1.
  const std::string far = std::to_string(0xFFFF * 512 + 15872);
  EXPECT_EQ(result.out, std::string(kBanner) +
                            "VLM5309I  <s.img> is a 1.4 MB IBM image.\n"
                            "README.TXT              A  2000/01/01 12:00         7  0002 00004200\n"
                            "VLM5505I  Extracting <s.img:README.TXT> = <out/s.img/README.TXT>\n"
                            "0START.TXT              A  2000/01/01 12:00         4  0005 00004800\n"
                            "VLM5505I  Extracting <s.img:0START.TXT> = <out/s.img/0START.TXT>\n"
                            "ZEBRA.TXT               A  2000/01/01 12:00         5  0006 00004A00\n"
                            "VLM5505I  Extracting <s.img:ZEBRA.TXT> = <out/s.img/ZEBRA.TXT>\n"
                            "MODERN.TXT              A  2000/01/01 12:00         6  0007 00004C00\n"
                            "VLM5505I  Extracting <s.img:MODERN.TXT> = <out/s.img/MODERN.TXT>\n"
                            "FAR.BIN                 A  2000/01/01 12:00         5  FFFF " +
                            hex8(0xFFFF * 512 + 15872) +
                            "\n"
                            "VLM5505I  Extracting <s.img:FAR.BIN> = <out/s.img/FAR.BIN>\n"
                            "VLM5506E  Position " +
                            far +
                            " not valid (-1*512)+15872\n"
                            "VLM5507E  file <out/s.img/FAR.BIN> is skipped\n"
                            "SIZED           <DIR>      2000/01/01 12:00       512  0003 00004400\n"
                            // SUB's cluster: "." and ".." fail the test, INNER.TXT is found.
                            "INNER.TXT               A  2000/01/01 12:00         5  0004 00004600\n"
                            "VLM5505I  Extracting <s.img:INNER.TXT> = <out/s.img/INNER.TXT>\n"
                            // The stale copy.
                            "README.TXT              A  2000/01/01 12:00         7  0002 00004200\n"
                            "VLM5504W  File already exists <out/s.img/README.TXT>\n"
                            "VLM5505I  Extracting <s.img:README.TXT> = <out/s.img/README.001>\n");
  // INNER.TXT lies beside the root's files because no subdirectories are rebuilt. The second
  // README.TXT gets the extension 001 instead of overwriting the first, and the skipped FAR.BIN
  // leaves not even an empty file.
  const std::map<std::string, std::string> expected = {
      {"s.img", "<dir>"},           {"s.img/README.TXT", "read me"}, {"s.img/README.001", "read me"},
      {"s.img/0START.TXT", "zero"}, {"s.img/ZEBRA.TXT", "zebra"},    {"s.img/MODERN.TXT", "modern"},
      {"s.img/INNER.TXT", "inner"},
  };
  EXPECT_EQ(tree_of(dir / "out"), expected);
}

// The offset listed, 1254 hex or 4692, is no multiple of 512 as those of the IBM image above are.
// The record and its data are found only if the scan allows for the native form's different
// spacing.
TEST(Salvage, NativeImageIsScannedInStepWithItsSlots) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K180);
  builder.add_file("A.TXT", "native");
  fb::write_image((dir / "n.img").string(), fb::to_native(builder.build()));
  std::filesystem::create_directory(dir / "out");
  const RunResult result = run_cli({"-a", "n.img", "out"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, std::string(kBanner) +
                            "VLM5308I  <n.img> is a 180 KB velmar image.\n"
                            "A.TXT                   A  2000/01/01 12:00         6  0002 00001254\n"
                            "VLM5505I  Extracting <n.img:A.TXT> = <out/n.img/A.TXT>\n");
  EXPECT_EQ(read_file(dir / "out" / "n.img" / "A.TXT"), bytes_of("native"));
}

// The target's parent is absent here too, but without a candidate no directory is attempted, so
// the run ends with status 0 instead of error 5503.
TEST(Salvage, NothingFoundMakesNoDirectory) {
  TempDir dir;
  fb::write_image((dir / "e.img").string(), fb::Fat12Builder(fb::Capacity::K720).build());
  const RunResult result = run_cli({"-a", "e.img", "missing"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string(kBanner) + "VLM5310I  <e.img> is a 720 KB IBM image.\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(Salvage, Stops) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K1440);
  builder.add_file("A.TXT", "a");
  fb::write_image((dir / "pc.img").string(), fb::to_pc(builder.build()));
  fb::write_image((dir / "a.img").string(), builder.build());
  std::filesystem::create_directory(dir / "out");

  RunResult result = run_cli({"-a", "pc.img", "out"}, dir.path());
  EXPECT_EQ(result.err, error_output(5703, "image file [pc.img] has to be converted first"));
  result = run_cli({"-a", "none.img", "out"}, dir.path());
  EXPECT_EQ(result.err, error_output(5702, "opening image file <none.img>"));
  // The image has to hold a file, or the directory would not be attempted at all. Error 2 is "no
  // such file or directory": a.img is to be made inside missing, and the absent parent is not made
  // along with it.
  result = run_cli({"-a", "a.img", "missing"}, dir.path());
  EXPECT_EQ(result.err, error_output(5503, "0002 creating directory <missing/a.img>"));
}

TEST(Salvage, SkipsARecordWhoseRunPassesTheEndAndGoesOn) {
  // A damaged record whose data would run past the image's end is skipped
  // as one that starts beyond it, and the files after it are recovered.
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K1440);
  // The start lies inside the image, and only the length passes the end: 1459712 + 20000 =
  // 1479712, against 1474560 bytes in all. Being added before GOOD.TXT, the record is met first,
  // so a scan that gave up on it would lose the good file.
  builder.add_raw_entry("", raw_entry("PAST    BIN", 0x20, 2820, 20000));
  builder.add_file("GOOD.TXT", "good");
  fb::write_image((dir / "past.img").string(), builder.build());
  std::filesystem::create_directory(dir / "out");

  const RunResult result = run_cli({"-a", "past.img", "out"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  // The messages about the skipped file carry an E but belong to standard output, and the status
  // stays 0.
  EXPECT_EQ(result.err, "");
  const std::int32_t start = 2820 * 512 + 15872;  // 14848 bytes before the end
  const std::string skipped =
      "VLM5505I  Extracting <past.img:PAST.BIN> = <out/past.img/PAST.BIN>\n"
      "VLM5506E  Position " +
      std::to_string(start) +
      " not valid (2820*512)+15872\n"
      "VLM5507E  file <out/past.img/PAST.BIN> is skipped\n";
  // Searched for as one block, so the three messages must follow each other directly; the list
  // lines around them are left unchecked.
  EXPECT_NE(result.out.find(skipped), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("VLM5505I  Extracting <past.img:GOOD.TXT> = <out/past.img/GOOD.TXT>\n"), std::string::npos);
  const std::map<std::string, std::string> expected = {{"past.img", "<dir>"}, {"past.img/GOOD.TXT", "good"}};
  // Comparing the whole tree also shows that no shortened PAST.BIN was left behind.
  EXPECT_EQ(tree_of(dir / "out"), expected);
}

}  // namespace
}  // namespace velmar::testing
