// The bash completion of velmar, run in bash against a directory of
// image files, other files and a subdirectory.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

struct CompletionCase {
  const char* name;
  std::vector<std::string> words;  // the command line, the word completed last
  std::string offered;             // the completions, sorted, one blank apart
};

void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

std::string single_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// What the completion function offers for the words, in the directory:
// each candidate whole (bash hands them over NUL-terminated), a newline in
// one shown as "\n".
std::string complete(const std::filesystem::path& directory, const std::vector<std::string>& words,
                     const std::string& home = "") {
  std::string command =
      "cd " + single_quoted(directory.string()) + " && " +
      (home.empty() ? std::string() : "HOME=" + single_quoted(home) + " ") +
      "bash --norc --noprofile -c '. \"$1\"; shift; COMP_WORDS=(\"$@\");"
      " COMP_CWORD=$(($# - 1)); _velmar; for w in \"${COMPREPLY[@]}\"; do printf \"%s\\0\" \"$w\"; done"
      " | LC_ALL=C sort -z' completion " +
      single_quoted(std::string(VELMAR_SOURCE_DIR) + "/scripts/completion/velmar");
  for (const std::string& word : words) command += " " + single_quoted(word);
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<bash did not start>";
  std::string offered;
  std::string word;
  for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
    if (c != 0) {
      word += c == '\n' ? std::string("\\n") : std::string(1, static_cast<char>(c));
      continue;
    }
    offered += (offered.empty() ? "" : " ") + word;
    word.clear();
  }
  if (pclose(pipe) != 0) offered += " <bash failed>";
  return offered;
}

class CompletionTest : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(CompletionTest, OffersWhatTheArgumentTakes) {
  TempDir dir;
  for (const char* name : {"disk.img", "OLD.IMA", "v.vfd", "x.dsk", "boot.bin", "cap.scp", "notes.txt", "noext"}) {
    write_file(dir / name, std::string("x"));
  }
  std::filesystem::create_directory(dir / "sub");
  EXPECT_EQ(complete(dir.path(), GetParam().words), GetParam().offered);
}

const CompletionCase kCompletions[] = {
    {"FirstWordOffersEveryOption",
     {"velmar", "-"},
     "--help --version -a -b -c -d -e -f -h -j -k -l -m -n -o -r -s -t -u -v -w -x -y -z"},
    {"LaterOptionsLeaveOutHelpAndVersion",
     {"velmar", "-s", "-"},
     "-a -b -c -d -e -f -h -j -k -l -m -n -o -r -s -t -u -v -w -x -y -z"},
    {"FormatTakesADigit", {"velmar", "-f", ""}, "1 2 3 4 5 6 7 8 9"},
    {"CodePageTakesANumber", {"velmar", "-o", "8"}, "850 852 857 860 863 865 866"},
    {"TitleIsFreeText", {"velmar", "-t", ""}, ""},
    {"KeptCaptureIsAnyFile", {"velmar", "-e", "disk.map", "-k", "d"}, "disk.img"},
    {"MapIsAnyFile", {"velmar", "-e", "d"}, "disk.img"},
    {"CopyAfterTheMap", {"velmar", "-e", "disk.map", "a"}, "A:"},
    {"CopyOffersDrivesImagesAndDirectories", {"velmar", ""}, "A: B: OLD.IMA boot.bin cap.scp disk.img sub v.vfd x.dsk"},
    {"DriveFromLowerCaseLetter", {"velmar", "a"}, "A:"},
    {"ImageByItsPrefix", {"velmar", "-c", "d"}, "disk.img"},
    {"VerifyTakesADriveSecond", {"velmar", "-f", "2", "-v", "x.dsk", ""}, "A: B:"},
    {"ExtractIntoADirectory", {"velmar", "-x", "disk.img", ""}, "sub"},
    {"CatalogueOfADirectory", {"velmar", "-l", ""}, "sub"},
    {"OptionAfterAnOperandIsAnOperand", {"velmar", "disk.img", "-"}, ""},
    {"NothingAfterHelp", {"velmar", "--help", ""}, ""},
    {"NothingAfterShortHelp", {"velmar", "-c", "-H", ""}, ""},
    {"NoDriveAfterADrive", {"velmar", "A:", ""}, "OLD.IMA boot.bin cap.scp disk.img sub v.vfd x.dsk"},
    {"NoDriveAfterADriveOfEitherCase",
     {"velmar", "-f", "4", "b:", ""},
     "OLD.IMA boot.bin cap.scp disk.img sub v.vfd x.dsk"},
    {"DrivesAfterAnImage", {"velmar", "disk.img", ""}, "A: B: OLD.IMA boot.bin cap.scp disk.img sub v.vfd x.dsk"},
};

INSTANTIATE_TEST_SUITE_P(Completion, CompletionTest, ::testing::ValuesIn(kCompletions),
                         [](const auto& info) { return std::string(info.param.name); });

// A name may hold a newline: it is one candidate, never two bogus ones;
// and names with glob characters or blanks are offered as they are.
TEST(Completion, NamesHoldingANewlineOrGlobCharactersAreOneCandidateEach) {
  TempDir dir;
  for (const char* name : {"two\nlines.img", "two words.img", "tw[o].img", "two*.img", "twofold.txt"}) {
    write_file(dir / name, std::string("x"));
  }
  std::filesystem::create_directory(dir / "two\ndirs");
  EXPECT_EQ(complete(dir.path(), {"velmar", "-c", "tw"}),
            "tw[o].img two\\ndirs two\\nlines.img two words.img two*.img");
  EXPECT_EQ(complete(dir.path(), {"velmar", "-c", "two\n"}), "two\\ndirs two\\nlines.img");
  EXPECT_EQ(complete(dir.path(), {"velmar", "-c", "tw["}), "tw[o].img");
  EXPECT_EQ(complete(dir.path(), {"velmar", "-l", "two"}), "two\\ndirs");
}

// "~/" stands for the home directory and stays in what is offered.
TEST(Completion, AHomeDirectoryPrefixIsKept) {
  TempDir dir;
  write_file(dir / "disk.img", std::string("x"));
  std::filesystem::create_directory(dir / "sub");
  EXPECT_EQ(complete(dir.path(), {"velmar", "-x", "~/"}, dir.path().string()), "~/disk.img ~/sub");
}

}  // namespace
}  // namespace velmar::testing
