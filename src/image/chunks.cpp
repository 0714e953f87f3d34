// The chunk loop: large pieces read and written, judged chunk by chunk.
#include "image/chunks.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "base/fatal.h"
#include "image/checksum.h"

namespace velmar {

namespace {

// The percentage of a progress line, in 32-bit integer arithmetic.
int percent_of(std::int32_t position, std::int32_t total) {
  return static_cast<int>(static_cast<std::int32_t>(position * 100) / total);
}

// The bytes of the whole chunks among the first count bytes of a piece of
// piece_length bytes. A piece begins at a chunk's start; only the run's
// last chunk may be shorter than the others, and it ends the last piece.
std::int32_t whole_chunks(std::int32_t piece_length, std::int64_t count) {
  if (count >= piece_length) return piece_length;
  return static_cast<std::int32_t>(std::max<std::int64_t>(count, 0) / kChunkSize) * kChunkSize;
}

// The progress lines of the chunks from position from up to position to.
void report_chunks(Console& console, const ChunkRun& run, std::int32_t from, std::int32_t to) {
  for (std::int32_t position = from; position < to;) {
    position += std::min(kChunkSize, run.end - position);
    console.print(run.progress, static_cast<long>(position), percent_of(position, run.total), kPercent);
  }
}

}  // namespace

ChunkOutcome move_in_chunks(Console& console, const ChunkRun& run) {
  // A failed write is placed by the offset the destination reached. Where
  // the offset cannot be told (a pipe), every write is one chunk, so that
  // the one that fails is the chunk that did not arrive whole.
  std::int64_t written_to = run.destination != nullptr ? run.destination->tell() : 0;
  const std::int32_t piece_size = written_to < 0 ? kChunkSize : kChunksPerPiece * kChunkSize;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::clamp(run.end - run.first, 0, piece_size)));

  for (std::int32_t position = run.first; position < run.end;) {
    const std::int32_t piece_length = std::min(piece_size, run.end - position);
    const auto piece = std::span<std::uint8_t>(buffer).first(static_cast<std::size_t>(piece_length));
    const std::size_t got = run.source.read_at(run.source_offset + (position - run.first), piece);
    // Of a piece that did not come whole, the whole chunks go on as they
    // would have one by one; the chunk that broke off is not written.
    const std::int32_t whole = whole_chunks(piece_length, static_cast<std::int64_t>(got));
    const auto data = piece.first(static_cast<std::size_t>(whole));
    if (run.destination != nullptr) {
      if (!run.destination->write(data)) {
        const std::int32_t arrived = written_to < 0 ? 0 : whole_chunks(whole, run.destination->tell() - written_to);
        report_chunks(console, run, position, position + arrived);
        return {ChunkOutcome::Failure::Write, position + arrived};
      }
      if (written_to >= 0) written_to += whole;
    }
    if (run.checksum != nullptr) image_checksum(*run.checksum, data);
    if (run.fixity != nullptr) run.fixity->add(data);
    report_chunks(console, run, position, position + whole);
    if (whole < piece_length) return {ChunkOutcome::Failure::Read, position + whole};
    position += piece_length;
  }
  return {};
}

}  // namespace velmar
