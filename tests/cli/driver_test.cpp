// The command line as the driver reads it: banner, options, operand checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "cli/usage.h"
#include "support/cli.h"
#include "support/fake_disk.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

// Runs command lines through the program and compares the exit status, standard output and
// standard error with exact text. A table of refused lines feeds one parameterised test. Separate
// tests cover help, version, lines that are accepted but run nothing, and the order of the two
// streams when they share one file. Most runs start the binary in an empty temporary directory,
// while the drive test runs in process so that it can look into its fake disk afterwards. The last
// tests throw and catch fatal errors directly to check how their lines are built.
struct DriverErrorCase {
  const char* name;
  // The words after the program's name, which is not part of the list.
  std::vector<std::string> arguments;
  int number;
  // What follows "Error: ", with the values already filled in and without the full stop that
  // closes the line.
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of the raw
// bytes of the struct.
void PrintTo(const DriverErrorCase& c, std::ostream* os) { *os << c.name; }

class DriverErrorTest : public ::testing::TestWithParam<DriverErrorCase> {};

// The directory is empty, so none of the images named in the cases exist. Getting the operand
// error and not one about a missing file shows that the operands are checked before a file is
// opened.
TEST_P(DriverErrorTest, PrintsBannerErrorLineAndUsage) {
  const DriverErrorCase& c = GetParam();
  TempDir dir;
  const RunResult result = run_cli(c.arguments, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kBanner);
  EXPECT_EQ(result.err, error_output(c.number, c.text));
}

const DriverErrorCase kDriverErrors[] = {
    {"NoArguments", {}, 1109, "you must specify <source> and <destination> (0)"},
    {"OneOperand", {"a.img"}, 1109, "you must specify <source> and <destination> (1)"},
    {"ThreeOperands", {"a", "b", "c"}, 1109, "you must specify <source> and <destination> (3)"},
    {"JoinedFlags", {"-su", "a", "b"}, 1103, "no space between flags [-su]"},
    {"JoinedFormat", {"-f1", "a", "b"}, 1103, "no space between flags [-f1]"},
    {"FormatLast", {"-f"}, 1104, "expected option after [-f]"},
    {"FormatTwoDigits", {"-f", "12", "a", "b"}, 1105, "expected numeric option [-f] <12>"},
    {"FormatLetter", {"-f", "x", "a", "b"}, 1105, "expected numeric option [-f] <x>"},
    {"FormatTakesNextOption", {"-f", "-s", "a", "b"}, 1105, "expected numeric option [-f] <-s>"},
    {"TitleLast", {"-t"}, 1106, "expected title string after [-t]"},
    {"MinusAlone", {"-"}, 1107, "unrecongnized option [-]"},
    {"TwoMinus", {"--"}, 1107, "unrecongnized option [--]"},
    {"Digit", {"-1"}, 1107, "unrecongnized option [-1]"},
    {"UnknownLetter", {"-q"}, 1107, "unrecongnized option [-q]"},
    {"LetterOfNoOption", {"-G", "a", "b"}, 1107, "unrecongnized option [-G]"},
    {"FirstFaultReported", {"-g", "-q"}, 1107, "unrecongnized option [-g]"},
    {"ToRawOneOperand", {"-w", "a.img"}, 1110, "you must specify <source> and <destination> image (1)"},
    {"ToNativeNoOperand", {"-r"}, 1110, "you must specify <source> and <destination> image (0)"},
    {"DumpTwoOperands", {"-d", "img.img", "extra"}, 1111, "you must specify an image file to dump"},
    {"ContentsNoOperand", {"-c"}, 1112, "you must specify an image file to list"},
    {"ExtractOneOperand", {"-x", "a.img"}, 1113, "to extract specify <image> and <destination_path>"},
    {"ExportOneOperand", {"-y", "a.img"}, 1114, "specify <image> and <boot_sector_file>"},
    {"ImportOneOperand", {"-z", "a.bin"}, 1115, "specify <boot_sector_file> and <image>"},
    {"VerifyOneOperand", {"-v", "img"}, 1116, "you must specify <source> and <destination> (1)"},
    {"VerifyNoDriveColon", {"-v", "img", "A"}, 1117, "you must specify a <destination> drive letter (A)"},
    {"VerifyTwoLetters", {"-v", "img", "AB"}, 1117, "you must specify a <destination> drive letter (AB)"},
    {"VerifyThirdChar", {"-v", "img", "A:x"}, 1117, "you must specify a <destination> drive letter (A:x)"},
    {"SalvageAlone", {"-a"}, 1118, "to salvage specify <image> and <destination_path>"},
    {"SalvageOneOperand", {"-a", "img"}, 1118, "to salvage specify <image> and <destination_path>"},
    {"LastCommandOptionWins", {"-w", "-d", "a.img", "b.img"}, 1111, "you must specify an image file to dump"},
    {"RepeatedCommandOptionIsOneCommand",
     {"-c", "-c", "a.img", "b.img"},
     1112,
     "you must specify an image file to list"},
    {"OptionAfterOperandIsOperand", {"img.img", "-d", "-q"}, 1109, "you must specify <source> and <destination> (3)"},
    // Only "--help" and "--version", as the first argument, are not options;
    // "-h" is one, read in its turn.
    {"ErrorBeforeShortHelp", {"-q", "-h"}, 1107, "unrecongnized option [-q]"},
    {"ShortHelpAsATitle", {"-t", "-h", "-c"}, 1112, "you must specify an image file to list"},
    {"HelpAfterAnOption", {"-c", "--help"}, 1103, "no space between flags [--help]"},
    {"HelpInCapitals", {"--HELP"}, 1103, "no space between flags [--HELP]"},
    {"VersionWithMore", {"--versions"}, 1103, "no space between flags [--versions]"},
    {"HelpWithValue", {"--help=all"}, 1103, "no space between flags [--help=all]"},
    {"CodePageMissing", {"-c", "a.img", "-o"}, 1112, "you must specify an image file to list"},
    {"CodePageWithoutValue", {"-o"}, 7203, "expected code page after [-o]"},
    {"CodePageUnknown",
     {"-o", "1252", "-c", "a.img"},
     7204,
     "unknown code page <1252> (known: 437 850 852 857 860 863 865 866)"},
    {"CodePageNotANumber",
     {"-o", "850x", "-c", "a.img"},
     7204,
     "unknown code page <850x> (known: 437 850 852 857 860 863 865 866)"},
};

// The case's name becomes the last part of the test's name, so it must be unique in the table and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Driver, DriverErrorTest, ::testing::ValuesIn(kDriverErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// The second line carries -q, which alone is error 1107. Success here shows that --version in
// first place ends the run before the later words are checked.
TEST(Driver, VersionPrintsTheBannersVersionLine) {
  TempDir dir;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--version"}, {"--version", "-q", "a.img"}}) {
    const RunResult result = run_cli(arguments, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "VLM1101I  Velmar    Ver 1.01\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(Driver, HelpPrintsTheUsageAndALinePerOption) {
  TempDir dir;
  const RunResult result = run_cli({"--help"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(result.out.starts_with(std::string(kUsage) + "\n")) << result.out;
  for (const char* form : {"-a ",
                           "-c ",
                           "-d ",
                           "-f ",
                           "-h ",
                           "-l ",
                           "-m ",
                           "-n ",
                           "-o ",
                           "-r ",
                           "-s ",
                           "-t ",
                           "-u ",
                           "-v ",
                           "-w ",
                           "-x ",
                           "-y ",
                           "-z ",
                           "<drive> <image> ",
                           "<image> <drive> ",
                           "--help ",
                           "--version "}) {
    EXPECT_NE(result.out.find(std::string("\n  ") + form), std::string::npos) << form;
  }
  // Every line fits a terminal of 80 columns.
  std::size_t start = 0;
  for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 79u) << result.out.substr(start, end - start);
  }
}

// -h (or -H) among the options prints what --help prints, and nothing
// else: no banner, no command run.
TEST(Driver, ShortHelpIsTheHelp) {
  TempDir dir;
  const RunResult help = run_cli({"--help"}, dir.path());
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-h"},
                                                    {"-H"},
                                                    {"-c", "-h", "a.img"},
                                                    {"-n", "-o", "850", "-h"},
                                                    {"-h", "-q", "--help"},
                                                    {"-f", "1", "-h", "A:", "a.img"}}) {
    const RunResult result = run_cli(arguments, dir.path());
    EXPECT_EQ(result.status, 0) << arguments[0];
    EXPECT_EQ(result.out, help.out) << arguments[0];
    EXPECT_EQ(result.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "a.img"));
}

