// The rescue copy and its report composed: the map's counts, picture and
// runs, then the damage by file through the volume's walk.
#include "cli/rescue_command.h"

#include "base/fatal.h"
#include "disk/kept_capture.h"
#include "disk/media.h"
#include "disk/rescue.h"
#include "fat/damage.h"
#include "host/host_file.h"
#include "image/kinds.h"
#include "image/rescue_report.h"

namespace velmar {

namespace {

constexpr int kUnreadStatus = 2;

int status_of(const RescueMap& map) { return map.all_finished() ? 0 : kUnreadStatus; }

// The report on an image and its map; the image is opened here for its
// volume: quietly after a copy that just made it (7132, 7133), as -c opens
// an image otherwise.
void report(Console& console, const RescueMap& map, const std::string& image_name, KindReport kind_report) {
  ImageFile image;
  const bool after_copy = kind_report == KindReport::Quiet;
  open_volume_image(console, image, image_name, kind_report, FileMode::Read,
                    after_copy ? StepNumbers{7132, 7133} : StepNumbers{5402, 5403});
  print_map_report(console, map, image);
  report_damage_by_file(console, image, map);
  console.print(map.all_finished() ? "VLM7143I  every sector read. all done.\n"
                                   : "VLM7144W  sectors not read remain: exit status 2.\n");
}

// The map of an image that exists, checked against the image's data size
// when the image has one of the known lengths (else the command refuses
// the image itself).
RescueMap map_of_image(const std::string& map_name, const std::string& image_name) {
  std::int64_t data_size = -1;
  if (auto file = HostFile::open(image_name, FileMode::Read)) {
    if (const ImageLayout* layout = find_image_layout(file->seek_end())) {
      data_size = layout->length - traits_of(layout->kind).data_offset;
    }
  }
  if (data_size < 0) {
    // Refused by the command's own checks, with their message.
    return RescueMap{};
  }
  auto map = load_rescue_map(map_name, data_size);
  if (!map) stop_with_error(7108, "cannot read map [%s]", map_name.c_str());
  return std::move(*map);
}

// The rescue copy with every revolution the drive reads kept in the
// capture: saved when the run ends, whichever way it ends. A rerun (its map
// there before it) adds to the capture of the runs before.
int rescue_keeping_flux(Context& context, DiskService& disk, const std::string& drive_operand,
                        const std::string& image_name, const std::string& map_name, const std::string& capture_name) {
  Console& console = context.console;
  const int drive = parse_drive_letter(drive_operand);
  KeptCapture kept;
  if (!disk.keep_flux(drive, &kept)) {
    stop_with_error(7703, "drive %s reads no flux for [%s] (-k needs a flux reader)", drive_operand.c_str(),
                    capture_name.c_str());
  }
  if (HostFile::open(map_name, FileMode::Read) && HostFile::open(capture_name, FileMode::Read) &&
      !kept.take_existing(capture_name)) {
    stop_with_error(7704, "[%s] is no capture to add to", capture_name.c_str());
  }
  const auto save = [&](int sectors_per_track, int cylinders) {
    disk.keep_flux(drive, nullptr);
    return kept.save(capture_name, sectors_per_track, cylinders);
  };
  RescueResult result;
  try {
    result = rescue_disk_to_image(context, disk, drive_operand, image_name, map_name);
  } catch (const FatalError&) {
    // The run's own error is the one told; the capture is saved as it can be.
    (void)save(0, 80);
    throw;
  }
  if (!save(result.image.sectors_per_track, result.image.tracks)) {
    stop_with_error(7705, "writing capture [%s]", capture_name.c_str());
  }
  console.print("VLM7706I  %lu revolutions of flux kept in [%s]\n", static_cast<unsigned long>(kept.revolutions()),
                capture_name.c_str());
  report(console, result.map, result.image.name, KindReport::Quiet);
  return status_of(result.map);
}

}  // namespace

int dispatch_with_map(Context& context, DiskService& disk, Command code, std::span<const std::string> operands,
                      const std::string& map_name) {
  Console& console = context.console;
  switch (code) {
    case Command::DiskToImage: {
      if (context.options.keep_capture) {
        return rescue_keeping_flux(context, disk, operands[0], operands[1], map_name, *context.options.keep_capture);
      }
      const RescueResult result = rescue_disk_to_image(context, disk, operands[0], operands[1], map_name);
      report(console, result.map, result.image.name, KindReport::Quiet);
      return status_of(result.map);
    }
    case Command::Contents: {
      const RescueMap map = map_of_image(map_name, operands[0]);
      report(console, map, operands[0], KindReport::Print);
      return status_of(map);
    }
    case Command::Extract: {
      const RescueMap map = map_of_image(map_name, operands[0]);
      extract_files_with_map(context, operands[0], operands[1], map);
      return status_of(map);
    }
    default:
      if (context.options.keep_capture) stop_with_error(7702, "-k goes with -e and a copy from a drive");
      stop_with_error(7129, "-e goes with a copy from a drive, -c or -x");
  }
}

}  // namespace velmar
