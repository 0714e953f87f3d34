// The JSON Lines form lays an entry's line out key by key for speed; the
// line must be, byte for byte, what the library writes for the same record
// built as an object and dumped whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "form/forms.h"
#include "support/captured_console.h"

namespace velmar {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kAttributeNames[] = {"read-only", "hidden", "system", "volume-label", "directory", "archive"};

// The record as the library writes it: an object with the keys in the
// documented order, dumped with bytes that are no UTF-8 replaced.
std::string library_line(const EntryRecord& record) {
  Json json{{"type", "entry"},
            {"image", record.image},
            {"path", record.path},
            {"short_name", record.short_name},
            {"kind", record.directory      ? "directory"
                     : record.volume_label ? "volume-label"
                                           : "file"},
            {"size", record.size}};
  Json attributes = Json::array();
  for (unsigned bit = 0; bit < 6; ++bit) {
    if ((record.attributes & (1u << bit)) != 0) attributes.push_back(kAttributeNames[bit]);
  }
  json["attributes"] = attributes;
  json["modified"] = record.modified ? Json(*record.modified) : Json();
  json["first_cluster"] = record.first_cluster;
  Json runs = Json::array();
  for (const ByteRun& run : record.byte_runs) {
    runs.push_back(Json{{"file_offset", run.file_offset}, {"image_offset", run.image_offset}, {"length", run.length}});
  }
  json["byte_runs"] = runs;
  if (record.created) json["created"] = *record.created;
  if (record.accessed) json["accessed"] = *record.accessed;
  if (record.long_name) json["long_name"] = *record.long_name;
  if (record.long_path) json["long_path"] = *record.long_path;
  if (record.hashes) {
    json["hashes"] =
        Json{{"md5", record.hashes->md5}, {"sha1", record.hashes->sha1}, {"sha256", record.hashes->sha256}};
  }
  if (record.host_path) json["host_path"] = *record.host_path;
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

EntryRecord plain_file() {
  EntryRecord record;
  record.image = "tree/DISK.IMG";
  record.path = "\\DOCS\\README.TXT";
  record.short_name = "README.TXT";
  record.size = 1234;
  record.attributes = 0x21;
  record.modified = "2027-01-02T19:11:12+00:00";
  record.first_cluster = 17;
  record.byte_runs = {{0, 16896, 512}, {512, 20480, 722}};
  return record;
}

TEST(JsonLinesEntry, IsTheLineTheLibraryWritesForTheSameRecord) {
  struct Case {
    const char* name;
    EntryRecord record;
  };
  std::vector<Case> cases;
  cases.push_back({"PlainFile", plain_file()});
  {
    EntryRecord r = plain_file();
    r.directory = true;
    r.attributes = 0x10;
    r.size = 0;
    r.byte_runs = {{0, 16896, 512}};
    r.created = "1980-01-01T00:00:00-05:00";
    r.accessed = "2107-12-31T00:00:00+14:00";
    cases.push_back({"DirectoryWithEveryStamp", r});
  }
  {
    EntryRecord r = plain_file();
    r.volume_label = true;
    r.attributes = 0x3F;
    r.modified.reset();
    r.byte_runs.clear();
    r.first_cluster = 0;
    cases.push_back({"LabelWithoutStampOrRuns", r});
  }
  {
    EntryRecord r = plain_file();
    r.path = "\\A \"QUOTED\" NAME\\BACK\\\\SLASH";
    r.short_name = "\"Q\".TXT";
    r.long_name = "tab\there, bell\a, del\x7F, nul";
    r.long_name->push_back('\0');
    r.long_path = "\\Caf\xC3\xA9 \xE2\x82\xAC\\\xF0\x9F\x92\xBE disk";
    cases.push_back({"EscapesControlsAndUtf8", r});
  }
  {
    EntryRecord r = plain_file();
    r.image = "dir/\xFF\xFEnot utf8.img";
    r.host_path = "out/\xC3(bad)/FILE.TXT";
    r.hashes = FixityDigests{"d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
                             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
    cases.push_back({"BytesOfNoUtf8ReplacedAndHashes", r});
  }
  {
    EntryRecord r = plain_file();
    r.size = 4294967295LL;
    r.first_cluster = 0xFFF;
    r.byte_runs = {{0, 0, 0}, {-1, 9223372036854775807LL, 1}};
    cases.push_back({"NumbersAtTheirEnds", r});
  }
  for (const Case& c : cases) {
    testing::CapturedConsole console;
    const std::unique_ptr<OutputForm> form = make_json_lines_form({console.console(), {}});
    form->entry(c.record);
    EXPECT_EQ(console.out(), library_line(c.record)) << c.name;
  }
}

}  // namespace
}  // namespace velmar