// Neither file exists, yet the run succeeds with nothing but the banner: two operands that name no
// drive start no copy and are not looked up.
TEST(Driver, TwoImageOperandsRunNothing) {
  TempDir dir;
  const RunResult result = run_cli({"a.img", "b.img"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kBanner);
  EXPECT_EQ(result.err, "");
}

TEST(Driver, TwoDriveOperandsWriteTheFirstOntoTheSecond) {
  // Code 2: A: is taken as the image name and B: is the drive written.
  FakeDisk disk;
  // Running in process lets the test hand over the fake disk and read its recorded calls
  // afterwards.
  const RunResult result = run_in_process({"A:", "B:"}, disk);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, std::string(kBanner) + "VLM1508I  Floppy disk capacity = 1.4 MB\n" +
                            "VLM1302I  Writing disk from image file [A:] to drive [B:]\n");
  // The capacity line above comes out although the image cannot be opened, so the drive is asked
  // before the file is tried.
  EXPECT_EQ(result.err, error_output(1303, "unable to open image file [A:] for reading"));
  // Stops the test on an empty list, where front() would be undefined.
  ASSERT_FALSE(disk.calls.empty());
  // Drives are counted from 0, so 1 is B:, the destination.
  EXPECT_EQ(disk.calls.front().drive, 1);
}

