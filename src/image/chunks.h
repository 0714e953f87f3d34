// The one chunk loop of the commands on image files: a run of an image's
// bytes taken in chunks of 9,216 bytes, each folded into a checksum if
// asked, copied to a destination if there is one, and reported with a
// progress line. The bytes move in large pieces; what is printed is what
// a chunk-by-chunk transfer prints, also when a read or a write stops part
// way.
#pragma once

#include <cstdint>

#include "base/console.h"
#include "host/host_file.h"
#include "run/fixity.h"

namespace velmar {

// One step of a chunked transfer: 18 sectors of 512 bytes.
inline constexpr std::int32_t kChunkSize = 9216;

// The chunks moved by one read and one write: 72 KiB, twenty pieces for a
// 1.44 MB image instead of 160 chunks, and small enough that a piece stays
// in the processor's cache from its read through its checksum to its write
// (larger pieces measured slower).
inline constexpr std::int32_t kChunksPerPiece = 8;

struct ChunkRun {
  HostFile& source;
  // Where the run's first byte lies in the source.
  std::int64_t source_offset;
  // Positions as the progress lines count them: the first byte's, the one
  // after the last byte, and the position that is 100 %.
  std::int32_t first;
  std::int32_t end;
  std::int32_t total;
  // Printed after each chunk with the position reached, the percentage and
  // the percent sign.
  const char* progress;
  // Written at its current offset, chunk after chunk; none for a run that
  // only reads.
  HostFile* destination = nullptr;
  // The running data checksum the chunks are folded into, if any.
  std::uint32_t* checksum = nullptr;
  // The fixity hashes the chunks are added to, if any.
  Fixity* fixity = nullptr;
};

// Where a run stopped: the first chunk that did not come whole from the
// source, or did not arrive whole in the destination.
struct ChunkOutcome {
  enum class Failure { None, Read, Write };
  Failure failure = Failure::None;
  std::int32_t position = 0;  // the start of that chunk
};

// Moves the run. Every chunk before the one that failed has been read,
// written and reported; the failed one is not reported, and the caller ends
// the progress line and stops with its own message.
ChunkOutcome move_in_chunks(Console& console, const ChunkRun& run);

}  // namespace velmar
