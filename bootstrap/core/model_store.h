// doskin's store of model releases on disk, under one support folder S:
//
//   S/models/ACCOUNT/active.json               the active release and the one before it
//   S/models/ACCOUNT/.active.json.tmp-*        while the pointer is replaced
//   S/models/ACCOUNT/.lock                     held by the one run that may change the account
//   S/models/ACCOUNT/RELEASE/                  release.json + the release files
//   S/models/ACCOUNT/RELEASE/.expand-UUID/     while a model archive is unpacked
//   S/models/ACCOUNT/RELEASE/.NAME.aside-UUID/ an unpacked model folder on its way out
//   S/models/ACCOUNT/.staging/UUID/            one install attempt
//   S/models/ACCOUNT/.staging/discard-UUID/    a replaced release folder on its way out
//   S/calibrations/                            calibration files
//
// Reading, checking, rolling back, discarding and pruning releases, and
// installing new ones: staging, verification, archive expansion (by the
// bundle's archive tool), promotion and activation. The pointer and
// release.json are only ever replaced atomically (through the one crash-safe
// writer of base/), so a reader or a crash sees either the old or the new
// file, never half of one; a folder that could not be flushed after a
// successful rename is logged, not taken for a failed write. Downloaded and
// unpacked files are flushed to disk before a release is promoted.
//
// A failure of the disk itself (full disk or quota, read-only or failing file
// system, no permission, no descriptors left) is always `notWritable` naming
// the place on disk, never a verdict on the release: callers keep whatever is
// installed. So is every look at a store file or folder that fails, unless
// its error proves that nothing stands there (`provesAboutPath`): a network
// file system that lost its server makes no release absent. Something other
// than a regular file where active.json or a release.json belongs (a folder,
// a FIFO, a device) is damage, and is never waited on. A check that could not
// be made (the archive tool could not be started or waited for, was killed,
// or could not run here; the link walk could not finish) is `cannotCheck`, no
// verdict either. Only the errors `provesDamage` accepts say that a release
// is damaged. Release ids that would collide with the store's own names
// ("active.json", anything hidden) are refused by every operation that takes
// an id.
//
// ACCOUNT is the caller's account string (the token's e-mail address) used as
// one folder name. An account that is not a single ordinary name (empty, ".",
// "..", or holding "/" or NUL) has those characters percent-encoded, so
// nothing is ever read or written outside S/models.
//
// Failures are `ModelStoreError` unless an operation says otherwise. The store
// keeps no state besides its two paths; every call reads the disk afresh.
//
// Thread: used from one thread at a time (the bootstrap's thread); between
// processes, `lockAccount` gives one run the account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/file_lock.h"
#include "bootstrap/core/release_manifest.h"

namespace orvant {

class ModelStoreError : public std::exception {
 public:
  enum class Kind {
    sizeMismatch,            // role, expected, actual: "文件 R 大小不符（应为 E 字节，实得 A）"
    digestMismatch,          // role: "文件 R 的 SHA-256 校验不通过"
    missingFile,             // role: "下载后缺少文件 R"
    notWritable,             // detail: "无法写入模型目录：detail"
    corruptActiveState,      // detail: "本机模型状态已损坏：detail"
    manifestUnreadable,      // detail: "本机模型的 release.json 无法读取：detail"
    releaseIdMismatch,       // recorded, expected: "本机模型目录 EXPECTED 里记录的却是 RECORDED"
    archiveExpansionFailed,  // role, detail: "解压模型文件 R 失败：detail"
    cannotCheck,             // role, detail: "无法检查模型文件 R：detail"
  };

  static ModelStoreError sizeMismatch(std::string role, std::int64_t expected, std::int64_t actual);
  static ModelStoreError digestMismatch(std::string role);
  static ModelStoreError missingFile(std::string role);
  static ModelStoreError notWritable(std::string detail);
  static ModelStoreError corruptActiveState(std::string detail);
  static ModelStoreError manifestUnreadable(std::string detail);
  static ModelStoreError releaseIdMismatch(std::string recorded, std::string expected);
  static ModelStoreError archiveExpansionFailed(std::string role, std::string detail);
  static ModelStoreError cannotCheck(std::string role, std::string detail);

  // True for the kinds that are proof about the content (a size or digest
  // mismatch, a missing or unreadable file, an entry the archive tool
  // refused, a link found); false for `notWritable` and `cannotCheck`.
  bool provesDamage() const;

