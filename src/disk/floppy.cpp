// The three floppy commands: a disk copied into a new image file, an image
// written back onto a disk, an image compared with a disk. They reach the
// drive only through the disk services of the context.
#include "disk/floppy.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/fatal.h"
#include "disk/disk_service.h"
#include "disk/floppy_steps.h"
#include "disk/media.h"
#include "image/checksum.h"
#include "image/image_file.h"
#include "image/image_record.h"
#include "image/names.h"

namespace velmar {

namespace {

// A track side is read up to nine times; the tenth attempt is never made.
constexpr int kLastAttempt = 9;
constexpr int kFirstSector = 1;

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

// Text for standard output that a floppy command prints at once or holds.
// Disk to image holds the lines of the track sides it has read until their
// write is judged: a side that does not arrive in the file must not leave
// the lines of later sides printed.
class TrackText {
 public:
  TrackText(Console& console, bool hold) : console_(console), hold_(hold) {}

  // The formats are the program's own, each given at least one value.
  template <typename... Values>
  void print(const char* format, Values... values) {
    if (!hold_) {
      console_.print(format, values...);
      return;
    }
    const int length = std::snprintf(nullptr, 0, format, values...);
    if (length <= 0) return;
    const std::size_t at = held_.size();
    held_.resize(at + static_cast<std::size_t>(length) + 1);
    std::snprintf(held_.data() + at, static_cast<std::size_t>(length) + 1, format, values...);
    held_.pop_back();
  }

  // The bytes held so far.
  std::size_t held() const { return held_.size(); }

  // Prints the first count bytes held and forgets them all. The text is
  // flushed, so that the lines of each write show as it is made.
  void release(std::size_t count) {
    if (held_.empty()) return;
    console_.write(std::string_view(held_).substr(0, count));
    console_.flush();
    held_.clear();
  }
  void release_all() { release(held_.size()); }

 private:
  Console& console_;
  bool hold_;
  std::string held_;
};

// Reads one track side into side, with up to nine attempts and a pause
// after each failed one; failed attempts are added to retry_total. When
// all nine fail, before_stop settles what the command holds, then the
// program stops. numbers: the warning of a failed attempt, the stop.
void read_track_side(Context& context, DiskService& disk, int drive, const ImageFile& image, const TrackPosition& at,
                     std::span<std::uint8_t> side, std::uint16_t& retry_total, const StepNumbers& numbers,
                     TrackText& text, const std::function<void()>& before_stop) {
  int attempt = 1;
  for (;;) {
    const DiskResult result = disk.read_sectors(drive, at.track, at.head, kFirstSector, image.sectors_per_track, side);
    if (!result.failed) return;
    text.print("VLM%04dW  retry #%1d reading track=%02d, head=%1d           \r", numbers[0], attempt, at.track,
               at.head);
    disk.pause_between_attempts();
    ++attempt;
    ++retry_total;
    if (attempt > kLastAttempt) {
      before_stop();
      text.release_all();
      context.console.print("\n");
      stop_with_error(numbers[1], "%02X reading disk; track=%d, head=%d, sect=%d  ", result.count, at.track, at.head,
                      kFirstSector);
    }
  }
}

// Reads the disk's track sides in order, each after its progress line, and
// hands each to use_side with its position. Returns the data checksum (zero
// for an image kind without one); failed read attempts are counted in
// retry_total.
template <typename UseSide>
std::uint32_t read_every_track_side(Context& context, DiskService& disk, int drive, const ImageFile& image,
                                    const char* progress, const StepNumbers& numbers, std::uint16_t& retry_total,
                                    TrackText& text, const std::function<void()>& before_stop, UseSide&& use_side) {
  const std::size_t side_size = track_side_size(image);
  std::vector<std::uint8_t> track(side_size);
  const std::span<std::uint8_t> side(track);
  const bool has_checksum = image.traits().has_header;
  std::uint32_t checksum = 0;
  for (TrackPosition at; at.track < image.tracks; at.advance(image, static_cast<std::int32_t>(side_size))) {
    text.print(progress, at.track, at.head, at.percent(image), kPercent);
    read_track_side(context, disk, drive, image, at, side, retry_total, numbers, text, before_stop);
    use_side(at, side);
    if (has_checksum) image_checksum(checksum, side);
  }
  return checksum;
}

// The track sides of disk to image on their way into the image file. They
// are gathered while they come quickly and written when about 0.1 s has
// passed since the last write, or when the batch is full: a virtual floppy
// is written in a few large pieces, a real one (a track side every 0.2 s or
// so) side by side as it comes. The lines of a batch are printed once its
// write is judged.
class ImageWriteBatch {
 public:
  ImageWriteBatch(Console& console, ImageFile& image, std::size_t side_size)
      : console_(console),
        image_(image),
        side_size_(side_size),
        file_offset_(image.stream.tell()),
        // Where the file's offset cannot be told, a short write cannot be
        // placed inside a batch: every side is a write of its own.
        capacity_(file_offset_ < 0 ? 1 : kBatchSides),
        text_(console, true),
        last_write_(std::chrono::steady_clock::now()) {
    bytes_.reserve(capacity_ * side_size_);
  }

