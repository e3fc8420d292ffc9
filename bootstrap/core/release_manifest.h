// The release vocabulary of model delivery and the two JSON documents that
// describe a release: the model service's current-release manifest and the
// reduced "release.json" that the model store keeps in every release folder.
//
// The decoders are the one place where a release's file list is checked for
// completeness and shape. A decoded release names each role its engine needs
// exactly once, under the role's fixed file name, with a positive size and a
// lower-case SHA-256 digest, and its files come in the engine's required-role
// order; everything downstream relies on that. Nothing is partially decoded:
// the first rule broken ends decoding with a `ReleaseManifestError`, and bytes
// that are not JSON at all fail with the JSON reader's own error
// (nlohmann::json::parse_error).
//
// Thread: pure values and functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvant {

// The inference engine a release is built for.
enum class ReleaseEngine { onnx, coreml };

// The engine of a manifest without an "engine" key.
inline constexpr ReleaseEngine kDefaultReleaseEngine = ReleaseEngine::onnx;
inline constexpr std::array<ReleaseEngine, 2> kAllReleaseEngines = {ReleaseEngine::onnx, ReleaseEngine::coreml};

// "onnx" or "coreml".
std::string_view rawValue(ReleaseEngine engine);
// The engine with this raw value (case-sensitive), or none.
std::optional<ReleaseEngine> releaseEngineFromRawValue(std::string_view raw);

// What a release file is for. Each role has a fixed path inside the release
// folder; the two model archives also name the folder they unpack to.
enum class ReleaseFileRole {
  encoder,
  gruHead,
  coremlEncoderArchive,
  coremlGruHeadArchive,
  runtimeManifest,
  fixtureManifest,
  fixtureLeftEyes,
  fixtureRightEyes,
  fixtureFaceGrids,
  fixtureLandmarks,
  fixtureContexts,
};

inline constexpr std::array<ReleaseFileRole, 11> kAllReleaseFileRoles = {
    ReleaseFileRole::encoder,          ReleaseFileRole::gruHead,          ReleaseFileRole::coremlEncoderArchive,
    ReleaseFileRole::coremlGruHeadArchive, ReleaseFileRole::runtimeManifest, ReleaseFileRole::fixtureManifest,
    ReleaseFileRole::fixtureLeftEyes,  ReleaseFileRole::fixtureRightEyes, ReleaseFileRole::fixtureFaceGrids,
    ReleaseFileRole::fixtureLandmarks, ReleaseFileRole::fixtureContexts,
};

// "encoder", "gru_head", "coreml_encoder_archive", ...
std::string_view rawValue(ReleaseFileRole role);
std::optional<ReleaseFileRole> releaseFileRoleFromRawValue(std::string_view raw);
// The file's fixed path relative to the release folder: "fixtures/landmarks.bin".
std::string_view relativePath(ReleaseFileRole role);
// The folder a model archive unpacks to, relative to the release folder; none
// for the roles that are not archives.
std::optional<std::string_view> expandedRelativePath(ReleaseFileRole role);
// The nine roles a release of the engine consists of, in order: the two model
// files of the engine, then the runtime manifest and the six fixture files.
std::vector<ReleaseFileRole> requiredRoles(ReleaseEngine engine);

// One file of a release as the model service describes it.
struct ReleaseFile {
  ReleaseFileRole role = ReleaseFileRole::encoder;
  std::int64_t sizeBytes = 0;  // at least 1
  std::string sha256;  // 64 lower-case hexadecimal digits
  // http or https; for a release read back from disk, `kPlaceholderDownloadURL`.
  std::string downloadURL;
  std::optional<std::string> expiresAt;  // as the service states it; never interpreted

  std::string_view relativePath() const { return orvant::relativePath(role); }

  friend bool operator==(const ReleaseFile&, const ReleaseFile&) = default;
};

// The download address of files read back from disk; nothing ever fetches it.
inline constexpr std::string_view kPlaceholderDownloadURL = "https://release-file.invalid/not-downloadable";

