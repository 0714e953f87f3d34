// Export (-y) and import (-z) of an image's boot sector, end to end through
// the built program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "image/maint_fixtures.h"

namespace velmar::testing {
namespace {

namespace fs = std::filesystem;

// The range from + count must lie within the bytes, since the iterators are not checked. For
// example, slice(image, 84, 512) gives bytes 84 to 595.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

std::string exported(const std::string& image, const std::string& boot) {
  return "VLM5809I  Boot record from <" + image + "> was written to <" + boot + ">.\n";
}

// The message names the image first, although the command line of -z names the boot file first.
std::string imported(const std::string& image, const std::string& boot) {
  return "VLM5913I  Image <" + image + "> updated with boot record <" + boot + ">.\n";
}

// Both positions of the boot sector are covered, behind a header and at the very start, each with
// two data sizes. PC images are left out because both commands refuse them.
constexpr ImageCase kBootCases[] = {
    {"native 1.4 MB", ImageKind::Native, k1440, 5304, "1.4 MB"},
    {"IBM 1.4 MB", ImageKind::Ibm, k1440, 5309, "1.4 MB"},
    {"native 180 KB", ImageKind::Native, k180, 5308, "180 KB"},
    {"IBM 720 KB", ImageKind::Ibm, k720, 5310, "720 KB"},
};

// The first sector of the data of a native image follows its header.
std::size_t boot_offset(const ImageCase& c) { return c.kind == ImageKind::Native ? 84 : 0; }

// The boot sector is the first 512 bytes of the sector data: bytes 84 to
// 595 of a native image, 0 to 511 of an IBM image.
TEST(BootSector, ExportCopiesTheFirstSectorOfTheData) {
  for (const ImageCase& c : kBootCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // The pattern fills the data only; image_of puts it into the form that the case's kind asks
    // for, so the expected sector has to be cut from the finished image at the kind's offset.
    const Bytes image = image_of(c, pattern_data(c.data_size, 21));
    write_file(dir / "d.img", image);
    const RunResult result = run_cli({"-y", "d.img", "BOOT"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // The operand was BOOT, but the message carries the name as formed, with its extension.
    EXPECT_EQ(result.out, kBanner + kind_line(c, "d.img") + exported("d.img", "BOOT.bin"));
    EXPECT_EQ(read_file(dir / "BOOT.bin"), slice(image, boot_offset(c), 512));
    EXPECT_EQ(read_file(dir / "d.img"), image);
  }
}

// ".bin" is added only to a name without any dot, directory parts included.
TEST(BootSector, BootFileNames) {
  // In "sub.d/BOOT" the dot of the directory is enough to suppress the extension, while "sub/BOOT"
  // has no dot anywhere and becomes "sub/BOOT.bin".
  const struct {
    const char* operand;
    const char* formed;
  } cases[] = {
      {"BOOT", "BOOT.bin"}, {"BOOT.SEC", "BOOT.SEC"}, {"sub.d/BOOT", "sub.d/BOOT"}, {"sub/BOOT", "sub/BOOT.bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operand);
    TempDir dir;
    // Both directories have to exist beforehand: an export into a missing one is refused.
    fs::create_directory(dir / "sub.d");
    fs::create_directory(dir / "sub");
    const Bytes image = pattern_data(k180);
    write_file(dir / "d.img", image);

    const RunResult out = run_cli({"-y", "d.img", c.operand}, dir.path());
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, kBanner + kind_line(5313, "d.img", "180 KB", "IBM") + exported("d.img", c.formed));
    EXPECT_EQ(read_file(dir / c.formed), slice(image, 0, 512));

    // The exported file is overwritten with other bytes before it is imported. With its own bytes
    // back in place the image would not change, and the import could do nothing unnoticed.
    write_file(dir / c.formed, Bytes(512, 0xB0));
    // The operands change places: -y takes the image and then the boot file, -z the boot file and
    // then the image.
    const RunResult in = run_cli({"-z", c.operand, "d.img"}, dir.path());
    EXPECT_EQ(in.status, 0);
    EXPECT_EQ(in.out, kBanner + kind_line(5313, "d.img", "180 KB", "IBM") + imported("d.img", c.formed));
    EXPECT_EQ(slice(read_file(dir / "d.img"), 0, 512), Bytes(512, 0xB0));
  }
}

TEST(BootSector, ExportReplacesAnExistingBootFile) {
  TempDir dir;
  const Bytes image = pattern_data(k360);
  write_file(dir / "d.img", image);
  // Longer than a sector on purpose: if the export did not cut the old file, its last 1488 bytes
  // would remain and the comparison would fail.
  write_file(dir / "b.sec", Bytes(2000, 0xEE));
  ASSERT_EQ(run_cli({"-y", "d.img", "b.sec"}, dir.path()).status, 0);
  EXPECT_EQ(read_file(dir / "b.sec"), slice(image, 0, 512));
}

// The import changes the 512 bytes and nothing else, the native header
// included: a later dump finds its stored checksum stale. An export then
// gives the imported file back.
TEST(BootSector, ImportReplacesTheSectorOnly) {
  for (const ImageCase& c : kBootCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const Bytes image = image_of(c, pattern_data(c.data_size, 21));
    write_file(dir / "d.img", image);
    // A different seed from the image's, so the new sector can be told from the one it replaces.
    const Bytes sector = pattern_data(512, 99);
    write_file(dir / "new.bin", sector);

    const RunResult result = run_cli({"-z", "new", "d.img"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, kBanner + kind_line(c, "d.img") + imported("d.img", "new.bin"));
    // The expected image is the old one with 512 bytes laid over it at the kind's offset.
    // Comparing whole files shows that the header, the other sectors and the length have stayed
    // the same.
    Bytes expected = image;
    std::copy(sector.begin(), sector.end(), expected.begin() + static_cast<std::ptrdiff_t>(boot_offset(c)));
    EXPECT_EQ(read_file(dir / "d.img"), expected);

    // The round trip uses a name that already has a dot, so no extension is added.
    ASSERT_EQ(run_cli({"-y", "d.img", "back.bin"}, dir.path()).status, 0);
    EXPECT_EQ(read_file(dir / "back.bin"), sector);

    if (c.kind == ImageKind::Native) {
      const RunResult dump = run_cli({"-d", "d.img"}, dir.path());
      // The text is matched only up to the checksum itself, so the test does not depend on its
      // value.
      EXPECT_NE(dump.out.find("VLM1409W  The calculated checksum is "), std::string::npos);
    }
  }
}

TEST(BootSector, ImportRefusesBootFilesOfAnotherLength) {
  // One byte short, one byte long, and empty.
  for (const std::size_t length : {511u, 513u, 0u}) {
    SCOPED_TRACE(length);
    TempDir dir;
    const Bytes image = native_image(pattern_data(k180));
    write_file(dir / "d.img", image);
    write_file(dir / "b.bin", Bytes(length, 0x11));
    const RunResult result = run_cli({"-z", "b", "d.img"}, dir.path());
    EXPECT_EQ(result.status, 1);
    // The kind line is printed even though the run fails: the image is recognised before the boot
    // file's length is judged.
    EXPECT_EQ(result.out, kBanner + kind_line(5308, "d.img", "180 KB", "velmar"));
    EXPECT_EQ(result.err, error_output(5909, "boot file <b.bin> length is not 512(" + std::to_string(length) + ")"));
    EXPECT_EQ(read_file(dir / "d.img"), image);
  }
}

// A refused command leaves the image and an existing boot file as they
// were, and creates no boot file.
TEST(BootSector, RefusalsLeaveEveryFileAsItWas) {
  // A PC image is recognised and reported like the others; the refusal comes after that line.
  const std::string pc_line = kind_line(5315, "p.img", "720 KB", "PC");
  // The third field is the output expected before the refusal. It is empty where the run stops
  // before the image's kind is known: a bad name, a missing image, or a length that fits no image.
  // A missing boot file is noticed only later, so those cases have the kind line.
  const RefusedRun cases[] = {
      {"-y PC image",
       {"-y", "p.img", "old.bin"},
       pc_line,
       error_output(5803, "image file [p.img] has to be converted first")},
      {"-y PC image, new boot file",
       {"-y", "p.img", "new"},
       pc_line,
       error_output(5803, "image file [p.img] has to be converted first")},
      {"-z PC image",
       {"-z", "old", "p.img"},
       pc_line,
       error_output(5903, "image file [p.img] has to be converted first")},
      {"-y image of no image length",
       {"-y", "odd.img", "old.bin"},
       "",
       error_output(5399, "unknown image type <odd.img> (len=513)")},
      {"-z image of no image length",
       {"-z", "old", "odd.img"},
       "",
       error_output(5399, "unknown image type <odd.img> (len=513)")},
      {"-y missing image", {"-y", "none.img", "new"}, "", error_output(5802, "opening image file <none.img>")},
      {"-z missing image",
       {"-z", "old", "none.img"},
       "",
       error_output(5902, "opening image file <none.img> for update")},
      {"-y image name too long", {"-y", "LONGNAME1.IMG", "new"}, "", error_output(1811, "file name too long (0,9)=9")},
      {"-z missing boot file",
       {"-z", "new", "i.img"},
       kind_line(5313, "i.img", "180 KB", "IBM"),
       error_output(5906, "opening boot_file <new.bin> for reading")},
      {"-y boot file in a missing directory",
       {"-y", "i.img", "missing/new"},
       kind_line(5313, "i.img", "180 KB", "IBM"),
       error_output(5806, "opening boot file <missing/new.bin> for reading")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from the same four files in a new directory, so a file changed by one case
    // could not hide or cause a failure in another.
    TempDir dir;
    const Bytes pc = pc_image(pattern_data(k720), 7);
    const Bytes ibm = pattern_data(k180);
    const Bytes odd(513, 0x44);
    // A boot file of the right length, so the -z cases that use it are refused because of the
    // image and not because of the boot file.
    const Bytes old(512, 0x0B);
    write_file(dir / "p.img", pc);
    write_file(dir / "i.img", ibm);
    write_file(dir / "odd.img", odd);
    write_file(dir / "old.bin", old);
    expect_refused(run_cli(c.arguments, dir.path()), c);
    EXPECT_EQ(read_file(dir / "p.img"), pc);
    EXPECT_EQ(read_file(dir / "i.img"), ibm);
    EXPECT_EQ(read_file(dir / "odd.img"), odd);
    EXPECT_EQ(read_file(dir / "old.bin"), old);
    // The operand "new" would be formed into new.bin, so its absence shows that a refused export
    // does not leave an empty file behind.
    EXPECT_FALSE(fs::exists(dir / "new.bin"));
  }
}

// A boot file that is the image itself, under its own name or through a
// link, would be emptied before the sector could be written: refused.
TEST(BootSector, BootFileThatIsTheImageIsRefused) {
  // HARD is no existing file; only HARD.bin is a link to the image. The check must therefore be
  // made on the name as formed, not on the operand.
  const struct {
    const char* label;
    std::string operand;
    std::string formed;
  } cases[] = {
      {"same name", "d.img", "d.img"},
      {"symbolic link", "link.img", "link.img"},
      {"hard link with .bin added", "HARD", "HARD.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const Bytes image = native_image(pattern_data(k180));
    write_file(dir / "d.img", image);
    fs::create_symlink("d.img", dir / "link.img");
    // A hard link has a path of its own and nothing to resolve, so comparing names or resolved
    // paths would not reveal that it is the image; the files' identity has to be compared.
    fs::create_hard_link(dir / "d.img", dir / "HARD.bin");
    const RunResult result = run_cli({"-y", "d.img", c.operand}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, kBanner + kind_line(5308, "d.img", "180 KB", "velmar"));
    EXPECT_EQ(result.err, error_output(5810, "boot file <" + c.formed + "> is the image itself"));
    EXPECT_EQ(read_file(dir / "d.img"), image);
  }
}

// The boot file's write is judged when it is made.
TEST(BootSector, ExportOntoAFullDevice) {
  TempDir dir;
  write_file(dir / "d.img", pattern_data(k180));
  // On Linux /dev/full can be opened, but each write to it fails for lack of space. That takes the
  // run past opening the boot file and makes the write itself fail.
  fs::create_symlink("/dev/full", dir / "full.bin");
  const RunResult result = run_cli({"-y", "d.img", "full"}, dir.path());
  EXPECT_EQ(result.status, 1);
  // Only the kind line is printed: the message that the boot record was written must not appear
  // when the write has failed.
  EXPECT_EQ(result.out, kBanner + kind_line(5313, "d.img", "180 KB", "IBM"));
  EXPECT_EQ(result.err, error_output(5808, "writing boot file <full.bin>"));
}

// The export only reads the image, so a read-only one is exported; the
// import, which writes it, is refused.
TEST(BootSector, ReadOnlyImage) {
  TempDir dir;
  const Bytes image = pattern_data(k180);
  write_file(dir / "d.img", image);
  // The boot file has the right length, so the refused import below can be put down to the image
  // alone.
  write_file(dir / "b.bin", Bytes(512, 1));
  make_read_only(dir / "d.img");

  // Permission bits do not bind a privileged user, who could open the image for writing all the
  // same, so both runs are made without privileges. Where that is impossible, the test is skipped
  // rather than failed.
  const RunResult out = run_unprivileged({"-y", "d.img", "new"}, dir.path());
  if (out.status == kCannotRunUnprivileged) GTEST_SKIP() << "the program cannot be run as an unprivileged user here";
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(read_file(dir / "new.bin"), Bytes(image.begin(), image.begin() + 512));

  const RunResult in = run_unprivileged({"-z", "b", "d.img"}, dir.path());
  EXPECT_EQ(in.status, 1);
  // The refusal comes from opening the image for update, before anything is written to it.
  EXPECT_EQ(in.err, error_output(5902, "opening image file <d.img> for update"));
  EXPECT_EQ(read_file(dir / "d.img"), image);
}

}  // namespace
}  // namespace velmar::testing
