#include "bootstrap/core/model_access_token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/bounded_json.h"
#include "base/regular_file.h"
#include "platform/keychain/keychain.h"
#include "platform/system/home_directory.h"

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
  throw ModelAccessTokenStoreError::unreadable(*reason, /*provesDamage=*/true);
}

// The whole file, or the reason it cannot be read.
std::string readTokenFile(const fs::path& path) {
  // Opened without waiting: a FIFO named like the file must not hang the
  // start. Only a regular file (or a link to one) is read; a folder in its
  // place says so in the system's words.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw ModelAccessTokenStoreError::unreadable(errnoText(errno));
  struct stat status {};
  int reason = 0;
  if (::fstat(fd, &status) != 0) {
    reason = errno;
  } else if (S_ISDIR(status.st_mode)) {
    reason = EISDIR;
  }
  if (reason != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    throw ModelAccessTokenStoreError::unreadable(reason != 0 ? errnoText(reason)
                                                             : std::string("the token's path is not a file"));
  }
  FilePtr file(::fdopen(fd, "rb"));
  if (!file) {
    reason = errno;
    ::close(fd);
    throw ModelAccessTokenStoreError::unreadable(errnoText(reason));
  }
  errno = 0;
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
  if (service) object["service"] = *service;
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
  if (const auto it = document.find("service"); it != document.end() && !it->is_null()) {
    if (!it->is_string()) throw ModelAccessTokenCodingError("member \"service\" is not a string");
    result.service = it->get<std::string>();
  }
  return result;
}

bool ModelAccessToken::belongsTo(std::string_view serviceURL, const std::optional<std::string>& remembered) const {
  if (service) return ModelAccessTokenStore::sameService(*service, serviceURL);
  if (remembered) return ModelAccessTokenStore::sameService(*remembered, serviceURL);
  return true;
}

ModelAccessTokenStoreError::ModelAccessTokenStoreError(Kind kind, std::int32_t status, std::string operation,
                                                       std::string text, bool provesDamage, fs::path folder)
    : kind_(kind),
      status_(status),
      operation_(std::move(operation)),
      text_(std::move(text)),
      folder_(std::move(folder)),
      provesDamage_(provesDamage) {
  if (kind_ == Kind::unreadable) {
    description_ = "无法读取已保存的模型凭证：" + text_;
    return;
  }
  description_ = "Keychain " + operation_ + " 失败（OSStatus " + std::to_string(status_) + "）";
  if (!folder_.empty()) description_ += "：" + folder_.string() + ": " + text_;
}

ModelAccessTokenStoreError ModelAccessTokenStoreError::keychain(std::int32_t status, std::string operation) {
  return {Kind::keychain, status, std::move(operation), {}, false};
}

ModelAccessTokenStoreError ModelAccessTokenStoreError::unreadableFolder(fs::path folder, std::string reason) {
  return {Kind::keychain, kKeychainIOError, "read", std::move(reason), false, std::move(folder)};
}

ModelAccessTokenStoreError ModelAccessTokenStoreError::unreadable(std::string text, bool provesDamage) {
  return {Kind::unreadable, 0, {}, std::move(text), provesDamage};
}

// Keychain store.

KeychainModelAccessTokenStore::KeychainModelAccessTokenStore(std::string service, std::string account,
                                                             ModelAccessTokenNotice notice)
    : service_(std::move(service)), account_(std::move(account)), notice_(std::move(notice)) {}

void KeychainModelAccessTokenStore::save(const ModelAccessToken& token) {
  // The item is updated in place when it exists, so there is never more than
  // one. (The design's "only while unlocked, this device only" accessibility
  // is what the Secret Service's login collection, or the file keychain
  // readable by the user alone, gives on Linux.)
  const std::string data = token.encode();
  fs::path keptInFile;
  KeychainStatus status = GenericPasswordKeychain::update(service_, account_, data, &keptInFile);
  if (status == kKeychainItemNotFound) {
    status = GenericPasswordKeychain::add(service_, account_, data, &keptInFile);
    if (status != kKeychainSuccess) throw ModelAccessTokenStoreError::keychain(status, "add");
  } else if (status != kKeychainSuccess) {
    throw ModelAccessTokenStoreError::keychain(status, "update");
  }
  if (!keptInFile.empty() && notice_) {
    notice_("no usable keyring on this desktop: the account token is kept in " + keptInFile.string() +
            " (readable only by you)");
  }
}

