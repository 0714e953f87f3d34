// The DFXML form: one dfxml document on standard output, with a volume per
// image and a fileobject per entry, in the elements and order that fiwalk
// writes, through libxml2's text writer. Numbered warnings and errors go
// to standard error as their lines, since the document has no place for
// them; information lines are left out.
#include <libxml/xmlwriter.h>

#include <ctime>
#include <stdexcept>

#include "base/shared_library.h"
#include "form/forms.h"

namespace velmar {

namespace {

constexpr const char* kDfxmlNamespace = "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML";
constexpr const char* kDublinCoreNamespace = "http://purl.org/dc/elements/1.1/";
// velmar's own attributes (the image a volume lies in), which the schema
// admits from other namespaces.
constexpr const char* kVelmarNamespace = "urn:velmar:dfxml";
constexpr std::size_t kFlushSize = 1 << 16;

// libxml2's writer, opened when a run first writes a document.
struct Xml {
  SharedLibrary library{VELMAR_LIBXML2_SONAME};
  decltype(&::xmlBufferContent) buffer_content = library.symbol<decltype(::xmlBufferContent)>("xmlBufferContent");
  decltype(&::xmlBufferCreate) buffer_create = library.symbol<decltype(::xmlBufferCreate)>("xmlBufferCreate");
  decltype(&::xmlBufferEmpty) buffer_empty = library.symbol<decltype(::xmlBufferEmpty)>("xmlBufferEmpty");
  decltype(&::xmlBufferFree) buffer_free = library.symbol<decltype(::xmlBufferFree)>("xmlBufferFree");
  decltype(&::xmlBufferLength) buffer_length = library.symbol<decltype(::xmlBufferLength)>("xmlBufferLength");
  decltype(&::xmlFreeTextWriter) free_text_writer = library.symbol<decltype(::xmlFreeTextWriter)>("xmlFreeTextWriter");
  decltype(&::xmlNewTextWriterMemory) new_text_writer_memory =
      library.symbol<decltype(::xmlNewTextWriterMemory)>("xmlNewTextWriterMemory");
  decltype(&::xmlTextWriterEndDocument) text_writer_end_document =
      library.symbol<decltype(::xmlTextWriterEndDocument)>("xmlTextWriterEndDocument");
  decltype(&::xmlTextWriterEndElement) text_writer_end_element =
      library.symbol<decltype(::xmlTextWriterEndElement)>("xmlTextWriterEndElement");
  decltype(&::xmlTextWriterFlush) text_writer_flush =
      library.symbol<decltype(::xmlTextWriterFlush)>("xmlTextWriterFlush");
  decltype(&::xmlTextWriterSetIndent) text_writer_set_indent =
      library.symbol<decltype(::xmlTextWriterSetIndent)>("xmlTextWriterSetIndent");
  decltype(&::xmlTextWriterSetIndentString) text_writer_set_indent_string =
      library.symbol<decltype(::xmlTextWriterSetIndentString)>("xmlTextWriterSetIndentString");
  decltype(&::xmlTextWriterStartDocument) text_writer_start_document =
      library.symbol<decltype(::xmlTextWriterStartDocument)>("xmlTextWriterStartDocument");
  decltype(&::xmlTextWriterStartElement) text_writer_start_element =
      library.symbol<decltype(::xmlTextWriterStartElement)>("xmlTextWriterStartElement");
  decltype(&::xmlTextWriterWriteAttribute) text_writer_write_attribute =
      library.symbol<decltype(::xmlTextWriterWriteAttribute)>("xmlTextWriterWriteAttribute");
  decltype(&::xmlTextWriterWriteElement) text_writer_write_element =
      library.symbol<decltype(::xmlTextWriterWriteElement)>("xmlTextWriterWriteElement");
  decltype(&::xmlTextWriterWriteString) text_writer_write_string =
      library.symbol<decltype(::xmlTextWriterWriteString)>("xmlTextWriterWriteString");
};

const Xml& xml() {
  static const Xml opened;
  return opened;
}

const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// The local time of now as xs:dateTime with the zone's offset.
std::string now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  // "+0100" becomes "+01:00".
  if (length < 5) return std::string(text, length);
  return std::string(text, length - 2) + ":" + std::string(text + length - 2, 2);
}

class DfxmlForm final : public RecordForm {
 public:
  explicit DfxmlForm(const FormStart& start) : console_(start.console), arguments_(start.arguments) {
    buffer_ = xml().buffer_create();
    writer_ = buffer_ == nullptr ? nullptr : xml().new_text_writer_memory(buffer_, 0);
    if (writer_ == nullptr) throw std::bad_alloc();
    xml().text_writer_set_indent(writer_, 1);
    xml().text_writer_set_indent_string(writer_, x("  "));
  }
  ~DfxmlForm() override {
    xml().free_text_writer(writer_);
    xml().buffer_free(buffer_);
  }
  DfxmlForm(const DfxmlForm&) = delete;
  DfxmlForm& operator=(const DfxmlForm&) = delete;

  void image(const ImageRecord& record) override {
    begin_document();
    end_volume();
    image_path_ = valid_utf8(record.path);
  }

