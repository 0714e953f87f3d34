// Fixity hashes: MD5, SHA-1 and SHA-256 of a run of bytes, taken in pieces
// as the bytes are read (OpenSSL's libcrypto).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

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

 private:
  // Made at the first add or finish: a Fixity that no bytes reach costs
  // nothing.
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace velmar
