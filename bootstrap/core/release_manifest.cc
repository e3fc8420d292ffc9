/*
 * Turns the model service's current-release manifest and the stored "release.json" into checked
 * values, and maps engines and file roles to their raw names and fixed paths. Both decoders run
 * the same chain: `parseDocument` reads the bytes under the bounded reader, the two identifiers
 * are checked, then `fileEntries`, `fixtureDirectory` and `decodeEngine`, and finally
 * `decodeFileTable`, which needs the engine to know which roles are allowed. `kRoleFacts` is the
 * single table behind `rawValue`, `relativePath` and `expandedRelativePath`, indexed by a role's
 * enum value. Every refusal is a `ReleaseManifestError` built by one of its named factories.
 */
#include "bootstrap/core/release_manifest.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "bootstrap/core/path_safe_identifier.h"

namespace orvant {
namespace {

using Json = nlohmann::json;

// Per role: its raw JSON name, its fixed path in the release folder, and, for the two model
// archives only, the folder it unpacks to.
struct RoleFacts {
  ReleaseFileRole role;
  std::string_view raw;
  std::string_view relativePath;
  std::optional<std::string_view> expandedRelativePath;
};

// Entries must stay in `ReleaseFileRole` declaration order, because `factsOf` indexes this array
// by the enum's value.
constexpr RoleFacts kRoleFacts[] = {
    {ReleaseFileRole::encoder, "encoder", "v25_mptask_encoder.onnx.enc", std::nullopt},
    {ReleaseFileRole::gruHead, "gru_head", "v25_mptask_gru_head.onnx.enc", std::nullopt},
    {ReleaseFileRole::coremlEncoderArchive, "coreml_encoder_archive", "v25_mptask_encoder.mlmodelc.zip",
     "v25_mptask_encoder.mlmodelc"},
    {ReleaseFileRole::coremlGruHeadArchive, "coreml_gru_head_archive", "v25_mptask_gru_head.mlmodelc.zip",
     "v25_mptask_gru_head.mlmodelc"},
    {ReleaseFileRole::runtimeManifest, "runtime_manifest", "runtime_manifest.yaml", std::nullopt},
    {ReleaseFileRole::fixtureManifest, "fixture_manifest", "fixtures/manifest.json", std::nullopt},
    {ReleaseFileRole::fixtureLeftEyes, "fixture_left_eyes", "fixtures/left_eyes.bin", std::nullopt},
    {ReleaseFileRole::fixtureRightEyes, "fixture_right_eyes", "fixtures/right_eyes.bin", std::nullopt},
    {ReleaseFileRole::fixtureFaceGrids, "fixture_face_grids", "fixtures/face_grids.bin", std::nullopt},
    {ReleaseFileRole::fixtureLandmarks, "fixture_landmarks", "fixtures/landmarks.bin", std::nullopt},
    {ReleaseFileRole::fixtureContexts, "fixture_contexts", "fixtures/contexts.bin", std::nullopt},
};

// Checked at compile time: entry i must hold the role whose value is i (for example entry 4 must
// be `runtimeManifest`), and the table must cover every role, so adding an enumerator without a
// row fails the build.
constexpr bool factsFollowRoleOrder() {
  for (std::size_t i = 0; i < std::size(kRoleFacts); ++i) {
    if (static_cast<std::size_t>(kRoleFacts[i].role) != i) return false;
  }
  return std::size(kRoleFacts) == kAllReleaseFileRoles.size();
}
static_assert(factsFollowRoleOrder(), "kRoleFacts is indexed by ReleaseFileRole");

// No bounds check; it relies on the static_assert above and on `role` being one of the declared
// enumerators.
const RoleFacts& factsOf(ReleaseFileRole role) { return kRoleFacts[static_cast<std::size_t>(role)]; }

// Stands in for the value in an error when a field is absent.
constexpr std::string_view kMissing = "<missing>";

// A standard JSON reader takes only an object or an array as a document; a
// bare string, number or literal is refused the way the reader refuses any
// other text that is not JSON. So are documents nested too deep, numbers out
// of range and text that is not UTF-8, which the library would otherwise
// report later with exceptions of other kinds.
//
// The library's own error quotes the text it stopped at, which may be part
// of a presigned download address; the error raised here keeps the reader's
// words and the byte, never the quote.
Json parseDocument(std::string_view bytes) {
  BoundedJsonError failure;
  std::optional<Json> document = readBoundedJsonDetailed(bytes, &failure);
  // A failure from the bounded reader is raised as a parse_error with id 101 carrying only its
  // byte offset and its detail text, so callers see it as the same exception type as any other
  // non-JSON input.
  if (!document) throw Json::parse_error::create(101, failure.byte, failure.detail, nullptr);
  // Arrays pass here and are refused later by the decoders as `notAnObject`; only scalars are
  // refused at this point, always reported at byte 1.
  if (!document->is_object() && !document->is_array()) {
    throw Json::parse_error::create(
        101, /*byte_=*/1, "syntax error while parsing value - the top level must be an object or an array",
        nullptr);
  }
  return std::move(*document);
}

// Null when the key is absent; the pointer refers into `object` and lives only as long as it does.
const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Null both when the key is absent and when its value is not a string, so callers treat a wrongly
// typed field as a missing one.
const std::string* stringMember(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> optionalString(const Json& object, const char* key) {
  const std::string* value = stringMember(object, key);
  return value != nullptr ? std::optional<std::string>(*value) : std::nullopt;
}

// Exactly 64 characters of 0-9 and a-f; an upper-case digest or one of 63 or 65 characters is
// refused.
bool isLowerHexDigest(const std::string& value) {
  return value.size() == 64 &&
         std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts 1 to INT64_MAX. A float such as 3.0 fails `is_number_integer`; 0 arrives unsigned and
// fails `< 1`; 18446744073709551615 arrives unsigned and exceeds the int64 maximum; a negative
// value arrives signed and fails `signedValue < 1`.
std::optional<std::int64_t> positiveInteger(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto unsignedValue = value->get<std::uint64_t>();
    // The reader keeps every non-negative integer unsigned, 0 included.
    if (unsignedValue < 1 || unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(unsignedValue);
  }
  const auto signedValue = value->get<std::int64_t>();
  if (signedValue < 1) return std::nullopt;
  return signedValue;
}

// A download address must parse as a URL (by the same parser that the
// downloads use) whose scheme, lower-cased, is "https" or "http".
bool isDownloadURL(const std::string& text) {
  // `c_str()` would end the text at an embedded NUL, so such a string could pass on its prefix
  // alone; it is refused outright.
  if (text.find('\0') != std::string::npos) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return false;
  // CURLU_NON_SUPPORT_SCHEME lets curl accept any scheme, so the scheme test below, not curl's
  // list of supported protocols, decides which schemes pass.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  char* scheme = nullptr;
  // The scheme string is allocated by curl; it is copied and then released with `curl_free`.
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) return false;
  std::string lower(scheme);
  curl_free(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return lower == "https" || lower == "http";
}

// Whether arrays and objects nest inside `value` more than `limit` levels
// deep. Walked with a list of its own: a document from outside can nest far
// deeper than the call stack allows, and the JSON writer recurses.
bool nestsDeeperThan(const Json& value, std::size_t limit) {
  // The root counts as depth 1 and each child is one level deeper than its parent.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    // Scalars are skipped before the depth test, so only arrays and objects count: with limit 32,
    // a string inside 32 nested arrays passes, while a 33rd array returns true as soon as it is
    // popped.
    if (!node->is_structured()) continue;
    if (depth > limit) return true;
    for (const Json& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

ReleaseEngine decodeEngine(const Json& document) {
  const Json* value = member(document, "engine");
  // Only an absent key gives the default; "engine": null is present and is refused below as
  // "null".
  if (value == nullptr) return kDefaultReleaseEngine;
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (const auto engine = releaseEngineFromRawValue(text)) return *engine;
    // The match is case-sensitive, so "ONNX" is refused and quoted as it stands.
    throw ReleaseManifestError::unknownEngine(text);
  }
  // Any other JSON value is named by its compact JSON text: null, 3, ["coreml"];
  // a deeply nested array or object only by its type.
  constexpr std::size_t kMaxQuotedDepth = 32;
  // A value nested deeper than 32 levels is named only by its type name, such as "array", so
  // `dump` never walks it.
  if (nestsDeeperThan(*value, kMaxQuotedDepth)) throw ReleaseManifestError::unknownEngine(value->type_name());
  throw ReleaseManifestError::unknownEngine(value->dump());
}

// The entries of "files", checked in array order and each in a fixed order of
// checks, returned in the engine's required-role order.
std::vector<ReleaseFile> decodeFileTable(const Json& entries, bool downloadsRequired, ReleaseEngine engine) {
  // Nine roles: the engine's two model files followed by the runtime manifest and the six fixture
  // files.
  const std::vector<ReleaseFileRole> allowedRoles = requiredRoles(engine);
  // Keyed by role, both to catch repeats and to reorder the result independently of the array
  // order.
  std::map<ReleaseFileRole, ReleaseFile> table;
  for (const Json& entry : entries) {
    // Per entry the checks run role present, known, not repeated, allowed for the engine, then
    // name, size, digest and URL; the first one failed decides the error. Example: an "encoder"
    // entry in a coreml manifest throws `unexpectedRole("encoder", "coreml")`.
    const std::string* roleText = stringMember(entry, "role");
    if (roleText == nullptr) throw ReleaseManifestError::missingField("files[].role");
    const std::optional<ReleaseFileRole> role = releaseFileRoleFromRawValue(*roleText);
    if (!role) throw ReleaseManifestError::unknownRole(*roleText);
    // Only a role that passed the engine check on its first appearance can be in the table, so in
    // practice this fires only for repeated allowed roles.
    if (table.contains(*role)) throw ReleaseManifestError::duplicateRole(*roleText);
    if (std::find(allowedRoles.begin(), allowedRoles.end(), *role) == allowedRoles.end()) {
      throw ReleaseManifestError::unexpectedRole(*roleText, std::string(rawValue(engine)));
    }
    const std::string* name = stringMember(entry, "name");
    if (name == nullptr) throw ReleaseManifestError::missingField("files[].name");
    const std::string_view expected = relativePath(*role);
    // The name must match the fixed path exactly: role "fixture_landmarks" must name
    // "fixtures/landmarks.bin".
    if (*name != expected) throw ReleaseManifestError::badFileName(*roleText, *name, std::string(expected));
    const std::optional<std::int64_t> size = positiveInteger(member(entry, "size_bytes"));
    if (!size) throw ReleaseManifestError::badSize(*roleText);
    const std::string* digest = stringMember(entry, "sha256");
    if (digest == nullptr) throw ReleaseManifestError::badDigest(*roleText, std::string(kMissing));
    if (!isLowerHexDigest(*digest)) throw ReleaseManifestError::badDigest(*roleText, *digest);
    // Without required downloads, any "download_url" in the entry is ignored and the placeholder
    // is stored.
    std::string downloadURL(kPlaceholderDownloadURL);
    if (downloadsRequired) {
      const std::string* url = stringMember(entry, "download_url");
      if (url == nullptr || !isDownloadURL(*url)) throw ReleaseManifestError::badDownloadURL(*roleText);
      downloadURL = *url;
    }
    // "expires_at" is kept verbatim when it is a string and dropped silently otherwise.
    table.emplace(*role, ReleaseFile{*role, *size, *digest, std::move(downloadURL), optionalString(entry, "expires_at")});
  }
  std::vector<ReleaseFile> files;
  // The result follows `allowedRoles`, not the input order; since every kept role is allowed and
  // unique, a complete table holds exactly nine files.
  for (const ReleaseFileRole role : allowedRoles) {
    const auto it = table.find(role);
    if (it == table.end()) throw ReleaseManifestError::missingRole(std::string(rawValue(role)));
    files.push_back(std::move(it->second));
  }
  return files;
}

// The "files" array, when it is an array of objects only.
const Json& fileEntries(const Json& document) {
  // An absent key, a non-array or any non-object element all give `missingField("files")`. An
  // empty array passes here and fails later with `missingRole` for the first required role.
  const Json* files = member(document, "files");
  if (files == nullptr || !files->is_array() ||
      !std::all_of(files->begin(), files->end(), [](const Json& entry) { return entry.is_object(); })) {
    throw ReleaseManifestError::missingField("files");
  }
  return *files;
}

std::string fixtureDirectory(const Json& document) {
  // A non-string value is treated as absent and yields the default, so only "fixtures" or no
  // usable value is accepted.
  const std::string* value = stringMember(document, "fixture_directory");
  const std::string directory = value != nullptr ? *value : std::string(ReleaseDescriptor::defaultFixtureDirectory);
  if (directory != ReleaseDescriptor::defaultFixtureDirectory) throw ReleaseManifestError::badFixtureDirectory(directory);
  return directory;
}

}  // namespace

// Any engine other than coreml maps to "onnx".
std::string_view rawValue(ReleaseEngine engine) { return engine == ReleaseEngine::coreml ? "coreml" : "onnx"; }

// Linear scan with exact, case-sensitive comparison.
std::optional<ReleaseEngine> releaseEngineFromRawValue(std::string_view raw) {
  for (const ReleaseEngine engine : kAllReleaseEngines) {
    if (rawValue(engine) == raw) return engine;
  }
  return std::nullopt;
}

std::string_view rawValue(ReleaseFileRole role) { return factsOf(role).raw; }

std::optional<ReleaseFileRole> releaseFileRoleFromRawValue(std::string_view raw) {
  for (const RoleFacts& facts : kRoleFacts) {
    if (facts.raw == raw) return facts.role;
  }
  return std::nullopt;
}

std::string_view relativePath(ReleaseFileRole role) { return factsOf(role).relativePath; }

std::optional<std::string_view> expandedRelativePath(ReleaseFileRole role) { return factsOf(role).expandedRelativePath; }

// The result always has nine roles; only the first two depend on the engine.
std::vector<ReleaseFileRole> requiredRoles(ReleaseEngine engine) {
  std::vector<ReleaseFileRole> roles;
  if (engine == ReleaseEngine::coreml) {
    roles = {ReleaseFileRole::coremlEncoderArchive, ReleaseFileRole::coremlGruHeadArchive};
  } else {
    roles = {ReleaseFileRole::encoder, ReleaseFileRole::gruHead};
  }
  roles.insert(roles.end(), {ReleaseFileRole::runtimeManifest, ReleaseFileRole::fixtureManifest,
                             ReleaseFileRole::fixtureLeftEyes, ReleaseFileRole::fixtureRightEyes,
                             ReleaseFileRole::fixtureFaceGrids, ReleaseFileRole::fixtureLandmarks,
                             ReleaseFileRole::fixtureContexts});
  return roles;
}

// Returns a copy of the first matching file.
std::optional<ReleaseFile> ReleaseDescriptor::file(ReleaseFileRole role) const {
  const auto it = std::find_if(files.begin(), files.end(), [role](const ReleaseFile& f) { return f.role == role; });
  return it == files.end() ? std::nullopt : std::optional<ReleaseFile>(*it);
}

// Private: instances come only from the named factories below.
ReleaseManifestError::ReleaseManifestError(Kind kind, std::vector<std::string> values, std::string text)
    : kind_(kind), values_(std::move(values)), text_(std::move(text)) {}

// Each factory stores its arguments as `values()` in parameter order and builds the user text by
// splicing the raw values in, so a bad role, name or digest appears verbatim in the description.
ReleaseManifestError ReleaseManifestError::missingField(std::string field) {
  std::string text = "模型发布信息缺少字段 " + field;
  return {Kind::missingField, {std::move(field)}, std::move(text)};
}
ReleaseManifestError ReleaseManifestError::badReleaseId(std::string value) {
  std::string text = "模型版本号不合法：" + value;
  return {Kind::badReleaseId, {std::move(value)}, std::move(text)};
}
ReleaseManifestError ReleaseManifestError::badModelId(std::string value) {
  std::string text = "模型编号不合法：" + value;
  return {Kind::badModelId, {std::move(value)}, std::move(text)};
}
ReleaseManifestError ReleaseManifestError::unknownRole(std::string role) {
  std::string text = "模型发布信息包含未知文件角色 " + role;
  return {Kind::unknownRole, {std::move(role)}, std::move(text)};
}
ReleaseManifestError ReleaseManifestError::duplicateRole(std::string role) {
  std::string text = "模型发布信息中角色 " + role + " 出现多次";
  return {Kind::duplicateRole, {std::move(role)}, std::move(text)};
}
ReleaseManifestError ReleaseManifestError::missingRole(std::string role) {
  std::string text = "模型发布信息缺少必需文件 " + role;
  return {Kind::missingRole, {std::move(role)}, std::move(text)};
}
ReleaseManifestError ReleaseManifestError::badFileName(std::string role, std::string name, std::string expected) {
  std::string text = "角色 " + role + " 的文件名必须是 " + expected + "，收到 " + name;
  return {Kind::badFileName, {std::move(role), std::move(name), std::move(expected)}, std::move(text)};
}
ReleaseManifestError ReleaseManifestError::badSize(std::string role) {
  std::string text = "角色 " + role + " 的 size_bytes 不合法";
  return {Kind::badSize, {std::move(role)}, std::move(text)};
}
ReleaseManifestError ReleaseManifestError::badDigest(std::string role, std::string value) {
  std::string text = "角色 " + role + " 的 sha256 不是 64 位十六进制：" + value;
  return {Kind::badDigest, {std::move(role), std::move(value)}, std::move(text)};
}
ReleaseManifestError ReleaseManifestError::badDownloadURL(std::string role) {
  std::string text = "角色 " + role + " 的下载地址不合法";
  return {Kind::badDownloadURL, {std::move(role)}, std::move(text)};
}
ReleaseManifestError ReleaseManifestError::badFixtureDirectory(std::string value) {
  std::string text = "fixture_directory 与文件清单不一致：" + value;
  return {Kind::badFixtureDirectory, {std::move(value)}, std::move(text)};
}
ReleaseManifestError ReleaseManifestError::unknownEngine(std::string value) {
  std::string text = "模型发布信息里的引擎类型无法识别：" + value;
  return {Kind::unknownEngine, {std::move(value)}, std::move(text)};
}
ReleaseManifestError ReleaseManifestError::unexpectedRole(std::string role, std::string engine) {
  std::string text = engine + " 发布不应包含文件角色 " + role;
  return {Kind::unexpectedRole, {std::move(role), std::move(engine)}, std::move(text)};
}
ReleaseManifestError ReleaseManifestError::notAnObject() {
  // The one case with no values; its text is fixed.
  return {Kind::notAnObject, {}, "模型发布信息不是合法的 JSON 对象"};
}

namespace ReleaseManifestDecoder {

ReleaseDescriptor decodeCurrent(std::string_view bytes) {
  const Json document = parseDocument(bytes);
  // Reachable for a top-level array, which `parseDocument` lets through.
  if (!document.is_object()) throw ReleaseManifestError::notAnObject();

  const std::string* releaseId = stringMember(document, "release_id");
  // An absent or non-string "release_id" is a missing field; an empty string reaches `isValid` and
  // becomes `badReleaseId`.
  if (releaseId == nullptr) throw ReleaseManifestError::missingField("release_id");
  if (!ReleaseIdentifier::isValid(*releaseId)) throw ReleaseManifestError::badReleaseId(*releaseId);

  const std::string* modelId = stringMember(document, "model_id");
  // Unlike "release_id", an empty "model_id" counts as missing here.
  if (modelId == nullptr || modelId->empty()) throw ReleaseManifestError::missingField("model_id");
  if (!ModelIdentifier::isValid(*modelId)) throw ReleaseManifestError::badModelId(*modelId);

  // The order of these four calls fixes which error wins when several parts are broken: the files
  // shape, then the fixture directory, then the engine, then the entries themselves.
  const Json& entries = fileEntries(document);
  std::string directory = fixtureDirectory(document);
  const ReleaseEngine engine = decodeEngine(document);
  std::vector<ReleaseFile> files = decodeFileTable(entries, /*downloadsRequired=*/true, engine);

  ReleaseDescriptor release;
  release.releaseId = *releaseId;
  release.modelId = *modelId;
  release.engine = engine;
  // A non-string "minimum_app_version" is treated as absent.
  release.minimumAppVersion = optionalString(document, "minimum_app_version");
  release.fixtureDirectory = std::move(directory);
  release.files = std::move(files);
  return release;
}

StoredReleaseManifest decodeStored(std::string_view bytes) {
  const Json document = parseDocument(bytes);
  if (!document.is_object()) throw ReleaseManifestError::notAnObject();

  const std::string* releaseId = stringMember(document, "release_id");
  // Unlike `decodeCurrent`, an absent or non-string identifier is reported as a bad value
  // "<missing>" rather than as a missing field, and an empty one is a bad value too.
  if (releaseId == nullptr) throw ReleaseManifestError::badReleaseId(std::string(kMissing));
  if (!ReleaseIdentifier::isValid(*releaseId)) throw ReleaseManifestError::badReleaseId(*releaseId);

  const std::string* modelId = stringMember(document, "model_id");
  if (modelId == nullptr) throw ReleaseManifestError::badModelId(std::string(kMissing));
  if (!ModelIdentifier::isValid(*modelId)) throw ReleaseManifestError::badModelId(*modelId);

  const Json& entries = fileEntries(document);
  std::string directory = fixtureDirectory(document);
  const ReleaseEngine engine = decodeEngine(document);
  // With downloads not required, URLs are never read; each file's expiry is still read but is not
  // carried into the stored files.
  const std::vector<ReleaseFile> files = decodeFileTable(entries, /*downloadsRequired=*/false, engine);

  StoredReleaseManifest release;
  release.releaseId = *releaseId;
  release.modelId = *modelId;
  release.engine = engine;
  release.fixtureDirectory = std::move(directory);
  // Only role, size and digest survive into the stored release, in the same required-role order.
  for (const ReleaseFile& file : files) release.files.push_back({file.role, file.sizeBytes, file.sha256});
  return release;
}

}  // namespace ReleaseManifestDecoder

}  // namespace orvant
