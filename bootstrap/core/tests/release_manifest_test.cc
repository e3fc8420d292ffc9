/*
 * Tests the release manifest decoder and the file-role tables it uses. Each test builds a valid
 * service manifest as JSON, edits one member per case, serialises it and passes the text to
 * decodeCurrent or decodeStored. Helpers derive every role's size, digest and address from its
 * integer value, so decoded fields can be matched back to their role. Refusals are caught as
 * ReleaseManifestError and compared by kind, values and description, while faults in the JSON text
 * surface as nlohmann parse_error exceptions instead. Many cases plant a second fault to show
 * which rule is checked first.
 */
#include "bootstrap/core/release_manifest.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/bounded_json.h"

namespace orvant {
namespace {

using Json = nlohmann::json;
using E = ReleaseManifestError;

// The role's integer value indexes the sixteen lowercase hex digits, so a role with value 3 gives
// sixty-four '3' characters: a well-formed digest that differs per role.
std::string digestFor(ReleaseFileRole role) {
  return std::string(64, "0123456789abcdef"[static_cast<int>(role)]);
}

// Builds one entry that passes every check for its role: the name is the role's required relative
// path, and size_bytes is 1000 plus the role value, so it is positive and different for each role.
Json fileEntry(ReleaseFileRole role) {
  return {{"role", std::string(rawValue(role))},
          {"name", std::string(relativePath(role))},
          {"size_bytes", 1000 + static_cast<int>(role)},
          {"sha256", digestFor(role)},
          {"download_url", "https://files.example.test/" + std::string(rawValue(role)) + "?sig=1"},
          {"expires_at", "2026-03-01T10:00:00Z"}};
}

// A service manifest that decodes; the files come in the engine's order.
Json validManifest(ReleaseEngine engine = ReleaseEngine::onnx) {
  Json files = Json::array();
  // Entries start in requiredRoles order, so files[0] is the engine's first role; tests that index
  // the list or reverse it rely on this.
  for (const ReleaseFileRole role : requiredRoles(engine)) files.push_back(fileEntry(role));
  Json manifest = {{"release_id", "r2026.03.01-a"},
                   {"model_id", "ann-v25"},
                   {"minimum_app_version", "1.4"},
                   {"fixture_directory", "fixtures"},
                   {"files", files}};
  // The engine member is written only for the non-default engine; a manifest without it decodes as
  // the default engine, as the absent-member test shows.
  if (engine == ReleaseEngine::coreml) manifest["engine"] = "coreml";
  return manifest;
}

// The entry of the manifest's file list that has this role.
Json& entry(Json& manifest, ReleaseFileRole role) {
  // Matches on the role's raw string; the throw makes an edit aimed at a role the engine does not
  // list fail loudly instead of silently changing nothing.
  for (Json& e : manifest["files"]) {
    if (e["role"] == rawValue(role)) return e;
  }
  throw std::logic_error("no entry for the role");
}

// Runs the decode call and returns the ReleaseManifestError it throws, or nullopt when it returns
// normally; any other exception, such as the reader's parse_error, passes through to the caller.
template <typename Decode>
std::optional<ReleaseManifestError> errorOf(Decode decode) {
  try {
    decode();
  } catch (const ReleaseManifestError& error) {
    return error;
  }
  return std::nullopt;
}

TEST(ReleaseFileRoleTest, RequiredRolesFollowTheEngine) {
  using R = ReleaseFileRole;
  const std::vector<R> shared = {R::runtimeManifest,  R::fixtureManifest,  R::fixtureLeftEyes, R::fixtureRightEyes,
                                 R::fixtureFaceGrids, R::fixtureLandmarks, R::fixtureContexts};
  std::vector<R> onnx = {R::encoder, R::gruHead};
  std::vector<R> coreml = {R::coremlEncoderArchive, R::coremlGruHeadArchive};
  // Each engine's list is its own two model roles followed by the seven shared roles in the order
  // given above.
  onnx.insert(onnx.end(), shared.begin(), shared.end());
  coreml.insert(coreml.end(), shared.begin(), shared.end());
  EXPECT_EQ(requiredRoles(ReleaseEngine::onnx), onnx);
  EXPECT_EQ(requiredRoles(ReleaseEngine::coreml), coreml);

  // Only the archives unpack, each to the folder named like the archive.
  for (const R role : kAllReleaseFileRoles) {
    SCOPED_TRACE(rawValue(role));
    EXPECT_EQ(releaseFileRoleFromRawValue(rawValue(role)), role);
    const auto expanded = expandedRelativePath(role);
    const bool archive = role == R::coremlEncoderArchive || role == R::coremlGruHeadArchive;
    ASSERT_EQ(expanded.has_value(), archive);
    if (archive) {
      EXPECT_EQ(std::string(*expanded) + ".zip", relativePath(role));
    }
  }
  EXPECT_EQ(relativePath(R::fixtureLandmarks), "fixtures/landmarks.bin");
  // Raw values are matched case-sensitively, so capitalised spellings are refused for both roles
  // and engines.
  EXPECT_EQ(releaseFileRoleFromRawValue("Encoder"), std::nullopt);
  EXPECT_EQ(releaseEngineFromRawValue("CoreML"), std::nullopt);
}

TEST(ReleaseManifestDecoderTest, DecodesCurrentReleaseInRequiredRoleOrder) {
  for (const ReleaseEngine engine : kAllReleaseEngines) {
    SCOPED_TRACE(rawValue(engine));
    Json manifest = validManifest(engine);
    // The service may list the files in any order.
    std::reverse(manifest["files"].begin(), manifest["files"].end());
    // An unknown top-level key is ignored rather than refused.
    manifest["unknown_key"] = {1, 2};
    const ReleaseDescriptor release = ReleaseManifestDecoder::decodeCurrent(manifest.dump());

    EXPECT_EQ(release.releaseId, "r2026.03.01-a");
    EXPECT_EQ(release.modelId, "ann-v25");
    EXPECT_EQ(release.engine, engine);
    EXPECT_EQ(release.minimumAppVersion, "1.4");
    EXPECT_EQ(release.fixtureDirectory, "fixtures");
    const std::vector<ReleaseFileRole> roles = requiredRoles(engine);
    // The input list was reversed, yet the decoded files must come out in requiredRoles order,
    // index by index.
    ASSERT_EQ(release.files.size(), roles.size());
    for (std::size_t i = 0; i < roles.size(); ++i) {
      const ReleaseFile& file = release.files[i];
      EXPECT_EQ(file.role, roles[i]);
      EXPECT_EQ(file.relativePath(), relativePath(roles[i]));
      EXPECT_EQ(file.sizeBytes, 1000 + static_cast<int>(roles[i]));
      EXPECT_EQ(file.sha256, digestFor(roles[i]));
      EXPECT_EQ(file.downloadURL, "https://files.example.test/" + std::string(rawValue(roles[i])) + "?sig=1");
      EXPECT_EQ(file.expiresAt, "2026-03-01T10:00:00Z");
    }
    // file(role) finds the entry with that role; a role that only the other engine uses gives
    // nullopt.
    EXPECT_EQ(release.file(roles[3]), release.files[3]);
    EXPECT_EQ(release.file(engine == ReleaseEngine::onnx ? ReleaseFileRole::coremlEncoderArchive
                                                         : ReleaseFileRole::encoder),
              std::nullopt);
  }
}

TEST(ReleaseManifestDecoderTest, OptionalMembersOfOtherTypesCountAsAbsent) {
  Json manifest = validManifest();
  // The default manifest has no engine, so this erase only guarantees that the default engine
  // comes from absence.
  manifest.erase("engine");
  // A null fixture_directory counts as absent and still yields fixtures.
  manifest["fixture_directory"] = nullptr;
  // A number where a version string belongs leaves minimumAppVersion empty instead of failing the
  // decode.
  manifest["minimum_app_version"] = 14;
  // In the default order files[0] is encoder and files[1] is gruHead; a numeric expires_at and a
  // missing one both give nullopt.
  entry(manifest, ReleaseFileRole::encoder)["expires_at"] = 3600;
  entry(manifest, ReleaseFileRole::gruHead).erase("expires_at");
  // An upper-case scheme is accepted and the address is kept exactly as written, as the files[2]
  // check shows.
  entry(manifest, ReleaseFileRole::runtimeManifest)["download_url"] = "HTTPS://files.example.test/x";
  // A plain http address to a loopback host with a port is accepted; the test only requires that
  // decoding succeeds.
  entry(manifest, ReleaseFileRole::fixtureManifest)["download_url"] = "http://127.0.0.1:8080/x";
  const ReleaseDescriptor release = ReleaseManifestDecoder::decodeCurrent(manifest.dump());
  EXPECT_EQ(release.engine, ReleaseEngine::onnx);
  EXPECT_EQ(release.fixtureDirectory, "fixtures");
  EXPECT_EQ(release.minimumAppVersion, std::nullopt);
  EXPECT_EQ(release.files[0].expiresAt, std::nullopt);
  EXPECT_EQ(release.files[1].expiresAt, std::nullopt);
  EXPECT_EQ(release.files[2].downloadURL, "HTTPS://files.example.test/x");
}

TEST(ReleaseManifestDecoderTest, RefusesTheFirstBrokenRuleWithItsText) {
  using R = ReleaseFileRole;
  // Each case edits the valid manifest and names the expected error and its localized description.
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    ReleaseManifestError want;
    std::string wantText;
  };
  // The cases show rules that the names do not: a non-string release_id counts as missing, 129
  // characters is too long, an unknown engine is quoted as its JSON text, missing roles are
  // reported in the engine's order, a wrong-typed or missing digest is quoted as <missing>, and
  // size_bytes must be a positive integer without a fraction that fits in int64.
  const Case kCases[] = {
      // Top-level members, in the order they are checked.
      {"release_id_missing", [](Json& m) { m.erase("release_id"); }, E::missingField("release_id"),
       "模型发布信息缺少字段 release_id"},
      {"release_id_not_string", [](Json& m) { m["release_id"] = 7; m.erase("model_id"); },
       E::missingField("release_id"), "模型发布信息缺少字段 release_id"},
      {"release_id_escapes", [](Json& m) { m["release_id"] = "../r1"; m.erase("model_id"); },
       E::badReleaseId("../r1"), "模型版本号不合法：../r1"},
      {"release_id_129", [](Json& m) { m["release_id"] = std::string(129, 'r'); },
       E::badReleaseId(std::string(129, 'r')), "模型版本号不合法：" + std::string(129, 'r')},
      {"model_id_empty", [](Json& m) { m["model_id"] = ""; }, E::missingField("model_id"),
       "模型发布信息缺少字段 model_id"},
      {"model_id_leading_dash", [](Json& m) { m["model_id"] = "-m"; m.erase("files"); }, E::badModelId("-m"),
       "模型编号不合法：-m"},
      {"files_missing_before_fixture_directory",
       [](Json& m) { m.erase("files"); m["fixture_directory"] = "x"; }, E::missingField("files"),
       "模型发布信息缺少字段 files"},
      {"files_not_array", [](Json& m) { m["files"] = Json::object(); }, E::missingField("files"),
       "模型发布信息缺少字段 files"},
      {"files_element_not_object", [](Json& m) { m["files"].push_back("encoder"); }, E::missingField("files"),
       "模型发布信息缺少字段 files"},
      {"fixture_directory_before_engine", [](Json& m) { m["fixture_directory"] = "fixture"; m["engine"] = "x"; },
       E::badFixtureDirectory("fixture"), "fixture_directory 与文件清单不一致：fixture"},
      {"engine_capitalised", [](Json& m) { m["engine"] = "CoreML"; }, E::unknownEngine("CoreML"),
       "模型发布信息里的引擎类型无法识别：CoreML"},
      {"engine_null", [](Json& m) { m["engine"] = nullptr; }, E::unknownEngine("null"),
       "模型发布信息里的引擎类型无法识别：null"},
      {"engine_array", [](Json& m) { m["engine"] = {"coreml"}; }, E::unknownEngine(R"(["coreml"])"),
       R"(模型发布信息里的引擎类型无法识别：["coreml"])"},
      // The file table.
      {"files_empty_onnx", [](Json& m) { m["files"] = Json::array(); }, E::missingRole("encoder"),
       "模型发布信息缺少必需文件 encoder"},
      {"files_empty_coreml", [](Json& m) { m["files"] = Json::array(); m["engine"] = "coreml"; },
       E::missingRole("coreml_encoder_archive"), "模型发布信息缺少必需文件 coreml_encoder_archive"},
      {"last_role_missing", [](Json& m) { m["files"].erase(m["files"].end() - 1); },
       E::missingRole("fixture_contexts"), "模型发布信息缺少必需文件 fixture_contexts"},
      {"archives_without_engine",
       [](Json& m) {
         // The gru head archive at index 0 is reported as the unexpected role, although the
         // encoder archive follows it and encoder and gru_head are now missing, so entries are
         // checked in input order before the missing-role check.
         m["files"][0] = fileEntry(R::coremlGruHeadArchive);
         m["files"][1] = fileEntry(R::coremlEncoderArchive);
       },
       E::unexpectedRole("coreml_gru_head_archive", "onnx"), "onnx 发布不应包含文件角色 coreml_gru_head_archive"},
      {"onnx_file_in_coreml",
       [](Json& m) { m["engine"] = "coreml"; },
       E::unexpectedRole("encoder", "coreml"), "coreml 发布不应包含文件角色 encoder"},
      {"role_missing", [](Json& m) { m["files"][2].erase("role"); }, E::missingField("files[].role"),
       "模型发布信息缺少字段 files[].role"},
      {"role_not_string", [](Json& m) { m["files"][2]["role"] = 1; }, E::missingField("files[].role"),
       "模型发布信息缺少字段 files[].role"},
      {"unknown_role_before_its_other_checks",
       [](Json& m) { m["files"][0] = {{"role", "decoder"}, {"name", "x"}, {"size_bytes", 0}}; },
       E::unknownRole("decoder"), "模型发布信息包含未知文件角色 decoder"},
      {"unknown_role_before_missing_roles", [](Json& m) { m["files"] = {{{"role", "Encoder"}}}; },
       E::unknownRole("Encoder"), "模型发布信息包含未知文件角色 Encoder"},
      {"earlier_entry_fails_first",
       [](Json& m) {
         // Entries are checked one at a time, each one fully, so entry 0's bad size is reported
         // before entry 1's unknown role.
         m["files"][0]["size_bytes"] = 0;
         m["files"][1]["role"] = "decoder";
       },
       E::badSize("encoder"), "角色 encoder 的 size_bytes 不合法"},
      {"duplicate_before_name",
       [](Json& m) {
         // The repeated encoder carries a name the name rule would refuse, so the duplicate must
         // be detected before the name is checked.
         Json again = fileEntry(R::encoder);
         again["name"] = "other.bin";
         m["files"].push_back(again);
       },
       E::duplicateRole("encoder"), "模型发布信息中角色 encoder 出现多次"},
      {"name_missing", [](Json& m) { entry(m, R::gruHead).erase("name"); }, E::missingField("files[].name"),
       "模型发布信息缺少字段 files[].name"},
      {"fixture_name_without_folder", [](Json& m) { entry(m, R::fixtureLandmarks)["name"] = "landmarks.bin"; },
       E::badFileName("fixture_landmarks", "landmarks.bin", "fixtures/landmarks.bin"),
       "角色 fixture_landmarks 的文件名必须是 fixtures/landmarks.bin，收到 landmarks.bin"},
      {"name_escapes", [](Json& m) { entry(m, R::encoder)["name"] = "../v25_mptask_encoder.onnx.enc"; },
       E::badFileName("encoder", "../v25_mptask_encoder.onnx.enc", "v25_mptask_encoder.onnx.enc"),
       "角色 encoder 的文件名必须是 v25_mptask_encoder.onnx.enc，收到 ../v25_mptask_encoder.onnx.enc"},
      {"size_zero", [](Json& m) { entry(m, R::gruHead)["size_bytes"] = 0; }, E::badSize("gru_head"),
       "角色 gru_head 的 size_bytes 不合法"},
      {"size_negative", [](Json& m) { entry(m, R::gruHead)["size_bytes"] = -5; }, E::badSize("gru_head"),
       "角色 gru_head 的 size_bytes 不合法"},
      {"size_fraction", [](Json& m) { entry(m, R::gruHead)["size_bytes"] = 10.5; }, E::badSize("gru_head"),
       "角色 gru_head 的 size_bytes 不合法"},
      {"size_written_as_fraction", [](Json& m) { entry(m, R::gruHead)["size_bytes"] = 10.0; },
       E::badSize("gru_head"), "角色 gru_head 的 size_bytes 不合法"},
      {"size_string", [](Json& m) { entry(m, R::gruHead)["size_bytes"] = "10"; }, E::badSize("gru_head"),
       "角色 gru_head 的 size_bytes 不合法"},
      {"size_missing", [](Json& m) { entry(m, R::gruHead).erase("size_bytes"); }, E::badSize("gru_head"),
       "角色 gru_head 的 size_bytes 不合法"},
      {"size_beyond_int64", [](Json& m) { entry(m, R::gruHead)["size_bytes"] = 9223372036854775808ull; },
       E::badSize("gru_head"), "角色 gru_head 的 size_bytes 不合法"},
      {"digest_upper_case", [](Json& m) { entry(m, R::runtimeManifest)["sha256"] = std::string(64, 'A'); },
       E::badDigest("runtime_manifest", std::string(64, 'A')),
       "角色 runtime_manifest 的 sha256 不是 64 位十六进制：" + std::string(64, 'A')},
      {"digest_63", [](Json& m) { entry(m, R::runtimeManifest)["sha256"] = std::string(63, 'a'); },
       E::badDigest("runtime_manifest", std::string(63, 'a')),
       "角色 runtime_manifest 的 sha256 不是 64 位十六进制：" + std::string(63, 'a')},
      {"digest_with_g", [](Json& m) { entry(m, R::runtimeManifest)["sha256"] = std::string(63, 'a') + "g"; },
       E::badDigest("runtime_manifest", std::string(63, 'a') + "g"),
       "角色 runtime_manifest 的 sha256 不是 64 位十六进制：" + std::string(63, 'a') + "g"},
      {"digest_missing", [](Json& m) { entry(m, R::runtimeManifest).erase("sha256"); },
       E::badDigest("runtime_manifest", "<missing>"), "角色 runtime_manifest 的 sha256 不是 64 位十六进制：<missing>"},
      {"digest_not_string", [](Json& m) { entry(m, R::runtimeManifest)["sha256"] = 12; },
       E::badDigest("runtime_manifest", "<missing>"), "角色 runtime_manifest 的 sha256 不是 64 位十六进制：<missing>"},
      {"url_ftp", [](Json& m) { entry(m, R::fixtureManifest)["download_url"] = "ftp://files.example.test/x"; },
       E::badDownloadURL("fixture_manifest"), "角色 fixture_manifest 的下载地址不合法"},
      {"url_without_scheme", [](Json& m) { entry(m, R::fixtureManifest)["download_url"] = "files.example.test/x"; },
       E::badDownloadURL("fixture_manifest"), "角色 fixture_manifest 的下载地址不合法"},
      {"url_not_a_url", [](Json& m) { entry(m, R::fixtureManifest)["download_url"] = "https://bad host/x"; },
       E::badDownloadURL("fixture_manifest"), "角色 fixture_manifest 的下载地址不合法"},
      {"url_missing", [](Json& m) { entry(m, R::fixtureManifest).erase("download_url"); },
       E::badDownloadURL("fixture_manifest"), "角色 fixture_manifest 的下载地址不合法"},
      {"url_file_scheme", [](Json& m) { entry(m, R::fixtureManifest)["download_url"] = "file:///etc/passwd"; },
       E::badDownloadURL("fixture_manifest"), "角色 fixture_manifest 的下载地址不合法"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json manifest = validManifest();
    c.edit(manifest);
    // The manifest is dumped and decoded as text, the same path that bytes from the service take.
    const auto error = errorOf([&] { ReleaseManifestDecoder::decodeCurrent(manifest.dump()); });
    ASSERT_TRUE(error.has_value()) << "decoded without error";
    // Kind, values and description are compared separately, so a failure shows which of the three
    // differs.
    EXPECT_EQ(error->kind(), c.want.kind());
    EXPECT_EQ(error->values(), c.want.values());
    EXPECT_EQ(error->description(), c.wantText);
  }
}

// An unknown engine is quoted in the error; one nested deeper than the call
// stack could follow must still end in the error, named by its type only.
TEST(ReleaseManifestDecoderTest, DeeplyNestedEngineIsNamedByItsType) {
  // arrays(3) gives [[[]]], a value nested three levels deep.
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // objects(2) gives {"e":{"e":1}}, the same nesting built from objects instead of arrays.
  auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"e":)";
    return text + "1" + std::string(depth, '}');
  };
  struct Case {
    const char* name;
    std::string engine;  // raw JSON text
    std::string wantValue;
  };
  // Deeper than the reader's nesting limit is no JSON at all (the reader's
  // error); up to it, the engine's text form is bounded by its own rule.
  const Case kCases[] = {
      {"quoted_up_to_32_levels", arrays(32), arrays(32)},
      {"array_of_33_levels", arrays(33), "array"},
      {"array_at_the_nesting_limit", arrays(kMaxJsonDepth - 1), "array"},
      {"object_at_the_nesting_limit", objects(kMaxJsonDepth - 1), "object"},
      {"array_deeper_than_the_stack", arrays(100000), ""},
      {"object_deeper_than_the_stack", objects(100000), ""},
  };
  // The engine sits one level inside the manifest object, so an engine nested kMaxJsonDepth - 1
  // deep brings the document exactly to the limit. Up to 32 levels the value is quoted in full;
  // past that, only its type is named.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json manifest = validManifest();
    // validManifest writes no engine for the default engine; the erase makes sure the spliced
    // member is the only engine.
    manifest.erase("engine");
    // substr(1) drops the dumped manifest's opening brace, so the engine member becomes the first
    // member of one object. Building the engine as text lets depths past the reader's limit reach
    // the decoders.
    const std::string bytes = R"({"engine":)" + c.engine + "," + manifest.dump().substr(1);
    // Both decoders must report the engine in the same way.
    for (const bool stored : {false, true}) {
      auto decode = [&] {
        if (stored) {
          ReleaseManifestDecoder::decodeStored(bytes);
        } else {
          ReleaseManifestDecoder::decodeCurrent(bytes);
        }
      };
      // An empty wantValue marks depths that the reader itself refuses, so the decoder's own error
      // never arises.
      if (c.wantValue.empty()) {
        EXPECT_THROW(decode(), nlohmann::json::parse_error);
        continue;
      }
      const auto error = errorOf(decode);
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(*error, E::unknownEngine(c.wantValue));
      EXPECT_EQ(error->description(), "模型发布信息里的引擎类型无法识别：" + c.wantValue);
    }
  }
}

