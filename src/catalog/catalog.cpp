// The image catalogue: a breadth-first walk over a host directory tree
// that prints one line per file from its native header (-l) or lists the
// contents of every image in it (-m).
#include "catalog/catalog.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/fatal.h"
#include "fat/fat.h"
#include "host/host_directory.h"
#include "host/host_file.h"
#include "host/host_system.h"
#include "image/image_file.h"
#include "image/image_record.h"

namespace velmar {

namespace {

// A directory still to be scanned: its path, and the directory it was
// found in, held open while room allows, so that it opens in one step
// however deep it lies.
struct QueuedDirectory {
  std::string path;
  std::shared_ptr<const HostDirectory> parent;
  std::string name;
};

// Directories held open for the children waiting in the queue. A breadth
// first walk needs few at a time; a tree far wider than this opens the
// rest of its directories by their paths.
constexpr int kMostHeldParents = 64;

// The walk of one run: the form and the directories still to be
// scanned. A directory leaves the queue when its scan begins, so memory
// follows the breadth of the tree, not its size.
struct Catalogue {
  Context& context;
  CatalogueForm form;
  // Before the queue: the queue's entries count it down as they go.
  int held_parents = 0;
  std::deque<QueuedDirectory> queue;
};

// Whether a directory was named by the user (a link to it is followed) or
// found by the walk (a link is never descended).
enum class DirectoryOrigin { Operand, Queued };

// The threads the catalogue lists a directory's files on: one per
// processor the run may use, up to 16; one for a directory of one file, for
// a host that a test stands in for (its doubles take one call at a time),
// and for a record form whose records follow from those before them.
unsigned catalogue_threads(const Context& context, std::size_t files) {
  if (files < 2 || &host_system() != &posix_host_system()) return 1;
  if (context.form != nullptr && !context.form->forks()) return 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  const int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  constexpr int kMostThreads = 16;
  return static_cast<unsigned>(std::clamp(usable, 1, kMostThreads));
}

// One image's output, made in memory, and the error that stopped it.
struct ImageOutput {
  std::string text;
  std::exception_ptr error;
};

// Runs list with a context of its own whose console (and record form)
// write into memory.
template <typename List>
ImageOutput image_output(const Context& context, List&& list) {
  ImageOutput output;
  char* bytes = nullptr;
  std::size_t size = 0;
  {
    // Closed before its bytes are read: the close puts the last of them
    // in place and sets size.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> memory(open_memstream(&bytes, &size), &std::fclose);
    if (!memory) {
      output.error = std::make_exception_ptr(std::bad_alloc());
      return output;
    }
    Console console(memory.get(), stderr);
    std::unique_ptr<OutputForm> form = context.form != nullptr ? context.form->fork(console) : nullptr;
    if (form) console.set_lines(form->console_lines());
    Context own{console, context.options, form.get()};
    try {
      list(own);
    } catch (...) {
      output.error = std::current_exception();
    }
    console.set_lines(nullptr);
    console.flush();
  }
  const std::unique_ptr<char, void (*)(void*)> held(bytes, &std::free);
  output.text.assign(bytes, size);
  return output;
}

std::string search_pattern(const std::optional<std::string>& directory) { return join_host_path(directory, "*.*"); }

[[noreturn]] void stop_unlistable(const std::optional<std::string>& directory) {
  stop_with_error(6101, "the path <%s> does not exist", search_pattern(directory).c_str());
}

// Opens the directory for its search; a failure is 6101 with the pattern.
HostDirectory open_search(const std::optional<std::string>& directory, DirectoryOrigin origin,
                          const HostDirectory* parent, const std::string& name) {
  const LastLink last = origin == DirectoryOrigin::Queued ? LastLink::Refuse : LastLink::Follow;
  std::optional<HostDirectory> opened = parent != nullptr ? HostDirectory::open_at(*parent, name, last)
                                                          : HostDirectory::open(directory ? *directory : ".", last);
  if (!opened) stop_unlistable(directory);
  return std::move(*opened);
}

// Reads the first 84 bytes of the file into header; the file is opened
// once and closed before the return. nullopt when the name no longer
// leads to a regular file: such an entry is passed over like any other.
std::optional<HeaderFault> read_catalogue_header(const HostDirectory& directory, const std::string& name,
                                                 std::span<std::uint8_t> header) {
  std::optional<HostFile> file = HostFile::open_at(directory, name, FileMode::Read);
  if (!file) return errno == EISDIR ? std::nullopt : std::optional(HeaderFault::FileOpen);
  // The length is only asked for, never used: it comes from the file's
  // status, without reading the file. A regular file just opened has had
  // its status taken by its open, and stands at its start.
  if (!file->untouched_length()) {
    const std::optional<HostStatus> status = file->status();
    if (!status) return HeaderFault::SeekEnd;
    if (status->type != HostFileType::Regular) return std::nullopt;
    if (status->size < 0) return HeaderFault::EndPosition;
    if (!file->seek(0)) return HeaderFault::SeekStart;
  }
  if (!file->read_exactly(header.first(kHeaderSize))) return HeaderFault::ReadHeader;
  return HeaderFault::None;
}

// What the catalogue shows of one file of the directory: its -l line, or
// the contents of the image it holds.
void list_file(Context& context, CatalogueForm form, const std::optional<std::string>& directory,
               const HostDirectory& opened, const std::string& name) {
  if (form == CatalogueForm::ImageLines) {
    std::array<std::uint8_t, kHeaderSize> header{};
    const std::optional<HeaderFault> fault = read_catalogue_header(opened, name, header);
    if (fault) context.form->image(catalogue_image_record(join_host_path(directory, name), name, *fault, header));
    return;
  }
  // Opened relative to its directory, as -l opens it: at any depth, in one
  // step.
  list_catalogue_contents(context, join_host_path(directory, name), HostFile::open_at(opened, name, FileMode::Read));
}

// Lists the files of a directory: one after the other, or, where the run
// may use several processors, on as many threads, each image's output
// made in memory and written in the files' order. A fatal error stops the
// run after the output of the files before it and its own, as one after
// the other.
void list_files(Catalogue& catalogue, const std::optional<std::string>& directory, const HostDirectory& opened,
                std::span<const std::string* const> files) {
  Context& context = catalogue.context;
  const unsigned threads = catalogue_threads(context, files.size());
  if (threads <= 1) {
    for (const std::string* name : files) list_file(context, catalogue.form, directory, opened, *name);
    return;
  }
  // In batches, so that the output goes on while the tree is read and
  // memory follows the batch, not the directory.
  const std::size_t batch_size = std::size_t{threads} * 16;
  std::vector<ImageOutput> outputs;
  for (std::size_t first = 0; first < files.size(); first += batch_size) {
    const std::size_t count = std::min(batch_size, files.size() - first);
    outputs.assign(count, {});
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t i = next++; i < count; i = next++) {
        outputs[i] = image_output(
            context, [&](Context& own) { list_file(own, catalogue.form, directory, opened, *files[first + i]); });
      }
    };
    std::vector<std::jthread> workers;
    for (unsigned t = 1; t < std::min<std::size_t>(threads, count); ++t) workers.emplace_back(work);
    work();
    workers.clear();
    for (ImageOutput& output : outputs) {
      if (record_form_chosen(context)) {
        context.console.write_form(output.text);
      } else {
        context.console.write(output.text);
      }
      if (output.error) std::rethrow_exception(output.error);
    }
  }
}

