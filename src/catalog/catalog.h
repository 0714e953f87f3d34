// The catalogue of the image files of a host directory tree (-l, -m).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/console.h"
#include "host/host_path.h"
#include "run/options.h"
#include "run/records.h"

namespace velmar {

// What the catalogue prints of each file: its line from the native header
// (-l), or the contents of the image it holds (-m).
enum class CatalogueForm { ImageLines, Contents };

// Lists the directory (the current one when none is given), then every
// subdirectory below it, breadth first, in the form asked for.
void catalogue_images(Context& context, const std::optional<std::string>& directory, CatalogueForm form);

// What stopped a file's header from being read for its -l line.
enum class HeaderFault {
  None,         // the 84 header bytes are there
  FileOpen,     // the file cannot be opened
  SeekEnd,      // its end (its length) cannot be found
  EndPosition,  // the length found is no position
  SeekStart,    // the file cannot be set back to its start
  ReadHeader,   // fewer than 84 bytes can be read
};

// The -l line of one file as an image record: its header's fields when
// it carries the private word 0100h, or what kept them from being read
// (the fault, or the private word). header holds the 84 bytes when fault
// is None.
ImageRecord catalogue_image_record(const std::string& path, const std::string& name, HeaderFault fault,
                                   std::span<const std::uint8_t> header);

}  // namespace velmar
