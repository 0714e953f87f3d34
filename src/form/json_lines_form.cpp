// The JSON Lines form: one JSON object per line on standard output, each
// with its "type". Text from the volume is UTF-8 already; a byte that is
// not (a host path's) is written as U+FFFD.
#include <algorithm>
#include <charconv>
#include <iterator>
#include <nlohmann/json.hpp>

#include "form/forms.h"

namespace velmar {

namespace {

using Json = nlohmann::ordered_json;

Json hashes_of(const FixityDigests& digests) {
  return Json{{"md5", digests.md5}, {"sha1", digests.sha1}, {"sha256", digests.sha256}};
}

std::string hex8(std::uint32_t value) {
  char text[9];
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; --i) {
    text[i] = kDigits[value & 0x0F];
    value >>= 4;
  }
  text[8] = '\0';
  return text;
}

// The attribute names, in the order of their bits.
constexpr const char* kAttributeNames[] = {"read-only", "hidden", "system", "volume-label", "directory", "archive"};

class JsonLinesForm final : public RecordForm {
 public:
  explicit JsonLinesForm(Console& console) : console_(console) {}

  void image(const ImageRecord& record) override {
    Json json{{"type", "image"}, {"path", record.path}};
    json["kind"] = record.kind.empty() ? Json() : Json(record.kind);
    json["format"] = record.format.empty() ? Json() : Json(record.format);
    if (record.length >= 0) json["length"] = record.length;
    if (record.header) {
      json["header"] = Json{{"title", record.header->title},
                            {"data_size", record.header->data_size},
                            {"checksum", hex8(record.header->checksum)},
                            {"private_word_valid", record.header->private_word_valid}};
    }
    if (record.computed_checksum) json["computed_checksum"] = hex8(*record.computed_checksum);
    if (record.checksum_ok) json["checksum_ok"] = *record.checksum_ok;
    if (record.hashes) json["hashes"] = hashes_of(*record.hashes);
    if (!record.fault.empty()) json["fault"] = record.fault;
    put(json);
  }

  void volume(const VolumeRecord& record) override {
    put(Json{{"type", "volume"},
             {"image", record.image},
             {"sector_size", record.sector_size},
             {"cluster_size", record.cluster_size},
             {"root_offset", record.root_offset},
             {"cluster_base", record.cluster_base},
             {"data_offset", record.data_offset},
             {"image_length", record.image_length}});
  }

  // Entries are the bulk of a catalogue (one for every file of every
  // image), so their line is laid out here key by key, in the order of
  // the keys in a fresh object: each name and path escaped by the
  // library's serializer, the numbers as it writes them. The other records
  // are few and are library objects, dumped whole.
  void entry(const EntryRecord& record) override {
    line_.assign(R"({"type":"entry","image":)");
    string_value(record.image);
    line_ += R"(,"path":)";
    string_value(record.path);
    line_ += R"(,"short_name":)";
    string_value(record.short_name);
    line_ += record.directory      ? R"(,"kind":"directory","size":)"
             : record.volume_label ? R"(,"kind":"volume-label","size":)"
                                   : R"(,"kind":"file","size":)";
    number(record.size);
    line_ += R"(,"attributes":[)";
    bool first = true;
    for (unsigned bit = 0; bit < 6; ++bit) {
      if ((record.attributes & (1u << bit)) == 0) continue;
      if (!first) line_ += ',';
      first = false;
      line_ += '"';
      line_ += kAttributeNames[bit];
      line_ += '"';
    }
    line_ += R"(],"modified":)";
    if (record.modified) {
      plain_string(*record.modified);
    } else {
      line_ += "null";
    }
    line_ += R"(,"first_cluster":)";
    number(record.first_cluster);
    line_ += R"(,"byte_runs":[)";
    for (std::size_t i = 0; i < record.byte_runs.size(); ++i) {
      const ByteRun& run = record.byte_runs[i];
      line_ += i == 0 ? R"({"file_offset":)" : R"(,{"file_offset":)";
      number(run.file_offset);
      line_ += R"(,"image_offset":)";
      number(run.image_offset);
      line_ += R"(,"length":)";
      number(run.length);
      line_ += '}';
    }
    line_ += ']';
    optional_plain_string(R"(,"created":)", record.created);
    optional_plain_string(R"(,"accessed":)", record.accessed);
    optional_string(R"(,"long_name":)", record.long_name);
    optional_string(R"(,"long_path":)", record.long_path);
    if (record.hashes) {
      line_ += R"(,"hashes":{"md5":)";
      plain_string(record.hashes->md5);
      line_ += R"(,"sha1":)";
      plain_string(record.hashes->sha1);
      line_ += R"(,"sha256":)";
      plain_string(record.hashes->sha256);
      line_ += '}';
    }
    optional_string(R"(,"host_path":)", record.host_path);
    line_ += "}\n";
    console_.write_form(line_);
  }

