// The shared part of the fuzz targets.
#include "harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <system_error>

#include "cli/driver.h"
#include "disk/disk_service.h"
#include "fat/entry.h"
#include "fat/extract.h"
#include "fat/layout.h"
#include "host/host_system.h"
#include "support/captured_console.h"
#include "support/cli.h"
#include "support/no_drives.h"

namespace velmar::fuzz {

namespace fs = std::filesystem;
using velmar::testing::MemoryHostSystem;

// Plain system calls: the streams of the library are far too slow for a
// megabyte per input under the sanitizers.
std::vector<std::uint8_t> read_whole(const fs::path& path) {
  std::vector<std::uint8_t> bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + path.string());
  std::uint8_t chunk[1 << 16];
  for (;;) {
    // A read may return less than a full chunk, so only a result of 0 ends the loop.
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0) fail("cannot read " + path.string());
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  close(fd);
  return bytes;
}

namespace {

// Compares whole path components, so /sandbox/work/out2 is not inside /sandbox/work/out, while a
// directory counts as inside itself. The test is purely lexical and does not resolve links or
// "..".
bool is_inside(const fs::path& path, const fs::path& directory) {
  const auto [end, _] = std::mismatch(directory.begin(), directory.end(), path.begin(), path.end());
  return end == directory.end();
}

constexpr const char* kCanaryText = "velmar fuzz canary: no run may change this file\n";

}  // namespace

// Aborting makes the fuzzer record the input as a crash. Callers rely on this not returning: they
// go on to use the descriptor or pointer they have just tested.
void fail(const std::string& what) {
  std::fprintf(stderr, "velmar fuzz check failed: %s\n", what.c_str());
  std::abort();
}

// The first byte selects and the rest is the image. The low seven bits, modulo the number of
// layouts, pick the layout and the top bit is mode_bit: 0x83 means index 3 with the bit set. The
// result is one static object, so the next call overwrites what an earlier reference shows.
const FuzzImage& image_from_input(const std::uint8_t* data, std::size_t size) {
  static FuzzImage image;
  const std::uint8_t selector = size > 0 ? data[0] : 0;
  image.layout = &image_layouts[(selector & 0x7F) % image_layouts.size()];
  image.mode_bit = (selector & 0x80) != 0;
  const std::size_t length = static_cast<std::size_t>(image.layout->length);
  // Input past the layout's length is ignored. An input of zero or one byte gives an image of
  // zeros.
  const std::size_t given = size > 1 ? std::min(size - 1, length) : 0;
  image.bytes.resize(length);
  std::copy_n(data + std::min<std::size_t>(size, 1), given, image.bytes.begin());
  // The buffer still holds the previous input, and resize clears only elements it adds, so the
  // tail must be zeroed for a run to depend on its own input alone.
  std::fill(image.bytes.begin() + static_cast<std::ptrdiff_t>(given), image.bytes.end(), std::uint8_t{0});
  return image;
}

// The inverse of the selector decoding in image_from_input, for the first layout of this length.
// It holds while the index stays below 128, where the mode bit begins.
std::uint8_t selector_byte(std::int32_t length, bool mode_bit) {
  for (std::size_t i = 0; i < image_layouts.size(); ++i) {
    if (image_layouts[i].length == length) return static_cast<std::uint8_t>(i | (mode_bit ? 0x80 : 0));
  }
  fail("no layout of length " + std::to_string(length));
}

// Sets up what lasts across inputs: the base directory, cwd/ and the canary. The work directory is
// left to prepare(), which makes it anew for each input.
Sandbox::Sandbox() : memory_(std::make_unique<MemoryHostSystem>()), memory_scope_(*memory_) {
  base_ = "/sandbox";
  work_ = base_ / "work";
  cwd_ = base_ / "cwd";
  canary_ = base_ / "canary";
  image_ = work_ / "A.IMG";
  const std::string canary_text = kCanaryText;
  memory_canary_ = std::make_shared<const std::vector<std::uint8_t>>(canary_text.begin(), canary_text.end());
  if (!memory_->add_directory(base_) || !memory_->add_directory(cwd_) || !memory_->add_file(canary_, memory_canary_) ||
      !memory_->set_working_directory(cwd_)) {
    fail("cannot make the sandbox in memory");
  }
}

