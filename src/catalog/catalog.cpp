// The image catalogue: a breadth-first walk over a host directory tree
// that prints one line per file from its native header (-l) or lists the
// contents of every image in it (-m).
#include "catalog/catalog.h"

#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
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

// The threads the catalogue lists files on: one per processor the run may
// use, up to 16; one for a host that a test stands in for (its doubles
// take one call at a time), and for a record form whose records follow
// from those before them.
unsigned catalogue_threads(const Context& context) {
  if (&host_system() != &posix_host_system()) return 1;
  if (context.form != nullptr && !context.form->forks()) return 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  const int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  constexpr int kMostThreads = 16;
  return static_cast<unsigned>(std::clamp(usable, 1, kMostThreads));
}

// One file's output, made in memory, and the error that stopped it.
struct ImageOutput {
  std::string text;
  std::exception_ptr error;
};

// A stdio stream whose bytes go into a string: a worker's console writes
// each file's output into it.
class StringStream {
 public:
  StringStream() {
    if (!file_) throw std::bad_alloc();
    // Lines gather in the stream's buffer and reach the string in large
    // blocks: a catalogue's output is a great many short lines. take()
    // follows a flush, so the string then holds all written.
    if (std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kBufferSize) != 0) throw std::bad_alloc();
  }

  std::FILE* file() const { return file_.get(); }
  // What was written since the last take; the string handed in takes its
  // place, its room kept.
  std::string take(std::string room) {
    room.clear();
    // Room for as much as this output again, and a little more, made at
    // once: a string grown step by step through a long output touches
    // twice its memory, which the host gives page by page.
    if (const std::size_t size = text_.size(); room.capacity() < size) room.reserve(size + size / 8);
    std::swap(room, text_);
    return room;
  }

 private:
  static ssize_t write(void* cookie, const char* bytes, std::size_t size) {
    try {
      static_cast<StringStream*>(cookie)->text_.append(bytes, size);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  static constexpr std::size_t kBufferSize = std::size_t{64} * 1024;
  std::string text_;
  const std::unique_ptr<char[]> buffer_{new char[kBufferSize]};
  // After the string and the buffer, which it writes into until it is closed.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{
      fopencookie(this, "w", {nullptr, &StringStream::write, nullptr, nullptr}), &std::fclose};
};

// Where a worker lists its files: a console and (for a record form) a
// form of its own that write into memory, kept from file to file.
class WorkerDesk {
 public:
  explicit WorkerDesk(const Context& context)
      : console_(stream_.file(), stderr),
        form_(context.form != nullptr ? context.form->fork(console_) : nullptr),
        context_{console_, context.options, form_.get()} {}

  // Runs list with the desk's context; its output and the error that
  // stopped it.
  template <typename List>
  ImageOutput output(List&& list, std::string room) {
    ImageOutput output;
    if (form_) console_.set_lines(form_->console_lines());
    try {
      list(context_);
    } catch (...) {
      output.error = std::current_exception();
    }
    console_.set_lines(nullptr);
    if (std::fflush(stream_.file()) != 0) output.error = std::make_exception_ptr(std::bad_alloc());
    output.text = stream_.take(std::move(room));
    return output;
  }

 private:
  StringStream stream_;
  Console console_;
  std::unique_ptr<OutputForm> form_;
  Context context_;
};