  TrackText& text() { return text_; }

  // Takes a side just read (its lines are in text()), and writes the batch
  // when it is due.
  void add(const TrackPosition& at, std::span<const std::uint8_t> side) {
    if (bytes_.empty()) first_offset_ = at.data_offset;
    bytes_.insert(bytes_.end(), side.begin(), side.end());
    text_ends_.push_back(text_.held());
    if (text_ends_.size() == capacity_ || std::chrono::steady_clock::now() - last_write_ >= kInterval) write();
  }

  // Writes what is gathered. On a short write the lines of the sides that
  // arrived whole and of the one that did not are printed, and the program
  // stops naming the data offset at the end of that side.
  void write() {
    if (!bytes_.empty() && !image_.stream.write(bytes_)) {
      const std::int64_t arrived =
          file_offset_ < 0 ? 0 : std::max<std::int64_t>(image_.stream.tell() - file_offset_, 0);
      const std::size_t failed_side = static_cast<std::size_t>(arrived) / side_size_;
      text_.release(text_ends_[failed_side]);
      console_.print("\n");
      // The offset shown is where the failed side would have ended.
      const auto end_of_side = first_offset_ + static_cast<std::int32_t>((failed_side + 1) * side_size_);
      stop_with_error(1208, "writing image file [%s] at offset %08lX (disk full)", image_.name.c_str(),
                      static_cast<unsigned long>(end_of_side));
    }
    if (file_offset_ >= 0) file_offset_ += static_cast<std::int64_t>(bytes_.size());
    bytes_.clear();
    text_ends_.clear();
    text_.release_all();
    last_write_ = std::chrono::steady_clock::now();
  }

 private:
  static constexpr std::size_t kBatchSides = 64;
  static constexpr std::chrono::milliseconds kInterval{100};

