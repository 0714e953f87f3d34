// The record forms against the text lines on the same images: -j's JSON
// Lines records validated against doc/velmar-records.schema.json, with the
// messages the text form prints, its exit status and its standard error;
// hashes against md5sum, sha1sum and sha256sum of what mcopy extracts; -b's
// DFXML validated with xmllint against the DFXML schema and its byte runs
// read back to each file's bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fat/mtools_shell.h"
#include "fatbuild/fatbuild.h"
#include "run/fixity.h"
#include "support/cli.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kSourceDir = VELMAR_SOURCE_DIR;
const std::string kChecker = "python3 " + kSourceDir + "/tests/cli/check_records.py";
const std::string kSchema = kSourceDir + "/doc/velmar-records.schema.json";
const std::string kDfxmlSchema = kSourceDir + "/../shared/peers/dfxml/dfxml.xsd";
constexpr int kSkipped = 77;

int shell_status(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 7));
  return bytes;
}

// disk.img: files in the root and two levels below it, one of them in
// pieces; native.img, the same volume as a native image.
void make_images(const fs::path& dir) {
  fatbuild::Fat12Builder builder(fatbuild::Capacity::K1440);
  builder.add_file("README.TXT", "hello, records\n");
  builder.add_directory("SUB");
  builder.add_file("SUB\\DATA.BIN", pattern(3000, 1));
  builder.add_directory("SUB\\DEEP");
  builder.add_file("SUB\\DEEP\\LAST.DAT", pattern(700, 2));
  builder.add_file("SUB\\GAP.BIN", pattern(1500, 3));
  builder.delete_entry("SUB\\DATA.BIN");
  builder.add_file("SUB\\PIECES.BIN", pattern(5000, 4));
  write_file(dir / "disk.img", builder.build());
  const RunResult native = run_cli({"-r", "disk.img", "native.img"}, dir);
  ASSERT_EQ(native.status, 0) << native.err;
  // A rescue map of native.img's data that holds two sectors of the root
  // not read.
  write_file(dir / "bad.map",
             std::string("# Mapfile.\n0x00000000     +\n0x00000000  0x00004000  +\n0x00004000  0x00000400  -\n"
                         "0x00004400  0x00163C00  +\n"));
}

// The numbers of the text's message lines, progress (a line ending in a
// carriage return) left out.
std::vector<int> text_message_numbers(const std::string& out) {
  std::vector<int> numbers;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find_first_of("\r\n", start);
    if (end == std::string::npos) break;
    const std::string line = out.substr(start, end - start);
    if (out[end] == '\n' && line.size() > 8 && line.starts_with("VLM")) numbers.push_back(std::stoi(line.substr(3, 4)));
    start = end + 1;
  }
  return numbers;
}

