// Export and import of an image's boot sector: the first 512 bytes of its
// sector data, copied byte for byte to or from a file of their own.
#include "image/boot.h"

#include <array>
#include <cstdint>
#include <span>

#include "base/fatal.h"
#include "host/host_file.h"
#include "image/image_file.h"
#include "image/names.h"

namespace velmar {

namespace {

constexpr std::size_t kBootSectorSize = 512;
using BootSector = std::array<std::uint8_t, kBootSectorSize>;

// A boot-file operand without any dot, directory parts included, gets the
// extension ".bin".
std::string boot_file_name(const std::string& operand) {
  return first_position_of(operand, '.') == 0 ? operand + ".bin" : operand;
}

// The record of the image operand: its name checked, the image opened in
// mode, its kind judged and its stream left at the boot sector. numbers:
// those of open_volume_image, then the seek to the boot sector failing in
// a native and in an IBM image.
ImageFile open_image_at_boot_sector(Console& console, const std::string& image_name, FileMode mode,
                                    const StepNumbers& numbers) {
  ImageFile image;
  check_dos_file_name(image_name);
  open_volume_image(console, image, image_name, KindReport::Print, mode, numbers);
  if (!image.stream.seek(image.data_offset())) {
    stop_with_error(image.traits().has_header ? numbers[2] : numbers[3], "seeking image file boot record");
  }
  return image;
}

}  // namespace

void export_boot_sector(Context& context, const std::string& image_name, const std::string& boot_name) {
  const std::string boot_file = boot_file_name(boot_name);
  // The export only reads the image, so an image that may not be written (a
  // read-only medium, an archive's permissions) is exported all the same.
  ImageFile image = open_image_at_boot_sector(context.console, image_name, FileMode::Read, {5802, 5803, 5804, 5805});

  // The sector is read, and the boot file judged, before the boot file is
  // created: a refused export leaves an existing boot file as it was.
  BootSector sector{};
  if (!image.stream.read_exactly(sector)) {
    stop_with_error(5807, "reading image file <%s> boot sector", image.name.c_str());
  }
  if (image.stream.is_same_file_as(boot_file)) {
    stop_with_error(5810, "boot file <%s> is the image itself", boot_file.c_str());
  }
  // The boot file takes its name only once its 512 bytes are written.
  ReplacingFile replacing;
  auto created = ReplacingFile::open(boot_file, FileMode::CreateWriteOnly, replacing);
  if (!created) stop_with_error(5806, "opening boot file <%s> for reading", boot_file.c_str());
  HostFile boot = std::move(*created);
  if (!boot.write(sector)) stop_with_error(5808, "writing boot file <%s>", boot_file.c_str());
  if (!replacing.put_in_place(boot)) stop_with_error(7304, "cannot put boot file <%s> in place", boot_file.c_str());
  image.stream.close();
  context.console.print("VLM5809I  Boot record from <%s> was written to <%s>.\n", image.name.c_str(),
                        boot_file.c_str());
}

void import_boot_sector(Context& context, const std::string& boot_name, const std::string& image_name) {
  const std::string boot_file = boot_file_name(boot_name);
  ImageFile image = open_image_at_boot_sector(context.console, image_name, FileMode::Update, {5902, 5903, 5904, 5905});

  // Every check on the boot file comes before the image is written.
  auto opened = HostFile::open(boot_file, FileMode::Read);
  if (!opened) stop_with_error(5906, "opening boot_file <%s> for reading", boot_file.c_str());
  HostFile boot = std::move(*opened);
  if (boot.seek_end() < 0) stop_with_error(5907, "seeking boot_file file EOF");
  const std::int64_t length = boot.tell();
  if (length < 0) stop_with_error(5908, "reading boot_file EOF position");
  if (length != static_cast<std::int64_t>(kBootSectorSize)) {
    stop_with_error(5909, "boot file <%s> length is not 512(%ld)", boot_file.c_str(), static_cast<long>(length));
  }
  if (!boot.seek(0)) stop_with_error(5910, "seeking boot_file BOF");
  BootSector sector{};
  if (!boot.read_exactly(sector)) {
    stop_with_error(5911, "reading boot file <%s> boot sector", boot_file.c_str());
  }
  if (!image.stream.write(sector)) stop_with_error(5912, "updating boot record in <%s>", image.name.c_str());
  boot.close();
  image.stream.close();
  context.console.print("VLM5913I  Image <%s> updated with boot record <%s>.\n", image.name.c_str(), boot_file.c_str());
}

}  // namespace velmar