// The title case tells the two readings apart: if -d after -t were taken as an option, its two
// operands would give error 1111, as in the table above.
TEST(Driver, OptionsAreCaseInsensitiveAndModifiersAccepted) {
  TempDir dir;
  // -S, -f 7 (any digit) and a title that looks like an option are taken
  // as modifiers; with two image operands nothing runs.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-S", "a.img", "b.img"},
                                                    {"-f", "7", "a.img", "b.img"},
                                                    {"-t", "-d", "a.img", "b.img"},
                                                    {"-u", "-s", "-f", "0", "a.img", "b.img"}}) {
    const RunResult result = run_cli(arguments, dir.path());
    EXPECT_EQ(result.status, 0) << arguments[0];
    EXPECT_EQ(result.out, kBanner);
    EXPECT_EQ(result.err, "");
  }
}

// Standard output is flushed before the error is written, so that a file
// that receives both streams holds the lines in the order they were made.
TEST(Driver, BothStreamsIntoOneFileKeepTheirOrder) {
  TempDir dir;
  // All zeros and exactly 184320 bytes long, which the program reports as a 180 KB IBM image, the
  // kind that -u has to refuse.
  write_file(dir / "d.img", std::string(184320, '\0'));
  // The callback prepares the child process. dup2 sends standard error to wherever standard output
  // goes, so both arrive in result.out and result.err stays empty. On failure _exit leaves at
  // once, without flushing stdio buffers inherited from the parent, and 126 then fails the status
  // check.
  const RunResult result = run_binary({"-d", "-u", "d.img"}, [&] {
    if (chdir(dir.path().c_str()) != 0 || dup2(1, 2) < 0) _exit(126);
  });
  EXPECT_EQ(result.status, 1);
  std::string progress;
  // Progress comes once per 9216 bytes, which makes 20 lines: the first is at 00009216 with 05%,
  // the last at 00184320 with 100%. Each ends in a carriage return, so one newline follows the
  // whole series.
  for (int position = 9216; position <= 184320; position += 9216) {
    char line[64];
    std::snprintf(line, sizeof line, "VLM1407I  reading at %08d   %02d%% done\r", position, position * 100 / 184320);
    progress += line;
  }
  EXPECT_EQ(result.out, std::string(kBanner) + "VLM1402I  Reading disk image [d.img] for update\n" +
                            "VLM5313I  <d.img> is a 180 KB IBM image.\n" + progress + "\n" +
                            error_output(1412, "cannot update IBM images (no header)"));
  EXPECT_EQ(result.err, "");
}

TEST(Fatal, EmptyOrNullFormatGivesBareErrorLine) {
  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would leave the type of the list undeducible.
  for (const char* format : {static_cast<const char*>(nullptr), ""}) {
    try {
      stop_with_error(5399, format);
    } catch (const FatalError& error) {
      EXPECT_EQ(fatal_error_lines(error), std::string("VLM5399E  Error: .\n") + kUsage);
    }
  }
}

TEST(Fatal, NumberBelowThousandKeepsFourDigitsAndTrailingBlankStays) {
  try {
    // 42 is padded to VLM0042E, and the blank that ends the format stays in front of the closing
    // full stop, giving "max 32 .".
    stop_with_error(42, "title [%s] too long is %d max 32 ", "T", 33);
  } catch (const FatalError& error) {
    EXPECT_EQ(fatal_error_lines(error), std::string("VLM0042E  Error: title [T] too long is 33 max 32 .\n") + kUsage);
  }
}

}  // namespace
}  // namespace velmar::testing
