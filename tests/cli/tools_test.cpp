// The project's own tools, velmar-mkfloppy and velmar-fluxenc: each
// answers --help, and refuses what it cannot use (an unknown option, a
// missing image, an image of another kind) with a clear message and a
// non-zero exit, writing nothing.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fatbuild/fatbuild.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

namespace fs = std::filesystem;

// Runs the two tools through the shell in a temporary directory and checks their exit status,
// their messages and the files they leave. The runner catches both streams in files there, reads
// them back and deletes them, so what remains is the test's own input and whatever the tool wrote.
// The tests of the tools are compiled only when the paths of both are defined; otherwise a single
// skipped test takes their place.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Within single quotes the shell treats only the quote itself as special, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty argument
// becomes '' and is still passed on.
std::string quoted(const std::string& text) {
  std::string result = "'";
  for (const char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

ToolRun run_tool(const char* tool, const std::vector<std::string>& arguments, const fs::path& directory) {
  std::string command = "cd " + quoted(directory.string()) + " && " + quoted(tool);
  for (const std::string& argument : arguments) command += " " + quoted(argument);
  // The redirections belong to the tool and not to cd, so both files land in the new directory.
  // Input from /dev/null gives a tool that reads it an immediate end of file, where a terminal
  // would make it wait.
  command += " >.out 2>.err </dev/null";
  const int status = std::system(command.c_str());
  ToolRun run;
  // std::system returns a wait status, from which the exit code has to be extracted; -1 stands for
  // a shell that did not exit normally.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Reading also removes the file, so each name can be fetched once per run.
  const auto text = [&](const char* name) {
    const std::vector<std::uint8_t> bytes = read_file(directory / name);
    fs::remove(directory / name);
    return std::string(bytes.begin(), bytes.end());
  };
  run.out = text(".out");
  run.err = text(".err");
  return run;
}

#if defined(VELMAR_TOOL_MKFLOPPY) && defined(VELMAR_TOOL_FLUXENC)

TEST(Tools, MkfloppyAnswersHelpAndRefusesAnUnknownOption) {
  TempDir dir;
  const ToolRun help = run_tool(VELMAR_TOOL_MKFLOPPY, {"--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: velmar-mkfloppy <path>\n")) << help.out;
  EXPECT_EQ(help.err, "");
  const ToolRun unknown = run_tool(VELMAR_TOOL_MKFLOPPY, {"-x"}, dir.path());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "velmar-mkfloppy: unknown option -x\nusage: velmar-mkfloppy <path>\n");
  const ToolRun none = run_tool(VELMAR_TOOL_MKFLOPPY, {}, dir.path());
  EXPECT_EQ(none.status, 2);
  // No image named after an option, nor any other file.
  EXPECT_TRUE(names_in(dir.path()).empty());

  const ToolRun made = run_tool(VELMAR_TOOL_MKFLOPPY, {"floppy.img"}, dir.path());
  EXPECT_EQ(made.status, 0) << made.err;
  // 80 cylinders of 2 heads, 18 sectors and 512 bytes make 1474560.
  EXPECT_EQ(fs::file_size(dir / "floppy.img"), 1474560u);
}

// The third line shows that --help is answered even after another option and with no image named.
TEST(Tools, FluxencAnswersHelp) {
  TempDir dir;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, {"-h"}, {"-f", "1", "--help"}}) {
    const ToolRun help = run_tool(VELMAR_TOOL_FLUXENC, arguments, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: velmar-fluxenc ")) << help.out;
    EXPECT_EQ(help.err, "");
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(Tools, FluxencRefusesWhatItCannotUse) {
  TempDir dir;
  // 368640 bytes are 40 cylinders of 2 heads, 9 sectors and 512 bytes. The native copy made from
  // it is 84 bytes longer, the 368724 quoted in its error.
  const std::vector<std::uint8_t> ibm(368640, 0xF6);
  write_file(dir / "d360.img", ibm);
  write_file(dir / "n360.img", fatbuild::to_native(ibm));
  write_file(dir / "short.img", std::vector<std::uint8_t>(1000, 0));
  // In these cases status 1 goes with an image that is missing or of the wrong size, and status 2
  // with a faulty command line. Sector 0/0/10 is among the latter because a track of this format
  // ends at sector 9.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string error;  // the first line of standard error
  } cases[] = {
      {"MissingImage",
       {"-f", "1", "missing.img", "out.scp"},
       1,
       "velmar-fluxenc: cannot read missing.img: No such file or directory"},
      {"NativeImage",
       {"-f", "4", "n360.img", "out.scp"},
       1,
       "velmar-fluxenc: n360.img is 368724 bytes, not the 368640 of a 360 KB IBM image: it is a velmar image, whose "
       "84-byte header is no sector data (velmar -w makes an IBM image of it)"},
      {"ImageOfAnotherFormat",
       {"-f", "1", "d360.img", "out.scp"},
       1,
       "velmar-fluxenc: d360.img is 368640 bytes, not the 1474560 of a 1.44 MB IBM image"},
      {"ShortImage",
       {"-f", "4", "short.img", "out.scp"},
       1,
       "velmar-fluxenc: short.img is 1000 bytes, not the 368640 of a 360 KB IBM image"},
      {"NoFormat", {"d360.img", "out.scp"}, 2, "velmar-fluxenc: no format: -f is needed"},
      {"FormatOutOfRange", {"-f", "0", "d360.img", "out.scp"}, 2, "velmar-fluxenc: -f takes a format from 1 to "},
      {"RevolutionsNotANumber",
       {"-r", "two", "-f", "4", "d360.img", "out.scp"},
       2,
       "velmar-fluxenc: -r takes 1 to 5 revolutions"},
      {"UnknownOption", {"-q", "-f", "4", "d360.img", "out.scp"}, 2, "velmar-fluxenc: unknown option -q"},
      {"NoOutput", {"-f", "4", "d360.img"}, 2, "velmar-fluxenc: IMAGE and OUTPUT are needed, and nothing more"},
      {"BadSectorWithTrailingText",
       {"-b", "0/0/3x", "-f", "4", "d360.img", "out.scp"},
       2,
       "velmar-fluxenc: -b takes a sector as CYLINDER/HEAD/SECTOR"},
      {"BadSectorOffTheDisk",
       {"-b", "0/0/10", "-f", "4", "d360.img", "out.scp"},
       2,
       "velmar-fluxenc: -b 0/0/10 is no sector of a 360 KB disk"},
  };
  // The cases share one directory, so an out.scp left by one would also fail the cases after it;
  // the trace names the case at fault.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = run_tool(VELMAR_TOOL_FLUXENC, c.arguments, dir.path());
    EXPECT_EQ(run.status, c.status);
    // Only the beginning is compared, which leaves room for further text and lets the -f case stop
    // before the highest format number.
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    EXPECT_FALSE(fs::exists(dir / "out.scp"));
  }
  // What it can use it encodes: the 360 KB image, its first cylinder only.
  const ToolRun made = run_tool(VELMAR_TOOL_FLUXENC, {"-c", "1", "-f", "4", "d360.img", "out.scp"}, dir.path());
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_GT(fs::file_size(dir / "out.scp"), 0u);
}

#else

// Reports the tests as skipped and not as passed when either path is undefined.
TEST(Tools, NotBuilt) { GTEST_SKIP() << "velmar-mkfloppy and velmar-fluxenc are not built here"; }

#endif

}  // namespace
}  // namespace velmar::testing
