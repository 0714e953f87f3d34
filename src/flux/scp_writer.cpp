// The SCP writer: the file header, the track table, and each track side's
// header, revolution entries and big-endian flux values.
#include "flux/scp_writer.h"

#include <algorithm>

#include "base/bytes.h"

namespace velmar {

namespace {

constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kTableBytes = 4 * kScpTrackSlots;
constexpr std::size_t kEntryBytes = 12;

}  // namespace

ScpWriter::ScpWriter(const ScpHeader& header)
    : file_(kHeaderBytes + kTableBytes, 0), revolutions_(std::max<std::uint8_t>(header.revolutions, 1)) {
  file_[0] = 'S';
  file_[1] = 'C';
  file_[2] = 'P';
  file_[3] = 0x19;
  file_[4] = header.disk_type;
  file_[5] = revolutions_;
  file_[8] = header.flags;
  file_[9] = 0;  // 16-bit cells
  file_[10] = header.heads;
  file_[11] = 0;  // 25 ns ticks
}

void ScpWriter::add_track(int slot, const FluxTrack& flux, std::span<const std::uint32_t> durations) {
  if (slot < 0 || slot >= kScpTrackSlots) return;
  const std::size_t table_entry = kHeaderBytes + 4 * static_cast<std::size_t>(slot);
  if (le32(file_, table_entry) != 0) return;
  first_ = std::min(first_, slot);
  last_ = std::max(last_, slot);
  const std::size_t header = file_.size();
  put_le32(file_, table_entry, static_cast<std::uint32_t>(header));
  file_.insert(file_.end(), {'T', 'R', 'K', static_cast<std::uint8_t>(slot)});
  const std::size_t entries = file_.size();
  file_.resize(file_.size() + kEntryBytes * revolutions_);
  std::size_t begin = 0;
  for (std::size_t r = 0; r < revolutions_; ++r) {
    const std::size_t end =
        r < flux.revolution_ends.size() ? std::min(flux.revolution_ends[r], flux.intervals.size()) : begin;
    const std::size_t data = file_.size();
    std::size_t values = 0;
    // Written in place: room for one value an interval, more made only for
    // the rare interval longer than one value holds.
    file_.resize(data + 2 * (end - begin));
    std::size_t at = data;
    for (std::size_t i = begin; i < end; ++i) {
      std::uint32_t value = flux.intervals[i];
      // A value 0 adds 65,536 to the next: an interval of a whole multiple
      // of it is written one tick longer.
      if (value % 0x10000 == 0) ++value;
      const std::size_t zeros = value >> 16;
      if (zeros > 0) {
        file_.resize(file_.size() + 2 * zeros);
        std::fill_n(file_.begin() + static_cast<std::ptrdiff_t>(at), 2 * zeros, std::uint8_t{0});
        at += 2 * zeros;
        values += zeros;
      }
      file_[at] = static_cast<std::uint8_t>(value >> 8);
      file_[at + 1] = static_cast<std::uint8_t>(value);
      at += 2;
      ++values;
    }
    const std::size_t entry = entries + kEntryBytes * r;
    put_le32(file_, entry, r < durations.size() ? durations[r] : 0);
    put_le32(file_, entry + 4, static_cast<std::uint32_t>(values));
    put_le32(file_, entry + 8, static_cast<std::uint32_t>(data - header));
    begin = std::max(begin, end);
  }
}

std::vector<std::uint8_t> ScpWriter::finish() {
  file_[6] = static_cast<std::uint8_t>(first_ == kScpTrackSlots ? 0 : first_);
  file_[7] = static_cast<std::uint8_t>(last_);
  std::uint32_t checksum = 0;
  for (std::size_t i = kHeaderBytes; i < file_.size(); ++i) checksum += file_[i];
  put_le32(file_, 12, checksum);
  return std::move(file_);
}

std::uint8_t scp_disk_type(int sectors_per_track, int cylinders) {
  if (sectors_per_track == 18) return 0x33;
  if (sectors_per_track == 15) return 0x32;
  return cylinders == 80 ? 0x31 : 0x30;
}

}  // namespace velmar
