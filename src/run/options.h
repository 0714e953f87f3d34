// The option state of a run and the context every command is handed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/console.h"
#include "run/records.h"

namespace velmar {

// Written by the driver while it reads the options, read by the commands.
struct Options {
  std::int16_t forced_format = 0;
  bool show_seek_errors = false;
  bool update_header = false;
  std::optional<std::string> image_title;
  // -e: the rescue map of a copy from a drive, -c or -x.
  std::optional<std::string> map_file;
  // -k: with -e, the SCP capture that keeps every revolution a flux reader
  // reads in the run.
  std::optional<std::string> keep_capture;
  // -n: long names, and short names read through the DOS code page that
  // -o names (437 unless it names another).
  bool long_names = false;
  int code_page = 437;
  // -j: JSON Lines; -b: a DFXML document. Text is the designed lines.
  enum class Form { Text, JsonLines, Dfxml };
  Form form = Form::Text;
};

// What a command receives from the driver: where to print and the options.
// Each command owns the buffers it moves data through.
struct Context {
  Console& console;
  const Options& options;
  // The form chosen, which receives the run's results: the text form of
  // the designed lines unless a record form is chosen. The driver always
  // sets one.
  OutputForm* form = nullptr;
};

// Whether a record form is chosen: the rescue report, which prints its
// designed lines itself, hands its records to such a form only.
inline bool record_form_chosen(const Context& context) {
  return context.form != nullptr && context.form->writes_records();
}

}  // namespace velmar
