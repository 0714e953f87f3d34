// The three floppy commands: a disk copied into a new image file, an image
// written back onto a disk, an image compared with a disk. They reach the
// drive only through the disk services of the context.
#include "disk/floppy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "disk/disk_service.h"
#include "disk/media.h"
#include "base/fatal.h"
#include "base/bytes.h"
#include "image/checksum.h"
#include "image/image_file.h"
#include "image/names.h"

namespace velmar {

namespace {

// A track side is read up to nine times; the tenth attempt is never made.
constexpr int kLastAttempt = 9;
constexpr int kFirstSector = 1;

// The longest track side: 18 sectors.
constexpr std::size_t kTrackBufferSize = 18 * kSectorSize;

// Where a transfer stands: the track side to move next and the data bytes
// moved so far (the header not counted).
struct TrackPosition {
  int track = 0;
  int head = 0;
  std::int32_t data_offset = 0;

  int percent(const ImageFile& image) const { return track * 100 / (image.tracks - 1); }

  // Track 0 head 0, track 0 head 1, track 1 head 0, ...
  void advance(const ImageFile& image, std::int32_t side_size) {
    data_offset += side_size;
    if (++head == image.heads) {
      head = 0;
      ++track;
    }
  }
};

std::size_t track_side_size(const ImageFile& image) {
  return static_cast<std::size_t>(image.sectors_per_track) * kSectorSize;
}

// The texts with which a command reports a failed read attempt and the
// last one.
struct RetryMessages {
  const char* warning;  // attempt number, track, head; ends in "\r"
  int stop_number;
  const char* stop_format;  // count of the last attempt, track, head, first sector
};

// Reads one track side into the front of the sector buffer, with up to
// nine attempts and a pause after each failed one; failed attempts are
// added to retry_total. Stops the program when all nine fail.
void read_track_side(Context& context, DiskService& disk, int drive, const ImageFile& image,
                     const TrackPosition& at, std::span<std::uint8_t> side, std::uint16_t& retry_total,
                     const RetryMessages& messages) {
  int attempt = 1;
  for (;;) {
    const DiskResult result =
        disk.read_sectors(drive, at.track, at.head, kFirstSector, image.sectors_per_track, side);
    if (!result.failed) return;
    context.console.print(messages.warning, attempt, at.track, at.head);
    disk.pause_between_attempts();
    ++attempt;
    ++retry_total;
    if (attempt > kLastAttempt) {
      context.console.print("\n");
      stop_with_error(messages.stop_number, messages.stop_format, result.count, at.track, at.head, kFirstSector);
    }
  }
}

// Reads the disk's track sides in order into the front of the sector
// buffer, each after its progress line, and hands each to use_side with its
// position. Returns the data checksum (zero for an image kind without one);
// failed read attempts are counted in retry_total.
template <typename UseSide>
std::uint32_t read_every_track_side(Context& context, DiskService& disk, int drive, const ImageFile& image,
                                    const char* progress, const RetryMessages& messages, std::uint16_t& retry_total,
                                    UseSide&& use_side) {
  const std::size_t side_size = track_side_size(image);
  std::vector<std::uint8_t> track(side_size);
  const std::span<std::uint8_t> side(track);
  const bool has_checksum = image.traits().has_header;
  std::uint32_t checksum = 0;
  for (TrackPosition at; at.track < image.tracks; at.advance(image, static_cast<std::int32_t>(side_size))) {
    context.console.print(progress, at.track, at.head, at.percent(image), kPercent);
    read_track_side(context, disk, drive, image, at, side, retry_total, messages);
    use_side(at, side);
    if (has_checksum) image_checksum(checksum, side);
  }
  return checksum;
}

// Every floppy command checks the image name, takes it into the record,
// then selects the drive and settles the disk's format, before it opens the
// image file. Returns the drive number.
int select_drive_and_disk(Context& context, DiskService& disk, ImageFile& image, const std::string& image_name,
                          const std::string& drive_operand) {
  check_dos_file_name(image_name);
  image.name = image_name;
  const int drive = parse_drive_letter(drive_operand);
  detect_floppy_capacity(context, disk, drive, drive_operand, image);
  return drive;
}

// Reads one track side of image data from the image file; when it does not
// arrive whole, ends the progress line and stops with the command's number,
// showing the data offset of that track side.
void read_image_side(Console& console, ImageFile& image, std::span<std::uint8_t> side, std::int32_t data_offset,
                     int stop_number) {
  if (!image.stream.read_exactly(side)) {
    console.print("\n");
    stop_with_error(stop_number, "reading image file [%s] at position %08lX", image.name.c_str(),
                    static_cast<unsigned long>(data_offset));
  }
}

}  // namespace

void read_disk_to_image(Context& context, DiskService& disk, const std::string& drive_operand, const std::string& image_name) {
  Console& console = context.console;
  ImageFile image;
  image.command = Command::DiskToImage;
  const int drive = select_drive_and_disk(context, disk, image, image_name, drive_operand);
  console.print("VLM1202I  Writing disk image from drive [%s] to file [%s]\n", drive_operand.c_str(),
                image.name.c_str());
  const bool native = image.traits().has_header;
  // A title the header cannot hold is refused before the file is created,
  // so that an existing file of that name stays as it was.
  if (native) check_header_title(context.options.image_title);
  // On a host the disk in the drive can itself be a file: creating the
  // image over it would destroy the disk before it is read.
  if (disk.is_medium_of(drive, image.name)) {
    stop_with_error(1217, "source and destination are the same file <%s>", image.name.c_str());
  }

  auto created = HostFile::open(image.name, FileMode::Create);
  if (!created) stop_with_error(1203, "cannot open file [%s] for writing", image.name.c_str());
  image.stream = std::move(*created);

  std::array<std::uint8_t, kHeaderSize> header{};
  if (native) {
    build_native_header(header, image.length - image.data_offset(), context.options.image_title);
    if (!image.stream.write(header)) {
      stop_with_error(1204, "writing image file header [%s] (disk full)", image.name.c_str());
    }
  }

  constexpr RetryMessages kRetry{"VLM1206W  retry #%1d reading track=%02d, head=%1d           \r", 1207,
                                 "%02X reading disk; track=%d, head=%d, sect=%d  "};
  std::uint16_t retry_total = 0;
  const std::uint32_t checksum = read_every_track_side(
      context, disk, drive, image, "VLM1205I  Reading track=%02d, head=%1d    %02d%s done\r", kRetry, retry_total,
      [&](const TrackPosition& at, std::span<const std::uint8_t> side) {
        if (!image.stream.write(side)) {
          // The offset shown is where the track side would have ended.
          console.print("\n");
          stop_with_error(1208, "writing image file [%s] at offset %08lX (disk full)", image.name.c_str(),
                          static_cast<unsigned long>(at.data_offset + static_cast<std::int32_t>(side.size())));
        }
      });

  if (native) {
    // "calcuated" is the program's own spelling, kept byte for byte.
    console.print("VLM1209I  calcuated CRC is %08lX\n", static_cast<unsigned long>(checksum));
    // Only the checksum of the header in the file changes.
    patch_native_header(image.stream, image.name, header, {1210, 1211, 1212, 1213},
                        [&](std::span<std::uint8_t> bytes) { put_be32(bytes, kDataChecksumOffset, checksum); });
  }

  console.print("\n");
  if (retry_total != 0) console.print("VLM1214I  %d retry(s) while reading from disk.\n", retry_total);
  console.print(native ? "VLM1215I  Velmar image created. all done.\n" : "VLM1216I  IBM image created. all done.\n");
}

void write_image_to_disk(Context& context, DiskService& disk, const std::string& image_name, const std::string& drive_operand) {
  Console& console = context.console;
  ImageFile image;
  image.command = Command::ImageToDisk;
  const int drive = select_drive_and_disk(context, disk, image, image_name, drive_operand);
  console.print("VLM1302I  Writing disk from image file [%s] to drive [%s]\n", image.name.c_str(),
                drive_operand.c_str());

  auto opened = HostFile::open(image.name, FileMode::Read);
  if (!opened) stop_with_error(1303, "unable to open image file [%s] for reading", image.name.c_str());
  image.stream = std::move(*opened);
  // From here on the image's own length, geometry and kind are the ones used.
  std::vector<std::uint8_t> track(kTrackBufferSize);
  read_image_header(console, image, track);
  const std::int32_t data_size = image.length - image.data_offset();

  const std::size_t side_size = track_side_size(image);
  const auto side = std::span<std::uint8_t>(track).first(side_size);
  TrackPosition at;
  while (at.data_offset < data_size) {
    read_image_side(console, image, side, at.data_offset, 1304);
    console.print("VLM1305I  Writing track=%02d, head=%1d    %02d%s done\r", at.track, at.head, at.percent(image),
                  kPercent);
    // A failed write is not tried again.
    const DiskResult result =
        disk.write_sectors(drive, at.track, at.head, kFirstSector, image.sectors_per_track, side);
    if (result.failed) {
      console.print("\n");
      stop_with_error(1306, "%02X writing disk; track=%d, head=%d, sect=%d", result.status * 256 + result.count,
                      at.track, at.head, kFirstSector);
    }
    at.advance(image, static_cast<std::int32_t>(side_size));
  }
  console.print("\nVLM1307I  All done.\n");
}

void verify_image(Context& context, DiskService& disk, const std::string& image_name, const std::string& drive_operand) {
  Console& console = context.console;
  ImageFile image;
  image.command = Command::Verify;
  // 2102 "unable to allocate sector buffer" was the allocation of this
  // buffer; a vector that cannot be had ends the program as any other
  // allocation does.
  std::vector<std::uint8_t> image_track(kTrackBufferSize);
  const int drive = select_drive_and_disk(context, disk, image, image_name, drive_operand);
  console.print("VLM2103I  Verify image-file [%s] with disk [%s]\n", image.name.c_str(), drive_operand.c_str());

  auto opened = HostFile::open(image.name, FileMode::Read);
  if (!opened) stop_with_error(2104, "unable to open image file [%s] for reading", image.name.c_str());
  image.stream = std::move(*opened);
  const std::int32_t floppy_length = image.length;
  std::array<std::uint8_t, kHeaderSize> header{};
  read_image_header(console, image, header);
  const std::uint32_t stored_checksum = be32(header, kDataChecksumOffset);
  if (image.length != floppy_length) {
    stop_with_error(2106, "file (%ld) and floppy (%ld) capacity are not the same", static_cast<long>(image.length),
                    static_cast<long>(floppy_length));
  }

  constexpr RetryMessages kRetry{"VLM2108W  retry #%1d reading track=%02d, head=%1d           \r", 2109,
                                 "%02X reading disk; track=%d, head=%d, sect=%d  "};
  const bool native = image.traits().has_header;
  const auto image_side = std::span<std::uint8_t>(image_track).first(track_side_size(image));
  std::uint16_t retry_total = 0;
  const std::uint32_t checksum = read_every_track_side(
      context, disk, drive, image, "VLM2107I  Verifying track=%02d, head=%1d    %02d%s done\r", kRetry, retry_total,
      [&](const TrackPosition& at, std::span<const std::uint8_t> disk_side) {
        read_image_side(console, image, image_side, at.data_offset, 2110);
        const auto difference = std::mismatch(disk_side.begin(), disk_side.end(), image_side.begin());
        if (difference.first != disk_side.end()) {
          console.print("\n");
          stop_with_error(2111, "comparing image at position %08lX[+%d]", static_cast<unsigned long>(at.data_offset),
                          static_cast<int>(difference.first - disk_side.begin()));
        }
      });
  console.print("\n");

  if (native) {
    if (checksum != stored_checksum) {
      stop_with_error(2112, "file <%s> crc=%08lX, disk crc=%08lX", image.name.c_str(),
                      static_cast<unsigned long>(stored_checksum), static_cast<unsigned long>(checksum));
    }
    console.print("VLM2113I  calcuated CRC %08lX is OK.\n", static_cast<unsigned long>(checksum));
  }
  if (retry_total != 0) console.print("VLM2114I  %d retry(s) while reading from disk.\n", retry_total);
  // "calcuated" and "verifyed" are the program's own spellings, kept byte
  // for byte.
  console.print(native ? "VLM2115I  Velmar image verifyed. all done.\n" : "VLM2116I  IBM image verifyed. all done.\n");
}

}  // namespace velmar
