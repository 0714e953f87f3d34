// A Greaseweazle USB flux reader as a drive: its first drive on the IBM PC
// bus is A:, its second B:. Each track side is read from the disk for as
// many revolutions as its sectors need, decoded by the flux layer, and
// kept for the run; a sector asked for again that did not read is read
// again, after the head went to a distant cylinder and back, and decoded
// from every revolution of the side read in the run. Writing encodes the
// track side in MFM with the format's standard gaps, writes it at the
// index, reads it back and compares.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/disk_service.h"
#include "flux/flux_capture.h"
#include "flux/greaseweazle.h"
#include "flux/mfm_sectors.h"
#include "host/serial_port.h"

namespace velmar {

// The reader's port is taken as one only where nothing is written to an
// unknown device: a terminal device whose USB identity is the reader's
// (vendor 1209h, product 4D69h, or the shared test id 0001h with the
// product string "Greaseweazle"), or any path given as "gw:PATH" (a
// pseudo-terminal of the reader's emulator, a port the system does not
// describe). Either is then asked the firmware query before it is used.
inline constexpr const char* kGreaseweazlePrefix = "gw:";
bool serves_greaseweazle(const std::string& path);
std::unique_ptr<DiskService> open_greaseweazle_drive(int drive, const std::string& path);

// A seek the drive could not make (no track 0 signal): the status byte a
// PC controller gives for it.
inline constexpr DiskStatus kStatusSeekFailed = 0x40;

// How many revolutions a track side is read for: the first read takes one
// and kOverlap of another, so that every sector passes the head whole
// once; each further read, made only while asked sectors are missing,
// takes the same. A call reads at most kReadsPerCall times, a side at most
// kMostReadsPerSide times in a run.
inline constexpr double kOverlap = 0.12;
inline constexpr int kReadsPerCall = 5;
inline constexpr int kMostReadsPerSide = 60;
// A written track side is read back and compared, and written again up to
// this many times in all.
inline constexpr int kWriteAttempts = 3;

class GreaseweazleDrive final : public DiskService {
 public:
  // The port at the host path, opened at the drive's first call; unit 0
  // or 1 on the reader's bus.
  GreaseweazleDrive(std::string port, int unit);
  // A link already open (the tests' own).
  GreaseweazleDrive(std::unique_ptr<ByteLink> link, int unit);
  ~GreaseweazleDrive() override;
  GreaseweazleDrive(const GreaseweazleDrive&) = delete;
  GreaseweazleDrive& operator=(const GreaseweazleDrive&) = delete;

  // A 1.44 MB 3.5-inch drive (4F-12-01), so that the probe runs; 80h for
  // no reader.
  DiskResult get_drive_parameters(int drive) override;
  // 80h for no disk (no index pulse) and for a reader that is gone, 40h for
  // no track 0; else as a flux capture answers (04h, 10h, 02h).
  DiskResult read_sectors(int drive, int cylinder, int head, int first_sector, int count,
                          std::span<std::uint8_t> buffer) override;
  // 03h for a write-protected disk, 10h for a side that does not read back
  // as written in kWriteAttempts writes.
  DiskResult write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                           std::span<const std::uint8_t> buffer) override;
  void settle_format(int drive, const FloppyFormat& format) override;

  // The flux of every read from now on also goes to keeper (not owned).
  bool keep_flux(int /*drive*/, FluxKeeper* keeper) override {
    keeper_ = keeper;
    return true;
  }
  // Revolutions read from the disk so far.
  double revolutions_read() const { return revolutions_read_; }

 private:
  struct Side {
    FluxTrack flux;  // every revolution read in the run, one after the other
    std::vector<DecodedSector> sectors;
    int reads = 0;
  };

  // Opens the port and readies the drive; false when no reader answers.
  bool ready();
  // A failure that ends the link: every later call answers 80h.
  DiskResult gone();
  DiskStatus status_of(greaseweazle::Ack ack);
  // The physical cylinder of a disk cylinder.
  int physical(int cylinder) const { return cylinder * step_; }
  greaseweazle::Ack seek_to(int physical_cylinder, int head);
  // One read of the side into side (added) and decoded again.
  greaseweazle::Ack read_once(int cylinder, int head, Side& side);
  static const DecodedSector* find(const Side& side, int cylinder, int sector);
  static bool worth_reading_again(const Side& side, int cylinder, int first_sector, int count);
  void choose_density(bool high);

  std::string port_;
  int unit_;
  std::unique_ptr<ByteLink> link_;
  std::optional<greaseweazle::Client> client_;
  bool opened_ = false;
  bool gone_ = false;
  std::uint32_t frequency_ = 0;
  double revolution_ticks_ = 0;  // measured from the index pulses, once seen
  int step_ = 1;
  bool step_settled_ = false;
  std::optional<bool> high_density_;
  const FloppyFormat* format_ = nullptr;
  int head_cylinder_ = -1;  // where the head stands, -1 before the first seek
  std::map<std::pair<int, int>, Side> sides_;
  std::vector<std::uint8_t> stream_;
  FluxTrack scratch_flux_;
  MfmScratch scratch_;
  double revolutions_read_ = 0;
  FluxKeeper* keeper_ = nullptr;
};

}  // namespace velmar
