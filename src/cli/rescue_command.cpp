// The rescue copy and its report composed: the map's counts, picture and
// runs, then the damage by file through the volume's walk.
#include "cli/rescue_command.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "base/fatal.h"
#include "disk/kept_capture.h"
#include "disk/media.h"
#include "disk/rescue.h"
#include "fat/code_page.h"
#include "fat/damage.h"
#include "fat/record_listing.h"
#include "host/host_file.h"
#include "image/image_record.h"
#include "image/kinds.h"
#include "image/rescue_report.h"

namespace velmar {

namespace {

constexpr int kUnreadStatus = 2;

int status_of(const RescueMap& map) { return map.all_finished() ? 0 : kUnreadStatus; }

// Each run of sectors not read (consecutive, whatever their state), no
// files placed in it yet.
std::vector<DamageRecord> unread_runs(const RescueMap& map) {
  std::vector<DamageRecord> runs;
  for (std::size_t lba = 0; lba < map.sectors.size(); ++lba) {
    if (map.sectors[lba] == SectorState::Finished) continue;
    const auto sector = static_cast<std::int64_t>(lba);
    if (!runs.empty() && runs.back().first_sector + runs.back().sectors == sector) {
      ++runs.back().sectors;
    } else {
      runs.push_back({sector, 1, {}});
    }
  }
  return runs;
}

// The rescue's record: its counts, with the runs of sectors not read as
// its bad areas.
RescueRecord rescue_record_of(const RescueMap& map, const std::string& image_name, const std::string& map_name) {
  RescueRecord rescue;
  rescue.image = image_name;
  rescue.map = map_name;
  rescue.sectors = static_cast<std::int64_t>(map.sectors.size());
  rescue.read = static_cast<std::int64_t>(map.count(SectorState::Finished));
  rescue.finished = map.all_finished();
  rescue.bad_areas = static_cast<std::int64_t>(unread_runs(map).size());
  for (const auto& held : map.notes) rescue.conflicts += held.second.conflict ? 1 : 0;
  return rescue;
}

// Each run of sectors not read as a record, with the files and directories
// it hurts (paths in UTF-8 through the code page), as the damage report
// found them.
void record_damage(OutputForm& form, const RescueMap& map, const std::vector<HurtSector>& hurt, const CodePage& page) {
  std::vector<DamageRecord> runs = unread_runs(map);
  for (const HurtSector& sector : hurt) {
    const auto run = std::upper_bound(runs.begin(), runs.end(), sector.lba,
                                      [](std::int64_t lba, const DamageRecord& r) { return lba < r.first_sector; });
    if (run == runs.begin()) continue;
    DamageRecord& held = *std::prev(run);
    if (sector.lba >= held.first_sector + held.sectors) continue;
    std::string path = utf8_through(sector.path, page);
    if (std::find(held.files.begin(), held.files.end(), path) == held.files.end()) {
      held.files.push_back(std::move(path));
    }
  }
  for (const DamageRecord& run : runs) form.damage(run);
}

// The report on an image and its map; the image is opened here for its
// volume: quietly after a copy that just made it (7132, 7133), as -c opens
// an image otherwise. A record form takes the image with its data's hashes
// first, the runs once the damage is placed.
void report(Context& context, const RescueMap& map, const std::string& image_name, KindReport kind_report,
            const std::string& map_name) {
  Console& console = context.console;
  ImageFile image;
  const bool after_copy = kind_report == KindReport::Quiet;
  open_volume_image(console, image, image_name, kind_report, FileMode::Read,
                    after_copy ? StepNumbers{7132, 7133} : StepNumbers{5402, 5403});
  const bool records = record_form_chosen(context);
  if (records) context.form->image(image_record_of(image, true));
  print_map_report(console, *context.form, rescue_record_of(map, image.name, map_name), map, image,
                   context.options.show_seek_errors);
  // With every sector read there is no damage to place.
  std::vector<HurtSector> hurt;
  if (!map.all_finished()) report_damage_by_file(console, image, map, records ? &hurt : nullptr);
  if (records) record_damage(*context.form, map, hurt, record_code_page(context.options));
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

// After a copy that left sectors unread: what can be done next.
void print_next_steps(Console& console, const std::string& drive_operand, const std::string& image_name,
                      const std::string& map_name) {
  const bool drive_b = !drive_operand.empty() && (drive_operand[0] == 'B' || drive_operand[0] == 'b');
  console.print("VLM7170I  next: run the same command again: only the sectors not read are read\n");
  console.print(
      "VLM7171I  next: point %s at another drive, or at a capture of this disk, and run it again: the reads "
      "merge\n",
      drive_b ? "VELMAR_DRIVE_B" : "VELMAR_DRIVE_A");
  console.print("VLM7172I  next: velmar -x -e %s %s DEST extracts the files, with a warning for each damaged one\n",
                map_name.c_str(), image_name.c_str());
  console.print("VLM7173I  next: ddrescuelog -b512 -l- %s lists the sectors still missing\n", map_name.c_str());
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
  report(context, result.map, result.image.name, KindReport::Quiet, map_name);
  if (!result.map.all_finished()) print_next_steps(console, drive_operand, result.image.name, map_name);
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
      // The copy's own record of the image serves the report: the image
      // need not be opened again, unless its records are asked for.
      if (result.map.all_finished() && !record_form_chosen(context)) {
        print_map_report(console, *context.form, rescue_record_of(result.map, result.image.name, map_name), result.map,
                         result.image, context.options.show_seek_errors);
        console.print("VLM7143I  every sector read. all done.\n");
        return 0;
      }
      report(context, result.map, result.image.name, KindReport::Quiet, map_name);
      if (!result.map.all_finished()) print_next_steps(console, operands[0], result.image.name, map_name);
      return status_of(result.map);
    }
    case Command::Contents: {
      const RescueMap map = map_of_image(map_name, operands[0]);
      report(context, map, operands[0], KindReport::Print, map_name);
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
