/*
 * Finds the user's home and data folders. An environment value counts only when absolutePath
 * accepts it; otherwise the home folder comes from the password database entry for the real user
 * id. userDataDirectory builds on homeDirectory, and requireUserDataDirectory turns an empty
 * result into NoHomeDirectoryError.
 */
#include "platform/system/home_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvant::platform {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> absolutePath(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  // A relative value would name a different folder for every working folder.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> passwordDatabaseHome() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system suggests no size, hence the 16384 fallback.
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
  // Entries larger than the suggestion exist (long GECOS fields from a
  // directory service); grow the buffer a few times before giving up.
  for (int attempt = 0; attempt < 6; ++attempt, size *= 4) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) continue;
    // Any other error, or no entry for the user, gives nothing; pw_dir still must be absolute.
    if (error != 0 || found == nullptr) return std::nullopt;
    return absolutePath(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

NoHomeDirectoryError::NoHomeDirectoryError()
    : std::runtime_error("no home folder: HOME is not an absolute path and the password database has none "
                         "for this user") {}

std::optional<fs::path> homeDirectory(const char* homeVariable) {
  if (std::optional<fs::path> home = absolutePath(homeVariable)) return home;
  return passwordDatabaseHome();
}

std::optional<fs::path> homeDirectory() { return homeDirectory(std::getenv("HOME")); }

std::optional<fs::path> userDataDirectory(const char* xdgDataHome, const char* homeVariable) {
  if (std::optional<fs::path> data = absolutePath(xdgDataHome)) return data;
  // A relative or empty XDG_DATA_HOME falls through to the home folder here.
  if (std::optional<fs::path> home = homeDirectory(homeVariable)) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> userDataDirectory() {
  return userDataDirectory(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

fs::path requireUserDataDirectory() {
  std::optional<fs::path> data = userDataDirectory();
  if (!data) throw NoHomeDirectoryError();
  return *data;
}

}  // namespace orvant::platform
