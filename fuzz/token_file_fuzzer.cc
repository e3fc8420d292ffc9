// The stored account token (the token file, or a keychain item's data): it
// decodes, or fails with the coding error; a decoded token encodes again and
// decodes to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bootstrap/core/model_access_token_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  orvant::ModelAccessToken token;
  try {
    token = orvant::ModelAccessToken::decode(bytes);
  } catch (const orvant::ModelAccessTokenCodingError&) {
    return 0;
  }
  if (!(orvant::ModelAccessToken::decode(token.encode()) == token)) __builtin_trap();
  return 0;
}
