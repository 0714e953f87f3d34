// Drive letters and the floppy format of the disk in a drive.
#include "disk/media.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "base/fatal.h"
#include "disk/disk_service.h"

namespace velmar {

namespace {

// The probe reads one sector of the last cylinder's second side: a sector
// that only a disk of the format has there. Each probed format is tried
// three times, one after the other with no pause and no reset.
constexpr int kProbeHead = 1;
constexpr int kProbeAttempts = 3;

// The image a copy of the disk makes: the disk's data, and in front of it
// what the format's image kind puts there.
void take_format(ImageFile& image, const FloppyFormat& format) {
  image.length = format.data_size() + traits_of(format.copy_kind).data_offset;
  image.tracks = format.tracks;
  image.heads = format.heads;
  image.sectors_per_track = format.sectors_per_track;
  image.kind = format.copy_kind;
}

// The probed format whose probe sector is the highest below this one's: the
// one the probe finds on a disk of a refining format.
const FloppyFormat* probed_below(const FloppyFormat& refining) {
  const FloppyFormat* below = nullptr;
  for (const FloppyFormat& format : floppy_formats) {
    if (format.probe == ProbeRole::Probe && format.probe_sector < refining.probe_sector &&
        (below == nullptr || format.probe_sector > below->probe_sector)) {
      below = &format;
    }
  }
  return below;
}

// The format of a disk on which the probe has found the format found: a
// format with more sectors per track whose probe sector the disk has, else
// found itself.
// The highest probe sector is read first, since a disk of the largest
// format has the lower ones too. A sector that is there but does not read
// counts as there, and every such format is looked for whatever the drive:
// the larger format is never taken for the smaller one, whose copy would
// leave sectors out and report success.
const FloppyFormat& refine(DiskService& disk, int drive, const FloppyFormat& found, std::span<std::uint8_t> sector) {
  std::vector<const FloppyFormat*> refining;
  for (const FloppyFormat& format : floppy_formats) {
    if (format.probe == ProbeRole::Refine && probed_below(format) == &found) {
      refining.push_back(&format);
    }
  }
  std::sort(refining.begin(), refining.end(),
            [](const FloppyFormat* a, const FloppyFormat* b) { return a->probe_sector > b->probe_sector; });
  for (const FloppyFormat* format : refining) {
    const DiskResult result = disk.read_sectors(drive, format->tracks - 1, kProbeHead, format->probe_sector, 1, sector);
    const SectorOutcome outcome = result.outcome(0);
    if (!result.failed || (outcome.status != kStatusSectorNotFound && outcome.condition != SectorCondition::NotFound)) {
      return *format;
    }
  }
  return found;
}

// How far a format falls short of a geometry: cylinders, heads and
// sectors per track it does not reach (0 each where it holds them all).
struct Shortfall {
  int cylinders = 0;
  int heads = 0;
  int sectors = 0;
};

Shortfall shortfall_of(const FloppyFormat& format, const MediumGeometry& medium) {
  return {std::max(medium.cylinders - int{format.tracks}, 0), std::max(medium.heads - int{format.heads}, 0),
          std::max(medium.sectors_per_track - int{format.sectors_per_track}, 0)};
}

// The format a medium of this geometry is copied in: one with every head and
// every sector per track it holds, and with all its cylinders where a format
// has that many; of those the one closest to it (the sectors per track,
// then the heads, then the cylinders). Null when no format has as many
// sectors per track and heads.
const FloppyFormat* format_of_medium(const MediumGeometry& medium) {
  const FloppyFormat* best = nullptr;
  const auto key = [&](const FloppyFormat& format) {
    const int cylinders = int{format.tracks};
    return std::array<int, 4>{cylinders < medium.cylinders ? 1 : 0,
                              int{format.sectors_per_track} - medium.sectors_per_track,
                              int{format.heads} - medium.heads, std::abs(cylinders - medium.cylinders)};
  };
  for (const FloppyFormat& format : floppy_formats) {
    if (format.sectors_per_track < medium.sectors_per_track || format.heads < medium.heads) continue;
    if (best == nullptr || key(format) < key(*best)) best = &format;
  }
  return best;
}

// The probe's answer checked against what the backend knows of the medium:
// where they differ, the medium's format is taken, with a warning naming
// both.
const FloppyFormat& checked_against_medium(Context& context, DiskService& disk, int drive, const FloppyFormat& found) {
  const std::optional<MediumGeometry> medium = disk.medium_geometry(drive);
  if (!medium) return found;
  const FloppyFormat* held = format_of_medium(*medium);
  if (held == nullptr || held == &found) return found;
  context.console.print("VLM7401W  the probe found %s, but the medium holds %d x %d x %d sectors: read as %s\n",
                        found.capacity, medium->cylinders, medium->heads, medium->sectors_per_track, held->capacity);
  return *held;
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
  if (const FloppyFormat* format = format_of_digit(context.options.forced_format)) {
    context.console.print("VLM%04dI  Floppy disk capacity = %s\n", format->messages.forced, format->capacity);
    take_format(image, *format);
    disk.settle_format(drive, *format);
    return;
  }

  const DiskResult parameters = disk.get_drive_parameters(drive);
  if (parameters.failed) stop_with_error(1506, "reading floppy disk parameters (no drive %s ?)", drive_operand.c_str());
  // A 1.44 MB or 2.88 MB 3.5-inch drive; any other needs -f.
  const FloppyDrive* reported = drive_of_maxima(parameters.max_cylinder, parameters.max_sector, parameters.max_head);
  if (reported == nullptr || !reported->probed) {
    // "expexted" is the program's own spelling, kept byte for byte.
    stop_with_error(1507, "expexted 3.5inch drive %02X-%02X-%02X (4F-12-01) as [%s]", parameters.max_cylinder,
                    parameters.max_sector, parameters.max_head, drive_operand.c_str());
  }

  // The probed formats in table order, three attempts each; the first read
  // that succeeds settles the probe.
  // A read that fails with the sector's ID field found (a bad CRC, no data
  // field after its ID, a deleted mark, a conflict) finds the sector there
  // once the format's three attempts are made: the disk has the format,
  // and its copy fails where that sector does.
  std::array<std::uint8_t, kSectorSize> sector{};
  DiskResult last;
  for (const FloppyFormat& format : floppy_formats) {
    if (format.probe != ProbeRole::Probe) continue;
    bool there = false;
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
      last = disk.read_sectors(drive, format.tracks - 1, kProbeHead, format.probe_sector, 1, sector);
      there = there || last.outcome(0).id_found();
      if (!last.failed) break;
      if (context.options.show_seek_errors) {
        context.console.print("VLM%04dW  rc=%02X  %s seek failed\n", format.messages.seek_failed, last.status,
                              format.capacity);
      }
    }
    if (there) {
      const FloppyFormat& found = refine(disk, drive, format, sector);
      context.console.print("VLM%04dI  Floppy disk capacity = %s\n", found.messages.found, found.capacity);
      const FloppyFormat& settled = checked_against_medium(context, disk, drive, found);
      take_format(image, settled);
      disk.settle_format(drive, settled);
      return;
    }
  }
  // The line names the last attempt's count twice, as it always has.
  stop_with_error(1512, "%02X %02X %02X reading floppy-disk capacity (no disk in drive ?)", last.status, last.count,
                  last.count);
}

void warn_of_what_is_left_out(Context& context, DiskService& disk, int drive, const ImageFile& image) {
  const std::optional<MediumGeometry> medium = disk.medium_geometry(drive);
  if (!medium) return;
  const auto* const settled =
      std::find_if(floppy_formats.begin(), floppy_formats.end(), [&](const FloppyFormat& format) {
        return format.tracks == image.tracks && format.heads == image.heads &&
               format.sectors_per_track == image.sectors_per_track;
      });
  if (settled == floppy_formats.end()) return;
  const FloppyFormat& format = *settled;
  const Shortfall left_out = shortfall_of(format, *medium);
  Console& console = context.console;
  if (left_out.cylinders == 1) {
    console.print("VLM7403W  cylinder %d of the medium lies beyond the %s format: not copied\n", int{format.tracks},
                  format.capacity);
  } else if (left_out.cylinders > 1) {
    console.print("VLM7402W  cylinders %d to %d of the medium lie beyond the %s format: not copied\n",
                  int{format.tracks}, medium->cylinders - 1, format.capacity);
  }
  if (left_out.heads != 0) {
    console.print("VLM7404W  head %d of the medium lies beyond the %s format: not copied\n", int{format.heads},
                  format.capacity);
  }
  if (left_out.sectors == 1) {
    console.print("VLM7406W  sector %d of each track side of the medium lies beyond the %s format: not copied\n",
                  medium->sectors_per_track, format.capacity);
  } else if (left_out.sectors > 1) {
    console.print("VLM7405W  sectors %d to %d of each track side of the medium lie beyond the %s format: not copied\n",
                  format.sectors_per_track + 1, medium->sectors_per_track, format.capacity);
  }
}

}  // namespace velmar
