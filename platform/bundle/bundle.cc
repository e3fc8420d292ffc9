/*
 * Builds a Bundle from a folder by reading at most one Info.plist and keeping only its top-level
 * string values, so later lookups never touch the disk. enclosing normalises an executable's path
 * and climbs to the first folder ending in .app, then hands that folder to atPath; main starts
 * from /proc/self/exe. Once the folder check passes, a failure leaves an empty string map rather
 * than no bundle.
 */
#include "platform/bundle/bundle.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include <plist/plist.h>

namespace orvant {
namespace {

// Info.plist files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxInfoPlistBytes = 4u << 20;

std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  // A failed size query sets ec and is treated like an oversized file. The 4u << 20 cap is 4 MiB,
  // so a large file at that path is never read into memory.
  if (ec || size > kMaxInfoPlistBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The top-level string values of a property list; empty for anything that is
// not a dictionary.
std::map<std::string, std::string> topLevelStrings(const std::string& bytes) {
  std::map<std::string, std::string> strings;
  // plist_from_memory takes a 32-bit length, so larger input is never passed to it.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return strings;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return strings;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      // A null key marks the end of the dictionary. key and text are released here with free.
      plist_dict_next_item(root, it, &key, &value);
      if (key == nullptr) break;
      if (value != nullptr && plist_get_node_type(value) == PLIST_STRING) {
        char* text = nullptr;
        plist_get_string_val(value, &text);
        if (text != nullptr) {
          // When a key repeats, emplace keeps its first value.
          strings.emplace(key, text);
          free(text);
        }
      }
      free(key);
    }
    free(it);
  }
  plist_free(root);
  return strings;
}

std::filesystem::path absoluteLexical(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // If absolute fails, the given path is normalised as it stands.
  if (ec) absolute = path;
  absolute = absolute.lexically_normal();
  // "a/b/" normalises to "a/b/" with an empty last component; drop it.
  if (!absolute.has_filename() && absolute.has_parent_path() && absolute != absolute.root_path()) {
    absolute = absolute.parent_path();
  }
  return absolute;
}

std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::optional<Bundle> Bundle::atPath(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
  Bundle bundle;
  bundle.path_ = absoluteLexical(folder);
  const std::filesystem::path candidates[] = {bundle.path_ / "Contents" / "Info.plist", bundle.path_ / "Info.plist"};
  bundle.infoPlistPath_ = candidates[0];
  // The first candidate that can be read ends the search, even when its contents do not parse as a
  // dictionary and yield no strings.
  for (const auto& candidate : candidates) {
    if (std::optional<std::string> bytes = readSmallFile(candidate)) {
      bundle.infoPlistPath_ = candidate;
      bundle.strings_ = topLevelStrings(*bytes);
      break;
    }
  }
  return bundle;
}

std::optional<Bundle> Bundle::enclosing(const std::filesystem::path& executable) {
  std::filesystem::path folder = absoluteLexical(executable).parent_path();
  // For /opt/Orvant.APP/bin/tool, the climb checks /opt/Orvant.APP/bin and then /opt/Orvant.APP,
  // which matches. If atPath then gives nothing, no folder further up is tried.
  while (!folder.empty() && folder != folder.root_path()) {
    if (lowerCased(folder.extension().string()) == ".app") return atPath(folder);
    std::filesystem::path parent = folder.parent_path();
    // A path that is its own parent would loop forever, so the climb stops there.
    if (parent == folder) break;
    folder = std::move(parent);
  }
  return std::nullopt;
}

std::optional<Bundle> Bundle::main() {
  std::optional<std::filesystem::path> executable = currentExecutablePath();
  if (!executable) return std::nullopt;
  return enclosing(*executable);
}

std::optional<std::string> Bundle::stringValue(const std::string& key) const {
  auto it = strings_.find(key);
  if (it == strings_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::filesystem::path> currentExecutablePath() {
  std::error_code ec;
  // The executable's path is read from the /proc/self/exe link; any error gives nothing.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace orvant