  Console& console_;
  ImageFile& image_;
  std::size_t side_size_;
  std::int64_t file_offset_;
  std::size_t capacity_;
  TrackText text_;
  std::chrono::steady_clock::time_point last_write_;
  std::vector<std::uint8_t> bytes_;
  // The end of each gathered side's lines in the held text.
  std::vector<std::size_t> text_ends_;
  std::int32_t first_offset_ = 0;
};

}  // namespace

int select_drive_and_disk(Context& context, DiskService& disk, ImageFile& image, const std::string& image_name,
                          const std::string& drive_operand) {
  check_dos_file_name(image_name);
  image.name = image_name;
  const int drive = parse_drive_letter(drive_operand);
  detect_floppy_capacity(context, disk, drive, drive_operand, image);
  return drive;
}

int select_disk_to_copy(Context& context, DiskService& disk, ImageFile& image, const std::string& image_name,
                        const std::string& drive_operand) {
  const int drive = select_drive_and_disk(context, disk, image, image_name, drive_operand);
  warn_of_what_is_left_out(context, disk, drive, image);
  return drive;
}

namespace {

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

// Hands the form the record of the image a copy wrote or a verify compared
// with its disk; its designed lines are the command's messages. The
// hashes where the form asked for them.
void hand_copied_record(Context& context, const ImageFile& image, std::span<const std::uint8_t> header,
                        std::uint32_t checksum, std::optional<Fixity>& fixity) {
  ImageRecord record = copied_image_record(image, header, checksum, fixity ? fixity->finish() : FixityDigests{});
  if (!fixity) record.hashes.reset();
  context.form->image(record);
}

}  // namespace

void read_disk_to_image(Context& context, DiskService& disk, const std::string& drive_operand,
                        const std::string& image_name) {
  Console& console = context.console;
  ImageFile image;
  const int drive = select_disk_to_copy(context, disk, image, image_name, drive_operand);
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

  // The image takes its name only once it is whole: a copy that stops, or
  // is killed, leaves no image cut short under it.
  ReplacingFile replacing;
  auto created = ReplacingFile::open(image.name, FileMode::Create, replacing);
  if (!created) stop_with_error(1203, "cannot open file [%s] for writing", image.name.c_str());
  image.stream = std::move(*created);

  std::array<std::uint8_t, kHeaderSize> header{};
  if (native) {
    build_native_header(header, image.length - image.data_offset(), context.options.image_title);
    if (!image.stream.write(header)) {
      stop_with_error(1204, "writing image file header [%s] (disk full)", image.name.c_str());
    }
  }

  constexpr StepNumbers kRetry{1206, 1207};
  std::uint16_t retry_total = 0;
  ImageWriteBatch batch(console, image, track_side_size(image));
  // A record form gets the hashes of the disk's data as it is read.
  std::optional<Fixity> fixity;
  if (context.form->wants_hashes()) fixity.emplace();
  // A side that cannot be read ends the copy; what was read before it is
  // written first (into the temporary file the stop then removes), so that
  // a disk that fills up is told as it would have been side by side.
  const std::uint32_t checksum = read_every_track_side(
      context, disk, drive, image, "VLM1205I  Reading track=%02d, head=%1d    %02d%s done\r", kRetry, retry_total,
      batch.text(), [&] { batch.write(); },
      [&](const TrackPosition& at, std::span<const std::uint8_t> side) {
        batch.add(at, side);
        if (fixity) fixity->add(side);
      });
  batch.write();

  if (native) {
    // "calcuated" is the program's own spelling, kept byte for byte.
    console.print("VLM1209I  calcuated CRC is %08lX\n", static_cast<unsigned long>(checksum));
    // Only the checksum of the header in the file changes.
    patch_native_header(image.stream, image.name, header, {1210, 1211, 1212, 1213},
                        [&](std::span<std::uint8_t> bytes) { put_be32(bytes, kDataChecksumOffset, checksum); });
  }
  if (!replacing.put_in_place(image.stream)) {
    stop_with_error(7301, "cannot put image file [%s] in place", image.name.c_str());
  }

  console.print("\n");
  if (retry_total != 0) console.print("VLM1214I  %d retry(s) while reading from disk.\n", retry_total);
  if (native) put_be32(header, kDataChecksumOffset, checksum);
  hand_copied_record(context, image, native ? std::span<const std::uint8_t>(header) : std::span<const std::uint8_t>(),
                     checksum, fixity);
  console.print(native ? "VLM1215I  Velmar image created. all done.\n" : "VLM1216I  IBM image created. all done.\n");
}

void write_image_to_disk(Context& context, DiskService& disk, const std::string& image_name,
                         const std::string& drive_operand) {
  Console& console = context.console;
  ImageFile image;
  const int drive = select_drive_and_disk(context, disk, image, image_name, drive_operand);
  console.print("VLM1302I  Writing disk from image file [%s] to drive [%s]\n", image.name.c_str(),
                drive_operand.c_str());

  auto opened = HostFile::open(image.name, FileMode::Read);
  if (!opened) stop_with_error(1303, "unable to open image file [%s] for reading", image.name.c_str());
  image.stream = std::move(*opened);
  // From here on the image's own length, geometry and kind are the ones used.
  std::array<std::uint8_t, kHeaderSize> header{};
  read_image_header(console, image, header);
  const std::int32_t data_size = image.length - image.data_offset();

  const std::size_t side_size = track_side_size(image);
  std::vector<std::uint8_t> track(side_size);
  const std::span<std::uint8_t> side(track);
  TrackPosition at;
  while (at.data_offset < data_size) {
    read_image_side(console, image, side, at.data_offset, 1304);
    console.print("VLM1305I  Writing track=%02d, head=%1d    %02d%s done\r", at.track, at.head, at.percent(image),
                  kPercent);
    // A failed write is not tried again.
    const DiskResult result = disk.write_sectors(drive, at.track, at.head, kFirstSector, image.sectors_per_track, side);
    if (result.failed) {
      console.print("\n");
      stop_with_error(1306, "%02X writing disk; track=%d, head=%d, sect=%d", result.status * 256 + result.count,
                      at.track, at.head, kFirstSector);
    }
    at.advance(image, static_cast<std::int32_t>(side_size));
  }
  console.print("\nVLM1307I  All done.\n");
}

void verify_image(Context& context, DiskService& disk, const std::string& image_name,
                  const std::string& drive_operand) {
  Console& console = context.console;
  ImageFile image;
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

  constexpr StepNumbers kRetry{2108, 2109};
  const bool native = image.traits().has_header;
  // 2102 "unable to allocate sector buffer" was the allocation of this
  // buffer; a vector that cannot be had ends the program as any other
  // allocation does. It holds one track side of the image's format.
  std::vector<std::uint8_t> image_track(track_side_size(image));
  const std::span<std::uint8_t> image_side(image_track);
  std::uint16_t retry_total = 0;
  TrackText text(console, false);
  std::optional<Fixity> fixity;
  if (context.form->wants_hashes()) fixity.emplace();
  const std::uint32_t checksum = read_every_track_side(
      context, disk, drive, image, "VLM2107I  Verifying track=%02d, head=%1d    %02d%s done\r", kRetry, retry_total,
      text, [] {},
      [&](const TrackPosition& at, std::span<const std::uint8_t> disk_side) {
        read_image_side(console, image, image_side, at.data_offset, 2110);
        const auto difference = std::mismatch(disk_side.begin(), disk_side.end(), image_side.begin());
        if (difference.first != disk_side.end()) {
          console.print("\n");
          stop_with_error(2111, "comparing image at position %08lX[+%d]", static_cast<unsigned long>(at.data_offset),
                          static_cast<int>(difference.first - disk_side.begin()));
        }
        if (fixity) fixity->add(disk_side);
      });
  console.print("\n");

  if (native) {
    if (checksum != stored_checksum) {
      stop_with_error(2112, "file <%s> crc=%08lX, disk crc=%08lX", image.name.c_str(),
                      static_cast<unsigned long>(stored_checksum), static_cast<unsigned long>(checksum));
    }
    // "calcuated" is the program's own spelling, kept byte for byte.
    console.print("VLM2113I  calcuated CRC %08lX is OK.\n", static_cast<unsigned long>(checksum));
  }
  if (retry_total != 0) console.print("VLM2114I  %d retry(s) while reading from disk.\n", retry_total);
  hand_copied_record(context, image, native ? std::span<const std::uint8_t>(header) : std::span<const std::uint8_t>(),
                     checksum, fixity);
  // "verifyed" is the program's own spelling, kept byte for byte.
  console.print(native ? "VLM2115I  Velmar image verifyed. all done.\n" : "VLM2116I  IBM image verifyed. all done.\n");
}

}  // namespace velmar
