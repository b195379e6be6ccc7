#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include "util/crypto.h"

namespace tarnix {

namespace {

BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) h = nullptr;
    return h;
  }();
  return alg;
}

}  // namespace

struct sha256Hasher::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

sha256Hasher::sha256Hasher() : impl_(std::make_unique<Impl>()) {
  // The provider is opened once and shared: its hash objects are independent.
  if (BCRYPT_ALG_HANDLE alg = sha256Provider())
    BCryptCreateHash(alg, &impl_->hash, nullptr, 0, nullptr, 0, 0);
}

sha256Hasher::~sha256Hasher() = default;

void sha256Hasher::update(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (impl_->hash && n > 0) {
    ULONG chunk = n > (1u << 30) ? (1u << 30) : static_cast<ULONG>(n);
    BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), chunk, 0);
    p += chunk;
    n -= chunk;
  }
}

sha256Digest sha256Hasher::finish() {
  sha256Digest d{};
  if (impl_->hash) BCryptFinishHash(impl_->hash, d.data(), static_cast<ULONG>(d.size()), 0);
  return d;
}

sha256Digest sha256Of(std::string_view data) {
  sha256Hasher h;
  h.update(data.data(), data.size());
  return h.finish();
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

}  // namespace tarnix