  void damage(const DamageRecord& record) override {
    Json json{{"type", "damage"}, {"first_sector", record.first_sector}, {"sectors", record.sectors}};
    if (!record.files.empty()) json["files"] = record.files;
    put(json);
  }

  void rescue(const RescueRecord& record) override {
    put(Json{{"type", "rescue"},
             {"image", record.image},
             {"map", record.map},
             {"sectors", record.sectors},
             {"read", record.read},
             {"bad_areas", record.bad_areas},
             {"conflicts", record.conflicts},
             {"finished", record.finished}});
  }

  void message(const MessageRecord& record) override {
    put(Json{{"type", "message"},
             {"number", record.number},
             {"severity", std::string(1, record.severity)},
             {"text", record.text}});
  }

  void error(int number, std::string_view text) override {
    put(Json{{"type", "error"}, {"number", number}, {"text", std::string(text)}});
  }

  // Its records stand alone: one image's are made as well on a thread of
  // their own.
  bool forks() const override { return true; }
  std::unique_ptr<OutputForm> fork(Console& console) const override { return std::make_unique<JsonLinesForm>(console); }

  // Progress (a line ending in a carriage return) is not written; the
  // listing lines stand for records written on their own.
  void line(std::string_view text) override {
    if (text.empty() || text.back() == '\r') return;
    MessageRecord record;
    if (parse_message_line(text, record)) message(record);
  }

 private:
  void put(const Json& json) {
    line_.clear();
    serializer_.dump(json, false, false, 0);
    line_ += '\n';
    console_.write_form(line_);
  }

  // value as a JSON string, a byte that is no part of valid UTF-8 as
  // U+FFFD.
  void string_value(const std::string& value) {
    // Printable ASCII is written as the serializer writes it: as it is,
    // the quote and the backslash (a path's separator) after a backslash;
    // anything else is left to it.
    const bool printable = std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
    if (printable) {
      line_ += '"';
      const char* from = value.data();
      const char* const end = from + value.size();
      for (const char* at = from; at != end; ++at) {
        if (*at != '"' && *at != '\\') continue;
        line_.append(from, at);
        line_ += '\\';
        from = at;
      }
      line_.append(from, end);
      line_ += '"';
      return;
    }
    string_.get_ref<std::string&>().assign(value);
    serializer_.dump(string_, false, false, 0);
  }
  // A string of the program's own making in an alphabet that JSON takes
  // as it is (a stamp's digits and signs, a digest's hex digits): the
  // serializer would write it unchanged.
  void plain_string(const std::string& value) {
    line_ += '"';
    line_ += value;
    line_ += '"';
  }
  void optional_plain_string(std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    line_ += key;
    plain_string(*value);
  }
  void optional_string(std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    line_ += key;
    string_value(*value);
  }
  void number(std::int64_t value) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(std::begin(digits), std::end(digits), value);
    line_.append(digits, end.ptr);
  }

  Console& console_;
  // The line of the record being made, and the library's serializer that
  // writes into it (made once: making one asks for the locale's
  // conventions).
  std::string line_;
  nlohmann::detail::serializer<Json> serializer_{nlohmann::detail::output_adapter<char>(line_), ' ',
                                                 Json::error_handler_t::replace};
  // A string value whose text is set in place for each string written.
  Json string_ = "";
};

}  // namespace

std::unique_ptr<OutputForm> make_json_lines_form(const FormStart& start) {
  return std::make_unique<JsonLinesForm>(start.console);
}

}  // namespace velmar
