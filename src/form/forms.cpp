// The table of output forms, and the numbered lines they turn into
// message records.
#include "form/forms.h"

namespace velmar {

std::unique_ptr<OutputForm> make_output_form(Options::Form form, const FormStart& start) {
  for (const OutputFormRow& row : output_forms) {
    if (row.form == form) return row.make(start);
  }
  return make_text_form(start);
}

bool parse_message_line(std::string_view line, MessageRecord& record) {
  // "VLM" four digits, the severity letter, then the text after blanks.
  constexpr std::size_t kTextStart = 8;
  if (line.size() < kTextStart || line.substr(0, 3) != "VLM") return false;
  int number = 0;
  for (std::size_t i = 3; i < 7; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    number = number * 10 + (line[i] - '0');
  }
  const char severity = line[7];
  if (severity < 'A' || severity > 'Z') return false;
  std::string_view text = line.substr(kTextStart);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  record.number = number;
  record.severity = severity;
  record.text.assign(text);
  return true;
}

std::string valid_utf8(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    bool valid = length > 0 && i + length <= text.size() && !(lead == 0xC0 || lead == 0xC1 || lead > 0xF4);
    for (std::size_t k = 1; valid && k < length; ++k) valid = (byte(i + k) & 0xC0) == 0x80;
    // No overlong three- or four-byte forms, no surrogates, nothing past
    // U+10FFFF.
    if (valid && length == 3) {
      const unsigned char next = byte(i + 1);
      valid = !(lead == 0xE0 && next < 0xA0) && !(lead == 0xED && next >= 0xA0);
    }
    if (valid && length == 4) {
      const unsigned char next = byte(i + 1);
      valid = !(lead == 0xF0 && next < 0x90) && !(lead == 0xF4 && next >= 0x90);
    }
    if (!valid) {
      result += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    result.append(text, i, length);
    i += length;
  }
  return result;
}

}  // namespace velmar
