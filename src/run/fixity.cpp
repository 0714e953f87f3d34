// Fixity hashes through libcrypto's digest interface.
#include "run/fixity.h"

#include <openssl/evp.h>

#include <array>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "base/shared_library.h"

namespace velmar {

namespace {

// libcrypto's digest interface, opened at the first hash a run takes.
struct Crypto {
  SharedLibrary library{VELMAR_LIBCRYPTO_SONAME};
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

// The digest of index over bytes, whole.
std::string digest_of(std::size_t index, std::span<const std::uint8_t> bytes) {
  EVP_MD_CTX* context = begun(index);
  crypto().update(context, bytes.data(), bytes.size());
  std::string text = finished(context);
  crypto().ctx_free(context);
  return text;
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
  // SHA-1 and SHA-256 on threads of their own while this one takes MD5,
  // the slowest; where no thread can be started, one after the other.
  std::array<std::string, kAlgorithms> texts;
  std::array<std::exception_ptr, kAlgorithms> failed;
  {
    const auto run = [&](std::size_t index) {
      try {
        texts[index] = digest_of(index, bytes);
      } catch (...) {
        failed[index] = std::current_exception();
      }
    };
    std::array<std::jthread, kAlgorithms> threads;
    for (std::size_t i = 1; i < kAlgorithms; ++i) {
      try {
        threads[i] = std::jthread(run, i);
      } catch (const std::system_error&) {
        run(i);
      }
    }
    run(0);
  }
  for (const std::exception_ptr& error : failed) {
    if (error) std::rethrow_exception(error);
  }
  return {std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

}  // namespace velmar
