#include "bootstrap/core/model_access_token_store.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/bounded_json.h"
#include "platform/keychain/keychain.h"

namespace orvant {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::json;

std::string requiredString(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    throw ModelAccessTokenCodingError(std::string("member \"") + key + "\" is missing or not a string");
  }
  return it->get<std::string>();
}

std::string errnoText(int error) { return std::generic_category().message(error); }

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Why a stored token can never be used, or nothing when it can.
std::optional<std::string> unusableReason(const ModelAccessToken& token) {
  if (token.token.size() > ModelAccessToken::kMaxTokenBytes) {
    return "the stored token is longer than " + std::to_string(ModelAccessToken::kMaxTokenBytes) + " bytes";
  }
  if (ModelAccessToken::holdsControlCharacter(token.token)) return "the stored token holds a control character";
  return std::nullopt;
}

// A token that can never be used is forgotten, so the next run claims afresh
// instead of failing on it for good (or sending it).
template <typename Store>
ModelAccessToken checkedUsable(ModelAccessToken token, Store& store) {
  const std::optional<std::string> reason = unusableReason(token);
  if (!reason) return token;
  try {
    store.clear();
  } catch (...) {
    // Reported as unreadable either way; the next load tries again.
  }
  throw ModelAccessTokenStoreError::unreadable(*reason);
}

// The whole file, or the reason it cannot be read.
std::string readTokenFile(const fs::path& path) {
  errno = 0;
  FilePtr file(std::fopen(path.c_str(), "rbe"));
  if (!file) throw ModelAccessTokenStoreError::unreadable(errnoText(errno != 0 ? errno : EIO));
  std::string bytes;
  char buffer[4096];
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.append(buffer, n);
    if (bytes.size() > FileModelAccessTokenStore::kMaxFileBytes) {
      throw ModelAccessTokenStoreError::unreadable("the file is larger than " +
                                                   std::to_string(FileModelAccessTokenStore::kMaxFileBytes) +
                                                   " bytes");
    }
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) throw ModelAccessTokenStoreError::unreadable(errnoText(errno != 0 ? errno : EIO));
  return bytes;
}

}  // namespace