std::optional<ModelAccessToken> KeychainModelAccessTokenStore::load() {
  std::string data;
  FileKeychainFailure failure;
  const KeychainStatus status = GenericPasswordKeychain::find(service_, account_, data, &failure);
  if (status == kKeychainItemNotFound) return std::nullopt;
  if (status == kKeychainIOError && failure.error != 0) {
    throw ModelAccessTokenStoreError::unreadableFolder(failure.folder, errnoText(failure.error));
  }
  if (status != kKeychainSuccess) throw ModelAccessTokenStoreError::keychain(status, "read");
  return checkedUsable(ModelAccessToken::decode(data), *this);
}

void KeychainModelAccessTokenStore::clear() {
  const KeychainStatus status = GenericPasswordKeychain::remove(service_, account_);
  if (status != kKeychainSuccess && status != kKeychainItemNotFound) {
    throw ModelAccessTokenStoreError::keychain(status, "delete");
  }
}

std::string KeychainModelAccessTokenStore::describesLocation() const {
  if (const std::optional<fs::path> file = GenericPasswordKeychain::keptInFile(service_, account_)) {
    return "file(" + file->string() + ")";
  }
  return "Keychain(" + service_ + ")";
}

void KeychainModelAccessTokenStore::checkCanSave() {
  const KeychainStatus status = GenericPasswordKeychain::prepareToAdd(service_, account_);
  if (status != kKeychainSuccess) throw ModelAccessTokenStoreError::keychain(status, "probe");
}

std::optional<fs::path> KeychainModelAccessTokenStore::claimLockFile() const {
  return GenericPasswordKeychain::fileKeychainLockPath(service_, account_);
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
  // Only nothing at the path is no token: a link whose target is missing
  // (on a volume not mounted now, say) may lead to one.
  std::error_code error;
  const fs::file_status status = fs::symlink_status(url_, error);
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
    throw ModelAccessTokenStoreError::unreadable(error.message());
  }
  if (error || status.type() == fs::file_type::not_found) return std::nullopt;
  const std::string bytes = readTokenFile(url_);
  ModelAccessToken token;
  try {
    token = ModelAccessToken::decode(bytes);
  } catch (const ModelAccessTokenCodingError& decodeError) {
    throw ModelAccessTokenStoreError::unreadable(decodeError.what(), /*provesDamage=*/true);
  }
  return checkedUsable(std::move(token), *this);
}

void FileModelAccessTokenStore::clear() {
  if (fs::exists(url_)) fs::remove(url_);
}

std::string FileModelAccessTokenStore::describesLocation() const { return "file(" + url_.string() + ")"; }