  Kind kind() const { return kind_; }
  // The role of sizeMismatch, digestMismatch, missingFile, archiveExpansionFailed, cannotCheck;
  // the detail of notWritable, corruptActiveState, manifestUnreadable; the
  // recorded id of releaseIdMismatch.
  const std::string& first() const { return first_; }
  // The detail of archiveExpansionFailed and cannotCheck; the expected id of releaseIdMismatch.
  const std::string& second() const { return second_; }
  std::int64_t expectedSize() const { return expectedSize_; }
  std::int64_t actualSize() const { return actualSize_; }

  std::string description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const ModelStoreError& a, const ModelStoreError& b) {
    return a.kind_ == b.kind_ && a.first_ == b.first_ && a.second_ == b.second_ &&
           a.expectedSize_ == b.expectedSize_ && a.actualSize_ == b.actualSize_;
  }

 private:
  ModelStoreError(Kind kind, std::string first, std::string second, std::int64_t expected, std::int64_t actual,
                  std::string description);

  Kind kind_;
  std::string first_;
  std::string second_;
  std::int64_t expectedSize_ = 0;
  std::int64_t actualSize_ = 0;
  std::string description_;
};

// An installed release as the rest of the system sees it.
struct ActiveRelease {
  std::string email;  // the account it belongs to
  std::string releaseId;
  std::string modelId;
  ReleaseEngine engine = kDefaultReleaseEngine;
  std::optional<std::string> previousReleaseId;
  std::filesystem::path directory;  // the release folder
  std::string fixtureDirectoryName = std::string(ReleaseDescriptor::defaultFixtureDirectory);

  std::filesystem::path encoderEnc() const { return directory / "v25_mptask_encoder.onnx.enc"; }
  std::filesystem::path gruHeadEnc() const { return directory / "v25_mptask_gru_head.onnx.enc"; }
  std::filesystem::path coremlEncoder() const { return directory / "v25_mptask_encoder.mlmodelc"; }
  std::filesystem::path coremlGruHead() const { return directory / "v25_mptask_gru_head.mlmodelc"; }
  std::filesystem::path runtimeManifest() const { return directory / "runtime_manifest.yaml"; }
  std::filesystem::path fixtureDirectory() const { return directory / fixtureDirectoryName; }
  // modelId + "+" + releaseId.
  std::string profileName() const { return modelId + "+" + releaseId; }

  friend bool operator==(const ActiveRelease&, const ActiveRelease&) = default;
};

class ModelStore {
 public:
  static constexpr int schemaVersion = 1;
  // The most bytes the store reads of active.json or a release.json, far
  // above any it writes. A larger one is no file the store wrote: it counts
  // as damaged, like one that is not JSON.
  static constexpr std::size_t maxStateFileBytes = std::size_t{1} << 20;
  // The one place that decides whether a failure proves a release damaged:
  // only a `ModelStoreError` whose `provesDamage` is true does. Everything
  // else (the disk, the process table, a lost child status, any other
  // exception) leaves every release in place.
  static bool provesDamage(const std::exception& error);

  // The exclusive hold of one account's store by one run, released on
  // destruction. Held from a run's first read of the store to its result.
  using AccountLock = FileLock;

  // The variable that overrides the default support folder.
  static constexpr std::string_view supportDirectoryEnvironmentKey = "KELVO_GAZE_SUPPORT_DIR";
  // The archive tool's file name inside the bundle's resources folder.
  static constexpr std::string_view archiveToolName = "ditto";

  // The identifier rule, and not a name the store keeps beside release
  // folders: "active.json", or any name beginning with "." (the staging area,
  // temporary files).
  static bool isStorableReleaseId(std::string_view releaseId);

  using Environment = std::map<std::string, std::string, std::less<>>;

  // What a release.json says about a release, without its files.
  struct StoredRelease {
    std::string releaseId;
    std::string modelId;
    ReleaseEngine engine = kDefaultReleaseEngine;
    std::string fixtureDirectory;

    friend bool operator==(const StoredRelease&, const StoredRelease&) = default;
  };

  // What active.json says.
  struct ActivePointerState {
    std::string releaseId;
    std::optional<std::string> previousReleaseId;  // valid and different from releaseId

    friend bool operator==(const ActivePointerState&, const ActivePointerState&) = default;
  };

  // `archiveTool` is the program that unpacks model archives ("-x -k ARCHIVE
  // DEST"); by default `defaultArchiveTool()`.
  explicit ModelStore(std::filesystem::path supportDirectory,
                      std::optional<std::filesystem::path> archiveTool = std::nullopt);

