// The accuracy upload mode: drains an accuracy outbox to the model service
// with the stored account token and turns the outcome into one log line and
// an exit status.
//
// Thread: the main thread; blocks on each upload.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/core/delivery_client.h"
#include "bootstrap/core/model_access_token_store.h"

namespace orvant::doskin {

inline constexpr int kUploadDone = 0;
inline constexpr int kUploadNoToken = 4;
inline constexpr int kUploadFailed = 7;

// The error's case name with its payload in parentheses, texts in double
// quotes: `network("...")`, `server(500, "")`, a bare `tokenRejected`.
std::string plainForm(const DeliveryError& error);

// Uploads the outbox at `outbox` through a client on `server` (20 s timeout),
// with the stored token only when it belongs to `server` (a token without a
// record of its service belongs to `rememberedService`). Returns the exit
// status.
int runUploadMode(const std::filesystem::path& outbox, const std::string& server,
                  std::shared_ptr<ModelAccessTokenStoring> tokenStore,
                  const std::optional<std::string>& rememberedService = std::nullopt);

}  // namespace orvant::doskin
