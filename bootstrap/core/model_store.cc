#include "bootstrap/core/model_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "accuracy/gaze_accuracy_report.h"
#include "accuracy/uuid.h"
#include "base/atomic_file.h"
#include "base/bounded_json.h"
#include "base/log_line.h"
#include "base/regular_file.h"
#include "base/storage_error.h"
#include "bootstrap/core/file_digest.h"
#include "bootstrap/core/path_safe_identifier.h"
#include "bootstrap/core/unicode_text.h"
#include "platform/archive/archive_tool.h"
#include "platform/archive/expanded_tree.h"
#include "platform/process/child_process.h"
#include "platform/system/home_directory.h"

extern char** environ;

namespace orvant {
namespace fs = std::filesystem;

namespace {

// A version-4 UUID in upper case, drawn from the system's entropy source on
// every call, so that two processes (a forked one included) never pick the
// same temporary name.
std::string upperUuid() {
  std::random_device device;
  Uuid::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t value = device();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string text = Uuid(bytes).toString();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string nowInternetDateTime() { return formatInternetDateTime(std::chrono::system_clock::now()); }

// The storage failure, naming where on disk it happened.
ModelStoreError storageFailure(const fs::path& where, int error) {
  return ModelStoreError::notWritable(where.string() + ": " + std::generic_category().message(error));
}

// Whether anything stands at `path` (the link itself with `followLinks`
// false). Only proof answers no: nothing there, no folder on the way, a loop
// of links (`provesAboutPath`). Any other failed look (the disk, a network
// file system that lost its server) throws notWritable naming the path: what
// stands there may well be intact.
bool standsAt(const fs::path& path, bool followLinks = true) {
  std::error_code ec;
  const fs::file_status status = followLinks ? fs::status(path, ec) : fs::symlink_status(path, ec);
  if (ec && !provesAboutPath(ec.value())) throw storageFailure(path, ec.value());
  return !ec && fs::exists(status);
}

// The detail of something other than a regular file where a store file
// belongs, which no error number names.
constexpr std::string_view kNotARegularFile = "Not a regular file";

// Reads active.json or a release.json whole, through the shared reader: a
// FIFO or a device in its place is neither waited on nor read. Only proof
// about the file itself throws `damaged(the platform's description)`: a file
// gone, something else in its place (a folder, a FIFO, a device, a loop of
// links), or one larger than the store ever writes (only this reader's own
// bound counts so; the kernel's EFBIG is the disk's). Every other failure
// (the disk, the machine, a network file system that lost its server)
// throws notWritable naming the file: the file may well be intact.
template <typename Damaged>
std::string readStateFile(const fs::path& path, Damaged damaged) {
  RegularFileError reason = RegularFileError::unreadable;
  int error = 0;
  std::optional<std::string> bytes =
      readRegularFile(path, SymbolicLinks::follow, ModelStore::maxStateFileBytes, &reason, &error);
  if (bytes) return std::move(*bytes);
  switch (reason) {
    case RegularFileError::tooLarge:
      throw damaged(std::generic_category().message(EFBIG));
    case RegularFileError::notRegularFile:
      throw damaged(error != 0 ? std::generic_category().message(error) : std::string(kNotARegularFile));
    case RegularFileError::unreadable:
      break;
  }
  if (!provesAboutPath(error)) throw storageFailure(path, error);
  throw damaged(std::generic_category().message(error));
}

// A rename inside the release folder that failed: never the archive's fault.
ModelStoreError failedMove(const fs::path& where, const std::string& role, int error) {
  if (isStorageError(error)) return storageFailure(where.parent_path(), error);
  return ModelStoreError::cannotCheck(role, std::generic_category().message(error));
}

// The errno behind a file-system exception, 0 when there is none.
int errorNumberOf(const std::exception& error) {
  if (const auto* systemError = dynamic_cast<const std::system_error*>(&error)) {
    if (systemError->code().category() == std::generic_category() ||
        systemError->code().category() == std::system_category()) {
      return systemError->code().value();
    }
  }
  return 0;
}

// A release id the store can keep as a folder beside its own files: the
// identifier rule, and neither the pointer's name nor a hidden name (the
// staging area, temporary files).
bool isStorable(std::string_view releaseId) {
  return ModelStore::isStorableReleaseId(releaseId);
}

ModelStoreError unstorableId(std::string_view releaseId) {
  return ModelStoreError::notWritable(std::string(releaseId) + ": " + std::generic_category().message(EINVAL));
}

// Valid UTF-8 text in at most `limit` characters that keeps its reason: the
// longest words (the paths a refusal names) are shortened in the middle, to
// no fewer than `kShortWord` characters each, until the text fits; only then
// is the end cut off.
std::string fitCharacters(std::string_view text, std::size_t limit) {
  constexpr std::size_t kShortWord = 24;
  if (text.size() <= limit) return std::string(text);
  using Characters = std::vector<std::string>;
  const Characters characters = unicode_text::graphemeClusters(text);
  if (characters.size() <= limit) return std::string(text);
  // Words and the single spaces between them, in order.
  std::vector<Characters> pieces(1);
  for (const std::string& character : characters) {
    if (character == " ") {
      pieces.push_back({character});
      pieces.emplace_back();
    } else {
      pieces.back().push_back(character);
    }
  }
  std::size_t total = characters.size();
  while (total > limit) {
    auto longest = std::max_element(pieces.begin(), pieces.end(),
                                    [](const Characters& a, const Characters& b) { return a.size() < b.size(); });
    if (longest->size() <= kShortWord) break;
    const std::size_t excess = total - limit;
    const std::size_t wanted = longest->size() > excess ? longest->size() - excess : 0;
    // Characters kept around the ellipsis.
    const std::size_t kept = std::max(kShortWord, wanted) - 1;
    const std::size_t head = kept / 2;
    Characters shortened(longest->begin(), longest->begin() + static_cast<std::ptrdiff_t>(head));
    shortened.push_back("…");
    shortened.insert(shortened.end(), longest->end() - static_cast<std::ptrdiff_t>(kept - head), longest->end());
    total -= longest->size() - shortened.size();
    *longest = std::move(shortened);
  }
  std::string fitted;
  std::size_t count = 0;
  for (const Characters& piece : pieces) {
    for (const std::string& character : piece) {
      if (count++ == limit) return fitted;
      fitted += character;
    }
  }
  return fitted;
}

// doskin's log, the only process that uses the store.
void logToStandardError(const std::string& message) { writeLogLine("[bootstrap] ", message); }

std::string platformText(const std::exception& error) {
  if (const auto* fsError = dynamic_cast<const fs::filesystem_error*>(&error)) return fsError->code().message();
  if (const auto* systemError = dynamic_cast<const std::system_error*>(&error)) return systemError->code().message();
  return error.what();
}

// The file check shared by `verifyInstalled` and `verify`. A file gone is
// missing and something other than a regular file in its place has no size;
// a look or a read that failed for any other reason is a storage failure.
void checkFile(const fs::path& folder, ReleaseFileRole role, std::int64_t expectedSize, const std::string& sha256) {
  const std::string roleText(rawValue(role));
  const fs::path path = folder / relativePath(role);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const int error = errno;
    if (!provesAboutPath(error)) throw storageFailure(path, error);
    throw ModelStoreError::missingFile(roleText);
  }
  const std::int64_t actual = S_ISREG(status.st_mode) ? static_cast<std::int64_t>(status.st_size) : -1;
  if (actual != expectedSize) throw ModelStoreError::sizeMismatch(roleText, expectedSize, actual);
  std::string digest;
  try {
    digest = FileDigest::sha256(path);
  } catch (const std::system_error& error) {
    const int number = errorNumberOf(error);
    if (number == 0) throw;
    // Gone since the look: missing. Anything else (no descriptors, a failing
    // disk, a lost server) proves nothing about the file.
    if (provesAboutPath(number)) throw ModelStoreError::missingFile(roleText);
    throw storageFailure(path, number);
  }
  if (digest != sha256) throw ModelStoreError::digestMismatch(roleText);
}

StoredReleaseManifest decodeStoredOrThrow(std::string_view bytes) {
  try {
    return ReleaseManifestDecoder::decodeStored(bytes);
  } catch (const ReleaseManifestError& error) {
    throw ModelStoreError::manifestUnreadable(error.description());
  } catch (const std::exception& error) {
    throw ModelStoreError::manifestUnreadable(error.what());
  }
}

// An account string as one folder name: unchanged when it is an ordinary
// name; otherwise "/" and NUL (and the name "." or "..", and an empty one)
// are percent-encoded so that the folder stays inside S/models.
std::string accountFolderName(std::string_view account) {
  if (account.empty()) return "%00";
  if (account == ".") return "%2E";
  if (account == "..") return "%2E%2E";
  if (account.find('/') == std::string_view::npos && account.find('\0') == std::string_view::npos) {
    return std::string(account);
  }
  std::string name;
  for (char c : account) {
    if (c == '/') {
      name += "%2F";
    } else if (c == '\0') {
      name += "%00";
    } else {
      name += c;
    }
  }
  return name;
}

// NAME + "_" + 8 digits + "-" + 6 digits + "-" + 3 digits, an optional "-"
// and counter, and ".json": the calibration application's history names.
bool isHistoryName(std::string_view fileName, std::string_view name) {
  if (!fileName.starts_with(name)) return false;
  std::string_view rest = fileName.substr(name.size());
  if (!rest.ends_with(".json")) return false;
  rest.remove_suffix(5);
  auto digits = [&rest](std::size_t count) {
    if (rest.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return false;
    }
    rest.remove_prefix(count);
    return true;
  };
  auto literal = [&rest](char c) {
    if (rest.empty() || rest.front() != c) return false;
    rest.remove_prefix(1);
    return true;
  };
  if (!(literal('_') && digits(8) && literal('-') && digits(6) && literal('-') && digits(3))) return false;
  if (rest.empty()) return true;
  if (!literal('-') || rest.empty()) return false;
  return digits(rest.size());
}

std::optional<std::string> environmentValue(const ModelStore::Environment& environment, std::string_view key) {
  auto it = environment.find(key);
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// ---- ModelStoreError --------------------------------------------------------

ModelStoreError::ModelStoreError(Kind kind, std::string first, std::string second, std::int64_t expected,
                                 std::int64_t actual, std::string description)
    : kind_(kind), first_(std::move(first)), second_(std::move(second)), expectedSize_(expected),
      actualSize_(actual), description_(std::move(description)) {}

ModelStoreError ModelStoreError::sizeMismatch(std::string role, std::int64_t expected, std::int64_t actual) {
  std::string text = "文件 " + role + " 大小不符（应为 " + std::to_string(expected) + " 字节，实得 " +
                     std::to_string(actual) + "）";
  return {Kind::sizeMismatch, std::move(role), {}, expected, actual, std::move(text)};
}
ModelStoreError ModelStoreError::digestMismatch(std::string role) {
  std::string text = "文件 " + role + " 的 SHA-256 校验不通过";
  return {Kind::digestMismatch, std::move(role), {}, 0, 0, std::move(text)};
}
ModelStoreError ModelStoreError::missingFile(std::string role) {
  std::string text = "下载后缺少文件 " + role;
  return {Kind::missingFile, std::move(role), {}, 0, 0, std::move(text)};
}
ModelStoreError ModelStoreError::notWritable(std::string detail) {
  std::string text = "无法写入模型目录：" + detail;
  return {Kind::notWritable, std::move(detail), {}, 0, 0, std::move(text)};
}
ModelStoreError ModelStoreError::corruptActiveState(std::string detail) {
  std::string text = "本机模型状态已损坏：" + detail;
  return {Kind::corruptActiveState, std::move(detail), {}, 0, 0, std::move(text)};
}
ModelStoreError ModelStoreError::manifestUnreadable(std::string detail) {
  std::string text = "本机模型的 release.json 无法读取：" + detail;
  return {Kind::manifestUnreadable, std::move(detail), {}, 0, 0, std::move(text)};
}
ModelStoreError ModelStoreError::releaseIdMismatch(std::string recorded, std::string expected) {
  std::string text = "本机模型目录 " + expected + " 里记录的却是 " + recorded;
  return {Kind::releaseIdMismatch, std::move(recorded), std::move(expected), 0, 0, std::move(text)};
}
ModelStoreError ModelStoreError::archiveExpansionFailed(std::string role, std::string detail) {
  std::string text = "解压模型文件 " + role + " 失败：" + detail;
  return {Kind::archiveExpansionFailed, std::move(role), std::move(detail), 0, 0, std::move(text)};
}
ModelStoreError ModelStoreError::cannotCheck(std::string role, std::string detail) {
  std::string text = "无法检查模型文件 " + role + "：" + detail;
  return {Kind::cannotCheck, std::move(role), std::move(detail), 0, 0, std::move(text)};
}

bool ModelStoreError::provesDamage() const {
  switch (kind_) {
    case Kind::sizeMismatch:
    case Kind::digestMismatch:
    case Kind::missingFile:
    case Kind::corruptActiveState:
    case Kind::manifestUnreadable:
    case Kind::releaseIdMismatch:
    case Kind::archiveExpansionFailed:
      return true;
    case Kind::notWritable:
    case Kind::cannotCheck:
      return false;
  }
  return false;
}

bool ModelStore::provesDamage(const std::exception& error) {
  const auto* storeError = dynamic_cast<const ModelStoreError*>(&error);
  return storeError != nullptr && storeError->provesDamage();
}

// ---- ModelStore: places -----------------------------------------------------

ModelStore::ModelStore(fs::path supportDirectory, std::optional<fs::path> archiveTool)
    : supportDirectory_(std::move(supportDirectory)),
      archiveTool_(archiveTool ? std::move(*archiveTool) : defaultArchiveTool()),
      log_(logToStandardError) {}

fs::path ModelStore::defaultSupportDirectory(const Environment& environment) {
  const std::optional<std::string> home = environmentValue(environment, "HOME");
  const std::optional<std::string> data = environmentValue(environment, "XDG_DATA_HOME");
  if (std::optional<std::string> override = environmentValue(environment, supportDirectoryEnvironmentKey);
      override && !override->empty()) {
    if ((*override)[0] == '~' && (override->size() == 1 || (*override)[1] == '/')) {
      const std::optional<fs::path> homeFolder = platform::homeDirectory(home ? home->c_str() : nullptr);
      if (!homeFolder) throw platform::NoHomeDirectoryError();
      return absoluteFolder(fs::path(homeFolder->string() + override->substr(1)));
    }
    // A relative folder is taken in the working folder doskin starts in,
    // once: the paths it hands on must not depend on where they are read.
    return absoluteFolder(fs::path(*override));
  }
  // Never a shared folder such as /tmp: another local user could prepare it.
  const std::optional<fs::path> userData =
      platform::userDataDirectory(data ? data->c_str() : nullptr, home ? home->c_str() : nullptr);
  if (!userData) throw platform::NoHomeDirectoryError();
  return absoluteFolder(*userData / "Orvant");
}

fs::path ModelStore::absoluteFolder(const fs::path& folder) {
  const fs::path normal = (folder.is_absolute() ? folder : fs::current_path() / folder).lexically_normal();
  // Nothing but the root is left, which may still be written "//" or "///".
  if (!normal.has_relative_path()) return fs::path("/");
  // A trailing slash stays as an empty last name.
  return normal.filename().empty() ? normal.parent_path() : normal;
}

ModelStore::Environment ModelStore::processEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

fs::path ModelStore::defaultArchiveTool() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::path("Resources") / archiveToolName;
  return (executable.parent_path().parent_path() / "Resources" / archiveToolName).lexically_normal();
}

fs::path ModelStore::accountDirectory(std::string_view account) const {
  return supportDirectory_ / "models" / accountFolderName(account);
}

fs::path ModelStore::activePointer(std::string_view account) const {
  return accountDirectory(account) / "active.json";
}

fs::path ModelStore::releaseDirectory(std::string_view account, std::string_view releaseId) const {
  return accountDirectory(account) / std::string(releaseId);
}

fs::path ModelStore::calibrationsDirectory() const { return supportDirectory_ / "calibrations"; }

// ---- ModelStore: reading --------------------------------------------------

bool ModelStore::isStorableReleaseId(std::string_view releaseId) {
  return ReleaseIdentifier::isValid(releaseId) && releaseId != "active.json" && releaseId.front() != '.';
}

std::optional<ModelStore::ActivePointerState> ModelStore::readActivePointer(std::string_view account) const {
  const fs::path path = activePointer(account);
  if (!standsAt(path, /*followLinks=*/false)) return std::nullopt;
  const ModelStoreError corrupt = ModelStoreError::corruptActiveState("active.json");
  // A pointer that cannot be read now is not a damaged one: taking it for
  // damaged would install afresh and prune the intact release.
  const std::string bytes = readStateFile(path, [&corrupt](const std::string&) { return corrupt; });
  std::optional<nlohmann::json> parsed = readBoundedJson(bytes);
  if (!parsed || !parsed->is_object()) throw corrupt;
  auto idIt = parsed->find("release_id");
  if (idIt == parsed->end() || !idIt->is_string()) throw corrupt;
  ActivePointerState state;
  state.releaseId = idIt->get<std::string>();
  if (!isStorable(state.releaseId)) throw corrupt;
  auto previousIt = parsed->find("previous_release_id");
  if (previousIt != parsed->end() && previousIt->is_string()) {
    std::string previous = previousIt->get<std::string>();
    if (!isStorable(previous) || previous == state.releaseId) {
      throw ModelStoreError::corruptActiveState("previous_release_id");
    }
    state.previousReleaseId = std::move(previous);
  }
  return state;
}

std::optional<ModelStore::StoredRelease> ModelStore::readRelease(std::string_view account,
                                                                 std::string_view releaseId) const {
  if (!isStorable(releaseId)) return std::nullopt;
  const fs::path path = releaseDirectory(account, releaseId) / "release.json";
  if (!standsAt(path)) return std::nullopt;
  const std::string bytes = readStateFile(path, &ModelStoreError::manifestUnreadable);
  const StoredReleaseManifest manifest = decodeStoredOrThrow(bytes);
  if (manifest.releaseId != releaseId) {
    throw ModelStoreError::releaseIdMismatch(manifest.releaseId, std::string(releaseId));
  }
  return StoredRelease{manifest.releaseId, manifest.modelId, manifest.engine, manifest.fixtureDirectory};
}

std::optional<ActiveRelease> ModelStore::readActive(std::string_view account) const {
  std::optional<ActivePointerState> pointer = readActivePointer(account);
  if (!pointer) return std::nullopt;
  const fs::path directory = releaseDirectory(account, pointer->releaseId);
  if (!standsAt(directory)) return std::nullopt;
  std::optional<StoredRelease> stored = readRelease(account, pointer->releaseId);
  if (!stored) throw ModelStoreError::manifestUnreadable(pointer->releaseId);
  return ActiveRelease{std::string(account), pointer->releaseId,  stored->modelId, stored->engine,
                       pointer->previousReleaseId, directory, stored->fixtureDirectory};
}

std::optional<ActiveRelease> ModelStore::installedRelease(std::string_view account,
                                                          std::string_view releaseId) const {
  if (!isStorable(releaseId)) return std::nullopt;
  // `readRelease` alone looks: its look at release.json also finds a release
  // folder gone, and tells that apart from a look that failed.
  try {
    std::optional<StoredRelease> stored = readRelease(account, releaseId);
    if (!stored) return std::nullopt;
    return ActiveRelease{std::string(account), std::string(releaseId), stored->modelId, stored->engine,
                         std::nullopt, releaseDirectory(account, releaseId), stored->fixtureDirectory};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ActiveRelease> ModelStore::previousRelease(const ActiveRelease& release) const {
  if (!release.previousReleaseId || !isStorable(*release.previousReleaseId)) return std::nullopt;
  return installedRelease(release.email, *release.previousReleaseId);
}

void ModelStore::verifyInstalled(const ActiveRelease& release) const {
  if (!isStorable(release.releaseId)) throw ModelStoreError::manifestUnreadable(release.releaseId);
  const std::string bytes = readStateFile(release.directory / "release.json", [&release](const std::string&) {
    return ModelStoreError::manifestUnreadable(release.releaseId);
  });
  const StoredReleaseManifest manifest = decodeStoredOrThrow(bytes);
  if (manifest.releaseId != release.releaseId) {
    throw ModelStoreError::releaseIdMismatch(manifest.releaseId, release.releaseId);
  }
  for (const StoredReleaseFile& file : manifest.files) {
    checkFile(release.directory, file.role, file.sizeBytes, file.sha256);
  }
}

bool ModelStore::isIntact(const ActiveRelease& release) const {
  try {
    verifyInstalled(release);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- ModelStore: changing ---------------------------------------------------

template <typename MakeError>
void ModelStore::writeStoreFile(const fs::path& target, std::string_view bytes, MakeError makeError) const {
  const AtomicWriteResult result = writeFileAtomically(target, bytes);
  if (!result.ok()) throw makeError(target, result.error);
  if (result.folderSyncError != 0) logFolderSyncFailure(target.parent_path(), result.folderSyncError);
}

void ModelStore::writeActive(const nlohmann::json& entries, std::string_view account) const {
  const fs::path folder = accountDirectory(account);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw storageFailure(folder, ec.value());
  nlohmann::json object = nlohmann::json::object();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!it->is_null()) object[it.key()] = *it;
  }
  std::string bytes;
  try {
    bytes = dumpJsonLossless(object, 2) + "\n";
  } catch (const std::exception& error) {
    throw ModelStoreError::notWritable(platformText(error));
  }
  writeStoreFile(folder / "active.json", bytes, [](const fs::path& where, int error) {
    return storageFailure(where, error);
  });
}

void ModelStore::setLog(std::function<void(const std::string&)> log) {
  log_ = log ? std::move(log) : std::function<void(const std::string&)>(logToStandardError);
}

void ModelStore::logFolderSyncFailure(const fs::path& folder, int error) const {
  log_("model store: " + folder.string() + " was written but not flushed to disk: " +
       std::generic_category().message(error));
}

std::optional<ActiveRelease> ModelStore::rollbackToPrevious(std::string_view account) const {
  std::optional<ActivePointerState> pointer = readActivePointer(account);
  if (!pointer || !pointer->previousReleaseId) return std::nullopt;
  const std::string previousId = *pointer->previousReleaseId;
  std::optional<StoredRelease> previous = readRelease(account, previousId);
  if (!previous) return std::nullopt;
  writeActive(nlohmann::json{{"schema_version", schemaVersion},
                             {"release_id", previousId},
                             {"model_id", previous->modelId},
                             {"engine", std::string(rawValue(previous->engine))},
                             {"activated_at", nowInternetDateTime()},
                             {"rolled_back_from", pointer->releaseId}},
              account);
  return ActiveRelease{std::string(account), previousId, previous->modelId, previous->engine, std::nullopt,
                       releaseDirectory(account, previousId), previous->fixtureDirectory};
}

// ---- ModelStore: one run at a time ------------------------------------------

std::optional<ModelStore::AccountLock> ModelStore::lockAccount(std::string_view account, double waitSeconds) const {
  const fs::path folder = accountDirectory(account);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw storageFailure(folder, ec.value());
  const fs::path path = folder / ".lock";
  // Another run holds the lock for minutes at most.
  try {
    return FileLock::acquire(path, waitSeconds);
  } catch (const std::system_error& error) {
    throw storageFailure(path, error.code().value());
  }
}

std::optional<fs::path> ModelStore::setAsidePointerFolder(std::string_view account) const {
  const fs::path pointer = activePointer(account);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(pointer, ec);
  if (ec && !provesAboutPath(ec.value())) throw storageFailure(pointer, ec.value());
  if (!fs::is_directory(status)) return std::nullopt;
  // What the folder holds is the user's; it is kept, only out of the way.
  const fs::path aside = accountDirectory(account) / (".active.json.folder-" + upperUuid());
  fs::rename(pointer, aside, ec);
  if (ec) throw storageFailure(pointer, ec.value());
  return aside;
}

namespace {

constexpr std::string_view kAsideInfix = ".aside-";
constexpr std::size_t kUuidLength = 36;

// The unpacked model folder that `name` was put aside from
// ("." + NAME + ".aside-" + UUID), or none.
std::optional<std::string> asideOf(std::string_view name) {
  if (name.size() < 2 + kAsideInfix.size() + kUuidLength || name.front() != '.') return std::nullopt;
  const std::size_t infix = name.size() - kUuidLength - kAsideInfix.size();
  if (name.substr(infix, kAsideInfix.size()) != kAsideInfix) return std::nullopt;
  return std::string(name.substr(1, infix - 1));
}

// What a folder holds, as far as it can be listed.
std::vector<fs::path> listFolder(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> items;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    items.push_back(it->path());
  }
  return items;
}

// Removes one release folder's leftovers; see `removeLeftovers`.
void removeReleaseLeftovers(const fs::path& release) {
  for (const fs::path& item : listFolder(release)) {
    const std::string name = item.filename().string();
    std::error_code ignored;
    if (name.starts_with(".expand-") || isAtomicWriteTemporary(name)) {
      fs::remove_all(item, ignored);
    } else if (std::optional<std::string> original = asideOf(name)) {
      // Killed between putting the old folder aside and moving the new one
      // in: the old one, complete, goes back. It goes only once a copy is
      // known to stand in its place; where that cannot be told or the move
      // back fails, it stays for the next run.
      std::error_code lookError;
      const bool placeTaken = fs::exists(fs::symlink_status(release / *original, lookError));
      if (lookError && !provesAboutPath(lookError.value())) continue;
      if (!placeTaken) {
        fs::rename(item, release / *original, ignored);
        continue;
      }
      fs::remove_all(item, ignored);
    }
  }
}

}  // namespace

void ModelStore::removeLeftovers(std::string_view account) const {
  clearStaging(account);
  for (const fs::path& item : listFolder(accountDirectory(account))) {
    const std::string name = item.filename().string();
    std::error_code kindError;
    const fs::file_status status = fs::symlink_status(item, kindError);
    if (kindError) continue;
    if (fs::is_regular_file(status) && isAtomicWriteTemporary(name)) {
      fs::remove(item, kindError);
    } else if (fs::is_directory(status) && isStorable(name)) {
      removeReleaseLeftovers(item);
    }
  }
}

void ModelStore::discardRelease(std::string_view account, std::string_view releaseId) const {
  if (!isStorable(releaseId)) return;
  std::error_code ignored;
  fs::remove_all(releaseDirectory(account, releaseId), ignored);
}

void ModelStore::pruneReleases(std::string_view account, const std::set<std::string, std::less<>>& keep) const {
  std::error_code ec;
  fs::directory_iterator it(accountDirectory(account), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    // Hidden names are never releases: the staging area, a pointer folder
    // put aside for the user.
    if (name.starts_with(".") || name == "active.json" || keep.count(name) != 0) continue;
    std::error_code kindError;
    if (!fs::is_directory(it->path(), kindError)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

void ModelStore::writeReleaseJSON(const ReleaseDescriptor& descriptor, const fs::path& folder) const {
  // Its id would become a folder beside the store's own files.
  if (!isStorable(descriptor.releaseId)) {
    throw std::system_error(EINVAL, std::generic_category(), descriptor.releaseId);
  }
  nlohmann::json files = nlohmann::json::array();
  for (const ReleaseFile& file : descriptor.files) {
    files.push_back({{"role", std::string(rawValue(file.role))},
                     {"name", std::string(file.relativePath())},
                     {"size_bytes", file.sizeBytes},
                     {"sha256", file.sha256}});
  }
  const nlohmann::json object{{"schema_version", schemaVersion},
                              {"release_id", descriptor.releaseId},
                              {"model_id", descriptor.modelId},
                              {"engine", std::string(rawValue(descriptor.engine))},
                              {"minimum_app_version", descriptor.minimumAppVersion.value_or("")},
                              {"fixture_directory", descriptor.fixtureDirectory},
                              {"files", files}};
  const std::string bytes = object.dump(2) + "\n";
  // The store's reader takes a larger release.json for a damaged one, so a
  // release whose description would not fit is refused before it is
  // installed, rather than rolled back at the next start (and fetched again).
  if (bytes.size() > maxStateFileBytes) {
    throw std::system_error(EFBIG, std::generic_category(), (folder / "release.json").string());
  }
  writeStoreFile(folder / "release.json", bytes, [](const fs::path& where, int error) {
    return std::system_error(error, std::generic_category(), where.string());
  });
}

// ---- ModelStore: calibration file -------------------------------------------

fs::path ModelStore::calibrationPath(std::string_view modelId, std::string_view releaseId) const {
  const std::string name = "calibration_" + std::string(modelId) + "_" + std::string(releaseId);
  const fs::path calibrations = calibrationsDirectory();
  std::vector<fs::path> candidates;
  std::error_code ec;
  if (fs::exists(supportDirectory_ / (name + ".json"), ec)) candidates.push_back(supportDirectory_ / (name + ".json"));
  if (fs::exists(calibrations / (name + ".json"), ec)) candidates.push_back(calibrations / (name + ".json"));

  std::error_code listError;
  fs::directory_iterator it(calibrations, listError);
  for (; !listError && it != fs::directory_iterator(); it.increment(listError)) {
    const std::string fileName = it->path().filename().string();
    if (fileName.empty() || fileName[0] == '.') continue;
    std::error_code kindError;
    if (!it->is_regular_file(kindError) || kindError) continue;
    if (isHistoryName(fileName, name)) candidates.push_back(it->path());
  }

  if (candidates.empty()) return calibrations / (name + ".json");
  auto modified = [](const fs::path& path) {
    std::error_code timeError;
    const fs::file_time_type time = fs::last_write_time(path, timeError);
    return timeError ? fs::file_time_type::min() : time;
  };
  fs::path choice = candidates.front();
  fs::file_time_type choiceTime = modified(choice);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const fs::file_time_type time = modified(candidates[i]);
    if (time > choiceTime) {
      choice = candidates[i];
      choiceTime = time;
    }
  }
  return choice;
}

// ---- ModelStore: installing -------------------------------------------------

fs::path ModelStore::makeStagingDirectory(std::string_view account) const {
  const fs::path area = accountDirectory(account) / ".staging";
  std::error_code ec;
  fs::create_directories(area, ec);
  if (ec) throw storageFailure(area, ec.value());
  // The folder must be new: an existing one could hold another attempt's files.
  for (;;) {
    const fs::path staging = area / upperUuid();
    if (fs::create_directory(staging, ec)) return staging;
    if (ec) throw storageFailure(area, ec.value());
  }
}

void ModelStore::verify(const ReleaseDescriptor& descriptor, const fs::path& folder) const {
  for (const ReleaseFile& file : descriptor.files) checkFile(folder, file.role, file.sizeBytes, file.sha256);
}

void ModelStore::expandArchives(const ReleaseDescriptor& descriptor, const fs::path& folder) const {
  if (descriptor.engine != ReleaseEngine::coreml) return;
  for (ReleaseFileRole role : {ReleaseFileRole::coremlEncoderArchive, ReleaseFileRole::coremlGruHeadArchive}) {
    expand(folder / relativePath(role), folder, *expandedRelativePath(role), rawValue(role));
  }
}

void ModelStore::refreshExpandedModels(const ActiveRelease& release) const {
  if (release.engine != ReleaseEngine::coreml) return;
  for (ReleaseFileRole role : {ReleaseFileRole::coremlEncoderArchive, ReleaseFileRole::coremlGruHeadArchive}) {
    expand(release.directory / relativePath(role), release.directory, *expandedRelativePath(role), rawValue(role));
  }
}

void ModelStore::expand(const fs::path& archive, const fs::path& destination, std::string_view expectedName,
                        std::string_view role) const {
  const std::string roleText(role);
  const std::string expected(expectedName);
  const fs::path work = makeWorkFolder(destination, roleText);
  // The work folder goes on every way out, so no ".expand-" folder remains.
  struct WorkFolderRemover {
    fs::path path;
    ~WorkFolderRemover() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remover{work};

  runArchiveTool(archive, work, roleText);
  checkExpandedShape(work, expected, roleText);
  moveIntoPlace(work / expected, destination / expected, roleText);
}

fs::path ModelStore::makeWorkFolder(const fs::path& destination, const std::string& role) const {
  const fs::path work = destination / (".expand-" + upperUuid());
  std::error_code ec;
  if (fs::create_directory(work, ec) && !ec) return work;
  if (ec && isStorageError(ec.value())) throw storageFailure(destination, ec.value());
  // A folder that cannot be made says nothing about the archive.
  throw ModelStoreError::cannotCheck(role, ec ? ec.message() : std::generic_category().message(EEXIST));
}

void ModelStore::runArchiveTool(const fs::path& archive, const fs::path& work, const std::string& role) const {
  process::ChildRequest request;
  request.program = archiveTool_;
  request.arguments = {"-x", "-k", archive.string(), work.string()};
  // Only the first 200 characters are shown; the rest is read and dropped.
  request.outputLimit = {process::OutputLimit::Keep::head, 65536};
  process::ChildResult result;
  // Only the tool's own refusal is a verdict on the archive. A tool that
  // could not be started or waited for, was ended by a signal or could not
  // run here has checked nothing.
  try {
    result = process::run(request);
  } catch (const std::system_error& error) {
    if (isStorageError(errorNumberOf(error))) throw storageFailure(work.parent_path(), errorNumberOf(error));
    throw ModelStoreError::cannotCheck(role, error.code().message());
  }
  if (result.outcome == process::WaitOutcome::waitFailed) {
    throw ModelStoreError::cannotCheck(role, std::generic_category().message(result.waitError));
  }
  if (std::optional<int> signal = result.terminatingSignal()) {
    throw ModelStoreError::cannotCheck(role, "ditto 被信号 " + std::to_string(*signal) + " 终止");
  }
  std::string output = std::move(result.output);
  // Where the kept bytes end inside a character, that character goes; any
  // other undecodable output counts as no output.
  for (int i = 0; result.outputCut && i < 3 && !process::isValidUtf8(output); ++i) output.pop_back();
  if (!process::isValidUtf8(output)) output.clear();
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();

  const int status = result.terminationStatus();
  if (status == 0) return;
  if (status == archive_tool::kExitStorage) {
    // The tool could not write the destination: the disk is to blame, not
    // the archive.
    std::string detail = output;
    if (detail.starts_with("ditto: ")) detail.erase(0, 7);
    throw ModelStoreError::notWritable(fitCharacters(detail, 200));
  }
  const std::string detail = "ditto 退出码 " + std::to_string(status) + " " + fitCharacters(output, 200);
  if (status == archive_tool::kExitRefused) throw ModelStoreError::archiveExpansionFailed(role, detail);
  throw ModelStoreError::cannotCheck(role, detail);
}

void ModelStore::checkExpandedShape(const fs::path& work, const std::string& expected, const std::string& role) {
  const fs::path unpacked = work / expected;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(work, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A listing or a look that failed has seen nothing it could refuse.
  if (ec) throw ModelStoreError::cannotCheck(role, ec.message());
  std::error_code kindError;
  const bool isFolder = fs::is_directory(unpacked, kindError);
  if (kindError && !provesAboutPath(kindError.value())) throw ModelStoreError::cannotCheck(role, kindError.message());
  if (names.size() != 1 || names[0] != expected || !isFolder) {
    throw ModelStoreError::archiveExpansionFailed(role, "压缩包顶层必须且只能是 " + expected + " 目录");
  }
  if (fs::is_symlink(fs::symlink_status(unpacked, kindError))) {
    throw ModelStoreError::archiveExpansionFailed(role, "模型顶层目录不得是符号链接");
  }
  // A walk that could not see everything found no link and proved nothing
  // clean: the expansion fails, but as a check not made.
  const archive_tool::LinkSearch search = archive_tool::findSymbolicLink(unpacked);
  switch (search.outcome) {
    case archive_tool::LinkSearch::Outcome::noLink:
      return;
    case archive_tool::LinkSearch::Outcome::found:
      throw ModelStoreError::archiveExpansionFailed(role, "模型目录不得包含符号链接");
    case archive_tool::LinkSearch::Outcome::failed:
      throw ModelStoreError::cannotCheck(role, std::generic_category().message(search.error));
  }
}

void ModelStore::moveIntoPlace(const fs::path& unpacked, const fs::path& finalFolder, const std::string& role) {
  // Each step is one rename, so the folder in place is always a complete
  // copy, or (between the two renames) missing with the old copy beside it.
  const fs::path aside =
      finalFolder.parent_path() / ("." + finalFolder.filename().string() + std::string(kAsideInfix) + upperUuid());
  const bool replacing = standsAt(finalFolder, /*followLinks=*/false);
  std::error_code ec;
  if (replacing) {
    fs::rename(finalFolder, aside, ec);
    if (ec) throw failedMove(finalFolder, role, ec.value());
  }
  fs::rename(unpacked, finalFolder, ec);
  if (ec) {
    std::error_code ignored;
    if (replacing) fs::rename(aside, finalFolder, ignored);
    throw failedMove(finalFolder, role, ec.value());
  }
  std::error_code ignored;
  if (replacing) fs::remove_all(aside, ignored);
}

void ModelStore::syncStagedTree(const fs::path& staging) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(staging, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kindError;
    const fs::file_status status = it->symlink_status(kindError);
    if (kindError) throw storageFailure(it->path(), kindError.value());
    int error = 0;
    if (fs::is_regular_file(status)) error = syncFile(it->path());
    if (fs::is_directory(status)) error = syncFolder(it->path());
    if (error != 0) throw storageFailure(it->path(), error);
  }
  if (ec) throw storageFailure(staging, ec.value());
  if (const int error = syncFolder(staging); error != 0) throw storageFailure(staging, error);
}

fs::path ModelStore::promote(const fs::path& staging, std::string_view account, std::string_view releaseId) const {
  if (!isStorable(releaseId)) throw unstorableId(releaseId);
  // What the pointer will name must be on the disk before it names it.
  syncStagedTree(staging);
  const fs::path release = releaseDirectory(account, releaseId);
  const fs::path accountFolder = accountDirectory(account);
  std::error_code ec;
  fs::create_directories(accountFolder, ec);
  if (ec) throw storageFailure(accountFolder, ec.value());
  if (standsAt(release, /*followLinks=*/false)) {
    const fs::path stagingArea = accountFolder / ".staging";
    fs::create_directories(stagingArea, ec);
    if (ec) throw storageFailure(stagingArea, ec.value());
    const fs::path discard = stagingArea / ("discard-" + upperUuid());
    fs::rename(release, discard, ec);
    if (ec) throw storageFailure(accountFolder, ec.value());
    std::error_code ignored;
    fs::remove_all(discard, ignored);
  }
  fs::rename(staging, release, ec);
  if (ec) throw storageFailure(accountFolder, ec.value());
  // The new folder is in place; its name may not yet be on the disk, which
  // is worth a warning but is no failure.
  if (const int error = syncFolder(accountFolder); error != 0) logFolderSyncFailure(accountFolder, error);
  return release;
}

ActiveRelease ModelStore::activate(const ReleaseDescriptor& descriptor, std::string_view account) const {
  if (!isStorable(descriptor.releaseId)) throw unstorableId(descriptor.releaseId);
  std::optional<std::string> previous;
  try {
    if (std::optional<ActiveRelease> active = readActive(account)) {
      if (active->releaseId != descriptor.releaseId) previous = active->releaseId;
    }
  } catch (const std::exception&) {
    // An unreadable pointer or release counts as no active release.
  }
  nlohmann::json entries{{"schema_version", schemaVersion},
                         {"release_id", descriptor.releaseId},
                         {"model_id", descriptor.modelId},
                         {"engine", std::string(rawValue(descriptor.engine))},
                         {"activated_at", nowInternetDateTime()}};
  if (previous) entries["previous_release_id"] = *previous;
  writeActive(entries, account);
  return ActiveRelease{std::string(account), descriptor.releaseId,           descriptor.modelId,
                       descriptor.engine,   previous,                       releaseDirectory(account, descriptor.releaseId),
                       descriptor.fixtureDirectory};
}

void ModelStore::clearStaging(std::string_view account) const {
  std::error_code ignored;
  fs::remove_all(accountDirectory(account) / ".staging", ignored);
}

}  // namespace orvant