void list_image_directory(Catalogue& catalogue, const std::optional<std::string>& directory, DirectoryOrigin origin,
                          const HostDirectory* parent = nullptr, const std::string& name = {}) {
  if (directory && catalogue.form == CatalogueForm::ImageLines) {
    DirectoryRecord heading;
    heading.path = join_host_path(directory, "");
    heading.listing = Listing::Images;
    catalogue.context.form->begin_directory(heading);
  }
  auto opened = std::make_shared<HostDirectory>(open_search(directory, origin, parent, name));
  const std::optional<std::vector<SortedEntry>> entries = opened->sorted_entries();
  // A directory that fails part way through its listing is not shown as
  // complete.
  if (!entries) stop_unlistable(directory);

  // Shared with the subdirectories it queues while room allows; the count
  // goes down when the last of them has been scanned.
  std::shared_ptr<const HostDirectory> held;
  const auto hold = [&]() -> std::shared_ptr<const HostDirectory> {
    if (!held && catalogue.held_parents < kMostHeldParents) {
      ++catalogue.held_parents;
      int& count = catalogue.held_parents;
      held = std::shared_ptr<const HostDirectory>(opened.get(),
                                                  [kept = opened, &count](const HostDirectory*) { --count; });
    }
    return held;
  };
  // The files of the directory, in its order; listed after the loop, which
  // only queues the subdirectories.
  std::vector<const std::string*> files;
  for (const SortedEntry& entry : *entries) {
    if (entry.kind == EntryKind::Other) continue;
    if (entry.kind == EntryKind::Directory) {
      // A directory whose name begins with "." is ignored (on a POSIX host
      // these are hidden directories).
      if (entry.name.front() != '.') {
        catalogue.queue.push_back({join_host_path(directory, entry.name), hold(), entry.name});
      }
      continue;
    }
    // A file still being written under a temporary name is no image yet.
    if (is_temporary_file_name(entry.name)) continue;
    files.push_back(&entry.name);
  }
  list_files(catalogue, directory, *opened, files);
}

// Scans every queued directory, those queued on the way included.
void list_queued_directories(Catalogue& catalogue) {
  while (!catalogue.queue.empty()) {
    QueuedDirectory next = std::move(catalogue.queue.front());
    catalogue.queue.pop_front();
    const std::optional<std::string> directory = std::move(next.path);
    list_image_directory(catalogue, directory, DirectoryOrigin::Queued, next.parent.get(), next.name);
  }
}

const char* fault_word(HeaderFault fault) {
  switch (fault) {
    case HeaderFault::FileOpen: return "FILE OPEN";
    case HeaderFault::SeekEnd: return "SEEK 1";
    case HeaderFault::EndPosition: return "SEEK 2";
    case HeaderFault::SeekStart: return "SEEK 3";
    case HeaderFault::ReadHeader: return "READ HEADER";
    case HeaderFault::None: break;
  }
  return "PRIVATE WORD";
}

}  // namespace

ImageRecord catalogue_image_record(const std::string& path, const std::string& name, HeaderFault fault,
                                   std::span<const std::uint8_t> header) {
  ImageRecord record;
  record.path = path;
  record.name = name;
  record.listing = Listing::Images;
  if (fault != HeaderFault::None) {
    record.fault = fault_word(fault);
    return record;
  }
  // Only a header that carries the private word is read for its fields.
  const HeaderRecord fields = header_record_of(header);
  if (fields.private_word_valid) {
    record.kind = "velmar";
    record.header = fields;
  } else {
    record.fault = fault_word(fault);
  }
  return record;
}

void catalogue_images(Context& context, const std::optional<std::string>& directory, CatalogueForm form) {
  Catalogue catalogue{context, form, 0, {}};
  list_image_directory(catalogue, directory, DirectoryOrigin::Operand);
  list_queued_directories(catalogue);
}

}  // namespace velmar