  void volume(const VolumeRecord& record) override {
    begin_document();
    end_volume();
    start("volume");
    attribute("offset", std::to_string(record.data_offset));
    attribute("velmar:image", valid_utf8(record.image));
    element("sector_size", std::to_string(record.sector_size));
    if (record.cluster_size > 0) element("block_size", std::to_string(record.cluster_size));
    element("ftype_str", "fat12");
    if (record.cluster_size > 0 && record.image_length > record.cluster_base) {
      element("block_count", std::to_string((record.image_length - record.cluster_base) / record.cluster_size));
    }
    volume_open_ = true;
  }

  void entry(const EntryRecord& record) override {
    if (!volume_open_) return;
    start("fileobject");
    // Paths relative to the volume's root, with '/' between names.
    std::string name = valid_utf8(record.long_path ? *record.long_path : record.path);
    while (!name.empty() && name.front() == '\\') name.erase(0, 1);
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    element("filename", name);
    element("id", std::to_string(++file_id_));
    element("name_type", record.directory ? "d" : record.volume_label ? "v" : "r");
    element("filesize", std::to_string(record.size));
    element("alloc", "1");
    element("used", "1");
    element("meta_type", record.directory ? "2" : "1");
    stamp("mtime", record.modified, "2");
    stamp("atime", record.accessed, "86400");
    stamp("crtime", record.created, "2");
    if (!record.byte_runs.empty()) {
      start("byte_runs");
      for (const ByteRun& run : record.byte_runs) {
        start("byte_run");
        attribute("file_offset", std::to_string(run.file_offset));
        attribute("img_offset", std::to_string(run.image_offset));
        attribute("len", std::to_string(run.length));
        end();
      }
      end();
    }
    if (record.hashes) {
      digest("md5", record.hashes->md5);
      digest("sha1", record.hashes->sha1);
      digest("sha256", record.hashes->sha256);
    }
    end();
    if (static_cast<std::size_t>(xml().buffer_length(buffer_)) >= kFlushSize) write_out();
  }

  void message(const MessageRecord& record) override {
    if (record.severity != 'W' && record.severity != 'E') return;
    char number[16];
    std::snprintf(number, sizeof number, "VLM%04d%c  ", record.number, record.severity);
    console_.error(std::string(number) + record.text + "\n");
  }

  void error(int /*number*/, std::string_view text) override {
    begin_document();
    if (volume_open_) element("error", valid_utf8(std::string(text)));
  }

  void finish() override {
    begin_document();
    end_volume();
    xml().text_writer_end_document(writer_);
    write_out();
  }

  bool wants_hashes() const override { return true; }

  void line(std::string_view text) override {
    if (text.empty() || text.back() == '\r') return;
    MessageRecord record;
    if (parse_message_line(text, record)) message(record);
  }

 private:
  void begin_document() {
    if (begun_) return;
    begun_ = true;
    xml().text_writer_start_document(writer_, "1.0", "UTF-8", nullptr);
    start("dfxml");
    attribute("xmlns", kDfxmlNamespace);
    attribute("xmlns:dc", kDublinCoreNamespace);
    attribute("xmlns:velmar", kVelmarNamespace);
    attribute("version", "1.0");
    start("metadata");
    element("dc:type", "Disk Image");
    end();
    start("creator");
    attribute("version", "1.0");
    element("program", "velmar");
    element("version", "1.01");
    start("execution_environment");
    std::string command_line;
    for (const std::string& argument : arguments_) {
      if (!command_line.empty()) command_line += ' ';
      command_line += argument;
    }
    element("command_line", valid_utf8(command_line));
    element("start_time", now_text());
    end();
    end();
  }

  void end_volume() {
    if (!volume_open_) return;
    end();
    volume_open_ = false;
  }

  void start(const char* name) { xml().text_writer_start_element(writer_, x(name)); }
  void end() { xml().text_writer_end_element(writer_); }
  void attribute(const char* name, const std::string& value) {
    xml().text_writer_write_attribute(writer_, x(name), x(value.c_str()));
  }
  void element(const char* name, const std::string& value) {
    xml().text_writer_write_element(writer_, x(name), x(value.c_str()));
  }
  // A time element with its precision in seconds, where there is a time.
  void stamp(const char* name, const std::optional<std::string>& value, const char* precision) {
    if (!value) return;
    start(name);
    attribute("prec", precision);
    xml().text_writer_write_string(writer_, x(value->c_str()));
    end();
  }
  void digest(const char* type, const std::string& value) {
    start("hashdigest");
    attribute("type", type);
    xml().text_writer_write_string(writer_, x(value.c_str()));
    end();
  }

  void write_out() {
    xml().text_writer_flush(writer_);
    const int length = xml().buffer_length(buffer_);
    if (length > 0) {
      console_.write_form(std::string_view(reinterpret_cast<const char*>(xml().buffer_content(buffer_)),
                                           static_cast<std::size_t>(length)));
    }
    xml().buffer_empty(buffer_);
  }

  Console& console_;
  std::vector<std::string> arguments_;
  xmlBufferPtr buffer_ = nullptr;
  xmlTextWriterPtr writer_ = nullptr;
  bool begun_ = false;
  bool volume_open_ = false;
  long file_id_ = 0;
  std::string image_path_;
};

}  // namespace

std::unique_ptr<OutputForm> make_dfxml_form(const FormStart& start) { return std::make_unique<DfxmlForm>(start); }

}  // namespace velmar
