// Fixity hashes: MD5, SHA-1 and SHA-256 of a run of bytes, taken in pieces
// as the bytes are read (OpenSSL's libcrypto).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace velmar {

// Lower-case hexadecimal digests.
struct FixityDigests {
  std::string md5;
  std::string sha1;
  std::string sha256;
};

class Fixity {
 public:
  Fixity();
  ~Fixity();
  Fixity(const Fixity&) = delete;
  Fixity& operator=(const Fixity&) = delete;

  void add(std::span<const std::uint8_t> bytes);
  // The digests of what was added since the last one (or the start); the
  // hashes then begin anew.
  FixityDigests finish();

  // The digests of one run at once; a large run's three on threads of
  // their own.
  static FixityDigests of(std::span<const std::uint8_t> bytes);

  // libcrypto's set-up now (the library's loading, its configuration, the
  // digests' fetch), which the first digest would otherwise wait for.
  static void prepare();

 private:
  // Made at the first add or finish: a Fixity that no bytes reach costs
  // nothing.
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
};

// The digests of many runs of bytes, taken on a few threads of their own
// while the caller goes on. A large run's three digests are taken apart,
// each on a thread of its own; a small run's three one after the other.
class FixityWork {
 public:
  FixityWork();
  // Work not begun is dropped; the threads are joined.
  ~FixityWork();
  FixityWork(const FixityWork&) = delete;
  FixityWork& operator=(const FixityWork&) = delete;

  // Asks for the digests of the pieces' bytes, one after the other; they
  // must stay where they are until finish. Answers are in the order asked.
  void add(std::vector<std::span<const std::uint8_t>> pieces);
  // The same for bytes the work keeps until their digests are taken.
  void add(std::shared_ptr<const std::vector<std::uint8_t>> bytes);
  // Waits for the digests asked for (taking some on this thread) and hands
  // them back in order; an error met on a thread is thrown here.
  std::vector<FixityDigests> finish();

 private:
  class ThreadContexts;
  struct Task {
    std::vector<std::span<const std::uint8_t>> pieces;
    std::shared_ptr<const std::vector<std::uint8_t>> kept;
    FixityDigests* digests;
    // The digest to take, or all three.
    int algorithm;
  };
  void add(std::vector<std::span<const std::uint8_t>> pieces, std::shared_ptr<const std::vector<std::uint8_t>> kept);
  void serve();
  // Takes the task (the lock not held) with the thread's contexts and
  // counts it done.
  void run(Task& task, ThreadContexts& contexts);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable done_;
  std::deque<Task> tasks_;
  // A deque: the threads write into answers while more are asked for.
  std::deque<FixityDigests> answers_;
  std::size_t unfinished_ = 0;
  bool stopping_ = false;
  std::exception_ptr failed_;
  std::vector<std::jthread> threads_;
};

}  // namespace velmar
