// What every fuzz target shares: turning the fuzzer's bytes into an image
// file of one of the recognised lengths, a sandbox directory on a host held
// in memory in which the program runs, a run of the driver in this process,
// and the checks that hold after every run whatever the image held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "image/image_file.h"
#include "support/memory_host.h"

namespace velmar::fuzz {

// The input's first byte chooses the length (its low seven bits, modulo
// 12) and one mode bit for the target (its top bit); the rest is the
// image's first bytes, cut at the chosen length or padded with zeros.
// Seed files can so hold only the start of an image.
struct FuzzImage {
  const ImageLayout* layout = nullptr;
  bool mode_bit = false;
  std::vector<std::uint8_t> bytes;
};
// The image is valid until the next call: its buffer is used again, so
// that no input costs a fresh megabyte.
const FuzzImage& image_from_input(const std::uint8_t* data, std::size_t size);

// The first byte of an input that chooses the layout of the given length
// and mode bit; make_seeds writes it in front of each seed.
std::uint8_t selector_byte(std::int32_t length, bool mode_bit);

struct RunOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A directory of a host held in memory behind the host seam, set as the
// process's host while the sandbox lives: every call of the program stays
// in this process and every change it makes is recorded.
//   canary    a file that no run may change
//   cwd/      the working directory of every run; it stays empty
//   work/     made fresh for each input: the image, the destination
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& work() const { return work_; }
  // Clears work/ and writes the image into it as work/A.IMG.
  std::filesystem::path prepare(const std::vector<std::uint8_t>& image);
  // Removes work/ from the host in memory, so that what an input made is
  // freed within the input: libFuzzer runs an input again, looking for a
  // leak, when it ends with more allocations than it began with.
  void clear_work();
  // A fresh empty directory work/<name>.
  std::filesystem::path make_directory(const std::string& name);

  // Runs velmar (arguments without the program name) in this process with
  // a disk service that has no drives, and checks the shape of what it
  // printed: exit status 0 with nothing on standard error, or status 1
  // with one error line and the usage text.
  RunOutcome run(const std::vector<std::string>& arguments);

  // After a run: the canary is as it was, cwd/ is empty, the image is as
  // prepared (unless image_may_change), and nothing but the image exists
  // in work/ outside the destination (when one is given). Everything under
  // the destination is a plain directory or a regular file. No file that
  // existed before the run was written to (but the image, when it may
  // change).
  void check_after_run(bool image_may_change, const std::filesystem::path& destination = {}) const;

  // Plants symbolic links in the destination before a run:
  // work/elsewhere/ (a directory holding one file) is where they
  // lead, or nowhere. Each path is a link's path; a link's target is
  // elsewhere/ when to_directory, else a name that does not exist. The
  // checks after a run take the links and elsewhere/ as they were put, and
  // fail when anything was written through one (elsewhere/ gaining or
  // changing a file). Needs the destination's parents to exist.
  void plant_links(const std::vector<std::pair<std::filesystem::path, bool>>& links);

  // The whole content of a file of the sandbox (the file's own bytes, not a
  // copy).
  std::shared_ptr<const std::vector<std::uint8_t>> file_bytes(const std::filesystem::path& path) const;

 private:
  std::unique_ptr<velmar::testing::MemoryHostSystem> memory_;
  ScopedHostSystem memory_scope_;
  std::shared_ptr<std::vector<std::uint8_t>> memory_image_;
  std::shared_ptr<const std::vector<std::uint8_t>> memory_canary_;
  // The files of the host in memory before the run, by inode.
  std::set<std::uint64_t> files_before_run_;
  // What plant_links put in place for the current input.
  std::set<std::filesystem::path> planted_;
  std::filesystem::path elsewhere_;
  std::filesystem::path base_;
  std::filesystem::path work_;
  std::filesystem::path cwd_;
  std::filesystem::path canary_;
  std::filesystem::path image_;
};

// One input of the extraction targets: the command option (-x or -a) runs
// on the image into a fresh destination, twice into the same one when the
// input's mode bit is set (so that the second run meets every name taken),
// and each run is checked as check_after_run does. One input in two meets
// links planted in the destination first: in place of the image's own
// directory, or of the names of its root directory's entries, leading to a
// directory outside the destination or nowhere. Nothing may be written
// through them.
// The second run is under -n (long names and code-page names): its names
// differ from the first run's only where the volume holds long names or
// code-page letters. No run prints a byte that could steer a terminal.
void fuzz_extraction(Sandbox& sandbox, const char* option, const std::uint8_t* data, std::size_t size);

// Fails when printed text holds a control byte other than the line feed,
// or DEL: no name of a volume may reach the terminal as one.
void check_no_control_bytes(const std::string& text);

// The whole content of a file of the real host.
std::vector<std::uint8_t> read_whole(const std::filesystem::path& path);

// Prints the reason and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(const std::string& what);

}  // namespace velmar::fuzz
