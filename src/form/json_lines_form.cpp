// The JSON Lines form: one JSON object per line on standard output, each
// with its "type". Text from the volume is UTF-8 already; a byte that is
// not (a host path's) is written as U+FFFD.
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

  // The entry object is kept from record to record and its values set in
  // place: a catalogue writes one for every file of every image, and most
  // of the time of building one afresh is spent allocating its members.
  void entry(const EntryRecord& record) override {
    Json& json = entry_;
    if (json.is_null()) {
      json = Json{{"type", "entry"},
                  {"image", ""},
                  {"path", ""},
                  {"short_name", ""},
                  {"kind", ""},
                  {"size", 0},
                  {"attributes", Json::array()},
                  {"modified", nullptr},
                  {"first_cluster", 0},
                  {"byte_runs", Json::array()}};
    }
    text(json, "image", record.image);
    text(json, "path", record.path);
    text(json, "short_name", record.short_name);
    text(json, "kind", record.directory ? "directory" : record.volume_label ? "volume-label" : "file");
    json["size"] = record.size;
    Json::array_t& attributes = json["attributes"].get_ref<Json::array_t&>();
    attributes.clear();
    for (unsigned bit = 0; bit < 6; ++bit) {
      if ((record.attributes & (1u << bit)) != 0) attributes.emplace_back(kAttributeNames[bit]);
    }
    if (record.modified) {
      text(json, "modified", *record.modified);
    } else {
      json["modified"] = nullptr;
    }
    json["first_cluster"] = record.first_cluster;
    Json::array_t& runs = json["byte_runs"].get_ref<Json::array_t&>();
    runs.resize(record.byte_runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const ByteRun& run = record.byte_runs[i];
      if (!runs[i].is_object()) runs[i] = Json{{"file_offset", 0}, {"image_offset", 0}, {"length", 0}};
      runs[i]["file_offset"] = run.file_offset;
      runs[i]["image_offset"] = run.image_offset;
      runs[i]["length"] = run.length;
    }
    optional_text(json, "created", record.created);
    optional_text(json, "accessed", record.accessed);
    optional_text(json, "long_name", record.long_name);
    optional_text(json, "long_path", record.long_path);
    if (record.hashes) {
      json["hashes"] = hashes_of(*record.hashes);
    } else {
      json.erase("hashes");
    }
    optional_text(json, "host_path", record.host_path);
    put(json);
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
    buffer_ = json.dump(-1, ' ', false, Json::error_handler_t::replace);
    buffer_ += '\n';
    console_.write_form(buffer_);
  }

  // The value of key as text, its string's room kept.
  static void text(Json& json, const char* key, std::string_view value) {
    Json& member = json[key];
    if (!member.is_string()) member = "";
    member.get_ref<std::string&>().assign(value);
  }
  static void optional_text(Json& json, const char* key, const std::optional<std::string>& value) {
    if (value) {
      text(json, key, *value);
    } else {
      json.erase(key);
    }
  }

  Console& console_;
  std::string buffer_;
  Json entry_;
};

}  // namespace

std::unique_ptr<OutputForm> make_json_lines_form(const FormStart& start) {
  return std::make_unique<JsonLinesForm>(start.console);
}

}  // namespace velmar