// The output of the walk in its order, while the files are listed on
// worker threads: each file's listing is made in memory by the first
// worker free, and written on the walk's thread when all before it are
// written. The walk goes on scanning the directories after it meanwhile,
// a window of files ahead. A fatal error stops the run after the output
// of everything before it and its own, as one after the other: files
// listed after it are dropped unwritten.
class OrderedOutput {
 public:
  OrderedOutput(Context& context, unsigned threads)
      : context_(context), threads_(threads), window_(std::size_t{threads} * 4) {}
  ~OrderedOutput() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    workers_.clear();
  }
  OrderedOutput(const OrderedOutput&) = delete;
  OrderedOutput& operator=(const OrderedOutput&) = delete;

  unsigned threads() const { return threads_; }

  // Whether nothing waits to be written: what the walk prints itself then
  // comes in its order.
  bool idle() {
    const std::lock_guard lock(mutex_);
    return pending_.empty();
  }

  // Lists files on a worker; their output is written in its turn.
  void list(std::function<void(Context&)> list) {
    std::unique_lock lock(mutex_);
    // A full window is written down to its half, so that the files after
    // it go to the workers in a run rather than one by one.
    if (pending_.size() >= window_) {
      while (pending_.size() > window_ / 2) write_first(lock);
    }
    pending_.push_back({std::move(list), {}, {}, false, false});
    const bool more = idle_workers_ == 0 && workers_.size() < threads_;
    const bool waiting = idle_workers_ > 0;
    lock.unlock();
    if (more) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // The workers there are do the work; with none, this thread does.
        if (workers_.empty()) {
          lock.lock();
          list_here(pending_.back(), lock);
          return;
        }
      }
    }
    if (waiting) work_.notify_one();
  }

  // Runs print on this thread when everything before it is written.
  void in_turn(std::function<void()> print) {
    std::unique_lock lock(mutex_);
    if (pending_.empty()) {
      lock.unlock();
      print();
      return;
    }
    pending_.push_back({{}, std::move(print), {}, true, true});
  }

  // Writes everything still pending, in its order; the first error among
  // it is thrown after the output before it. Nothing more is written once
  // a write or an output has thrown.
  void finish() {
    if (stopped_) return;
    std::unique_lock lock(mutex_);
    while (!pending_.empty()) write_first(lock);
  }

 private:
  struct Pending {
    std::function<void(Context&)> list;
    std::function<void()> print;
    ImageOutput output;
    bool started;
    bool done;
  };

  // Waits for the first pending item and writes it, with the lock given up
  // meanwhile.
  void write_first(std::unique_lock<std::mutex>& lock) {
    // Rather than wait for a worker, this thread lists what no worker has
    // begun: the first item itself, where none has come to it yet.
    while (!pending_.front().done) {
      if (Pending* unstarted = next_unstarted()) {
        list_here(*unstarted, lock);
      } else {
        done_.wait(lock, [&] { return pending_.front().done; });
      }
    }
    Pending first = std::move(pending_.front());
    pending_.pop_front();
    ++first_unstarted_offset_;
    lock.unlock();
    try {
      if (first.print) {
        first.print();
      } else if (record_form_chosen(context_)) {
        context_.console.write_form(first.output.text);
      } else {
        context_.console.write(first.output.text);
      }
      if (first.output.error) std::rethrow_exception(first.output.error);
    } catch (...) {
      stopped_ = true;
      throw;
    }
    lock.lock();
    rooms_.push_back(std::move(first.output.text));
  }

  void work() {
    std::unique_ptr<WorkerDesk> desk;
    std::exception_ptr broken;
    try {
      desk = std::make_unique<WorkerDesk>(context_);
    } catch (...) {
      // Its files carry the error, in their turn.
      broken = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_workers_;
      work_.wait(lock, [&] { return stopping_ || next_unstarted() != nullptr; });
      --idle_workers_;
      if (stopping_) return;
      Pending& item = *next_unstarted();
      if (broken) {
        item.started = true;
        item.output.error = broken;
        item.done = true;
        if (&item == &pending_.front()) done_.notify_one();
        continue;
      }
      list_on(*desk, item, lock);
    }
  }

  // Lists item with desk, the lock given up meanwhile.
  void list_on(WorkerDesk& desk, Pending& item, std::unique_lock<std::mutex>& lock) {
    item.started = true;
    std::string room;
    if (!rooms_.empty()) {
      room = std::move(rooms_.back());
      rooms_.pop_back();
    }
    lock.unlock();
    ImageOutput output = desk.output(item.list, std::move(room));
    lock.lock();
    // The item stays in place until it is done: only done ones leave.
    item.output = std::move(output);
    item.done = true;
    if (&item == &pending_.front()) done_.notify_one();
  }

  // Lists item on this thread: while it waits, or where no worker could be
  // started.
  void list_here(Pending& item, std::unique_lock<std::mutex>& lock) {
    try {
      if (!own_desk_) own_desk_ = std::make_unique<WorkerDesk>(context_);
    } catch (...) {
      item.started = true;
      item.output.error = std::current_exception();
      item.done = true;
      return;
    }
    list_on(*own_desk_, item, lock);
  }

  // The first item no worker has begun; none when all have been.
  Pending* next_unstarted() {
    for (std::size_t i = scan_from(); i < pending_.size(); ++i) {
      if (!pending_[i].started) {
        scan_hint_ = i + first_unstarted_offset_;
        return &pending_[i];
      }
    }
    scan_hint_ = pending_.size() + first_unstarted_offset_;
    return nullptr;
  }
  std::size_t scan_from() const {
    return scan_hint_ > first_unstarted_offset_ ? scan_hint_ - first_unstarted_offset_ : 0;
  }

  Context& context_;
  const unsigned threads_;
  const std::size_t window_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  // Items leave from the front only once done, so a worker's reference to
  // the one it lists stays good.
  std::deque<Pending> pending_;
  // Items that have left the front in all; scan_hint_ counts from the
  // first item ever, so that the search for work resumes where it ended.
  std::size_t first_unstarted_offset_ = 0;
  std::size_t scan_hint_ = 0;
  // Strings of written outputs, their room kept for the next ones.
  std::vector<std::string> rooms_;
  unsigned idle_workers_ = 0;
  bool stopping_ = false;
  // The walk's own: an output or a write has thrown.
  bool stopped_ = false;
  std::unique_ptr<WorkerDesk> own_desk_;
  // Last: stopped and joined first, while the rest is still there.
  std::vector<std::jthread> workers_;
};

