// The text form, a run's form when it chooses none: the designed lines of
// the listings, printed from the records the commands hand it. Numbered
// messages and progress lines are the console's, printed where they arise.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "form/forms.h"

namespace velmar {

namespace {

// Characters, not bytes: the columns of names in UTF-8 are counted so.
std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Writes the count lowest decimal digits of value at at, zeros leading.
void put_digits(char* at, int value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Fills "YYYY/MM/DD HH:MM" at field from the DOS date and time fields, as
// "%04d/%02d/%02d %02d:%02d" prints them. Each comes from a bit field that
// bounds it (year 1980 to 2107, the others below 100), so each fills its
// width exactly.
void put_stamp(char* field, std::uint16_t date, std::uint16_t time) {
  put_digits(field, (date >> 9) + 1980, 4);
  put_digits(field + 5, (date >> 5) & 0x0F, 2);
  put_digits(field + 8, date & 0x1F, 2);
  put_digits(field + 11, time >> 11, 2);
  put_digits(field + 14, (time >> 5) & 0x3F, 2);
}

constexpr std::uint8_t kReadOnly = 0x01;
constexpr std::uint8_t kHidden = 0x02;
constexpr std::uint8_t kSystem = 0x04;
constexpr std::uint8_t kArchive = 0x20;

class TextForm final : public OutputForm {
 public:
  explicit TextForm(Console& console) : console_(console) {}

  void image(const ImageRecord& record) override {
    // A file of no image length is only named in the catalogue form.
    if (record.listing == Listing::Catalogue && record.kind.empty()) console_.print("[%s]\n", record.path.c_str());
    if (record.listing != Listing::Images) return;
    // The -l line: the header's fields where it carries the private word,
    // else what kept them from being read.
    if (record.header && record.header->private_word_valid) {
      console_.print("%-12s :  %s   %08lX   <%s>\n", record.name.c_str(),
                     catalogue_size_text(record.header->data_size).c_str(),
                     static_cast<unsigned long>(record.header->checksum), record.header->title.c_str());
      return;
    }
    console_.print("%-12s :                    %s error\n", record.name.c_str(), record.fault.c_str());
  }

  void volume(const VolumeRecord& /*record*/) override {}

  void begin_directory(const DirectoryRecord& record) override {
    switch (record.listing) {
      case Listing::Images: console_.print("Images in Directory <%s>:\n", record.path.c_str()); break;
      case Listing::Contents: console_.print("[%s]:[%s]\n", record.image.c_str(), record.path.c_str()); break;
      case Listing::Catalogue:
        prefix_.assign(record.image);
        prefix_.append(record.path);
        break;
      case Listing::None: break;
    }
  }

  void entry(const EntryRecord& record) override {
    if (record.listing == Listing::Contents) contents_line(record);
    if (record.listing == Listing::Catalogue) catalogue_line(record);
  }

  void end_directory(const DirectoryRecord& record) override {
    if (record.listing == Listing::Contents) {
      console_.print("%ld entry(s) total length %ld byte(s)\n\n", record.entries, record.total_length);
    }
    if (record.listing == Listing::Catalogue) write_held();
  }

  void write_held() override {
    console_.write(lines_);
    lines_.clear();
  }

  // The rescue's picture of the disk: the rows that hold anything but read
  // sectors, and one line per run of rows read whole; with every_row (-s),
  // every row.
  void rescue(const RescueRecord& record) override {
    const std::vector<std::string>& rows = record.picture;
    const auto read_whole = [](const std::string& row) { return row.find_first_not_of('.') == std::string::npos; };
    for (std::size_t side = 0; side < rows.size();) {
      if (!read_whole(rows[side]) || record.every_row) {
        console_.print("  C=%02d H=%d  %s\n", static_cast<int>(side) / record.heads,
                       static_cast<int>(side) % record.heads, rows[side].c_str());
        ++side;
        continue;
      }
      std::size_t end = side + 1;
      while (end < rows.size() && read_whole(rows[end])) ++end;
      read_rows_line(static_cast<int>(side), static_cast<int>(end - 1), record.heads);
      side = end;
    }
  }

  void message(const MessageRecord& /*record*/) override {}
  void error(int /*number*/, std::string_view /*text*/) override {}

  bool wants_hashes() const override { return false; }
  bool wants_details() const override { return false; }
  bool writes_records() const override { return false; }
  bool forks() const override { return true; }
  std::unique_ptr<OutputForm> fork(Console& console) const override { return std::make_unique<TextForm>(console); }

 private:
  // One line for the rows first to last (side numbers), every sector of them
  // read: "C=00-54 all read" when they are whole cylinders, else with the
  // heads.
  void read_rows_line(int first, int last, int heads) {
    const int first_cylinder = first / heads;
    const int last_cylinder = last / heads;
    if (first % heads == 0 && last % heads == heads - 1) {
      if (first_cylinder == last_cylinder) {
        console_.print("  C=%02d all read\n", first_cylinder);
      } else {
        console_.print("  C=%02d-%02d all read\n", first_cylinder, last_cylinder);
      }
    } else if (first == last) {
      console_.print("  C=%02d H=%d all read\n", first_cylinder, first % heads);
    } else {
      console_.print("  C=%02d H=%d to C=%02d H=%d all read\n", first_cylinder, first % heads, last_cylinder,
                     last % heads);
    }
  }

  // The listing line of -c: the short name's column (padded to its width
  // in characters), <DIR> or <VOL>, the attribute letters, the stamp, the
  // size, the first cluster and where it lies; under -n the long name.
  void contents_line(const EntryRecord& record) {
    constexpr std::size_t kNameWidth = 14;
    line_.assign(record.listed_name);
    const std::size_t length = record.long_name ? utf8_length(record.listed_name) : record.listed_name.size();
    if (length < kNameWidth) line_.append(kNameWidth - length, ' ');
    line_.append(record.directory ? "  <DIR>" : record.volume_label ? "  <VOL>" : "       ");
    const auto letter = [&](std::uint8_t bit, char shown) { line_ += (record.attributes & bit) != 0 ? shown : ' '; };
    letter(kReadOnly, 'R');
    letter(kHidden, 'H');
    letter(kSystem, 'S');
    letter(kArchive, 'A');
    char columns[64];
    std::snprintf(columns, sizeof columns, "  YYYY/MM/DD HH:MM  %8ld  %04X %08lX", static_cast<long>(record.size),
                  static_cast<unsigned>(record.first_cluster), static_cast<unsigned long>(record.cluster_offset));
    put_stamp(columns + 2, record.dos_date, record.dos_time);
    line_.append(columns);
    if (record.long_name) {
      line_.append("  ");
      line_.append(*record.long_name);
    }
    line_ += '\n';
    console_.write(line_);
  }

  // The catalogue line of -m for a file: the image's name and the path,
  // padded, the size and the stamp. The lines of a directory are put
  // together in one buffer and written at its end.
  void catalogue_line(const EntryRecord& record) {
    if (record.directory) return;
    // Short lines are padded to column 45, longer ones to column 125; under
    // -n the columns are counted in characters.
    const std::string_view name = record.long_name ? std::string_view(*record.long_name) : record.listed_name;
    const std::size_t length =
        record.long_name ? utf8_length(prefix_) + utf8_length(name) : prefix_.size() + name.size();
    const std::size_t width = length <= 44 ? 45 : 125;
    const std::size_t padding = length < width ? width - length : 0;
    char digits[24];
    const auto [digits_end, error] = std::to_chars(digits, digits + sizeof digits, static_cast<long>(record.size));
    (void)error;  // 24 characters hold any long
    const auto digit_count = static_cast<std::size_t>(digits_end - digits);
    const std::size_t size_blanks = digit_count < 8 ? 8 - digit_count : 0;
    char stamp[] = "  YYYY/MM/DD HH:MM\n";
    put_stamp(stamp + 2, record.dos_date, record.dos_time);
    constexpr std::size_t kStampLength = sizeof stamp - 1;

    // The whole line is put in place at once: the catalogue writes one for
    // every file of every image of a tree.
    const std::size_t start = lines_.size();
    lines_.resize(start + prefix_.size() + name.size() + padding + 1 + size_blanks + digit_count + kStampLength);
    char* at = lines_.data() + start;
    at = std::copy(prefix_.begin(), prefix_.end(), at);
    at = std::copy(name.begin(), name.end(), at);
    at = std::fill_n(at, padding + 1 + size_blanks, ' ');
    at = std::copy(digits, digits_end, at);
    std::copy(stamp, stamp + kStampLength, at);
  }

  Console& console_;
  std::string prefix_;  // the image's name and the directory's path
  std::string lines_;
  std::string line_;
};

}  // namespace

std::string catalogue_size_text(std::uint32_t data_size) {
  // Sizes are counted in thousands of bytes, as the floppy trade does:
  // 1,474,560 bytes is 1.4M and 737,280 is 737K. Beyond 999,999 K the
  // number of megabytes simply grows wider.
  const std::uint32_t k = data_size / 1000;
  char text[32];
  if (k < 1000) {
    std::snprintf(text, sizeof text, "%3uK", static_cast<unsigned>(k));
  } else {
    std::snprintf(text, sizeof text, "%1u.%1uM", static_cast<unsigned>(k / 1000),
                  static_cast<unsigned>((k % 1000) / 100));
  }
  return text;
}

std::unique_ptr<OutputForm> make_text_form(const FormStart& start) { return std::make_unique<TextForm>(start.console); }

}  // namespace velmar
