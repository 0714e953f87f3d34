// The contents listing (-c, then -c under -n) of an image with any bytes in
// it: the walk ends, nothing is written anywhere, no name prints a control
// byte; as JSON Lines records (-j), every line is one JSON object and every
// byte run lies inside the image.
#include <nlohmann/json.hpp>
#include <string>

#include "harness.h"

using namespace velmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Sandbox sandbox;
  const fuzz::FuzzImage& input = fuzz::image_from_input(data, size);
  const auto image = sandbox.prepare(input.bytes);
  fuzz::check_no_control_bytes(sandbox.run({"-c", image.string()}).out);
  sandbox.check_after_run(false);
  // Under -n, with long names and code-page names; the mode bit picks the
  // code page.
  const char* page = input.mode_bit ? "866" : "437";
  fuzz::check_no_control_bytes(sandbox.run({"-o", page, "-c", image.string()}).out);
  sandbox.check_after_run(false);
  const std::string records = sandbox.run({"-j", "-c", image.string()}).out;
  std::size_t start = 0;
  while (start < records.size()) {
    const std::size_t end = records.find('\n', start);
    if (end == std::string::npos) __builtin_trap();  // every record ends its line
    const auto record = nlohmann::json::parse(records.substr(start, end - start), nullptr, false);
    if (!record.is_object()) __builtin_trap();
    for (const auto& run : record.value("byte_runs", nlohmann::json::array())) {
      const auto offset = run.at("image_offset").get<std::int64_t>();
      const auto length = run.at("length").get<std::int64_t>();
      if (offset < 0 || length <= 0 || offset + length > static_cast<std::int64_t>(input.bytes.size())) {
        __builtin_trap();
      }
    }
    start = end + 1;
  }
  sandbox.check_after_run(false);
  return 0;
}