// The walk of one run: the form and the directories still to be
// scanned. A directory leaves the queue when its scan begins, so memory
// follows the breadth of the tree, not its size.
struct Catalogue {
  Context& context;
  CatalogueForm form;
  // Before the queue: the queue's entries count it down as they go.
  int held_parents = 0;
  std::deque<QueuedDirectory> queue;
  // Where the run may use several processors: the files listed on them.
  std::unique_ptr<OrderedOutput> output;
};

// Whether a directory was named by the user (a link to it is followed) or
// found by the walk (a link is never descended).
enum class DirectoryOrigin { Operand, Queued };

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

// The most files one worker lists in a row: handing each file over on its
// own would cost as much as listing a small image's contents.
constexpr std::size_t kMostFilesPerTurn = 8;

// Lists the files of a directory: one after the other, or, where the run
// may use several processors, on its workers, a few files in a row each,
// in the files' order.
void list_files(Catalogue& catalogue, const std::optional<std::string>& directory,
                const std::shared_ptr<HostDirectory>& opened, std::span<const std::string* const> files) {
  Context& context = catalogue.context;
  // A lone file with nothing before it still to write is listed at once.
  if (!catalogue.output || (files.size() < 2 && catalogue.output->idle())) {
    for (const std::string* name : files) list_file(context, catalogue.form, directory, *opened, *name);
    return;
  }
  // Enough turns for every worker, as far as the files go.
  const std::size_t per_turn =
      std::clamp<std::size_t>(files.size() / catalogue.output->threads(), 1, kMostFilesPerTurn);
  for (std::size_t first = 0; first < files.size(); first += per_turn) {
    std::vector<std::string> names;
    for (const std::string* name : files.subspan(first, std::min(per_turn, files.size() - first))) {
      names.push_back(*name);
    }
    catalogue.output->list([form = catalogue.form, directory, opened, names = std::move(names)](Context& own) {
      for (const std::string& name : names) list_file(own, form, directory, *opened, name);
    });
  }
}

void list_image_directory(Catalogue& catalogue, const std::optional<std::string>& directory, DirectoryOrigin origin,
                          const HostDirectory* parent = nullptr, const std::string& name = {}) {
  if (directory && catalogue.form == CatalogueForm::ImageLines) {
    DirectoryRecord heading;
    heading.path = join_host_path(directory, "");
    heading.listing = Listing::Images;
    const auto begin = [&form = *catalogue.context.form, heading = std::move(heading)] {
      form.begin_directory(heading);
    };
    if (catalogue.output) {
      catalogue.output->in_turn(begin);
    } else {
      begin();
    }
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
  list_files(catalogue, directory, opened, files);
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
  Catalogue catalogue{context, form, 0, {}, nullptr};
  if (const unsigned threads = catalogue_threads(context); threads > 1) {
    catalogue.output = std::make_unique<OrderedOutput>(context, threads);
  }
  try {
    list_image_directory(catalogue, directory, DirectoryOrigin::Operand);
    list_queued_directories(catalogue);
  } catch (...) {
    // What stopped the walk comes after the output before it, unless an
    // error among that output came first.
    if (catalogue.output) catalogue.output->finish();
    throw;
  }
  if (catalogue.output) catalogue.output->finish();
}

}  // namespace velmar
