// The account token, doskin's login with the model service, and the stores
// that keep it between runs: by default one generic-password item in the
// user's keychain; when KELVO_MODEL_TOKEN_FILE names a file, that file,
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

  // `operation` is "add", "update", "read", "delete" or "probe".
  static ModelAccessTokenStoreError keychain(std::int32_t status, std::string operation);
  // `provesDamage`: the stored bytes themselves are no usable token (they do
  // not decode, or the token they hold can never be sent). False when the
  // bytes could not be read at all (permissions, a folder in the file's
  // place, the disk), which says nothing about what is stored.
  static ModelAccessTokenStoreError unreadable(std::string text, bool provesDamage = false);

  Kind kind() const { return kind_; }
  std::int32_t status() const { return status_; }
  const std::string& operation() const { return operation_; }
  const std::string& text() const { return text_; }
  bool provesDamage() const { return provesDamage_; }

  std::string description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const ModelAccessTokenStoreError& a, const ModelAccessTokenStoreError& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_ && a.operation_ == b.operation_ && a.text_ == b.text_;
  }

 private:
  ModelAccessTokenStoreError(Kind kind, std::int32_t status, std::string operation, std::string text,
                             bool provesDamage);

  Kind kind_;
  std::int32_t status_ = 0;
  std::string operation_;
  std::string text_;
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
  virtual std::string describesLocation() const = 0;
  // Makes sure a token saved now could be kept, without changing a stored
  // one: throws what `save` would meet when the store cannot be reached or
  // written (for a file: its path cannot be replaced). Called before a
  // one-time claim is sent, so a store that cannot keep the answer costs
  // nothing. A store that always can keeps the default.
  virtual void checkCanSave() {}
  // The name of the place, for the record kept outside the store
  // ("keychain", "file"); empty for a store that keeps nothing between runs.
  virtual std::string placeName() const { return {}; }
};

// One generic-password item per service and account in the keychain stand-in.
// Failures throw `ModelAccessTokenStoreError::keychain` with the status and the
// operation; a stored item that is not a token throws `ModelAccessTokenCodingError`.
// A stored token longer than `ModelAccessToken::kMaxTokenBytes`, or holding a
// control character, is cleared and `load` throws
// `ModelAccessTokenStoreError::unreadable`. `checkCanSave` reaches the secret
// store and its default collection (unlocking it, which may ask the user) and
// throws `keychain` with the operation "probe" when that fails.
class KeychainModelAccessTokenStore : public ModelAccessTokenStoring {
 public:
  static constexpr std::string_view defaultService = "com.brackwater.Orvant.model-access-token";
  static constexpr std::string_view defaultAccount = "current";

  explicit KeychainModelAccessTokenStore(std::string service = std::string(defaultService),
                                         std::string account = std::string(defaultAccount));

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

  void save(const ModelAccessToken& token) override;
  std::optional<ModelAccessToken> load() override;
  void clear() override;
  std::string describesLocation() const override;
  void checkCanSave() override;
  std::string placeName() const override { return "keychain"; }

 private:
  std::string service_;
  std::string account_;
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
  std::string placeName() const override { return "file"; }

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

// What is known of the stored token outside its store, for the launcher,
// which cannot read the keyring: the service the token came from and the
// place that keeps it. Kept as a small JSON file ({"service": ..., "store":
// "keychain" or "file"}) beside the kept token file; it holds no secret.
struct ModelAccessTokenRecord {
  std::optional<std::string> service;
  std::string store;

  friend bool operator==(const ModelAccessTokenRecord&, const ModelAccessTokenRecord&) = default;
};

namespace ModelAccessTokenStore {

inline constexpr std::string_view fileOverrideEnvironmentKey = "KELVO_MODEL_TOKEN_FILE";
// The name of the token file kept where no keyring could be reached.
inline constexpr std::string_view keptFileName = "model_access_token.json";

using Environment = std::map<std::string, std::string, std::less<>>;

// The file the launcher names for the token on a desktop without a keyring:
// "Orvant/model_access_token.json" in the user's data folder
// (XDG_DATA_HOME when absolute, else ~/.local/share). It does not move with
// KELVO_GAZE_SUPPORT_DIR, so every start finds it. None without a home folder.
std::optional<std::filesystem::path> keptTokenFile(const Environment& environment);

// "Orvant/model_access_token_record.json" in the user's data folder, beside
// the kept token file; none without a home folder.
std::optional<std::filesystem::path> recordFile(const Environment& environment);

// The record, or none when there is none or it cannot be read or decoded.
std::optional<ModelAccessTokenRecord> readRecord(const std::filesystem::path& path);

// Replaces the record through the crash-safe writer; throws
// std::filesystem::filesystem_error.
void writeRecord(const std::filesystem::path& path, const ModelAccessTokenRecord& record);

// The store that holds the token for this environment:
// 1. the file of KELVO_MODEL_TOKEN_FILE when it is set and not empty (a
//    relative path is taken from the current working directory);
// 2. else the kept token file (`keptTokenFile`) when it is there, then
//    "model_access_token.json" in `supportDirectory`, where earlier versions
//    kept it: a token kept in a file is used from that file, with or without
//    a keyring;
// 3. else the keychain store with the default service and account.
// Only absence counts in step 2: a place whose presence cannot be told (a
// folder that cannot be searched) is taken, so that reading it fails rather
// than passing for no token.
std::shared_ptr<ModelAccessTokenStoring> resolve(const Environment& environment,
                                                 const std::optional<std::filesystem::path>& supportDirectory = {});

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
