#include "bootstrap/core/model_access_token_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>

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

// Creates a new file beside `target` that nobody else can have opened.
std::pair<FilePtr, fs::path> createTemporaryBeside(const fs::path& target) {
  std::random_device device;
  std::uniform_int_distribution<unsigned long long> digits;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path temporary = target;
    temporary += ".tmp-" + std::to_string(digits(device));
    // Created with O_EXCL, so a planted file or link is never written
    // through, and with mode 0600 from the start: a file created readable by
    // others, even for a moment, could be opened by them and read once the
    // token is in it. Not inherited by child processes.
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
      FilePtr file(::fdopen(descriptor, "wb"));
      if (file) return {std::move(file), std::move(temporary)};
      const int error = errno;
      ::close(descriptor);
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw fs::filesystem_error("cannot create the temporary token file", temporary,
                                 std::error_code(error != 0 ? error : EIO, std::generic_category()));
    }
    if (errno != EEXIST) {
      throw fs::filesystem_error("cannot create the temporary token file", temporary,
                                 std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    }
  }
  throw fs::filesystem_error("cannot create the temporary token file", target,
                             std::make_error_code(std::errc::file_exists));
}

void writeOwnerOnlyAtomically(const fs::path& target, std::string_view bytes) {
  // Named members rather than a structured binding, which a lambda cannot
  // capture before C++20 compilers caught up (clang 14).
  std::pair<FilePtr, fs::path> created = createTemporaryBeside(target);
  FilePtr& file = created.first;
  const fs::path& temporary = created.second;
  auto fail = [&](const char* what, std::error_code error) {
    file.reset();
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw fs::filesystem_error(what, temporary, target, error);
  };
  // The mode is set in full while the file is still empty (the creation mode
  // is narrowed further by the umask); a file system that cannot do that gets
  // no token.
  std::error_code error;
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
  if (error) fail("cannot restrict the token file to its owner", error);
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() || std::fflush(file.get()) != 0) {
    fail("cannot write the token file", std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  }
  errno = 0;
  if (std::fclose(file.release()) != 0) {
    fail("cannot write the token file", std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  }
  fs::rename(temporary, target, error);
  if (error) fail("cannot replace the token file", error);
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
  return ModelAccessToken::decode(data);
}

void KeychainModelAccessTokenStore::clear() {
  const KeychainStatus status = GenericPasswordKeychain::remove(service_, account_);
  if (status != kKeychainSuccess && status != kKeychainItemNotFound) {
    throw ModelAccessTokenStoreError::keychain(status, "delete");
  }
}

std::string KeychainModelAccessTokenStore::describesLocation() const { return "Keychain(" + service_ + ")"; }

// File store.

FileModelAccessTokenStore::FileModelAccessTokenStore(fs::path url) : url_(std::move(url)) {}

void FileModelAccessTokenStore::save(const ModelAccessToken& token) {
  const std::string bytes = token.encode();
  if (const fs::path parent = url_.parent_path(); !parent.empty()) fs::create_directories(parent);
  writeOwnerOnlyAtomically(url_, bytes);
}

std::optional<ModelAccessToken> FileModelAccessTokenStore::load() {
  std::error_code error;
  const bool exists = fs::exists(url_, error);
  if (error) throw ModelAccessTokenStoreError::unreadable(error.message());
  if (!exists) return std::nullopt;
  const std::string bytes = readTokenFile(url_);
  try {
    return ModelAccessToken::decode(bytes);
  } catch (const ModelAccessTokenCodingError& decodeError) {
    throw ModelAccessTokenStoreError::unreadable(decodeError.what());
  }
}

void FileModelAccessTokenStore::clear() {
  if (fs::exists(url_)) fs::remove(url_);
}

std::string FileModelAccessTokenStore::describesLocation() const { return "file(" + url_.string() + ")"; }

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