Sandbox::~Sandbox() = default;

fs::path Sandbox::prepare(const std::vector<std::uint8_t>& image) {
  // Removal comes first because the old file shares memory_image_; while the host holds it, the
  // use count below would stay above one.
  memory_->remove(work_);
  // The image's buffer is used again once the host has let go of it: a
  // fresh megabyte for every input would cost more than the run itself.
  if (!memory_image_ || memory_image_.use_count() > 1) {
    // Another holder, such as a caller keeping the result of file_bytes, retains the old buffer
    // unchanged.
    memory_image_ = std::make_shared<std::vector<std::uint8_t>>();
  }
  // This buffer is both the file's content and the reference check_after_run compares with.
  memory_image_->assign(image.begin(), image.end());
  if (!memory_->add_directory(work_) || !memory_->add_file(image_, memory_image_)) {
    fail("cannot prepare the work directory in memory");
  }
  return image_;
}

// prepare() does not empty planted_, so inputs with links must end here, or the next one's check
// would excuse stale paths.
void Sandbox::clear_work() {
  memory_->remove(work_);
  planted_.clear();
}

// Links marked true lead to elsewhere/, the others to elsewhere/nowhere, which does not exist. A
// run that writes through a link is caught either way: a new file in elsewhere/ is not in
// planted_, and KEEP existed before the run. The directories that are to hold the links must be
// made first.
void Sandbox::plant_links(const std::vector<std::pair<fs::path, bool>>& links) {
  elsewhere_ = work_ / "elsewhere";
  if (!memory_->add_directory(elsewhere_) || !memory_->add_file(elsewhere_ / "KEEP", std::vector<std::uint8_t>{'k'})) {
    fail("cannot make elsewhere/ in memory");
  }
  planted_ = {elsewhere_, elsewhere_ / "KEEP"};
  for (const auto& [path, to_directory] : links) {
    // A name met twice (two entries of one name) is planted once.
    if (planted_.contains(path)) continue;
    if (!memory_->add_symbolic_link(path, (to_directory ? elsewhere_ : elsewhere_ / "nowhere").string())) {
      fail("cannot plant the link " + path.string());
    }
    planted_.insert(path);
  }
}

fs::path Sandbox::make_directory(const std::string& name) {
  const fs::path path = work_ / name;
  if (!memory_->add_directory(path)) fail("cannot make " + path.string() + " in memory");
  return path;
}

std::shared_ptr<const std::vector<std::uint8_t>> Sandbox::file_bytes(const fs::path& path) const {
  auto bytes = memory_->contents(path);
  if (!bytes) fail("no file " + path.string() + " in memory");
  return bytes;
}

