#include "platform/keychain/file_keychain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/bounded_json.h"
#include "base/regular_file.h"
#include "platform/system/home_directory.h"

namespace orvant::file_keychain {
namespace fs = std::filesystem;
namespace {

// Items are a few hundred bytes; anything larger is not one of ours.
constexpr std::size_t kMaxItemBytes = 64 << 10;
// Leaves room for the suffixes within a file name's 255 bytes.
constexpr std::size_t kMaxStemBytes = 200;

struct NamedItem {
  std::string_view service;
  std::string_view account;
  std::string_view itemFile;
  std::string_view stem;
  std::string_view earlierMarker;
};

// The account token's file keeps the name it had when the launcher kept the
// token in a file on desktops without a keyring.
constexpr NamedItem kNamedItems[] = {
    {"com.brackwater.Orvant.model-access-token", "current", "model_access_token.json", "model_access_token",
     "model_access_token_record.json"},
};

// Letters, digits, "_" and "-" stay; every other byte becomes "%XX", and so
// does a "." at the start, so no name is hidden, "." or "..".
std::string fileNamePart(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       byte == '_' || byte == '-' || (byte == '.' && i > 0);
    if (plain) {
      out.push_back(static_cast<char>(byte));
    } else {
      out += {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
    }
  }
  return out;
}

int errorOf(const std::error_code& error) { return error.value() != 0 ? error.value() : EIO; }

// Makes the folder readable by its owner alone when it is new; an existing
// folder (the model store's, say) keeps its mode, the files in it are 0600.
int makeFolder(const fs::path& folder) {
  std::error_code error;
  if (fs::is_directory(folder, error)) return 0;
  fs::create_directories(folder.parent_path(), error);
  if (error) return errorOf(error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

// Whether something is at the path; a path that cannot be looked at counts
// as holding something.
bool somethingAt(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) return error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory;
  return status.type() != fs::file_type::not_found;
}

// The earlier record as JSON, or none when it is absent or not an object;
// `unreadable` is set when it is there but cannot be read.
std::optional<nlohmann::json> readEarlierRecord(const fs::path& path, bool* unreadable) {
  *unreadable = false;
  if (!somethingAt(path)) return std::nullopt;
  RegularFileError error{};
  const std::optional<std::string> text = readRegularFile(path, SymbolicLinks::follow, kMaxItemBytes, &error);
  if (!text) {
    *unreadable = error == RegularFileError::unreadable;
    return std::nullopt;
  }
  std::optional<nlohmann::json> parsed = readBoundedJson(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

bool saysKeychain(const nlohmann::json& record) {
  const auto store = record.find("store");
  return store != record.end() && store->is_string() && store->get<std::string>() == "keychain";
}

}  // namespace

std::optional<ItemFiles> filesFor(std::string_view service, std::string_view account, bool* named) {
  if (named != nullptr) *named = true;
  const std::optional<fs::path> data = platform::userDataDirectory();
  if (!data) return std::nullopt;
  ItemFiles files;
  files.folder = (*data / "Orvant").lexically_normal();
  for (const NamedItem& item : kNamedItems) {
    if (item.service != service || item.account != account) continue;
    files.item = files.folder / item.itemFile;
    files.marker = files.folder / (std::string(item.stem) + ".in-secret-service");
    files.lock = files.folder / (std::string(item.stem) + ".lock");
    files.earlierMarker = files.folder / item.earlierMarker;
    return files;
  }
  const std::string stem = "keychain-" + fileNamePart(service) + "@" + fileNamePart(account);
  if (stem.size() > kMaxStemBytes) {
    if (named != nullptr) *named = false;
    return std::nullopt;
  }
  files.item = files.folder / (stem + ".item");
  files.marker = files.folder / (stem + ".in-secret-service");
  files.lock = files.folder / (stem + ".lock");
  return files;
}

Presence readItem(const ItemFiles& files, std::string& data, int* lookError) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(files.item, error);
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return Presence::absent;
  if (error) {
    if (lookError != nullptr) *lookError = errorOf(error);
    return Presence::unknown;
  }
  if (status.type() == fs::file_type::not_found) return Presence::absent;
  std::optional<std::string> bytes = readRegularFile(files.item, SymbolicLinks::follow, kMaxItemBytes);
  if (!bytes) return Presence::unreadable;
  data = std::move(*bytes);
  return Presence::present;
}

int writeItem(const ItemFiles& files, std::string_view data) {
  if (const int error = makeFolder(files.folder); error != 0) return error;
  // Flushed before the rename: an item written after a one-time claim must
  // survive a power loss.
  const AtomicWriteResult written = writeFileAtomically(files.item, data, {.mode = 0600});
  return written.ok() ? 0 : written.error;
}

int removeItem(const ItemFiles& files, bool* removed) {
  if (removed != nullptr) *removed = false;
  std::error_code error;
  const bool gone = fs::remove(files.item, error);
  if (error) return errorOf(error);
  if (removed != nullptr) *removed = gone;
  if (gone) (void)syncFolder(files.folder);
  return 0;
}

bool markerPresent(const ItemFiles& files) {
  if (somethingAt(files.marker)) return true;
  if (!files.earlierMarker) return false;
  bool unreadable = false;
  const std::optional<nlohmann::json> record = readEarlierRecord(*files.earlierMarker, &unreadable);
  return unreadable || (record && saysKeychain(*record));
}

int writeMarker(const ItemFiles& files, std::string_view service, std::string_view account) {
  if (const int error = makeFolder(files.folder); error != 0) return error;
  std::string bytes;
  try {
    bytes = nlohmann::json{{"service", service}, {"account", account}}.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    bytes = "{}\n";
  }
  const AtomicWriteResult written = writeFileAtomically(files.marker, bytes, {.mode = 0600});
  return written.ok() ? 0 : written.error;
}

void removeMarker(const ItemFiles& files) {
  std::error_code error;
  if (fs::remove(files.marker, error)) (void)syncFolder(files.folder);
  if (!files.earlierMarker) return;
  bool unreadable = false;
  std::optional<nlohmann::json> record = readEarlierRecord(*files.earlierMarker, &unreadable);
  if (!record || !saysKeychain(*record)) return;
  // The rest of the record (whose token it is) stays for its own readers.
  record->erase("store");
  (void)writeFileAtomically(*files.earlierMarker, record->dump() + "\n", {.mode = 0600});
}

int probeFolder(const ItemFiles& files) {
  if (const int error = makeFolder(files.folder); error != 0) return error;
  const fs::path probe = files.folder / ("." + files.item.filename().string() + ".probe");
  const AtomicWriteResult written = writeFileAtomically(probe, "{}", {.mode = 0600});
  if (!written.ok()) return written.error;
  std::error_code error;
  fs::remove(probe, error);
  return 0;
}

}  // namespace orvant::file_keychain