// One release as the model service describes it.
struct ReleaseDescriptor {
  static constexpr std::string_view defaultFixtureDirectory = "fixtures";

  std::string releaseId;
  std::string modelId;
  ReleaseEngine engine = kDefaultReleaseEngine;
  std::optional<std::string> minimumAppVersion;
  std::string fixtureDirectory = std::string(defaultFixtureDirectory);
  std::vector<ReleaseFile> files;  // in the engine's required-role order

  // The first file of the role, or none.
  std::optional<ReleaseFile> file(ReleaseFileRole role) const;

  friend bool operator==(const ReleaseDescriptor&, const ReleaseDescriptor&) = default;
};

struct StoredReleaseFile {
  ReleaseFileRole role = ReleaseFileRole::encoder;
  std::int64_t sizeBytes = 0;
  std::string sha256;

  std::string_view relativePath() const { return orvant::relativePath(role); }

  friend bool operator==(const StoredReleaseFile&, const StoredReleaseFile&) = default;
};

// A release as read back from its "release.json".
struct StoredReleaseManifest {
  std::string releaseId;
  std::string modelId;
  ReleaseEngine engine = kDefaultReleaseEngine;
  std::string fixtureDirectory = std::string(ReleaseDescriptor::defaultFixtureDirectory);
  std::vector<StoredReleaseFile> files;  // in the engine's required-role order

  friend bool operator==(const StoredReleaseManifest&, const StoredReleaseManifest&) = default;
};

// Why a manifest was refused. `description()` is the text shown to the user
// and carried into the model client's and the model store's errors.
class ReleaseManifestError : public std::exception {
 public:
  enum class Kind {
    missingField,
    badReleaseId,
    badModelId,
    unknownRole,
    duplicateRole,
    missingRole,
    badFileName,
    badSize,
    badDigest,
    badDownloadURL,
    badFixtureDirectory,
    unknownEngine,
    unexpectedRole,
    notAnObject,
  };

  static ReleaseManifestError missingField(std::string field);
  static ReleaseManifestError badReleaseId(std::string value);
  static ReleaseManifestError badModelId(std::string value);
  static ReleaseManifestError unknownRole(std::string role);
  static ReleaseManifestError duplicateRole(std::string role);
  static ReleaseManifestError missingRole(std::string role);
  static ReleaseManifestError badFileName(std::string role, std::string name, std::string expected);
  static ReleaseManifestError badSize(std::string role);
  static ReleaseManifestError badDigest(std::string role, std::string value);
  static ReleaseManifestError badDownloadURL(std::string role);
  static ReleaseManifestError badFixtureDirectory(std::string value);
  static ReleaseManifestError unknownEngine(std::string value);
  static ReleaseManifestError unexpectedRole(std::string role, std::string engine);
  static ReleaseManifestError notAnObject();

  Kind kind() const { return kind_; }
  // The payload in the order of the case's parameters above: one value for
  // most cases, (role, name, expected) for `badFileName`, (role, value) for
  // `badDigest`, (role, engine) for `unexpectedRole`, none for `notAnObject`.
  const std::vector<std::string>& values() const { return values_; }

  std::string description() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const ReleaseManifestError& a, const ReleaseManifestError& b) {
    return a.kind_ == b.kind_ && a.values_ == b.values_;
  }

 private:
  ReleaseManifestError(Kind kind, std::vector<std::string> values, std::string text);

  Kind kind_;
  std::vector<std::string> values_;
  std::string text_;
};

namespace ReleaseManifestDecoder {

// A service manifest in, the release out. Throws `ReleaseManifestError`, or
// nlohmann::json::parse_error when the bytes are not JSON (a bare string,
// number or literal at the top level counts as not JSON); the reader's error
// never quotes the bytes, which may hold presigned download addresses.
ReleaseDescriptor decodeCurrent(std::string_view bytes);

// A "release.json" in, the stored release out; download addresses are not
// read. Throws like `decodeCurrent`.
StoredReleaseManifest decodeStored(std::string_view bytes);

}  // namespace ReleaseManifestDecoder

}  // namespace orvant