// Runs the program in-process and checks what holds for every run: no file left open, and a status
// of 0 or 1 with matching error text. It also records the state that check_after_run needs, so
// that check belongs after a run and before the next.
RunOutcome Sandbox::run(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"velmar"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());

  // A relative path that the program should not have made would land in
  // cwd/, where the check finds it.
  files_before_run_.clear();
  // Files are remembered by inode, not by path, so a write is still recognised if the file was
  // renamed.
  memory_->visit(base_, [&](const std::string& path, HostFileType type) {
    if (type == HostFileType::Regular) files_before_run_.insert(*memory_->inode_of(path));
  });
  // Drops the changes made while preparing, which would otherwise be blamed on the run.
  memory_->clear_changes();
  if (!memory_->set_working_directory(cwd_)) fail("cannot enter " + cwd_.string());
  RunOutcome outcome;
  {
    velmar::testing::CapturedConsole captured;
    velmar::testing::NoDrives disk;
    outcome.status = run_velmar(argv, captured.console(), disk);
    outcome.out = captured.out();
    outcome.err = captured.err();
  }
  if (memory_->open_count() != 0) fail("a run left files open");

  if (outcome.status == 0) {
    if (!outcome.err.empty()) fail("status 0 with text on standard error: " + outcome.err);
  } else if (outcome.status == 1) {
    const std::string usage = velmar::testing::kUsage;
    const std::string& text = outcome.err;
    // The fixed start is 3 + 4 + 10 = 17 characters: "VLM", four digits and "E  Error: ". The size
    // test must stay first, since it guarantees that the positions exist and that the subtraction
    // for the tail cannot wrap.
    const bool shaped = text.size() > 17 + usage.size() && text.compare(0, 3, "VLM") == 0 &&
                        std::all_of(text.begin() + 3, text.begin() + 7, [](char c) { return c >= '0' && c <= '9'; }) &&
                        text.compare(7, 10, "E  Error: ") == 0 &&
                        text.compare(text.size() - usage.size() - 2, usage.size() + 2, ".\n" + usage) == 0;
    if (!shaped) fail("status 1 without one error line and the usage: " + text);
  } else {
    fail("exit status " + std::to_string(outcome.status));
  }
  return outcome;
}

// Checks contents, then the change log, then the tree. With an empty destination no new path is
// allowed anywhere under base_; otherwise new files and directories may appear inside the
// destination only.
void Sandbox::check_after_run(bool image_may_change, const fs::path& destination) const {
  const auto canary = memory_->contents(canary_);
  // Equal pointers mean the same buffer, which spares comparing the bytes; the image test below
  // does likewise.
  if (!canary || (canary != memory_canary_ && *canary != *memory_canary_)) fail("the canary file changed");
  HostStatus status;
  if (!memory_->status_at(kWorkingDirectory, image_, false, status) || status.type != HostFileType::Regular) {
    fail("the image is no longer a regular file");
  }
  const auto now = memory_->contents(image_);
  if (now->size() != memory_image_->size()) fail("the image changed its length");
  if (!image_may_change && now != memory_image_ && *now != *memory_image_) fail("the image changed");

  const std::uint64_t image_inode = *memory_->inode_of(image_);
  for (const MemoryHostSystem::Change& change : memory_->changes()) {
    // The log also catches a write that leaves the bytes as they were, which comparing contents
    // would miss. New files are not in files_before_run_ and are left to the walk below. Even when
    // the image may change, truncating it fails.
    const bool rewrites =
        change.kind == MemoryHostSystem::ChangeKind::Write || change.kind == MemoryHostSystem::ChangeKind::Truncate;
    if (!rewrites || !files_before_run_.contains(change.inode)) continue;
    if (image_may_change && change.inode == image_inode && change.kind == MemoryHostSystem::ChangeKind::Write) {
      continue;
    }
    fail("a file that existed before the run was written to (inode " + std::to_string(change.inode) + ")");
  }

  memory_->visit(base_, [&](const std::string& name, HostFileType type) {
    const fs::path path = name;
    if (path == canary_ || path == cwd_ || path == work_ || path == image_) return;
    // The links planted, and the one file they lead to, whose bytes the
    // check of files written above guards.
    if (planted_.contains(path)) return;
    // Planted links are excused before this point because they lie inside the destination without
    // being plain files or directories.
    if (!destination.empty() && is_inside(path, destination)) {
      if (type != HostFileType::Directory && type != HostFileType::Regular) {
        fail("not a plain file or directory in the destination: " + path.string());
      }
      return;
    }
    fail("a file outside the destination: " + path.string());
  });
}

