// Flux captures as drives: a SuperCard Pro file or a KryoFlux stream set
// serves the disk services as the disk it was captured from would, its
// sectors decoded from the flux and known by their ID fields.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "disk/disk_service.h"
#include "flux/flux_capture.h"
#include "flux/mfm_sectors.h"
#include "flux/track_mapping.h"
#include "image/formats.h"

namespace velmar {

// True for a regular file that begins with "SCP", for a stream file's name
// (NAME00.0.raw), and for a directory that holds stream files.
bool serves_flux_capture(const std::string& path);

std::unique_ptr<DiskService> open_flux_drive(int drive, const std::string& path);

class FluxDrive final : public DiskService {
 public:
  // The capture at the host path, read at the drive's first call.
  explicit FluxDrive(std::string path);
  // A capture already read; null stands for one that is no valid capture.
  explicit FluxDrive(std::unique_ptr<FluxCapture> capture);
  ~FluxDrive() override;
  FluxDrive(const FluxDrive&) = delete;
  FluxDrive& operator=(const FluxDrive&) = delete;

  // The drive the decoded format is made for; 80h for no valid capture.
  DiskResult get_drive_parameters(int drive) override;
  // 04h for a sector whose ID is never found, 10h for one found with no
  // good data (bad CRC, no data field) and for a conflict (two good
  // readings that differ: the first is left in the buffer at the sector's
  // place), 02h for deleted data, 80h for no valid capture. Each sector
  // reached is handed back with how its decoding ended.
  DiskResult read_sectors(int drive, int cylinder, int head, int first_sector, int count,
                          std::span<std::uint8_t> buffer) override;
  // A capture is never written: 03h, as for a write-protected disk.
  DiskResult write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                           std::span<const std::uint8_t> buffer) override;
  // True for the capture's file, or any file of its stream set.
  bool is_medium_of(int drive, const std::string& path) const override;
  // The cylinders, heads and sectors per track side the capture's ID fields
  // show (the whole capture decoded for it); empty for no valid capture or
  // one in which no ID field is found.
  std::optional<MediumGeometry> medium_geometry(int drive) override;

 private:
  // The sectors read on one track side of the disk: those whose IDs name
  // its cylinder and head, from the capture's track sides that hold it,
  // and the numbers of the IDs there that name another.
  struct Side {
    std::vector<DecodedSector> own;
    std::vector<std::uint8_t> foreign;
  };

  bool load();
  const TrackMapping& mapping();
  const Side& decode_side(int cylinder, int head);
  const DecodedSector* find(int cylinder, int head, int sector);
  void decode_all();
  // How a sector that its track side holds no ID of ended: WrongCylinder
  // when an ID of its number there names another cylinder or head.
  SectorCondition missing_condition(int cylinder, int head, int sector) const;
  int highest_sector_on(int cylinder, int head);
  bool any_sector_on(int cylinder, int head);
  // The format the capture's sectors show, by their count per track, and
  // where formats of that count differ, by cylinders and sides.
  const FloppyFormat* guess_format(int per_track);

  std::string path_;
  bool loaded_ = false;
  std::unique_ptr<FluxCapture> capture_;
  std::optional<TrackMapping> mapping_;  // decided at the first side decoded
  std::unordered_map<std::uint32_t, Side> sides_;
  int expected_sectors_ = 0;                               // the most sectors a decoded side has shown
  std::optional<std::optional<MediumGeometry>> geometry_;  // once found
  FluxTrack flux_;
  std::vector<DecodedSector> decoded_;
  MfmScratch scratch_;
};

}  // namespace velmar
