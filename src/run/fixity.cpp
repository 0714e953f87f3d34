// Fixity hashes through libcrypto's digest interface.
#include "run/fixity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "base/shared_library.h"

namespace velmar {

namespace {

// libcrypto's digest interface, opened at the first hash a run takes.
struct Crypto {
  SharedLibrary library{VELMAR_LIBCRYPTO_SONAME};
  // Started as a first digest would start it, the system's configuration
  // loaded, but without the clean-up at the process's end: it only frees
  // what the end frees anyway, and it cost each hashing run's end a
  // tenth of a millisecond or more.
  int started = library.symbol<decltype(OPENSSL_init_crypto)>("OPENSSL_init_crypto")(
      OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
  decltype(&EVP_MD_fetch) md_fetch = library.symbol<decltype(EVP_MD_fetch)>("EVP_MD_fetch");
  decltype(&EVP_MD_CTX_new) ctx_new = library.symbol<decltype(EVP_MD_CTX_new)>("EVP_MD_CTX_new");
  decltype(&EVP_MD_CTX_free) ctx_free = library.symbol<decltype(EVP_MD_CTX_free)>("EVP_MD_CTX_free");
  decltype(&EVP_DigestInit_ex) init = library.symbol<decltype(EVP_DigestInit_ex)>("EVP_DigestInit_ex");
  decltype(&EVP_DigestUpdate) update = library.symbol<decltype(EVP_DigestUpdate)>("EVP_DigestUpdate");
  decltype(&EVP_DigestFinal_ex) final_ex = library.symbol<decltype(EVP_DigestFinal_ex)>("EVP_DigestFinal_ex");
};

const Crypto& crypto() {
  static const Crypto opened;
  return opened;
}

constexpr std::size_t kAlgorithms = 3;

// The three digests as libcrypto's provider gives them, fetched once for
// the run: a digest named at each start would be looked up anew in the
// library's tables, under a lock every thread of a catalogue shares.
const std::array<const EVP_MD*, kAlgorithms>& algorithms() {
  static const std::array<const EVP_MD*, kAlgorithms> fetched = [] {
    const Crypto& c = crypto();
    return std::array<const EVP_MD*, kAlgorithms>{c.md_fetch(nullptr, "MD5", nullptr),
                                                  c.md_fetch(nullptr, "SHA1", nullptr),
                                                  c.md_fetch(nullptr, "SHA256", nullptr)};
  }();
  return fetched;
}

std::string hex_of(const unsigned char* digest, unsigned length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(static_cast<std::size_t>(length) * 2, '0');
  for (unsigned i = 0; i < length; ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return text;
}

// A context begun for the digest of index.
EVP_MD_CTX* begun(std::size_t index) {
  const EVP_MD* digest = algorithms()[index];
  EVP_MD_CTX* context = digest != nullptr ? crypto().ctx_new() : nullptr;
  if (context == nullptr || crypto().init(context, digest, nullptr) != 1) {
    crypto().ctx_free(context);
    throw std::bad_alloc();
  }
  return context;
}

std::string finished(EVP_MD_CTX* context) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  crypto().final_ex(context, digest.data(), &length);
  return hex_of(digest.data(), length);
}

std::string& text_of(FixityDigests& digests, std::size_t index) {
  return index == 0 ? digests.md5 : index == 1 ? digests.sha1 : digests.sha256;
}

// From this size on the three digests of one run are worth a thread each:
// an image's data takes milliseconds, a thread's start a fraction of one.
constexpr std::size_t kThreadedBytes = std::size_t{256} << 10;

}  // namespace

struct Fixity::Contexts {
  std::array<EVP_MD_CTX*, kAlgorithms> contexts{};
  Contexts() {
    try {
      for (std::size_t i = 0; i < kAlgorithms; ++i) contexts[i] = begun(i);
    } catch (...) {
      free();
      throw;
    }
  }
  ~Contexts() { free(); }
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;