TEST(ReleaseManifestDecoderTest, TextThatIsNotAJsonObject) {
  struct Case {
    const char* name;
    std::string bytes;
    bool readerError;  // else notAnObject
  };
  // Top-level scalars count as reader errors, just like broken text; only well-formed JSON that is
  // not an object, such as an array, reaches notAnObject.
  const Case kCases[] = {
      {"empty", "", true},
      {"truncated", R"({"release_id": "r1")", true},
      {"not_json", "release r1", true},
      {"bare_string", R"("r1")", true},
      {"bare_number", "42", true},
      {"bare_null", "null", true},
      // Faults the JSON library would otherwise raise later, as exceptions
      // of other kinds: they are reader errors like any other.
      {"number_out_of_range_in_an_unread_member", R"({"release_id":"r1","unused":1e999})", true},
      {"nested_too_deep", R"({"release_id":"r1","unused":)" + std::string(200, '[') + std::string(200, ']') + "}",
       true},
      {"invalid_utf8", "{\"release_id\":\"r\xc3\x28\"}", true},
      {"array", R"([{"release_id":"r1"}])", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const bool stored : {false, true}) {
      auto decode = [&] {
        if (stored) {
          ReleaseManifestDecoder::decodeStored(c.bytes);
        } else {
          ReleaseManifestDecoder::decodeCurrent(c.bytes);
        }
      };
      if (c.readerError) {
        EXPECT_THROW(decode(), nlohmann::json::parse_error);
      } else {
        const auto error = errorOf(decode);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(*error, E::notAnObject());
        EXPECT_EQ(error->description(), "模型发布信息不是合法的 JSON 对象");
      }
    }
  }
}

