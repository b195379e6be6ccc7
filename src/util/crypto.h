// The digest and comparison the engine needs from a crypto library: SHA-256 (streamed or in
// one call) and a comparison whose time does not depend on where two secrets differ.
// OpenSSL serves on POSIX (crypto_posix.cc), the system's CNG on Windows (crypto_win.cc).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

namespace tarnix {

using sha256Digest = std::array<unsigned char, 32>;

class sha256Hasher {
 public:
  sha256Hasher();
  ~sha256Hasher();
  sha256Hasher(const sha256Hasher&) = delete;
  sha256Hasher& operator=(const sha256Hasher&) = delete;

  void update(const void* data, size_t n);
  // The digest of everything fed so far; the hasher is spent afterwards.
  sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

sha256Digest sha256Of(std::string_view data);

// True when a and b hold the same bytes; for equal lengths the time taken does not depend on
// the contents.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tarnix