  // KELVO_GAZE_SUPPORT_DIR when set and not empty ("~" expanded to the home
  // folder); else "Orvant" in the user's data folder ($XDG_DATA_HOME when
  // absolute, else HOME/.local/share), standing in for Application Support.
  // Always absolute (`absoluteFolder`), so that every path doskin hands on
  // names the same folder from any working folder. Without HOME the home
  // folder comes from the password database; without any home it throws
  // platform::NoHomeDirectoryError.
  static std::filesystem::path defaultSupportDirectory(const Environment& environment);
  // `folder` made absolute the way the launcher script's zsh makes it with
  // the `:a` modifier: a relative path is put after the current working
  // folder, then "." and ".." are removed without looking at the disk (no
  // symbolic link is followed), and so are repeated and trailing slashes.
  // Throws std::filesystem::filesystem_error when a relative path meets a
  // working folder that no longer exists.
  static std::filesystem::path absoluteFolder(const std::filesystem::path& folder);
  // The process environment as an `Environment`.
  static Environment processEnvironment();
  // "ditto" in the resources folder of the bundle that holds this program
  // (the executable's folder/../Resources).
  static std::filesystem::path defaultArchiveTool();

  // Where the store's warnings go (a folder not flushed after a write); by
  // default one "[bootstrap] " line on standard error each. An empty function
  // restores the default.
  void setLog(std::function<void(const std::string&)> log);

  const std::filesystem::path& supportDirectory() const { return supportDirectory_; }
  const std::filesystem::path& archiveTool() const { return archiveTool_; }

  std::filesystem::path accountDirectory(std::string_view account) const;
  std::filesystem::path activePointer(std::string_view account) const;
  std::filesystem::path releaseDirectory(std::string_view account, std::string_view releaseId) const;
  std::filesystem::path calibrationsDirectory() const;

  // Takes the account's lock (S/models/ACCOUNT/.lock, creating the folder
  // and the file when missing), waiting at most `waitSeconds` for another
  // process that holds it; none when that one still holds it then. Throws
  // notWritable when the lock cannot be taken for a local reason.
  std::optional<AccountLock> lockAccount(std::string_view account, double waitSeconds) const;

  // A folder where the pointer belongs (left by an older build) is no
  // pointer: it is moved aside to S/models/ACCOUNT/.active.json.folder-UUID,
  // kept for the user, and its new path returned. None when active.json is
  // not a folder. Throws notWritable. Only under the account's lock.
  std::optional<std::filesystem::path> setAsidePointerFolder(std::string_view account) const;

  // Removes what a killed run left in the account: the staging area, the
  // writer's temporary files, and in each release folder its ".expand-"
  // folders and its unpacked model folders put aside (restored instead when
  // the folder they were replacing is gone). Failures ignored. Only under
  // the account's lock.
  void removeLeftovers(std::string_view account) const;

  // None without active.json; `corruptActiveState` ("active.json" or
  // "previous_release_id") when something else stands in its place, it is
  // not JSON or names a bad id; notWritable when it could not be looked at
  // or read for a local reason.
  std::optional<ActivePointerState> readActivePointer(std::string_view account) const;
  // None without a pointer or without the folder it names. Throws
  // corruptActiveState, manifestUnreadable, releaseIdMismatch, notWritable.
  std::optional<ActiveRelease> readActive(std::string_view account) const;
  // None without release.json. Throws manifestUnreadable, releaseIdMismatch,
  // notWritable.
  std::optional<StoredRelease> readRelease(std::string_view account, std::string_view releaseId) const;
  // The release if its release.json is readable; never throws, so none
  // says nothing about why (callers that must tell use `readRelease`).
  std::optional<ActiveRelease> installedRelease(std::string_view account, std::string_view releaseId) const;
  // The installed release named by `release.previousReleaseId`; never throws.
  std::optional<ActiveRelease> previousRelease(const ActiveRelease& release) const;

  // Checks every file release.json lists (existence, size, SHA-256). Throws
  // manifestUnreadable, releaseIdMismatch, missingFile, sizeMismatch,
  // digestMismatch, notWritable (a look or read that failed for a local
  // reason), or the digest reader's std::system_error.
  void verifyInstalled(const ActiveRelease& release) const;
  bool isIntact(const ActiveRelease& release) const;

