// Drive letters and the floppy format of the disk in a drive.
#include "disk/media.h"

#include <array>

#include "base/fatal.h"
#include "disk/disk_service.h"

namespace velmar {

namespace {

// The drive parameters of a 1.44 MB 3.5-inch drive: 80 cylinders,
// 18 sectors, 2 heads. Only such a drive can be probed.
constexpr std::uint8_t kProbeMaxCylinder = 0x4F;
constexpr std::uint8_t kProbeMaxSector = 0x12;
constexpr std::uint8_t kProbeMaxHead = 0x01;

// The probe reads one sector of the last cylinder's second side: sector 18
// exists only on a 1.4 MB disk, sector 9 on a 720 KB one as well.
constexpr int kProbeCylinder = 79;
constexpr int kProbeHead = 1;
constexpr int kProbeAttempts = 6;

// The image a copy of the disk makes: the disk's data, and in front of it
// what the format's image kind puts there.
void take_format(ImageFile& image, const FloppyFormat& format) {
  const std::int32_t data_size =
      std::int32_t{format.tracks} * format.heads * format.sectors_per_track * static_cast<std::int32_t>(kSectorSize);
  image.length = data_size + traits_of(format.kind).data_offset;
  image.tracks = format.tracks;
  image.heads = format.heads;
  image.sectors_per_track = format.sectors_per_track;
  image.kind = format.kind;
}

}  // namespace

int parse_drive_letter(const std::string& operand) {
  if (operand.size() != 2 || operand[1] != ':') {
    stop_with_error(1601, "expected a drive letter [%s] (e.g. A:)", operand.c_str());
  }
  switch (static_cast<unsigned char>(operand[0]) & 0xDFu) {
    case 'A': return 0;
    case 'B': return 1;
    default: stop_with_error(1602, "valid disk drives are A: or B: (you gave [%s])", operand.c_str());
  }
}

void detect_floppy_capacity(Context& context, DiskService& disk, int drive, const std::string& drive_operand,
                            ImageFile& image) {
  const int forced = context.options.forced_format;
  if (forced >= 1 && forced <= static_cast<int>(floppy_formats.size())) {
    const FloppyFormat& format = floppy_formats[static_cast<std::size_t>(forced - 1)];
    context.console.print("VLM%04dI  Floppy disk capacity = %s\n", 1500 + forced, format.capacity);
    take_format(image, format);
    return;
  }

  const DiskResult parameters = disk.get_drive_parameters(drive);
  if (parameters.failed) stop_with_error(1506, "reading floppy disk parameters (no drive %s ?)", drive_operand.c_str());
  if (parameters.max_cylinder != kProbeMaxCylinder || parameters.max_sector != kProbeMaxSector ||
      parameters.max_head != kProbeMaxHead) {
    // "expexted" is the program's own spelling, kept byte for byte.
    stop_with_error(1507, "expexted 3.5inch drive %02X-%02X-%02X (4F-12-01) as [%s]", parameters.max_cylinder,
                    parameters.max_sector, parameters.max_head, drive_operand.c_str());
  }

  // Attempts count down from 6: the first three look for sector 18, the
  // last three for sector 9. There is no pause and no reset between them.
  std::array<std::uint8_t, kSectorSize> sector{};
  DiskResult last;
  for (int attempt = kProbeAttempts; attempt >= 1; --attempt) {
    const bool high_density = attempt > kProbeAttempts / 2;
    last = disk.read_sectors(drive, kProbeCylinder, kProbeHead, high_density ? 18 : 9, 1, sector);
    if (!last.failed) {
      if (high_density) {
        context.console.print("VLM1508I  Floppy disk capacity = 1.4 MB\n");
        take_format(image, floppy_formats[0]);
      } else {
        context.console.print("VLM1509I  Floppy disk capacity = 720 KB\n");
        take_format(image, floppy_formats[1]);
      }
      return;
    }
    if (context.options.show_seek_errors) {
      if (high_density) {
        context.console.print("VLM1510W  rc=%02X  1.4 MB seek failed\n", last.status);
      } else {
        context.console.print("VLM1511W  rc=%02X  720 KB seek failed\n", last.status);
      }
    }
  }
  // The line names the last attempt's count twice, as it always has.
  stop_with_error(1512, "%02X %02X %02X reading floppy-disk capacity (no disk in drive ?)", last.status, last.count,
                  last.count);
}

}  // namespace velmar