std::vector<Json> parse_records(const std::string& out) {
  std::vector<Json> records;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    records.push_back(Json::parse(out.substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return records;
}

struct FormCase {
  const char* name;
  std::vector<std::string> arguments;
  // The record types the run must show.
  std::vector<std::string> types;
  // Drive A: is disk.img, a virtual floppy.
  bool drive_a = false;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class RecordFormTest : public ::testing::TestWithParam<FormCase> {};

// The same command in both forms: the status and standard error alike,
// the messages as records in the order of their lines, a fatal error as
// the last record, every record one the schema admits.
TEST_P(RecordFormTest, CarriesWhatTheTextShows) {
  const FormCase& c = GetParam();
  TempDir text_dir;
  TempDir json_dir;
  for (const fs::path& dir : {text_dir.path(), json_dir.path()}) {
    make_images(dir);
    fs::create_directory(dir / "out");
  }
  const auto drive = [&](const fs::path& dir) {
    return c.drive_a ? std::map<std::string, std::string>{{"VELMAR_DRIVE_A", (dir / "disk.img").string()}}
                     : std::map<std::string, std::string>{};
  };
  const RunResult text = run_cli(c.arguments, text_dir.path(), drive(text_dir.path()));
  std::vector<std::string> with_form = {"-j"};
  with_form.insert(with_form.end(), c.arguments.begin(), c.arguments.end());
  const RunResult json = run_cli(with_form, json_dir.path(), drive(json_dir.path()));
  EXPECT_EQ(json.status, text.status);
  EXPECT_EQ(json.err, text.err);

  const std::vector<Json> records = parse_records(json.out);
  ASSERT_FALSE(records.empty());
  std::vector<int> numbers;
  std::set<std::string> types;
  for (const Json& record : records) {
    types.insert(record.at("type").get<std::string>());
    if (record.at("type") == "message") numbers.push_back(record.at("number").get<int>());
  }
  EXPECT_EQ(numbers, text_message_numbers(text.out));
  for (const std::string& type : c.types) EXPECT_TRUE(types.contains(type)) << type;
  EXPECT_EQ(text.status == 1, records.back().at("type") == "error");
  if (text.status == 1) {
    ASSERT_EQ(records.back().at("type"), "error");
    EXPECT_EQ(text.err.substr(0, 8), "VLM" + std::to_string(records.back().at("number").get<int>()) + "E");
  } else {
    EXPECT_FALSE(types.contains("error"));
  }
  // -x -j: every file record names the host file it became, with its
  // bytes' hashes.
  for (const Json& record : records) {
    if (!record.contains("host_path")) continue;
    const auto bytes = read_file(json_dir.path() / record.at("host_path").get<std::string>());
    EXPECT_EQ(record.at("hashes").at("sha256"), Fixity::of(bytes).sha256) << record.at("host_path");
  }

  write_file(json_dir.path() / "records.jsonl", json.out);
  const int valid = shell_status(kChecker + " json " + kSchema + " " + (json_dir.path() / "records.jsonl").string());
  if (valid == kSkipped) GTEST_SKIP() << "python3-jsonschema is not installed: the records were not validated";
  EXPECT_EQ(valid, 0);
}

const FormCase kFormCases[] = {
    {"Contents", {"-c", "disk.img"}, {"image", "volume", "entry"}},
    {"ContentsOfNativeImage", {"-c", "native.img"}, {"image", "volume", "entry"}},
    {"ContentsLongNames", {"-n", "-c", "disk.img"}, {"entry"}},
    {"Dump", {"-d", "native.img"}, {"image"}},
    {"DumpIbm", {"-d", "disk.img"}, {"image"}},
    {"Catalogue", {"-l", "."}, {"image"}},
    {"CatalogueContents", {"-m", "."}, {"image", "entry"}},
    {"Extract", {"-x", "disk.img", "out"}, {"entry"}},
    {"DiskToImage", {"A:", "copy.img"}, {"image"}, true},
    {"Verify", {"-v", "native.img", "A:"}, {"image"}, true},
    {"Rescue", {"-e", "new.map", "A:", "rescued.img"}, {"image", "rescue"}, true},
    {"RescueReport", {"-c", "-e", "bad.map", "native.img"}, {"image", "rescue", "damage"}},
    {"MissingImage", {"-c", "none.img"}, {"error"}},
    {"VerifyOfAnotherDisk", {"-v", "native.img", "A:"}, {"error"}},
    {"OptionRefused", {"-1", "-c", "disk.img"}, {"error"}},
};

INSTANTIATE_TEST_SUITE_P(Records, RecordFormTest, ::testing::ValuesIn(kFormCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each run of sectors not read names what it hurts, as the damage lines
// do: the root's last sector and the first data cluster (README.TXT's),
// then one sector of the file in pieces; a run in free space names none.
TEST(RecordDamage, NamesTheFilesAndDirectoriesEachRunHurts) {
  TempDir dir;
  make_images(dir.path());
  const RunResult listed = run_cli({"-j", "-c", "native.img"}, dir.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::int64_t pieces_lba = -1;
  for (const Json& record : parse_records(listed.out)) {
    if (record.value("path", "") == "\\SUB\\PIECES.BIN") {
      pieces_lba = (record.at("byte_runs").at(0).at("image_offset").get<std::int64_t>() - 84) / 512;
    }
  }
  ASSERT_GT(pieces_lba, 33);
  // The map's lines in bytes: sectors 32-33, the one at pieces_lba and
  // the one at 1 MiB not read, the rest of the 1.44 MB read.
  std::string map = "# Mapfile.\n0x00000000     +\n";
  const auto line = [&](std::int64_t from, std::int64_t to, char state) {
    char text[48];
    std::snprintf(text, sizeof text, "0x%08llX  0x%08llX  %c\n", static_cast<unsigned long long>(from * 512),
                  static_cast<unsigned long long>((to - from) * 512), state);
    map += text;
  };
  line(0, 32, '+');
  line(32, 34, '-');
  line(34, pieces_lba, '+');
  line(pieces_lba, pieces_lba + 1, '-');
  line(pieces_lba + 1, 2048, '+');
  line(2048, 2049, '-');
  line(2049, 2880, '+');
  write_file(dir.path() / "hurt.map", map);
  const RunResult json = run_cli({"-j", "-c", "-e", "hurt.map", "native.img"}, dir.path());
  ASSERT_EQ(json.status, 2) << json.err << json.out;
  std::vector<Json> damage;
  for (const Json& record : parse_records(json.out)) {
    if (record.at("type") == "damage") damage.push_back(record);
  }
  ASSERT_EQ(damage.size(), 3u) << json.out;
  EXPECT_EQ(damage[0].at("first_sector"), 32);
  EXPECT_EQ(damage[0].at("files"), Json::array({"\\", "\\README.TXT"}));
  EXPECT_EQ(damage[1].at("first_sector"), pieces_lba);
  EXPECT_EQ(damage[1].at("files"), Json::array({"\\SUB\\PIECES.BIN"}));
  EXPECT_FALSE(damage[2].contains("files")) << damage[2];
  EXPECT_NE(json.out.find(R"("number":7158)"), std::string::npos);
}

// A volume mformat made and mcopy filled, used so that files lie in pieces.
void make_mtools_image(const fs::path& dir) {
  const std::string image = (dir / "vol.img").string();
  mtools_shell("mformat -C -f 1440 -i '" + image + "' ::");
  write_file(dir / "a.bin", pattern(9000, 5));
  write_file(dir / "b.txt", std::string(1200, 'b'));
  write_file(dir / "c.bin", pattern(20000, 6));
  mtools_shell("mcopy -i '" + image + "' '" + (dir / "a.bin").string() + "' '" + (dir / "b.txt").string() + "' ::/");
  mtools_shell("mdel -i '" + image + "' ::/A.BIN");
  mtools_shell("mmd -i '" + image + "' ::/DIR");
  mtools_shell("mcopy -i '" + image + "' '" + (dir / "c.bin").string() + "' ::/DIR/");
  mtools_shell("mcopy -s -i '" + image + "' '::*' '" + (dir / "mc").string() + "/'");
}

TEST(RecordHashes, AreThoseOfTheFilesMcopyExtracts) {
  if (!mtools_installed()) GTEST_SKIP() << "mtools not found; install mtools";
  TempDir dir;
  fs::create_directory(dir.path() / "mc");
  make_mtools_image(dir.path());
  const RunResult json = run_cli({"-j", "-c", "vol.img"}, dir.path());
  ASSERT_EQ(json.status, 0) << json.err;
  write_file(dir.path() / "records.jsonl", json.out);
  EXPECT_EQ(shell_status(kChecker + " hashes " + (dir.path() / "records.jsonl").string() + " " +
                         (dir.path() / "mc").string()),
            0);
  // The image's own hashes are those of its data (an IBM image: all of it).
  const std::vector<Json> records = parse_records(json.out);
  const auto image = std::find_if(records.begin(), records.end(), [](const Json& r) { return r["type"] == "image"; });
  ASSERT_NE(image, records.end());
  EXPECT_EQ((*image)["hashes"]["md5"],
            shell_output("md5sum < '" + (dir.path() / "vol.img").string() + "'").substr(0, 32));
}

struct DfxmlCase {
  const char* name;
  std::vector<std::string> arguments;
};

void PrintTo(const DfxmlCase& c, std::ostream* os) { *os << c.name; }

class DfxmlTest : public ::testing::TestWithParam<DfxmlCase> {};

// The document validates against the DFXML schema, and each file's byte
// runs read from the image give the bytes mcopy extracts.
TEST_P(DfxmlTest, ValidatesAndItsByteRunsHoldTheFiles) {
  const DfxmlCase& c = GetParam();
  if (!mtools_installed()) GTEST_SKIP() << "mtools not found; install mtools";
  TempDir dir;
  fs::create_directory(dir.path() / "mc");
  make_mtools_image(dir.path());
  const RunResult xml = run_cli(c.arguments, dir.path());
  ASSERT_EQ(xml.status, 0) << xml.err;
  const fs::path document = dir.path() / "records.dfxml";
  write_file(document, xml.out);
  EXPECT_EQ(shell_status(kChecker + " dfxml " + document.string() + " " + (dir.path() / "vol.img").string() + " " +
                         (dir.path() / "mc").string()),
            0);
  if (!fs::exists(kDfxmlSchema)) GTEST_SKIP() << "no DFXML schema at " << kDfxmlSchema;
  if (shell_status("command -v xmllint >/dev/null") != 0) GTEST_SKIP() << "xmllint not found; install libxml2-utils";
  EXPECT_EQ(shell_status("LC_ALL=C.UTF-8 xmllint --noout --schema '" + kDfxmlSchema + "' '" + document.string() +
                         "' 2>/dev/null"),
            0)
      << xml.out;
}

const DfxmlCase kDfxmlCases[] = {
    {"Contents", {"-b", "-c", "vol.img"}},
    {"CatalogueContents", {"-b", "-m", "."}},
};

INSTANTIATE_TEST_SUITE_P(Records, DfxmlTest, ::testing::ValuesIn(kDfxmlCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::testing
