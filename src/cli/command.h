// The commands of the command line: the code an option letter (or the
// operands' drives) chooses, of which each run dispatches exactly one.
#pragma once

#include <cstdint>

namespace velmar {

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

}  // namespace velmar
