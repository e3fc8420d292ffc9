// The account token, doskin's login with the model service, and the stores
// that keep it between runs: by default one generic-password item in the
// user's keychain (the stand-in keeps it on every desktop, see
// platform/keychain); when KELVO_MODEL_TOKEN_FILE names a file, that file,
// readable only by its owner.
//
// The token string is a secret: no operation here writes it to a log, and no
// error text carries it or any part of the stored bytes.
//
// Thread: the stores take no locks; each store is used from the one thread
// that runs the coordinator, the upload run or the front-end. Every operation
// is synchronous.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvant {

// Why a token could not be turned into bytes or read back from them. The text
// names the rule that failed, never the token.
class ModelAccessTokenCodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string description() const { return what(); }
};

struct ModelAccessToken {
  // The longest bearer token accepted, at claim and on load. Real tokens are
  // a few hundred bytes; a longer one is refused rather than carried.
  static constexpr std::size_t kMaxTokenBytes = 4096;

  std::string token;  // the bearer token
  std::string email;  // the normalised address the token was claimed with
  std::string maskedEmail;  // the address in masked form, for display
  std::optional<std::string> claimedAt;  // ISO 8601 date-time of the claim
  // The base address of the model service the token was claimed from, kept
  // with the token from the claim on. Tokens stored before it was recorded
  // lack it; see `belongsTo`.
  std::optional<std::string> service = std::nullopt;

  // True when `token` holds a control character (C0, DEL or C1, NUL
  // included). Such a token would end or split the header line it is sent
  // in, or be cut at a NUL, so it is neither taken from a claim nor used from
  // a store.
  static bool holdsControlCharacter(std::string_view token);

  // Whether the token may be sent to `service`: only to the service it was
  // claimed from. A token without that record belongs to `remembered` (the
  // service the launcher remembers from the starts before the record was
  // kept), and to any service when none is remembered either.
  bool belongsTo(std::string_view service, const std::optional<std::string>& remembered) const;

  // Compact JSON with "token", "email", "masked_email" and, when present,
  // "claimed_at" and "service". Throws `ModelAccessTokenCodingError` when a
  // field is not UTF-8.
  std::string encode() const;

  // Reads a JSON object with the string members "token", "email" and
  // "masked_email"; takes "claimed_at" and "service" when present (null
  // counts as absent) and ignores other members. Throws
  // `ModelAccessTokenCodingError`.
  static ModelAccessToken decode(std::string_view bytes);

  friend bool operator==(const ModelAccessToken&, const ModelAccessToken&) = default;
};

class ModelAccessTokenStoreError : public std::exception {
 public:
  enum class Kind { keychain, unreadable };

  // `operation` is "add", "update", "read", "delete" or "probe" (the check
  // before a claim).
  static ModelAccessTokenStoreError keychain(std::int32_t status, std::string operation);
  // A keychain read that failed (kKeychainIOError) because the folder of its
  // file keychain cannot be looked into, so whether a token is stored is
  // unknown; `reason` is the system's text for the error.
  static ModelAccessTokenStoreError unreadableFolder(std::filesystem::path folder, std::string reason);
  // `provesDamage`: the stored bytes themselves are no usable token (they do
  // not decode, or the token they hold can never be sent). False when the
  // bytes could not be read at all (permissions, a folder in the file's
  // place, the disk), which says nothing about what is stored.
  static ModelAccessTokenStoreError unreadable(std::string text, bool provesDamage = false);

  Kind kind() const { return kind_; }
  std::int32_t status() const { return status_; }
  const std::string& operation() const { return operation_; }
  const std::string& text() const { return text_; }
  // The folder that could not be looked into; empty for other failures.
  const std::filesystem::path& folder() const { return folder_; }
  bool provesDamage() const { return provesDamage_; }

  std::string description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const ModelAccessTokenStoreError& a, const ModelAccessTokenStoreError& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_ && a.operation_ == b.operation_ && a.text_ == b.text_ &&
           a.folder_ == b.folder_;
  }

 private:
  ModelAccessTokenStoreError(Kind kind, std::int32_t status, std::string operation, std::string text,
                             bool provesDamage, std::filesystem::path folder = {});

  Kind kind_;
  std::int32_t status_ = 0;
  std::string operation_;
  std::string text_;
  std::filesystem::path folder_;
  bool provesDamage_ = false;
  std::string description_;
};

