// An application bundle on disk: a folder "NAME.app" whose Contents/Info.plist
// holds the bundle's identity and version keys (CFBundleIdentifier,
// CFBundleShortVersionString, KelvoReleaseLabel, ...).
//
// The property list is read once, when the bundle is opened, with libplist (XML
// or binary form). A folder without a readable or well-formed Info.plist is
// still a bundle, one whose keys are all absent, so callers only ever ask
// "is this key there and a string".
//
// Thread: a `Bundle` is an immutable value once made; any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace orvant {

class Bundle {
 public:
  // The bundle rooted at `folder` (the ".app" folder itself). Nothing when
  // `folder` is not an existing folder. The Info.plist is looked for in
  // Contents/Info.plist, then directly in the folder.
  static std::optional<Bundle> atPath(const std::filesystem::path& folder);

  // The bundle whose folder encloses `executable`: starting with the folder
  // that holds the executable, the first folder up the tree whose extension,
  // lower-cased, is "app" (so "Orvant.APP" counts too); the root itself is
  // never considered. Nothing when no such folder exists or when it cannot be
  // opened as a bundle. The path is made absolute and "." and ".." are
  // resolved lexically first.
  static std::optional<Bundle> enclosing(const std::filesystem::path& executable);

  // The bundle of the running program (through its executable's path), or
  // nothing when the program does not lie inside one.
  static std::optional<Bundle> main();

  const std::filesystem::path& path() const { return path_; }

  // The Info.plist file that was read, or the one that would have been
  // (Contents/Info.plist) when none was found.
  const std::filesystem::path& infoPlistPath() const { return infoPlistPath_; }

  // A top-level string value of Info.plist; nothing when the key is missing or
  // its value is not a string.
  std::optional<std::string> stringValue(const std::string& key) const;

  std::optional<std::string> identifier() const { return stringValue("CFBundleIdentifier"); }
  std::optional<std::string> shortVersion() const { return stringValue("CFBundleShortVersionString"); }

 private:
  Bundle() = default;

  std::filesystem::path path_;
  std::filesystem::path infoPlistPath_;
  std::map<std::string, std::string> strings_;
};

// The absolute path of the running program's executable; nothing when the
// system does not tell.
std::optional<std::filesystem::path> currentExecutablePath();

}  // namespace orvant
