/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, keeping the context in a private State
 * so the header needs no OpenSSL types. The constructor creates and initialises the context,
 * update feeds bytes in any number of pieces, and finalizeHex ends the digest as lower-case hex;
 * hex runs all three for one string.
 */
#include "platform/net/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace orvant::net {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    // The destructor never runs after a throw, so the context is freed here.
    EVP_MD_CTX_free(state_->context);
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  if (EVP_DigestUpdate(state_->context, data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::finalizeHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half of each byte first: byte 0xba gives "ba".
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0f]);
  }
  return hex;
}

std::string Sha256::hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finalizeHex();
}

}  // namespace orvant::net