// Where the token is kept between runs.
class ModelAccessTokenStoring {
 public:
  virtual ~ModelAccessTokenStoring() = default;

  // Stores the token, replacing any stored one; throws.
  virtual void save(const ModelAccessToken& token) = 0;
  // The stored token, or none when nothing is stored; throws when something
  // is stored but cannot be read.
  virtual std::optional<ModelAccessToken> load() = 0;
  // Removes the stored token; removing what is not there succeeds; throws.
  virtual void clear() = 0;
  // Where the token is kept, for log lines: "Keychain(service)", "file(path)", "memory".
  // Answers at once: it asks no service and no user.
  virtual std::string describesLocation() const = 0;
  // Makes sure a token saved now could be kept, without changing a stored
  // one: throws what `save` would meet when the store cannot be reached or
  // written (for a file: its path cannot be replaced). Called before a
  // one-time claim is sent, so a store that cannot keep the answer costs
  // nothing, and any question to the user comes before the claim. A store
  // that always can keeps the default.
  virtual void checkCanSave() {}
  // The file whose exclusive lock lets one process at a time claim a token
  // for this store; none for a store that keeps nothing between runs.
  virtual std::optional<std::filesystem::path> claimLockFile() const { return std::nullopt; }
};

// Receives a line for the user's log (where a token was kept).
using ModelAccessTokenNotice = std::function<void(const std::string&)>;

// One generic-password item per service and account in the keychain stand-in.
// Failures throw `ModelAccessTokenStoreError::keychain` with the status and the
// operation; a stored item that is not a token throws `ModelAccessTokenCodingError`.
// A stored token longer than `ModelAccessToken::kMaxTokenBytes`, or holding a
// control character, is cleared and `load` throws
// `ModelAccessTokenStoreError::unreadable`. `checkCanSave` asks the stand-in
// where the item would go now (a keyring it may have to create or unlock,
// which may ask the user, else its file keychain) and whether it can be
// written there; it throws `keychain` with the operation "probe" when not.
// A save that the file keychain took tells `notice` where the token is.
// `describesLocation` names the file keychain's file, "file(path)", when the
// token is kept there (see GenericPasswordKeychain::keptInFile), else
// "Keychain(service)". A read that cannot look into the file keychain's
// folder throws `unreadableFolder`.
class KeychainModelAccessTokenStore : public ModelAccessTokenStoring {
 public:
  static constexpr std::string_view defaultService = "com.brackwater.Orvant.model-access-token";
  static constexpr std::string_view defaultAccount = "current";

  explicit KeychainModelAccessTokenStore(std::string service = std::string(defaultService),
                                         std::string account = std::string(defaultAccount),
                                         ModelAccessTokenNotice notice = nullptr);

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

  void save(const ModelAccessToken& token) override;
  std::optional<ModelAccessToken> load() override;
  void clear() override;
  std::string describesLocation() const override;
  void checkCanSave() override;
  std::optional<std::filesystem::path> claimLockFile() const override;

 private:
  std::string service_;
  std::string account_;
  ModelAccessTokenNotice notice_;
};

// The token as a JSON file with permissions 0600. `save` creates the parent
// folders and replaces the file through the crash-safe writer (a temporary
// file in the same folder, created with mode 0600, flushed to disk before it
// is renamed over the target); its failures are thrown as
// std::filesystem::filesystem_error. A missing file is no token; a file that
// cannot be read or decoded throws `ModelAccessTokenStoreError::unreadable`
// (proving damage only when it was read and does not decode), and so does a
// token longer than `ModelAccessToken::kMaxTokenBytes` or holding a control
// character, whose file is then removed (it can never be used).
// `checkCanSave` refuses a path that holds anything but a file (a folder, a
// device), creates the parent folders and writes and removes a probe file
// beside the token file; its failures are thrown like `save`'s.
class FileModelAccessTokenStore : public ModelAccessTokenStoring {
 public:
  // A token file larger than this is not read (nor removed: it may be some
  // other file named by mistake).
  static constexpr std::size_t kMaxFileBytes = 64 << 10;

  explicit FileModelAccessTokenStore(std::filesystem::path url);

  const std::filesystem::path& url() const { return url_; }