// The reader's error names the fault and its place but never quotes the
// document, which may hold a presigned download address.
TEST(ReleaseManifestDecoderTest, ReaderErrorsDoNotQuoteTheDocument) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string wantFault;  // the reader's own words
  };
  // The head ends inside a download address that carries a signature query, so each fault lies
  // after that text.
  const std::string head = R"({"release_id":"r1","files":[{"download_url":"https://files.example.test/x?sig=S3CR3T)";
  const Case kCases[] = {
      {"control_character_in_string", head + "\x01\"}]}",
       "invalid string: control character U+0001 (SOH) must be escaped to \\u0001"},
      {"bad_escape_in_string", head + R"(\q"}]})", "invalid string: forbidden character after backslash"},
      {"unterminated_string", head, "invalid string: missing closing quote"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const bool stored : {false, true}) {
      try {
        if (stored) {
          ReleaseManifestDecoder::decodeStored(c.bytes);
        } else {
          ReleaseManifestDecoder::decodeCurrent(c.bytes);
        }
        ADD_FAILURE() << "decoded";
      } catch (const nlohmann::json::parse_error& error) {
        // The fault's byte position must lie at or near the end of the head, so the place of the
        // fault is still reported.
        EXPECT_GT(error.byte, head.size() - 10) << "the place of the fault is kept";
        // The exact match leaves no room for any quoted part of the document after the reader's
        // fault text.
        EXPECT_EQ(std::string(error.what()), "[json.exception.parse_error.101] parse error at byte " +
                                                 std::to_string(error.byte) +
                                                 ": syntax error while parsing value - " + c.wantFault);
      }
    }
  }
}