void FileModelAccessTokenStore::checkCanSave() {
  // The save replaces whatever is at the path by a rename, which a folder
  // (or a device, a FIFO) in the token's place would refuse or lose.
  std::error_code error;
  const fs::file_status status = fs::status(url_, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("cannot look at the token file", url_, error);
  }
  if (!error && status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular) {
    throw fs::filesystem_error("the token's path holds something other than a file", url_,
                               std::make_error_code(status.type() == fs::file_type::directory ? std::errc::is_a_directory
                                                                                               : std::errc::invalid_argument));
  }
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

std::optional<fs::path> FileModelAccessTokenStore::claimLockFile() const {
  return fs::path(url_.string() + ".lock");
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

const char* valueOrNull(const Environment& environment, std::string_view name) {
  const auto it = environment.find(name);
  return it == environment.end() ? nullptr : it->second.c_str();
}

// False only when the path is known to hold nothing: a place that cannot be
// looked at may hold the token.
bool mayHoldToken(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) return error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory;
  return status.type() != fs::file_type::not_found;
}

// The address with its scheme and host in lower case (nothing changes in
// an address without "scheme://").
std::string lowerCasedSchemeAndHost(std::string_view address) {
  std::string text(address);
  const std::size_t scheme = text.find("://");
  const std::size_t hostEnd = scheme == std::string::npos ? 0 : text.find_first_of("/?#", scheme + 3);
  const std::size_t end = hostEnd == std::string::npos ? text.size() : hostEnd;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::optional<fs::path> recordFile(const Environment& environment) {
  const std::optional<fs::path> data =
      platform::userDataDirectory(valueOrNull(environment, "XDG_DATA_HOME"), valueOrNull(environment, "HOME"));
  if (!data) return std::nullopt;
  return (*data / "Orvant" / "model_access_token_record.json").lexically_normal();
}

std::optional<std::string> readRecordedService(const fs::path& path) {
  const std::optional<std::string> text = readRegularFile(path, SymbolicLinks::follow, /*maxBytes=*/64 << 10);
  if (!text) return std::nullopt;
  const std::optional<nlohmann::json> parsed = readBoundedJson(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto service = parsed->find("service");
  if (service == parsed->end() || !service->is_string()) return std::nullopt;
  return service->get<std::string>();
}

void writeRecordedService(const fs::path& path, const std::string& service) {
  // Members of other writers stay as they are.
  nlohmann::json object = nlohmann::json::object();
  if (const std::optional<std::string> text = readRegularFile(path, SymbolicLinks::follow, /*maxBytes=*/64 << 10)) {
    if (std::optional<nlohmann::json> parsed = readBoundedJson(*text); parsed && parsed->is_object()) {
      object = std::move(*parsed);
    }
  }
  object["service"] = service;
  std::string bytes;
  try {
    bytes = object.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    throw fs::filesystem_error("the token record is not valid UTF-8", path,
                               std::make_error_code(std::errc::invalid_argument));
  }
  fs::create_directories(path.parent_path());
  const AtomicWriteResult written = writeFileAtomically(path, bytes, {.mode = 0600});
  if (!written.ok()) {
    throw fs::filesystem_error("cannot write the token record (" + written.step + ")", path,
                               std::error_code(written.error, std::generic_category()));
  }
}

std::shared_ptr<ModelAccessTokenStoring> resolve(const Environment& environment, ModelAccessTokenNotice notice) {
  if (const std::optional<std::string> path = fileOverride(environment)) {
    // Fixed now, so a later change of the working directory does not move the token.
    std::error_code error;
    fs::path absolute = fs::absolute(*path, error);
    return std::make_shared<FileModelAccessTokenStore>(error ? fs::path(*path) : std::move(absolute));
  }
  return std::make_shared<KeychainModelAccessTokenStore>(std::string(KeychainModelAccessTokenStore::defaultService),
                                                         std::string(KeychainModelAccessTokenStore::defaultAccount),
                                                         std::move(notice));
}

std::string unreadableFolderAdvice(const fs::path& folder, std::string_view reason) {
  return "读不到存放模型凭证的文件夹 " + folder.string() + "（" + std::string(reason) +
         "），无法确认是否保存过模型凭证，所以没有领取。请确认这个文件夹归你所有、可以读取后重新打开 Orvant。";
}

std::string unreadableAdvice(const std::exception& error) {
  if (const auto* storeError = dynamic_cast<const ModelAccessTokenStoreError*>(&error);
      storeError != nullptr && storeError->kind() == ModelAccessTokenStoreError::Kind::keychain) {
    if (storeError->status() == kKeychainInteractionNotAllowed) return std::string(kKeychainLockedAdvice);
    if (storeError->status() == kKeychainNotAvailable) return std::string(kKeychainOutOfReachAdvice);
    if (!storeError->folder().empty()) return unreadableFolderAdvice(storeError->folder(), storeError->text());
  }
  return std::string(kUnreadableAdvice);
}

bool usesKeychain(const Environment& environment) { return !fileOverride(environment).has_value(); }

bool failureProvesDamage(const std::exception& error) {
  if (dynamic_cast<const ModelAccessTokenCodingError*>(&error) != nullptr) return true;
  if (const auto* storeError = dynamic_cast<const ModelAccessTokenStoreError*>(&error)) {
    return storeError->provesDamage();
  }
  return false;
}

bool sameService(std::string_view a, std::string_view b) {
  const auto trimmed = [](std::string_view address) {
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    return lowerCasedSchemeAndHost(address);
  };
  return trimmed(a) == trimmed(b);
}

std::optional<std::string> rememberedService(const Environment& environment) {
  const char* configHome = valueOrNull(environment, "XDG_CONFIG_HOME");
  fs::path folder;
  if (configHome != nullptr && configHome[0] == '/') {
    folder = configHome;
  } else {
    const std::optional<fs::path> home = platform::homeDirectory(valueOrNull(environment, "HOME"));
    if (!home) return std::nullopt;
    folder = *home / ".config";
  }
  // The launcher writes one short line; anything large is not its file.
  const fs::path settings = folder / "Orvant" / "launcher.conf";
  const std::optional<std::string> text = readRegularFile(settings, SymbolicLinks::follow, /*maxBytes=*/64 << 10);
  if (!text) {
    // A file that is there but cannot be read may name the service: then
    // an unrecorded token belongs to none that could be named (the empty
    // address), rather than to any.
    return mayHoldToken(settings) ? std::optional<std::string>("") : std::nullopt;
  }
  constexpr std::string_view kKey = "model_service_url=";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.substr(0, kKey.size()) != kKey || line.size() == kKey.size()) continue;
    const std::string_view value = line.substr(kKey.size());
    const bool control = std::any_of(value.begin(), value.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (!control) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace ModelAccessTokenStore

}  // namespace orvant
