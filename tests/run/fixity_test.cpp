// The fixity hashes taken on threads: every answer the digests of its own
// bytes, in the order asked, whatever the threads took first.
#include "run/fixity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace velmar {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
  return bytes;
}

// The digests the work is checked against are Fixity's, which the known
// answers below hold.
TEST(Fixity, KnownAnswers) {
  const std::string abc = "abc";
  const FixityDigests digests =
      Fixity::of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
  EXPECT_EQ(digests.md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(digests.sha1, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(digests.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const FixityDigests none = Fixity::of({});
  EXPECT_EQ(none.md5, "d41d8cd98f00b204e9800998ecf8427e");
}

struct WorkCase {
  const char* name;
  // The sizes of the runs asked for; each cut into pieces of at most
  // piece bytes (0: one piece).
  std::vector<std::size_t> sizes;
  std::size_t piece;
};

void PrintTo(const WorkCase& c, std::ostream* os) { *os << c.name; }

class FixityWorkCases : public ::testing::TestWithParam<WorkCase> {};

TEST_P(FixityWorkCases, AnswersEachRunInOrder) {
  const WorkCase& c = GetParam();
  std::vector<Bytes> runs;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) runs.push_back(pattern(c.sizes[i], static_cast<std::uint8_t>(i)));
  FixityWork work;
  for (const Bytes& run : runs) {
    std::vector<std::span<const std::uint8_t>> pieces;
    const std::size_t step = c.piece == 0 ? run.size() : c.piece;
    for (std::size_t at = 0; at < run.size(); at += step) {
      pieces.push_back(std::span<const std::uint8_t>(run).subspan(at, std::min(step, run.size() - at)));
    }
    work.add(std::move(pieces));
  }
  const std::vector<FixityDigests> answers = work.finish();
  ASSERT_EQ(answers.size(), runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const FixityDigests expected = Fixity::of(runs[i]);
    EXPECT_EQ(answers[i].md5, expected.md5) << "run " << i;
    EXPECT_EQ(answers[i].sha1, expected.sha1) << "run " << i;
    EXPECT_EQ(answers[i].sha256, expected.sha256) << "run " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FixityWorkCases,
    ::testing::Values(WorkCase{"none", {}, 0}, WorkCase{"one_empty_run", {0}, 0},
                      // An image's data (its three digests apart) before
                      // many small files, as a listing asks.
                      WorkCase{"image_then_files", {1474560, 300, 2500, 0, 9000, 512, 6000, 1, 70000}, 0},
                      WorkCase{"files_in_cluster_pieces", {300, 2500, 9000, 65536, 1024}, 512},
                      WorkCase{"large_runs_in_pieces", {300000, 600000, 256 * 1024}, 4096},
                      WorkCase{"many_small_runs", std::vector<std::size_t>(400, 777), 0}),
    [](const ::testing::TestParamInfo<WorkCase>& info) { return std::string(info.param.name); });

TEST(FixityWork, KeepsBytesHandedOver) {
  auto bytes = std::make_shared<Bytes>(pattern(5000, 7));
  const FixityDigests expected = Fixity::of(*bytes);
  FixityWork work;
  work.add(std::shared_ptr<const Bytes>(std::move(bytes)));
  const std::vector<FixityDigests> answers = work.finish();
  ASSERT_EQ(answers.size(), 1U);
  EXPECT_EQ(answers[0].sha256, expected.sha256);
}

// Work asked again after a finish starts a new list; work left unfinished
// (a walk stopped by an error) is dropped as the threads are joined.
TEST(FixityWork, FinishesInRoundsAndStopsUnfinished) {
  const Bytes image = pattern(1474560, 3);
  const Bytes file = pattern(4096, 9);
  {
    FixityWork work;
    work.add({std::span<const std::uint8_t>(file)});
    ASSERT_EQ(work.finish().size(), 1U);
    work.add({std::span<const std::uint8_t>(image)});
    work.add({std::span<const std::uint8_t>(file)});
    const std::vector<FixityDigests> second = work.finish();
    ASSERT_EQ(second.size(), 2U);
    EXPECT_EQ(second[1].md5, Fixity::of(file).md5);
    EXPECT_EQ(second[0].md5, Fixity::of(image).md5);
  }
  for (int round = 0; round < 20; ++round) {
    FixityWork work;
    work.add({std::span<const std::uint8_t>(image)});
    for (int i = 0; i < 50; ++i) work.add({std::span<const std::uint8_t>(file)});
  }
}

}  // namespace
}  // namespace velmar