// The form the model store writes: sorted keys, no download addresses.
Json storedManifest(ReleaseEngine engine) {
  Json manifest = validManifest(engine);
  // schema_version 1 marks the stored form; minimum_app_version is written empty, and decoding
  // does not fail on it.
  manifest["schema_version"] = 1;
  manifest["engine"] = std::string(rawValue(engine));
  manifest["minimum_app_version"] = "";
  // Stored entries keep only role, name, size and digest.
  for (Json& e : manifest["files"]) {
    e.erase("download_url");
    e.erase("expires_at");
  }
  return manifest;
}

TEST(ReleaseManifestDecoderTest, DecodesStoredRelease) {
  for (const ReleaseEngine engine : kAllReleaseEngines) {
    SCOPED_TRACE(rawValue(engine));
    // dump(2) indents the text, showing that whitespace does not affect decoding.
    const StoredReleaseManifest release = ReleaseManifestDecoder::decodeStored(storedManifest(engine).dump(2));
    EXPECT_EQ(release.releaseId, "r2026.03.01-a");
    EXPECT_EQ(release.modelId, "ann-v25");
    EXPECT_EQ(release.engine, engine);
    EXPECT_EQ(release.fixtureDirectory, "fixtures");
    const std::vector<ReleaseFileRole> roles = requiredRoles(engine);
    ASSERT_EQ(release.files.size(), roles.size());
    for (std::size_t i = 0; i < roles.size(); ++i) {
      // Each stored file is built from its role, its size and its digest only.
      EXPECT_EQ(release.files[i], (StoredReleaseFile{roles[i], 1000 + static_cast<int>(roles[i]), digestFor(roles[i])}));
    }
  }
}