  // Points active.json at the previous release ("rolled_back_from" the one it
  // named). None without a pointer, a previous id or the previous release.json.
  // Throws corruptActiveState, manifestUnreadable, releaseIdMismatch, notWritable.
  std::optional<ActiveRelease> rollbackToPrevious(std::string_view account) const;
  // Deletes the release folder; ignores failures and invalid ids.
  void discardRelease(std::string_view account, std::string_view releaseId) const;
  // Deletes every folder of the account but hidden ones (".staging", a
  // pointer folder put aside) and those in `keep`; files are left alone;
  // failures ignored.
  void pruneReleases(std::string_view account, const std::set<std::string, std::less<>>& keep) const;

  // Writes folder/release.json atomically. Throws std::filesystem::filesystem_error
  // or std::system_error.
  void writeReleaseJSON(const ReleaseDescriptor& descriptor, const std::filesystem::path& folder) const;

  // The calibration file of a release: the newest of S/NAME.json,
  // S/calibrations/NAME.json and S/calibrations/NAME_yyyyMMdd-HHmmss-SSS[-N].json
  // (NAME = "calibration_" + model id + "_" + release id); with none,
  // S/calibrations/NAME.json. Never throws.
  std::filesystem::path calibrationPath(std::string_view modelId, std::string_view releaseId) const;

  // ---- Installing a release ----------------------------------------------
  // Order for one attempt: makeStagingDirectory; download every file into it;
  // verify; expandArchives; writeReleaseJSON; self-test; promote; activate;
  // pruneReleases; clearStaging. A failed attempt ends with clearStaging.

  // A new, empty S/models/ACCOUNT/.staging/UUID. Throws notWritable.
  std::filesystem::path makeStagingDirectory(std::string_view account) const;
  // Checks every descriptor file in `folder`. Throws missingFile,
  // sizeMismatch, digestMismatch, notWritable or the digest reader's error.
  void verify(const ReleaseDescriptor& descriptor, const std::filesystem::path& folder) const;
  // Unpacks the two model archives of a coreml release into `folder`
  // (nothing for onnx). Throws archiveExpansionFailed (the archive was
  // refused), cannotCheck or notWritable.
  void expandArchives(const ReleaseDescriptor& descriptor, const std::filesystem::path& folder) const;
  // Replaces the unpacked model folders of an installed coreml release with
  // fresh copies from its archives. Throws as `expandArchives`.
  void refreshExpandedModels(const ActiveRelease& release) const;
  // Flushes the staged files to disk, then moves the staging folder into
  // place as the release folder, replacing one of the same id. Throws
  // notWritable.
  std::filesystem::path promote(const std::filesystem::path& staging, std::string_view account,
                                std::string_view releaseId) const;
  // Points active.json at the descriptor's release, keeping the formerly
  // active id as "previous_release_id" when it differs. Throws notWritable.
  ActiveRelease activate(const ReleaseDescriptor& descriptor, std::string_view account) const;
  // Deletes S/models/ACCOUNT/.staging; failures ignored.
  void clearStaging(std::string_view account) const;

  // Replaces active.json atomically with `entries` (nulls dropped), pretty-
  // printed with sorted keys. Throws notWritable.
  void writeActive(const nlohmann::json& entries, std::string_view account) const;

 private:
  void expand(const std::filesystem::path& archive, const std::filesystem::path& destination,
              std::string_view expectedName, std::string_view role) const;
  // The steps of `expand`, each throwing its `ModelStoreError`.
  std::filesystem::path makeWorkFolder(const std::filesystem::path& destination, const std::string& role) const;
  void runArchiveTool(const std::filesystem::path& archive, const std::filesystem::path& work,
                      const std::string& role) const;
  static void checkExpandedShape(const std::filesystem::path& work, const std::string& expected,
                                 const std::string& role);
  // Puts the old folder aside, the new one in, then removes the old one, so
  // that a kill between any two steps leaves a complete folder or one that
  // `removeLeftovers` restores.
  static void moveIntoPlace(const std::filesystem::path& unpacked, const std::filesystem::path& finalFolder,
                            const std::string& role);
  // Flushes every file and folder of a staged release to disk.
  static void syncStagedTree(const std::filesystem::path& staging);

  // Writes through the atomic writer; `makeError(target, errno)` makes what
  // a failure throws. A folder flush that failed after the rename is logged.
  template <typename MakeError>
  void writeStoreFile(const std::filesystem::path& target, std::string_view bytes, MakeError makeError) const;
  void logFolderSyncFailure(const std::filesystem::path& folder, int error) const;

  std::filesystem::path supportDirectory_;
  std::filesystem::path archiveTool_;
  std::function<void(const std::string&)> log_;
};

}  // namespace orvant