namespace {

// The links one input meets in its destination, chosen from its bytes:
// none for one input in two; else the image's own host directory as a
// link, or that directory with a link in place of each name of the root
// directory's first block.
std::vector<std::pair<fs::path, bool>> links_to_plant(const FuzzImage& input, const fs::path& destination,
                                                      const std::uint8_t* data, std::size_t size) {
  // An FNV-1a hash of at most the first 64 bytes. The choice depends on the input alone, so a
  // failing input plants the same links when it is run again.
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 64); ++i) hash = (hash ^ data[i]) * 16777619u;
  const fs::path image_directory = destination / "A.IMG";
  // Remainder 0 links the image's directory itself, to a directory or to nothing by bit 8; 1 goes
  // on to the names in the root; 2 and 3 plant nothing.
  switch (hash % 4) {
    case 0: return {{image_directory, (hash >> 8) % 2 == 0}};
    case 1: break;
    default: return {};
  }
  std::vector<std::pair<fs::path, bool>> links;
  // The root where the volume's layout puts it.
  ImageFile record;
  record.length = input.layout->length;
  record.kind = input.layout->kind;
  record.root_offset = input.layout->root_offset;
  record.cluster_base = input.layout->cluster_base;
  record.cluster_size = input.layout->cluster_size;
  // data_offset() is where the volume starts in the image, so a native image's header is skipped.
  const auto boot = std::span(input.bytes).subspan(static_cast<std::size_t>(record.data_offset()), kParameterBlockSize);
  const auto root = static_cast<std::size_t>(volume_layout(record, boot).root_offset);
  // At most 16 entries of 32 bytes are read. The boot sector comes from the input, so the bound on
  // the image's size is needed for a root that lies near or past its end.
  for (std::size_t at = root; at + kEntrySize <= std::min(input.bytes.size(), root + 512); at += kEntrySize) {
    const DirectoryEntry entry = read_directory_entry(std::span(input.bytes).subspan(at, kEntrySize));
    // This drops free entries, which start with 0, and deleted ones, which start with 0xE5. A free
    // entry does not end the loop, so names after it still get links.
    if (entry.name[0] <= ' ' || entry.name[0] >= 0x7F || entry.is_dot_entry()) continue;
    std::string name;
    append_entry_name(entry, name);
    // The kinds alternate: the first link leads to the directory, the second to nothing, and so
    // on.
    links.emplace_back(image_directory / host_name_for(name), links.size() % 2 == 0);
  }
  return links;
}

}  // namespace

// Newline is the one control byte allowed; tab and carriage return fail. The cast to unsigned
// keeps bytes from 0x80 up, as in code-page names, from looking negative and so below 0x20.
void check_no_control_bytes(const std::string& text) {
  const auto control = std::find_if(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\n') || byte == 0x7F;
  });
  if (control != text.end()) {
    fail("a control byte " + std::to_string(static_cast<unsigned char>(*control)) + " printed: " + text);
  }
}

void fuzz_extraction(Sandbox& sandbox, const char* option, const std::uint8_t* data, std::size_t size) {
  const FuzzImage& input = image_from_input(data, size);
  const auto image = sandbox.prepare(input.bytes);
  const auto destination = sandbox.make_directory("out");
  const auto links = links_to_plant(input, destination, data, size);
  // Links for single names need out/A.IMG to exist before they are planted. When the link is A.IMG
  // itself, making that directory would take its place.
  if (!links.empty() && links.front().first.parent_path() != destination) sandbox.make_directory("out/A.IMG");
  if (!links.empty()) sandbox.plant_links(links);
  const int runs = input.mode_bit ? 2 : 1;
  for (int run = 0; run < runs; ++run) {
    std::vector<std::string> arguments = {option, image.string(), destination.string()};
    // By the second run the files of the first are among those that existed before, so
    // check_after_run fails if one of them is written to again.
    if (run == 1) arguments.insert(arguments.begin(), "-n");
    check_no_control_bytes(sandbox.run(arguments).out);
    sandbox.check_after_run(false, destination);
  }
  sandbox.clear_work();
}

}  // namespace velmar::fuzz
