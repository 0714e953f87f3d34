// Fixity hashes through libcrypto's digest interface.
#include "run/fixity.h"

#include <openssl/evp.h>

#include <array>
#include <new>

namespace velmar {

namespace {

constexpr std::size_t kAlgorithms = 3;

const EVP_MD* algorithm(std::size_t index) {
  switch (index) {
    case 0: return EVP_md5();
    case 1: return EVP_sha1();
    default: return EVP_sha256();
  }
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

}  // namespace

struct Fixity::Contexts {
  std::array<EVP_MD_CTX*, kAlgorithms> contexts{};
  ~Contexts() {
    for (EVP_MD_CTX* context : contexts) EVP_MD_CTX_free(context);
  }
};

Fixity::Fixity() : contexts_(std::make_unique<Contexts>()) {
  for (std::size_t i = 0; i < kAlgorithms; ++i) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, algorithm(i), nullptr) != 1) {
      EVP_MD_CTX_free(context);
      throw std::bad_alloc();
    }
    contexts_->contexts[i] = context;
  }
}

Fixity::~Fixity() = default;

void Fixity::add(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  for (EVP_MD_CTX* context : contexts_->contexts) EVP_DigestUpdate(context, bytes.data(), bytes.size());
}

FixityDigests Fixity::finish() {
  std::array<std::string, kAlgorithms> texts;
  for (std::size_t i = 0; i < kAlgorithms; ++i) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    EVP_MD_CTX* context = contexts_->contexts[i];
    EVP_DigestFinal_ex(context, digest.data(), &length);
    texts[i] = hex_of(digest.data(), length);
    EVP_DigestInit_ex(context, algorithm(i), nullptr);
  }
  return {std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

FixityDigests Fixity::of(std::span<const std::uint8_t> bytes) {
  Fixity fixity;
  fixity.add(bytes);
  return fixity.finish();
}

}  // namespace velmar