bool ModelAccessToken::holdsControlCharacter(std::string_view token) {
  for (std::size_t i = 0; i < token.size(); ++i) {
    const auto byte = static_cast<unsigned char>(token[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // C1 controls, U+0080..U+009F, are 0xC2 0x80..0x9F in UTF-8.
    if (byte == 0xC2 && i + 1 < token.size()) {
      const auto next = static_cast<unsigned char>(token[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string ModelAccessToken::encode() const {
  Json object = {{"token", token}, {"email", email}, {"masked_email", maskedEmail}};
  if (claimedAt) object["claimed_at"] = *claimedAt;
  try {
    return object.dump();
  } catch (const Json::type_error&) {
    // The writer's message would quote bytes of the field.
    throw ModelAccessTokenCodingError("a field of the token is not valid UTF-8");
  }
}

ModelAccessToken ModelAccessToken::decode(std::string_view bytes) {
  // The reader's reason never quotes the input, which may be the token.
  std::string reason;
  const std::optional<Json> parsed = readBoundedJson(bytes, &reason);
  if (!parsed) throw ModelAccessTokenCodingError(reason);
  const Json& document = *parsed;
  if (!document.is_object()) throw ModelAccessTokenCodingError("the stored token is not a JSON object");
  ModelAccessToken result;
  result.token = requiredString(document, "token");
  result.email = requiredString(document, "email");
  result.maskedEmail = requiredString(document, "masked_email");
  if (const auto it = document.find("claimed_at"); it != document.end() && !it->is_null()) {
    if (!it->is_string()) throw ModelAccessTokenCodingError("member \"claimed_at\" is not a string");
    result.claimedAt = it->get<std::string>();
  }
  return result;
}

ModelAccessTokenStoreError::ModelAccessTokenStoreError(Kind kind, std::int32_t status, std::string operation,
                                                       std::string text)
    : kind_(kind), status_(status), operation_(std::move(operation)), text_(std::move(text)) {
  description_ = kind_ == Kind::keychain
                     ? "Keychain " + operation_ + " 失败（OSStatus " + std::to_string(status_) + "）"
                     : "无法读取已保存的模型凭证：" + text_;
}

ModelAccessTokenStoreError ModelAccessTokenStoreError::keychain(std::int32_t status, std::string operation) {
  return {Kind::keychain, status, std::move(operation), {}};
}

ModelAccessTokenStoreError ModelAccessTokenStoreError::unreadable(std::string text) {
  return {Kind::unreadable, 0, {}, std::move(text)};
}

// Keychain store.

KeychainModelAccessTokenStore::KeychainModelAccessTokenStore(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

void KeychainModelAccessTokenStore::save(const ModelAccessToken& token) {
  // The item is updated in place when it exists, so there is never more than
  // one. (The design's "only while unlocked, this device only" accessibility
  // is what the Secret Service's login collection gives on Linux.)
  const std::string data = token.encode();
  const KeychainStatus updated = GenericPasswordKeychain::update(service_, account_, data);
  if (updated == kKeychainSuccess) return;
  if (updated != kKeychainItemNotFound) throw ModelAccessTokenStoreError::keychain(updated, "update");
  const KeychainStatus added = GenericPasswordKeychain::add(service_, account_, data);
  if (added != kKeychainSuccess) throw ModelAccessTokenStoreError::keychain(added, "add");
}

std::optional<ModelAccessToken> KeychainModelAccessTokenStore::load() {
  std::string data;
  const KeychainStatus status = GenericPasswordKeychain::find(service_, account_, data);
  if (status == kKeychainItemNotFound) return std::nullopt;
  if (status != kKeychainSuccess) throw ModelAccessTokenStoreError::keychain(status, "read");
  return checkedUsable(ModelAccessToken::decode(data), *this);
}

void KeychainModelAccessTokenStore::clear() {
  const KeychainStatus status = GenericPasswordKeychain::remove(service_, account_);
  if (status != kKeychainSuccess && status != kKeychainItemNotFound) {
    throw ModelAccessTokenStoreError::keychain(status, "delete");
  }
}

std::string KeychainModelAccessTokenStore::describesLocation() const { return "Keychain(" + service_ + ")"; }

void KeychainModelAccessTokenStore::checkCanSave() {
  const KeychainStatus status = GenericPasswordKeychain::probe();
  if (status != kKeychainSuccess) throw ModelAccessTokenStoreError::keychain(status, "probe");
}

// File store.

FileModelAccessTokenStore::FileModelAccessTokenStore(fs::path url) : url_(std::move(url)) {}

void FileModelAccessTokenStore::save(const ModelAccessToken& token) {
  const std::string bytes = token.encode();
  if (const fs::path parent = url_.parent_path(); !parent.empty()) fs::create_directories(parent);
  // Created with mode 0600 from the start: a file readable by others, even
  // for a moment, could be opened by them and read once the token is in it.
  // Flushed before the rename: a power loss right after the one-time claim
  // must not leave an empty token file behind.
  const AtomicWriteResult written = writeFileAtomically(url_, bytes, {.mode = 0600});
  if (!written.ok()) {
    throw fs::filesystem_error("cannot write the token file (" + written.step + ")", url_,
                               std::error_code(written.error, std::generic_category()));
  }
}

std::optional<ModelAccessToken> FileModelAccessTokenStore::load() {
  std::error_code error;
  const bool exists = fs::exists(url_, error);
  if (error) throw ModelAccessTokenStoreError::unreadable(error.message());
  if (!exists) return std::nullopt;
  const std::string bytes = readTokenFile(url_);
  ModelAccessToken token;
  try {
    token = ModelAccessToken::decode(bytes);
  } catch (const ModelAccessTokenCodingError& decodeError) {
    throw ModelAccessTokenStoreError::unreadable(decodeError.what());
  }
  return checkedUsable(std::move(token), *this);
}

void FileModelAccessTokenStore::clear() {
  if (fs::exists(url_)) fs::remove(url_);
}

std::string FileModelAccessTokenStore::describesLocation() const { return "file(" + url_.string() + ")"; }

void FileModelAccessTokenStore::checkCanSave() {
  const fs::path parent = url_.parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  // A file written and removed the way `save` writes the token: the folder
  // takes new files and renames, and the disk has room for one.
  const fs::path probe = (parent.empty() ? fs::path(".") : parent) / ("." + url_.filename().string() + ".probe");
  const AtomicWriteResult written = writeFileAtomically(probe, "{}", {.mode = 0600});
  if (!written.ok()) {
    throw fs::filesystem_error("cannot write beside the token file (" + written.step + ")", probe,
                               std::error_code(written.error, std::generic_category()));
  }
  fs::remove(probe);
}

// In-memory store.

InMemoryModelAccessTokenStore::InMemoryModelAccessTokenStore(std::optional<ModelAccessToken> stored)
    : stored_(std::move(stored)) {}

void InMemoryModelAccessTokenStore::save(const ModelAccessToken& token) { stored_ = token; }

std::optional<ModelAccessToken> InMemoryModelAccessTokenStore::load() { return stored_; }

void InMemoryModelAccessTokenStore::clear() { stored_.reset(); }

std::string InMemoryModelAccessTokenStore::describesLocation() const { return "memory"; }

namespace ModelAccessTokenStore {
namespace {

std::optional<std::string> fileOverride(const Environment& environment) {
  const auto it = environment.find(fileOverrideEnvironmentKey);
  if (it == environment.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

std::shared_ptr<ModelAccessTokenStoring> resolve(const Environment& environment) {
  if (const std::optional<std::string> path = fileOverride(environment)) {
    // Fixed now, so a later change of the working directory does not move the token.
    std::error_code error;
    fs::path absolute = fs::absolute(*path, error);
    return std::make_shared<FileModelAccessTokenStore>(error ? fs::path(*path) : std::move(absolute));
  }
  return std::make_shared<KeychainModelAccessTokenStore>();
}

bool usesKeychain(const Environment& environment) { return !fileOverride(environment).has_value(); }

}  // namespace ModelAccessTokenStore

}  // namespace orvant
