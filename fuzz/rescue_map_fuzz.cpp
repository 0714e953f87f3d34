// The rescue map's parser on any text: a map it accepts is contiguous from
// 0, within the largest floppy, in whole sectors, and reads back as the
// same map once written; written again, the text is the same.
#include <cstdio>
#include <string>
#include <string_view>

#include "harness.h"
#include "image/rescue_map.h"

using namespace velmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  MapFault fault;
  const auto map = parse_rescue_map(text, fault);
  if (!map) {
    if (fault.what.empty()) fuzz::fail("a map refused without a reason");
    return 0;
  }
  if (map->sectors.empty() || map->size() > kLargestMapSize) fuzz::fail("an accepted map is empty or too large");
  for (const auto& [sector, note] : map->notes) {
    if (sector >= map->sectors.size()) fuzz::fail("a note of a sector beyond the map");
    if (note.status == 0 && !note.conflict && !note.deleted) fuzz::fail("a note that notes nothing");
  }
  const std::string written = format_rescue_map(*map);
  // The blocks written cover the map contiguously from 0.
  std::int64_t end = 0;
  bool past_current = false;
  std::size_t at = 0;
  while (at < written.size()) {
    const std::size_t newline = written.find('\n', at);
    const std::string line = written.substr(at, newline - at);
    at = newline + 1;
    if (line.empty() || line[0] == '#') continue;
    if (!past_current) {
      past_current = true;
      continue;
    }
    unsigned long long position = 0;
    unsigned long long length = 0;
    char state = 0;
    if (std::sscanf(line.c_str(), "0x%llX  0x%llX  %c", &position, &length, &state) != 3) {
      fuzz::fail("a block line that cannot be read: " + line);
    }
    if (static_cast<std::int64_t>(position) != end || length == 0 || length % kMapSectorSize != 0) {
      fuzz::fail("written blocks not contiguous: " + line);
    }
    end += static_cast<std::int64_t>(length);
  }
  if (end != map->size()) fuzz::fail("written blocks do not cover the map");
  MapFault again;
  const auto reread = parse_rescue_map(written, again);
  if (!reread) fuzz::fail("the map written is refused: " + again.what);
  if (!(*reread == *map)) fuzz::fail("the map written reads as another map");
  if (format_rescue_map(*reread) != written) fuzz::fail("the map written twice differs");
  return 0;
}