  void save(const ModelAccessToken& token) override;
  std::optional<ModelAccessToken> load() override;
  void clear() override;
  std::string describesLocation() const override;
  void checkCanSave() override;
  // "<file>.lock" beside the token file.
  std::optional<std::filesystem::path> claimLockFile() const override;

 private:
  std::filesystem::path url_;
};

// Keeps the token for the object's life only; never fails.
class InMemoryModelAccessTokenStore : public ModelAccessTokenStoring {
 public:
  explicit InMemoryModelAccessTokenStore(std::optional<ModelAccessToken> stored = std::nullopt);

  const std::optional<ModelAccessToken>& stored() const { return stored_; }

  void save(const ModelAccessToken& token) override;
  std::optional<ModelAccessToken> load() override;
  void clear() override;
  std::string describesLocation() const override;

 private:
  std::optional<ModelAccessToken> stored_;
};

namespace ModelAccessTokenStore {

inline constexpr std::string_view fileOverrideEnvironmentKey = "KELVO_MODEL_TOKEN_FILE";

using Environment = std::map<std::string, std::string, std::less<>>;

// The record of the stored token's service, for the launcher, which cannot
// read the keychain and asks that service when none is named:
// "Orvant/model_access_token_record.json" in the user's data folder, a
// small JSON object whose "service" member is the base address; it holds no
// secret. None without a home folder.
std::optional<std::filesystem::path> recordFile(const Environment& environment);

// The service the record names, or none when there is no record or it names
// none.
std::optional<std::string> readRecordedService(const std::filesystem::path& path);

// Makes the record name `service` through the crash-safe writer, keeping
// the record's other members; throws std::filesystem::filesystem_error.
void writeRecordedService(const std::filesystem::path& path, const std::string& service);

// The store that holds the token for this environment: the file of
// KELVO_MODEL_TOKEN_FILE when it is set and not empty (a relative path is
// taken from the current working directory), else the keychain store with
// the default service and account, which hands `notice` where it kept a
// token.
std::shared_ptr<ModelAccessTokenStoring> resolve(const Environment& environment,
                                                 ModelAccessTokenNotice notice = nullptr);

// What a user is told when the stored token cannot be read, by case: a
// keyring that stays locked, one that may hold the token but cannot be
// reached, a folder that cannot be looked into, anything else.
inline constexpr std::string_view kKeychainLockedAdvice =
    "钥匙串已锁定，读不到已保存的模型凭证，所以没有重新领取。请解锁钥匙串后重新打开 Orvant。";
inline constexpr std::string_view kKeychainOutOfReachAdvice =
    "模型凭证可能保存在钥匙串里，但这个桌面现在连不上钥匙串，所以没有重新领取。请在能打开钥匙串的桌面上启动 Orvant。";
inline constexpr std::string_view kUnreadableAdvice =
    "本机无法读取已保存的模型凭证，所以没有重新领取。请确认钥匙串（或凭证文件）可用后重试。";
// A folder whose contents cannot be looked at says nothing of a stored
// token: "读不到存放模型凭证的文件夹 FOLDER（REASON），无法确认是否保存过模型凭证，
// 所以没有领取。请确认这个文件夹归你所有、可以读取后重新打开 Orvant。"
std::string unreadableFolderAdvice(const std::filesystem::path& folder, std::string_view reason);
std::string unreadableAdvice(const std::exception& error);

// True unless KELVO_MODEL_TOKEN_FILE is set and not empty.
bool usesKeychain(const Environment& environment);

// Whether a failure of `load` proves that what is stored is no usable token
// (so the run may claim a new one), rather than that it could not be read.
// A keyring out of reach, a file that cannot be opened or read, any other
// error: false.
bool failureProvesDamage(const std::exception& error);

// Whether two model service addresses name the same service: equal but for
// the letter case of the scheme and host and trailing slashes.
bool sameService(std::string_view a, std::string_view b);

// The service the launcher remembers (its settings file
// "Orvant/launcher.conf" in the user's configuration folder, the line
// "model_service_url=ADDRESS"), or none when there is no such file or line.
// A file that is there but cannot be read (permissions, a folder in its
// place) gives the empty address, which is no service's.
std::optional<std::string> rememberedService(const Environment& environment);

}  // namespace ModelAccessTokenStore

}  // namespace orvant
