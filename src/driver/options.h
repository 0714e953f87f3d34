// The option state of a run and the context every command is handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "driver/console.h"

namespace velmar {

class DiskService;

enum class Command : std::int16_t {
  None = 0,
  DiskToImage = 1,
  ImageToDisk = 2,
  ToRaw = 3,
  ToNative = 4,
  Dump = 5,
  Catalogue = 6,
  Contents = 7,
  Extract = 8,
  CatalogueContents = 9,
  ExportBoot = 10,
  ImportBoot = 11,
  Salvage = 12,
  Verify = 13,
};

// Written by the driver while it reads the options, read by the commands.
struct Options {
  std::int16_t forced_format = 0;
  bool show_seek_errors = false;
  bool update_header = false;
  std::optional<std::string> image_title;
};

// One track of 18 sectors of 512 bytes, plus one byte.
inline constexpr std::size_t kSectorBufferSize = 9217;

// What a command receives from the driver: where to print, the options, the
// one transfer buffer of the run, and the disk services of the host.
struct Context {
  Console& console;
  const Options& options;
  std::span<std::uint8_t> sector_buffer;
  DiskService& disk;
};

}  // namespace velmar