TEST(ReleaseManifestDecoderTest, StoredAndCurrentDiffer) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::optional<ReleaseManifestError> wantCurrent;  // none: decodes
    std::optional<ReleaseManifestError> wantStored;
  };
  // These bytes come from validManifest, so they have no schema_version and they do carry download
  // fields. The stored decoder accepts them and ignores the addresses. It reports a bad release_id
  // or model_id as a bad value, with <missing> for an absent or non-string one, where the current
  // decoder reports a missing field.
  const Case kCases[] = {
      {"release_id_missing", [](Json& m) { m.erase("release_id"); }, E::missingField("release_id"),
       E::badReleaseId("<missing>")},
      {"release_id_not_string", [](Json& m) { m["release_id"] = nullptr; }, E::missingField("release_id"),
       E::badReleaseId("<missing>")},
      {"model_id_missing", [](Json& m) { m.erase("model_id"); }, E::missingField("model_id"),
       E::badModelId("<missing>")},
      {"model_id_empty", [](Json& m) { m["model_id"] = ""; }, E::missingField("model_id"), E::badModelId("")},
      {"download_url_missing", [](Json& m) { m["files"][0].erase("download_url"); }, E::badDownloadURL("encoder"),
       std::nullopt},
      {"download_url_ftp", [](Json& m) { m["files"][0]["download_url"] = "ftp://x.test/a"; },
       E::badDownloadURL("encoder"), std::nullopt},
      {"minimum_app_version_number", [](Json& m) { m["minimum_app_version"] = 2; }, std::nullopt, std::nullopt},
      {"same_rules_for_digests", [](Json& m) { m["files"][0]["sha256"] = "ab"; }, E::badDigest("encoder", "ab"),
       E::badDigest("encoder", "ab")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json manifest = validManifest();
    c.edit(manifest);
    const std::string bytes = manifest.dump();
    // Errors are compared whole, so kind and values must both match, and nullopt means the decode
    // returned without throwing.
    EXPECT_EQ(errorOf([&] { ReleaseManifestDecoder::decodeCurrent(bytes); }), c.wantCurrent);
    EXPECT_EQ(errorOf([&] { ReleaseManifestDecoder::decodeStored(bytes); }), c.wantStored);
  }
}

}  // namespace
}  // namespace orvant
