#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "util/crypto.h"

namespace tarnix {

struct sha256Hasher::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

sha256Hasher::sha256Hasher() : impl_(std::make_unique<Impl>()) {
  if (impl_->ctx) EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

sha256Hasher::~sha256Hasher() = default;

void sha256Hasher::update(const void* data, size_t n) {
  if (impl_->ctx) EVP_DigestUpdate(impl_->ctx, data, n);
}

sha256Digest sha256Hasher::finish() {
  sha256Digest d{};
  unsigned n = 0;
  if (impl_->ctx) EVP_DigestFinal_ex(impl_->ctx, d.data(), &n);
  return d;
}

sha256Digest sha256Of(std::string_view data) {
  sha256Digest d{};
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnix
