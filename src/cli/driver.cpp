// The command driver.
#include "cli/driver.h"

#include <charconv>
#include <optional>
#include <vector>

#include "base/fatal.h"
#include "catalog/catalog.h"
#include "cli/command.h"
#include "cli/rescue_command.h"
#include "cli/usage.h"
#include "disk/floppy.h"
#include "fat/code_page.h"
#include "fat/fat.h"
#include "form/forms.h"
#include "image/boot.h"
#include "image/formats.h"
#include "image/maint.h"
#include "run/options.h"

namespace velmar {

namespace {

constexpr const char* kVersionLine = "VLM1101I  Velmar    Ver 1.01\n";

// One line of the help text: an option or operand form and what it does.
struct HelpLine {
  const char* form;
  const char* effect;
};

constexpr HelpLine kHelpLines[] = {
    {"<drive> <image>", "copy the floppy in drive A: or B: into a new image file"},
    {"<image> <drive>", "write an image (any kind) onto the floppy in the drive"},
    {"-v <image> <drive>", "verify an image against the floppy in the drive"},
    {"-d <image>", "show an image's kind and header, check its checksum"},
    {"-u", "with -d: rewrite the header of a velmar image"},
    {"-t <title>", "title of a velmar header that is written (up to 32)"},
    {"-f <digit>", nullptr},  // the floppy formats, from their table
    {"-s", "show the read errors of the floppy format probe"},
    {"-e <map>", "rescue copy with a ddrescue map; with -c, -x: the damage"},
    {"-k <capture>", "with -e: keep every revolution a flux reader reads (SCP)"},
    {"-r <source> <dest>", "convert an IBM or PC image into a velmar image"},
    {"-w <source> <dest>", "convert a velmar image into an IBM image"},
    {"-c <image>", "list the files and directories inside an image"},
    {"-x <image> <dir>", "extract every file of an image below the directory"},
    {"-a <image> <dir>", "salvage files from a damaged image into the directory"},
    {"-y <image> <boot>", "export the boot sector into a file"},
    {"-z <boot> <image>", "replace the boot sector with a 512-byte file"},
    {"-l [<dir>]", "catalogue the images of a directory tree"},
    {"-m [<dir>]", "list the contents of every image of a directory tree"},
    {"-n", "with -c, -m, -x, -a: long names, short names in UTF-8"},
    {"-o <code page>", "with -n: the DOS code page of short names (437)"},
    {"-h", "show this text, as --help does"},
    {"-j", "results as JSON Lines records, with MD5, SHA-1, SHA-256"},
    {"-b", "with -c, -m: results as a DFXML document"},
    {"--help", "show this text"},
    {"--version", "show the version line"},
};

void print_help(Console& console) {
  console.write(kUsageText);
  console.write("\n");
  for (const HelpLine& line : kHelpLines) {
    if (line.effect != nullptr) {
      console.print("  %-20s %s\n", line.form, line.effect);
      continue;
    }
    console.print("  %-20s %s\n", line.form, "the floppy format, instead of probing the disk:");
    // Five formats to a line, each with its digit.
    constexpr std::size_t kPerLine = 5;
    for (std::size_t i = 0; i < floppy_formats.size(); ++i) {
      if (i % kPerLine == 0) console.print("  %-20s", "");
      console.print(" %d %s%s", static_cast<int>(i + 1), floppy_formats[i].name,
                    i + 1 == floppy_formats.size() || i % kPerLine == kPerLine - 1 ? "\n" : ",");
    }
  }
  console.write("\nDrives: A: is $VELMAR_DRIVE_A or /dev/fd0, B: is $VELMAR_DRIVE_B or /dev/fd1.\n");
}

bool is_drive_operand(const std::string& operand) { return operand.size() == 2 && operand[1] == ':'; }

// The command letters and the codes they choose; the modifiers and the
// letters of no option are handled apart.
std::optional<Command> command_of_letter(char letter) {
  switch (letter) {
    case 'A': return Command::Salvage;
    case 'C': return Command::Contents;
    case 'D': return Command::Dump;
    case 'L': return Command::Catalogue;
    case 'M': return Command::CatalogueContents;
    case 'R': return Command::ToNative;
    case 'V': return Command::Verify;
    case 'W': return Command::ToRaw;
    case 'X': return Command::Extract;
    case 'Y': return Command::ExportBoot;
    case 'Z': return Command::ImportBoot;
    default: return std::nullopt;
  }
}

// The number of a code page that short names can be read through.
int code_page_operand(const std::string& value) {
  int number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || !code_page_numbered(number)) {
    stop_with_error(7204, "unknown code page <%s> (known: %s)", value.c_str(), code_page_numbers().c_str());
  }
  return number;
}

// Reads the options from arguments[1] on; returns the index of the first
// operand. An -h ends the reading there, with help set.
std::size_t read_options(std::span<const std::string> arguments, Options& options, Command& code, bool& help) {
  std::size_t i = 1;
  while (i < arguments.size()) {
    const std::string& argument = arguments[i];
    if (argument.empty() || argument[0] != '-') break;
    if (argument.size() > 2) stop_with_error(1103, "no space between flags [%s]", argument.c_str());
    // The letter is folded to upper case by clearing bit 5; "-" alone has
    // no letter at all.
    const unsigned char raw = argument.size() == 2 ? static_cast<unsigned char>(argument[1]) : 0;
    const char letter = static_cast<char>(raw & ~0x20u);
    // "unrecongnized" is the program's own spelling, kept byte for byte:
    // scripts and logs match the message as it has always read.
    if (letter < 'A' || letter > 'Z') stop_with_error(1107, "unrecongnized option [%s]", argument.c_str());
    if (const auto chosen = command_of_letter(letter)) {
      code = *chosen;
    } else if (letter == 'H') {
      help = true;
      return i;
    } else if (letter == 'S') {
      options.show_seek_errors = true;
    } else if (letter == 'U') {
      options.update_header = true;
    } else if (letter == 'F') {
      if (i + 1 >= arguments.size()) stop_with_error(1104, "expected option after [-f]");
      const std::string& value = arguments[++i];
      if (value.size() != 1 || value[0] < '0' || value[0] > '9') {
        stop_with_error(1105, "expected numeric option [-f] <%s>", value.c_str());
      }
      options.forced_format = static_cast<std::int16_t>(value[0] - '0');
    } else if (letter == 'N') {
      options.long_names = true;
    } else if (letter == 'O') {
      if (i + 1 >= arguments.size()) stop_with_error(7203, "expected code page after [-o]");
      options.code_page = code_page_operand(arguments[++i]);
      options.long_names = true;
    } else if (letter == 'T') {
      if (i + 1 >= arguments.size()) stop_with_error(1106, "expected title string after [-t]");
      options.image_title = arguments[++i];
    } else if (letter == 'J') {
      options.form = Options::Form::JsonLines;
    } else if (letter == 'B') {
      options.form = Options::Form::Dfxml;
    } else if (letter == 'E') {
      if (i + 1 >= arguments.size()) stop_with_error(7131, "expected map file name after [-e]");
      options.map_file = arguments[++i];
    } else if (letter == 'K') {
      if (i + 1 >= arguments.size()) stop_with_error(7701, "expected capture file name after [-k]");
      options.keep_capture = arguments[++i];
    } else {
      stop_with_error(1107, "unrecongnized option [%s]", argument.c_str());
    }
    ++i;
  }
  return i;
}

// Checks the operand count of the code; resolves code 0 from the drive
// operands.
void check_operands(Command& code, std::span<const std::string> operands) {
  const int count = static_cast<int>(operands.size());
  switch (code) {
    case Command::None:
      if (count != 2) stop_with_error(1109, "you must specify <source> and <destination> (%d)", count);
      if (is_drive_operand(operands[0])) code = Command::DiskToImage;
      if (is_drive_operand(operands[1])) code = Command::ImageToDisk;
      break;
    case Command::ToRaw:
    case Command::ToNative:
      if (count != 2) stop_with_error(1110, "you must specify <source> and <destination> image (%d)", count);
      break;
    case Command::Dump:
      if (count != 1) stop_with_error(1111, "you must specify an image file to dump");
      break;
    case Command::Contents:
      if (count != 1) stop_with_error(1112, "you must specify an image file to list");
      break;
    case Command::Extract:
      if (count != 2) stop_with_error(1113, "to extract specify <image> and <destination_path>");
      break;
    case Command::ExportBoot:
      if (count != 2) stop_with_error(1114, "specify <image> and <boot_sector_file>");
      break;
    case Command::ImportBoot:
      if (count != 2) stop_with_error(1115, "specify <boot_sector_file> and <image>");
      break;
    case Command::Verify:
      // The text of 1109 under a number of its own: the number tells which
      // check refused the operands.
      if (count != 2) stop_with_error(1116, "you must specify <source> and <destination> (%d)", count);
      if (!is_drive_operand(operands[1])) {
        stop_with_error(1117, "you must specify a <destination> drive letter (%s)", operands[1].c_str());
      }
      break;
    case Command::Salvage:
      // The salvage scan needs an image and a destination path; more
      // operands are ignored.
      if (count < 2) stop_with_error(1118, "to salvage specify <image> and <destination_path>");
      break;
    case Command::DiskToImage:
    case Command::ImageToDisk:
    case Command::Catalogue:
    case Command::CatalogueContents: break;
  }
}

// The DFXML document holds volumes and their files: only the listings
// make one.
void check_form(const Options& options, Command code) {
  if (options.form == Options::Form::Dfxml && code != Command::Contents && code != Command::CatalogueContents) {
    stop_with_error(7801, "-b goes with -c or -m");
  }
}

// The exit status of the command: 0, or 2 for a rescue map that still
// holds sectors not read.
int dispatch(Context& context, DiskService& disk, Command code, std::span<const std::string> operands) {
  const auto op = [&](std::size_t n) -> const std::string& { return operands[n]; };
  if (context.options.map_file) return dispatch_with_map(context, disk, code, operands, *context.options.map_file);
  if (context.options.keep_capture) stop_with_error(7702, "-k goes with -e and a copy from a drive");
  switch (code) {
    case Command::None: break;
    case Command::DiskToImage: read_disk_to_image(context, disk, op(0), op(1)); break;
    case Command::ImageToDisk: write_image_to_disk(context, disk, op(0), op(1)); break;
    case Command::ToRaw: convert_to_raw(context, op(0), op(1)); break;
    case Command::ToNative: convert_to_native(context, op(0), op(1)); break;
    case Command::Dump: dump_image(context, op(0), context.options.update_header); break;
    case Command::Catalogue:
    case Command::CatalogueContents: {
      // One operand names the directory; none or two mean the current
      // one, and so does an empty operand.
      std::optional<std::string> directory;
      if (operands.size() == 1 && !op(0).empty()) directory = op(0);
      catalogue_images(context, directory,
                       code == Command::Catalogue ? CatalogueForm::ImageLines : CatalogueForm::Contents);
      break;
    }
    case Command::Contents: list_image_contents(context, op(0)); break;
    case Command::Extract: extract_files(context, op(0), op(1)); break;
    case Command::ExportBoot: export_boot_sector(context, op(0), op(1)); break;
    case Command::ImportBoot: import_boot_sector(context, op(0), op(1)); break;
    case Command::Salvage: salvage_files(context, op(0), op(1)); break;
    case Command::Verify: verify_image(context, disk, op(0), op(1)); break;
  }
  return 0;
}

// Ends the form's document and gives the console its lines back.
void end_form(Console& console, OutputForm* form) {
  if (form == nullptr) return;
  console.set_lines(nullptr);
  form->finish();
}

}  // namespace

