// The release manifest decoders: the service's description of the current
// release, or (ORVANT_FUZZ_STORED_MANIFEST) a release.json read back from the
// model store. Both may fail only with their own error or the JSON reader's.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bootstrap/core/release_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
#if ORVANT_FUZZ_STORED_MANIFEST
    orvant::ReleaseManifestDecoder::decodeStored(bytes);
#else
    orvant::ReleaseManifestDecoder::decodeCurrent(bytes);
#endif
  } catch (const orvant::ReleaseManifestError&) {
  } catch (const nlohmann::json::parse_error&) {
  }
  return 0;
}
