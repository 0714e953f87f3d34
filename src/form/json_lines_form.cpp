// The JSON Lines form: one JSON object per line on standard output, each
// with its "type". Text from the volume is UTF-8 already; a byte that is
// not (a host path's) is written as U+FFFD.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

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

// A line made piece by piece: each piece copied in place, with room made
// only when the line outgrows what earlier lines needed.
class LineBuffer {
 public:
  void clear() { used_ = 0; }
  // Room for size more bytes at the line's end, which grow() then takes.
  char* room(std::size_t size) {
    if (room_ - used_ < size) [[unlikely]] {
      make_room(size);
    }
    return start_ + used_;
  }
  void grow(std::size_t size) { used_ += size; }
  void append(std::string_view piece) {
    std::memcpy(room(piece.size()), piece.data(), piece.size());
    used_ += piece.size();
  }
  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  std::string_view text() const { return {start_, used_}; }

 private:
  // Out of the way of the pieces' copies, which it seldom interrupts.
  [[gnu::noinline]] void make_room(std::size_t size) {
    text_.resize(std::max(text_.size() * 2, used_ + size + kFirstRoom));
    start_ = text_.data();
    room_ = text_.size();
  }

  static constexpr std::size_t kFirstRoom = 1024;
  std::string text_;
  char* start_ = nullptr;
  std::size_t room_ = 0;
  std::size_t used_ = 0;
};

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
  // the keys in a fresh object, each piece copied in place into a line
  // kept from record to record: each name and path as the library's
  // serializer escapes it, the numbers as it writes them. The other
  // records are few and are library objects, dumped whole.
  void entry(const EntryRecord& record) override {
    entry_line_.clear();
    literal(R"({"type":"entry","image":)");
    string_value(record.image);
    literal(R"(,"path":)");
    string_value(record.path);
    literal(R"(,"short_name":)");
    string_value(record.short_name);
    if (record.directory) {
      literal(R"(,"kind":"directory","size":)");
    } else if (record.volume_label) {
      literal(R"(,"kind":"volume-label","size":)");
    } else {
      literal(R"(,"kind":"file","size":)");
    }
    number(record.size);
    literal(R"(,"attributes":[)");
    bool first = true;
    for (unsigned bit = 0; bit < 6; ++bit) {
      if ((record.attributes & (1u << bit)) == 0) continue;
      if (!first) entry_line_.put(',');
      first = false;
      entry_line_.put('"');
      entry_line_.append(kAttributeNames[bit]);
      entry_line_.put('"');
    }
    literal(R"(],"modified":)");
    if (record.modified) {
      plain_string(*record.modified);
    } else {
      literal("null");
    }
    literal(R"(,"first_cluster":)");
    number(record.first_cluster);
    literal(R"(,"byte_runs":[)");
    for (std::size_t i = 0; i < record.byte_runs.size(); ++i) {
      const ByteRun& run = record.byte_runs[i];
      if (i != 0) entry_line_.put(',');
      literal(R"({"file_offset":)");
      number(run.file_offset);
      literal(R"(,"image_offset":)");
      number(run.image_offset);
      literal(R"(,"length":)");
      number(run.length);
      entry_line_.put('}');
    }
    entry_line_.put(']');
    optional_plain_string(R"(,"created":)", record.created);
    optional_plain_string(R"(,"accessed":)", record.accessed);
    optional_string(R"(,"long_name":)", record.long_name);
    optional_string(R"(,"long_path":)", record.long_path);
    if (record.hashes) {
      literal(R"(,"hashes":{"md5":)");
      plain_string(record.hashes->md5);
      literal(R"(,"sha1":)");
      plain_string(record.hashes->sha1);
      literal(R"(,"sha256":)");
      plain_string(record.hashes->sha256);
      entry_line_.put('}');
    }
    optional_string(R"(,"host_path":)", record.host_path);
    literal("}\n");
    console_.write_form(entry_line_.text());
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
    char* const start = entry_line_.room(2 * value.size() + 2);
    char* at = start;
    *at++ = '"';
    for (const char c : value) {
      if (c < 0x20 || c > 0x7E) {
        line_.clear();
        string_.get_ref<std::string&>().assign(value);
        serializer_.dump(string_, false, false, 0);
        entry_line_.append(line_);
        return;
      }
      if (c == '"' || c == '\\') *at++ = '\\';
      *at++ = c;
    }
    *at++ = '"';
    entry_line_.grow(static_cast<std::size_t>(at - start));
  }
  // A string of the program's own making in an alphabet that JSON takes
  // as it is (a stamp's digits and signs, a digest's hex digits): the
  // serializer would write it unchanged.
  void plain_string(const std::string& value) {
    entry_line_.put('"');
    entry_line_.append(value);
    entry_line_.put('"');
  }
  void optional_plain_string(std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    entry_line_.append(key);
    plain_string(*value);
  }
  void optional_string(std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    entry_line_.append(key);
    string_value(*value);
  }
  // A piece of the program's own: its length known here, so that it is
  // copied without a call.
  template <std::size_t N>
  void literal(const char (&text)[N]) {
    std::memcpy(entry_line_.room(N - 1), text, N - 1);
    entry_line_.grow(N - 1);
  }
  void number(std::int64_t value) {
    constexpr std::size_t kMostDigits = 24;
    char* const start = entry_line_.room(kMostDigits);
    const std::to_chars_result end = std::to_chars(start, start + kMostDigits, value);
    entry_line_.grow(static_cast<std::size_t>(end.ptr - start));
  }

  Console& console_;
  // The line of an entry record, kept from record to record.
  LineBuffer entry_line_;
  // The line of any other record, and the library's serializer that
  // writes into it (made once: making one asks for the locale's
  // conventions); an entry's string that is not printable ASCII is
  // escaped here too.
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