int run_velmar(std::span<const std::string> arguments, Console& console, DiskService& disk) {
  std::unique_ptr<OutputForm> form;
  try {
    // Only these two whole words, and only as the first argument, are read
    // this way; any other argument that begins with "-" is an option.
    if (arguments.size() > 1 && (arguments[1] == "--help" || arguments[1] == "--version")) {
      if (arguments[1] == "--help") {
        print_help(console);
      } else {
        console.write(kVersionLine);
      }
      console.flush();
      return 0;
    }
    // The options are read before the banner: an -h among them prints the
    // help alone, as --help does, and the form chosen receives the banner;
    // an option refused is reported after it, as the options are read
    // after it.
    Options options;
    Command code = Command::None;
    bool help = false;
    const auto begin_output = [&] {
      form = make_output_form(options.form, {console, {arguments.begin(), arguments.end()}});
      console.set_lines(form->console_lines());
      console.write(kVersionLine);
      console.print("VLM1102I                          Velmar disk-image utility\n\n");
    };
    std::size_t first_operand = 0;
    try {
      first_operand = read_options(arguments, options, code, help);
    } catch (const FatalError&) {
      begin_output();
      throw;
    }
    if (help) {
      print_help(console);
      console.flush();
      return 0;
    }
    begin_output();
    const auto operands = arguments.subspan(first_operand);

    // 1108 "unable to allocate sector buffer" is never raised: no buffer is
    // shared by the whole run, each command allocates its own.
    check_operands(code, operands);
    check_form(options, code);
    Context context{console, options, form.get()};
    const int status = dispatch(context, disk, code, operands);
    end_form(console, form.get());
    console.flush();
    return status;
  } catch (const FatalError& error) {
    console.error(fatal_error_lines(error));
    // The stream of records ends with the error too.
    if (form && form->writes_records()) {
      try {
        form->error(error.number(), error.text());
        end_form(console, form.get());
        console.flush();
      } catch (const FatalError&) {
        // Standard output cannot take the end of the stream: the error
        // line stands alone.
      }
    }
    return 1;
  }
}

}  // namespace velmar
