// IBM MFM track decoding: the flux of one track side (all its revolutions)
// turned into the sectors its ID fields name, each with good data when any
// reading of it passes its CRC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "disk/disk_service.h"

namespace velmar {

// CRC-16-CCITT (polynomial 0x1021, MSB first) continued over the bytes.
std::uint16_t crc16_ccitt(std::uint16_t crc, std::span<const std::uint8_t> bytes);
inline constexpr std::uint16_t kCrcInitial = 0xFFFF;

// One sector as its ID field names it.
struct DecodedSector {
  std::uint8_t cylinder = 0;
  std::uint8_t head = 0;
  std::uint8_t sector = 0;
  bool data_good = false;  // some reading of the data field passed its CRC
  std::array<std::uint8_t, kSectorSize> data{};
};

// Reused from one track side to the next, so that decoding a disk
// allocates only while its longest track side is still growing them.
struct MfmScratch {
  std::vector<std::uint32_t> cells;  // the cell stream, 32 cells a word, first cell in the top bit
  struct Sync;
  std::vector<Sync> syncs;
  std::vector<std::uint32_t> field;  // cells of one field being recovered
  MfmScratch();
  ~MfmScratch();
};

// The half-bit cell of the flux in ticks, found from the intervals of its
// start (1 Mbit/s is a 0.5 µs cell, 500 kbit/s 1 µs, 300 kbit/s 1.667 µs,
// 250 kbit/s 2 µs);
// 0 when the flux shows no MFM at any of the rates a PC drive reads.
double find_cell_ticks(std::span<const std::uint32_t> intervals, double nanoseconds_per_tick);

// Recovery of a sector that no reading passes: at most kRecoveryReadings
// of its failed data field readings are searched for wrong cell decisions,
// changing up to kRecoveryDepth of them, choosing each among the
// kRecoveryBranch least certain ones before the first clock cell against
// the MFM rule. So no sector costs more than kRecoveryReadings ×
// kRecoveryCandidates CRC checks (600).
inline constexpr int kRecoveryReadings = 5;
inline constexpr int kRecoveryDepth = 4;
inline constexpr int kRecoveryBranch = 3;
inline constexpr int kRecoveryCandidates = 3 + 3 * 3 + 3 * 3 * 3 + 3 * 3 * 3 * 3;

// Decodes every revolution in the flux (intervals in ticks, revolutions one
// after the other) and appends one entry per distinct ID found to sectors.
// Only 512-byte sectors are taken; an ID field whose CRC fails is no ID.
void decode_mfm_track(std::span<const std::uint32_t> intervals, double nanoseconds_per_tick,
                      std::vector<DecodedSector>& sectors, MfmScratch& scratch);

}  // namespace velmar
