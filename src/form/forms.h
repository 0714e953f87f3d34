// The output forms a run can choose: one file each, and one row of
// output_forms naming it. The text form, the designed lines, is the one a
// run has when it chooses none.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "run/options.h"
#include "run/records.h"

namespace velmar {

// A record form that also takes the console's lines (the numbered
// messages, which it turns into message records) while it is chosen.
class RecordForm : public OutputForm, public ConsoleLines {
 public:
  ConsoleLines* console_lines() override { return this; }
};

// What a form is made with: the console it writes to and the command line
// of the run (which a document form records).
struct FormStart {
  Console& console;
  std::vector<std::string> arguments;
};

std::unique_ptr<OutputForm> make_text_form(const FormStart& start);
std::unique_ptr<OutputForm> make_json_lines_form(const FormStart& start);
std::unique_ptr<OutputForm> make_dfxml_form(const FormStart& start);

struct OutputFormRow {
  Options::Form form;
  std::unique_ptr<OutputForm> (*make)(const FormStart& start);
};

inline const OutputFormRow output_forms[] = {
    {Options::Form::Text, &make_text_form},
    {Options::Form::JsonLines, &make_json_lines_form},
    {Options::Form::Dfxml, &make_dfxml_form},
};

// The form of the row for form.
std::unique_ptr<OutputForm> make_output_form(Options::Form form, const FormStart& start);

// The -l size column: data_size / 1000 as "%3dK", from 1000 K on as
// "%1d.%1dM" (truncating).
std::string catalogue_size_text(std::uint32_t data_size);

// A numbered line ("VLM5304I  text\n") taken apart; false for any other.
bool parse_message_line(std::string_view line, MessageRecord& record);

// The text with every byte that is no part of valid UTF-8 as U+FFFD.
std::string valid_utf8(const std::string& text);

}  // namespace velmar