 private:
  void free() {
    for (EVP_MD_CTX*& context : contexts) {
      crypto().ctx_free(context);
      context = nullptr;
    }
  }
};

Fixity::Fixity() = default;

Fixity::~Fixity() = default;

void Fixity::add(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (!contexts_) contexts_ = std::make_unique<Contexts>();
  for (EVP_MD_CTX* context : contexts_->contexts) crypto().update(context, bytes.data(), bytes.size());
}

FixityDigests Fixity::finish() {
  // Nothing added: the digests of no bytes.
  if (!contexts_) contexts_ = std::make_unique<Contexts>();
  std::array<std::string, kAlgorithms> texts;
  for (std::size_t i = 0; i < kAlgorithms; ++i) {
    EVP_MD_CTX* context = contexts_->contexts[i];
    texts[i] = finished(context);
    crypto().init(context, algorithms()[i], nullptr);
  }
  return {std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

FixityDigests Fixity::of(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kThreadedBytes) {
    Fixity fixity;
    fixity.add(bytes);
    return fixity.finish();
  }
  // The three digests on the work's threads, MD5 (the slowest) first;
  // where no thread can be started, one after the other here.
  FixityWork work;
  work.add(std::vector<std::span<const std::uint8_t>>{bytes});
  return std::move(work.finish().front());
}

namespace {

// One thread for each digest of an image, and the caller's own for the
// files meanwhile: more would start for little gain.
constexpr unsigned kWorkThreads = 3;

constexpr int kAllAlgorithms = -1;

}  // namespace

// A thread's contexts, each begun at its first digest and begun anew after
// each one: a context made and freed for every small file costs more than
// the file's digests.
class FixityWork::ThreadContexts {
 public:
  ThreadContexts() = default;
  ~ThreadContexts() {
    for (EVP_MD_CTX* context : contexts_) {
      if (context != nullptr) crypto().ctx_free(context);
    }
  }
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;

  std::string digest(std::size_t index, std::span<const std::span<const std::uint8_t>> pieces) {
    EVP_MD_CTX*& context = contexts_[index];
    if (context == nullptr) context = begun(index);
    for (const std::span<const std::uint8_t> piece : pieces) {
      if (!piece.empty()) crypto().update(context, piece.data(), piece.size());
    }
    std::string text = finished(context);
    if (crypto().init(context, algorithms()[index], nullptr) != 1) {
      crypto().ctx_free(context);
      context = nullptr;
    }
    return text;
  }

 private:
  std::array<EVP_MD_CTX*, kAlgorithms> contexts_{};
};

FixityWork::FixityWork() {
  const unsigned processors = std::thread::hardware_concurrency();
  const unsigned count = processors > 1 ? std::min(processors - 1, kWorkThreads) : 0;
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      // Fewer threads: the caller takes what they leave at finish.
      break;
    }
  }
}

FixityWork::~FixityWork() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  ready_.notify_all();
  threads_.clear();
}

void FixityWork::add(std::vector<std::span<const std::uint8_t>> pieces) { add(std::move(pieces), nullptr); }

void FixityWork::add(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  std::vector<std::span<const std::uint8_t>> pieces{std::span<const std::uint8_t>(*bytes)};
  add(std::move(pieces), std::move(bytes));
}

void FixityWork::add(std::vector<std::span<const std::uint8_t>> pieces,
                     std::shared_ptr<const std::vector<std::uint8_t>> kept) {
  std::size_t bytes = 0;
  for (const std::span<const std::uint8_t> piece : pieces) bytes += piece.size();
  // A large run wakes the threads at once; small ones wait for finish, not
  // to wake a thread for each.
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    FixityDigests& digests = answers_.emplace_back();
    if (bytes >= kThreadedBytes && !threads_.empty()) {
      // MD5, the slowest, first: the others fit beside it.
      for (std::size_t i = 0; i < kAlgorithms; ++i) {
        tasks_.push_back({pieces, kept, &digests, static_cast<int>(i)});
      }
      unfinished_ += kAlgorithms;
      wake = true;
    } else {
      tasks_.push_back({std::move(pieces), std::move(kept), &digests, kAllAlgorithms});
      ++unfinished_;
    }
  }
  if (wake) ready_.notify_all();
}

std::vector<FixityDigests> FixityWork::finish() {
  // The threads help with the small runs too, which woke none of them.
  ready_.notify_all();
  ThreadContexts contexts;
  std::unique_lock lock(mutex_);
  while (!tasks_.empty()) {
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    run(task, contexts);
    lock.lock();
  }
  done_.wait(lock, [this] { return unfinished_ == 0; });
  if (failed_) {
    answers_.clear();
    std::rethrow_exception(std::exchange(failed_, nullptr));
  }
  std::vector<FixityDigests> answers(std::make_move_iterator(answers_.begin()),
                                     std::make_move_iterator(answers_.end()));
  answers_.clear();
  return answers;
}

void Fixity::prepare() { algorithms(); }

void FixityWork::serve() {
  ThreadContexts contexts;
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (stopping_) return;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    run(task, contexts);
    lock.lock();
  }
}

void FixityWork::run(Task& task, ThreadContexts& contexts) {
  std::exception_ptr error;
  try {
    if (task.algorithm == kAllAlgorithms) {
      for (std::size_t i = 0; i < kAlgorithms; ++i) text_of(*task.digests, i) = contexts.digest(i, task.pieces);
    } else {
      const auto index = static_cast<std::size_t>(task.algorithm);
      text_of(*task.digests, index) = contexts.digest(index, task.pieces);
    }
  } catch (...) {
    error = std::current_exception();
  }
  bool last = false;
  {
    const std::lock_guard lock(mutex_);
    if (error && !failed_) failed_ = error;
    last = --unfinished_ == 0;
  }
  if (last) done_.notify_all();
}

}  // namespace velmar
