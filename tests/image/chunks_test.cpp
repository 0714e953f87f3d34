// The chunk loop of the dump and the conversions: the bytes move in large
// pieces, and what is printed, written and summed is what a transfer chunk
// by chunk gives, also when the source ends early or the destination fills
// up part way.
#include "image/chunks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/maint_fixtures.h"
#include "support/captured_console.h"
#include "support/native_header.h"

namespace velmar::testing {
namespace {

constexpr const char* kProgress = "VLM1912I  Writing at %08ld   %02d%s done\r";

struct SourceCase {
  const char* name;
  std::int32_t first;  // the run's first position, also its offset in the source
  std::int32_t end;
  std::int32_t available;  // the bytes the source holds from offset first on
  ChunkOutcome::Failure failure;
  std::int32_t moved;  // the bytes every output shows: whole chunks only
};
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

// A piece is kChunksPerPiece chunks; 1.2 MB ends in a chunk of 3,072 bytes.
const SourceCase kSourceCases[] = {
    {"WholeRunEndingInAShortChunk", 0, k1200, k1200, ChunkOutcome::Failure::None, k1200},
    {"PositionsCountedFromAnOffset", 84, 84 + k180, k180, ChunkOutcome::Failure::None, k180},
    {"SourceEndsInsideAChunk", 0, k1440, (kChunksPerPiece + 3) * 9216 + 100, ChunkOutcome::Failure::Read,
     (kChunksPerPiece + 3) * 9216},
    {"SourceEndsWhereAPieceEnds", 0, k1440, 2 * kChunksPerPiece * 9216, ChunkOutcome::Failure::Read,
     2 * kChunksPerPiece * 9216},
    {"SourceEndsInsideTheShortLastChunk", 0, k1200, k1200 - 2, ChunkOutcome::Failure::Read, 133 * 9216},
    {"SourceEmpty", 0, k360, 0, ChunkOutcome::Failure::Read, 0},
    {"NothingToMove", 84, 84, 0, ChunkOutcome::Failure::None, 0},
};

class ChunkLoopSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(ChunkLoopSource, MovesReportsAndSumsTheWholeChunksOnly) {
  const SourceCase& c = GetParam();
  TempDir dir;
  const Bytes data = pattern_data(c.available, 5);
  write_file(dir / "src.img", concat(Bytes(static_cast<std::size_t>(c.first), 0xEE), data));
  HostFile source = *HostFile::open((dir / "src.img").string(), FileMode::Read);
  HostFile destination = *HostFile::open((dir / "dst.img").string(), FileMode::Create);
  CapturedConsole captured;
  std::uint32_t sum = 0;

  const ChunkOutcome outcome = move_in_chunks(captured.console(), {.source = source,
                                                                   .source_offset = c.first,
                                                                   .first = c.first,
                                                                   .end = c.end,
                                                                   .total = c.end,
                                                                   .progress = kProgress,
                                                                   .destination = &destination,
                                                                   .checksum = &sum});

  const Bytes moved(data.begin(), data.begin() + c.moved);
  EXPECT_EQ(outcome.failure, c.failure);
  if (c.failure != ChunkOutcome::Failure::None) {
    EXPECT_EQ(outcome.position, c.first + c.moved);
  }
  EXPECT_EQ(captured.out(), progress_lines("VLM1912I  Writing at ", c.first, c.first + c.moved, c.end));
  EXPECT_EQ(read_file(dir / "dst.img"), moved);
  EXPECT_EQ(sum, checksum_of(moved));
}

INSTANTIATE_TEST_SUITE_P(Runs, ChunkLoopSource, ::testing::ValuesIn(kSourceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A destination that fills up at an exact byte: the chunks that arrived
// whole are reported, then the error names the first that did not, and the
// file holds every byte that arrived.

struct FullCase {
  const char* name;
  std::vector<std::string> arguments;
  bool native_source;
  std::int32_t size;
  std::int64_t limit;  // the bytes the destination may reach
  const char* progress;
  int number;
  int failed_chunk;
};
void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

const FullCase kFullCases[] = {
    {"ToNativeInsideTheFirstPiece",
     {"-r", "src.img", "dst.img"},
     false,
     k1440,
     84 + 5 * 9216 + 100,
     "VLM1912I  Writing at ",
     1911,
     5},
    {"ToNativeWhereAPieceEnds",
     {"-r", "src.img", "dst.img"},
     false,
     k1440,
     84 + 2 * kChunksPerPiece * 9216,
     "VLM1912I  Writing at ",
     1911,
     2 * kChunksPerPiece},
    {"ToNativeOneByteShort",
     {"-r", "src.img", "dst.img"},
     false,
     k1440,
     84 + k1440 - 1,
     "VLM1912I  Writing at ",
     1911,
     159},
    {"ToRawInsideTheSecondPiece",
     {"-w", "src.img", "dst.img"},
     true,
     k1200,
     (kChunksPerPiece + 6) * 9216 + 1,
     "VLM2008I  Writing at ",
     2007,
     kChunksPerPiece + 6},
    {"ToRawInsideTheShortLastChunk",
     {"-w", "src.img", "dst.img"},
     true,
     k1200,
     k1200 - 1,
     "VLM2008I  Writing at ",
     2007,
     133},
};

class ChunkLoopFullDestination : public ::testing::TestWithParam<FullCase> {};

TEST_P(ChunkLoopFullDestination, StopsAtTheFirstChunkNotWhollyWritten) {
  const FullCase& c = GetParam();
  TempDir dir;
  const Bytes data = pattern_data(c.size, 11);
  write_file(dir / "src.img", c.native_source ? native_image(data) : data);
  const RunResult result = run_cli_with_file_limit(c.arguments, dir.path(), c.limit);

  const std::int32_t reached = c.failed_chunk * 9216;
  char position[16];
  std::snprintf(position, sizeof position, "%08X", static_cast<unsigned>(reached));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_output(c.number, std::string("writing image file [dst.img] at position ") + position));
  EXPECT_TRUE(result.out.ends_with(progress_lines(c.progress, 0, reached, c.size) + "\n")) << result.out;
  EXPECT_EQ(progress_of(result.out).size(), static_cast<std::size_t>(c.failed_chunk));
  // The conversion that stopped keeps nothing of its destination.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"src.img"});
}

INSTANTIATE_TEST_SUITE_P(Writers, ChunkLoopFullDestination, ::testing::ValuesIn(kFullCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::testing
