#include "bootstrap/core/model_store.h"

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootstrap/core/tests/delivery_test_support.h"
#include "bootstrap/core/unicode_text.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using delivery_testing::readFile;
using delivery_testing::TemporaryFolder;
using delivery_testing::writeFile;
using delivery_testing::ZipEntry;

constexpr const char* kAccount = "ann@example.com";

// Runs the call and returns the ModelStoreError it throws. If nothing is thrown, it records a
// non-fatal failure and returns a placeholder, so the caller's own comparisons also fail instead
// of reading an empty value. Exceptions of any other type are not caught here and end the test.
template <typename Call>
ModelStoreError storeErrorOf(Call&& call) {
  try {
    call();
  } catch (const ModelStoreError& error) {
    return error;
  }
  ADD_FAILURE() << "no ModelStoreError";
  // Placeholder return only; its kind and description are not meant to match any expectation a
  // test makes.
  return ModelStoreError::notWritable("none");
}

// Walks the folder recursively and reports whether any entry's file name has the prefix. Tests use
// it to show that temporary names such as ".expand-", ".release.json." or "discard-" were cleaned
// up. A missing folder or any walk error ends the loop and answers false, as if nothing matched.
bool anyNameStartsWith(const fs::path& folder, const std::string& prefix) {
  std::error_code ec;
  // increment(ec) reports errors through ec instead of throwing, so an unreadable subfolder stops
  // the walk rather than aborting the test.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

class ModelStoreTest : public ::testing::Test {
 protected:
  // folder_ is declared before store_, so the temporary folder exists before this initializer
  // reads its path; reordering the members would hand the store a path from an unconstructed
  // object.
  ModelStoreTest() : store_(folder_.path() / "support", delivery_testing::bundleResources() / "ditto") {}

  // Installs an onnx release the way the coordinator does and activates it.
  ActiveRelease install(const std::string& releaseId, int seed) {
    // Each install gets its own staging folder under the account, so repeated installs in one test
    // do not share files.
    const fs::path staging = store_.makeStagingDirectory(kAccount);
    const ReleaseDescriptor descriptor = delivery_testing::makeOnnxRelease(staging, releaseId, "m1", seed);
    // Verification runs on the staged files before anything is expanded or recorded. release.json
    // is written into staging so that promote moves it together with the files, and activate comes
    // only after promote, once the release folder exists.
    store_.verify(descriptor, staging);
    store_.expandArchives(descriptor, staging);
    store_.writeReleaseJSON(descriptor, staging);
    store_.promote(staging, kAccount, releaseId);
    ActiveRelease active = store_.activate(descriptor, kAccount);
    // Clearing staging last leaves the account folder with only the release folders and the
    // pointer.
    store_.clearStaging(kAccount);
    return active;
  }

  // Writes raw text straight to the pointer path, bypassing the store's own writer, so tests can
  // feed it malformed or hand-made pointers.
  void writePointer(const std::string& text) { writeFile(store_.activePointer(kAccount), text); }

  TemporaryFolder folder_;
  ModelStore store_;
};

TEST_F(ModelStoreTest, LayoutUnderTheSupportFolder) {
  const fs::path s = folder_.path() / "support";
  EXPECT_EQ(store_.accountDirectory(kAccount), s / "models" / kAccount);
  EXPECT_EQ(store_.activePointer(kAccount), s / "models" / kAccount / "active.json");
  EXPECT_EQ(store_.releaseDirectory(kAccount, "r1"), s / "models" / kAccount / "r1");
  EXPECT_EQ(store_.calibrationsDirectory(), s / "calibrations");
  // Accounts that are not one ordinary name stay inside S/models.
  for (const char* account : {"..", ".", "", "a/../../x", "/etc"}) {
    SCOPED_TRACE(account);
    const fs::path folder = store_.accountDirectory(account);
    EXPECT_EQ(folder.parent_path(), s / "models");
    EXPECT_NE(folder.filename(), "..");
    EXPECT_NE(folder.filename(), ".");
  }
}

// The cases fix the precedence: a non-empty override variable (with a leading ~ taken from HOME)
// wins, then an absolute XDG_DATA_HOME plus "Orvant", then HOME/.local/share/Orvant. An empty
// override and a relative XDG_DATA_HOME are skipped.
TEST(ModelStoreDefaultsTest, SupportFolderFromTheEnvironment) {
  // The expected values of the HOME-less cases come from the password database entry of the user
  // running the test, so they vary by machine.
  const fs::path passwordHome = ::getpwuid(::getuid())->pw_dir;
  struct Case {
    const char* name;
    ModelStore::Environment environment;
    fs::path expected;
  };
  const Case kCases[] = {
      {"override", {{"KELVO_GAZE_SUPPORT_DIR", "/srv/gaze"}, {"HOME", "/home/u"}}, "/srv/gaze"},
      {"override_with_tilde", {{"KELVO_GAZE_SUPPORT_DIR", "~/gaze"}, {"HOME", "/home/u"}}, "/home/u/gaze"},
      {"empty_override_ignored", {{"KELVO_GAZE_SUPPORT_DIR", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/Orvant"},
      {"xdg_data_home", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/Orvant"},
      {"relative_xdg_ignored", {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}}, "/home/u/.local/share/Orvant"},
      // Without HOME the password database names the home, never /tmp.
      {"no_home", {}, passwordHome / ".local/share/Orvant"},
      {"empty_home", {{"HOME", ""}}, passwordHome / ".local/share/Orvant"},
      {"tilde_without_home", {{"KELVO_GAZE_SUPPORT_DIR", "~/gaze"}}, passwordHome / "gaze"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModelStore::defaultSupportDirectory(c.environment), c.expected);
  }
}

TEST_F(ModelStoreTest, ActivePointerReading) {
  struct Case {
    const char* name;
    std::optional<std::string> pointer;  // none: no file
    std::optional<std::string> error;
    std::optional<ModelStore::ActivePointerState> state;
  };
  // A previous_release_id that is a number or null is quietly dropped. A string previous id that
  // is invalid, or equal to the current id, makes the whole pointer count as corrupt.
  const Case kCases[] = {
      {"absent", std::nullopt, std::nullopt, std::nullopt},
      {"not_json", "{oops", "本机模型状态已损坏：active.json", std::nullopt},
      {"array", R"(["r1"])", "本机模型状态已损坏：active.json", std::nullopt},
      {"no_release_id", R"({"model_id":"m"})", "本机模型状态已损坏：active.json", std::nullopt},
      {"release_id_number", R"({"release_id":3})", "本机模型状态已损坏：active.json", std::nullopt},
      {"release_id_with_slash", R"({"release_id":"a/b"})", "本机模型状态已损坏：active.json", std::nullopt},
      {"release_id_dotdot", R"({"release_id":".."})", "本机模型状态已损坏：active.json", std::nullopt},
      {"previous_equals_current", R"({"release_id":"r1","previous_release_id":"r1"})",
       "本机模型状态已损坏：previous_release_id", std::nullopt},
      {"previous_invalid", R"({"release_id":"r1","previous_release_id":"-x"})",
       "本机模型状态已损坏：previous_release_id", std::nullopt},
      {"previous_number", R"({"release_id":"r1","previous_release_id":7})", std::nullopt,
       ModelStore::ActivePointerState{"r1", std::nullopt}},
      {"previous_null", R"({"release_id":"r1","previous_release_id":null})", std::nullopt,
       ModelStore::ActivePointerState{"r1", std::nullopt}},
      {"both", R"({"release_id":"r2","previous_release_id":"r1"})", std::nullopt,
       ModelStore::ActivePointerState{"r2", "r1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // The previous case's pointer is removed first so that the "absent" case really has no file; a
    // failure to remove is ignored.
    fs::remove(store_.activePointer(kAccount), ignored);
    if (c.pointer) writePointer(*c.pointer);
    if (c.error) {
      // readActive parses the same pointer, so both entry points must report the identical
      // corruption description.
      EXPECT_EQ(storeErrorOf([&] { store_.readActivePointer(kAccount); }).description(), *c.error);
      EXPECT_EQ(storeErrorOf([&] { store_.readActive(kAccount); }).description(), *c.error);
    } else {
      // With no error expected, the parsed state is compared whole; for the absent case both sides
      // are nullopt.
      EXPECT_EQ(store_.readActivePointer(kAccount), c.state);
    }
  }
  fs::remove(store_.activePointer(kAccount));
  // With no pointer file, both reading and rolling back answer nullopt instead of throwing.
  EXPECT_EQ(store_.readActive(kAccount), std::nullopt);
  EXPECT_EQ(store_.rollbackToPrevious(kAccount), std::nullopt);
}

TEST_F(ModelStoreTest, ReadActiveChecksTheReleaseFolder) {
  writePointer(R"({"release_id":"r1"})");
  // A pointer naming a release whose folder does not exist counts as no active release, not as an
  // error.
  EXPECT_EQ(store_.readActive(kAccount), std::nullopt);  // no folder

  fs::create_directories(store_.releaseDirectory(kAccount, "r1"));
  // Once the folder exists but holds no release.json, reading becomes an error naming the release
  // id.
  EXPECT_EQ(storeErrorOf([&] { store_.readActive(kAccount); }).description(), "本机模型的 release.json 无法读取：r1");

  // A release.json that records another release.
  const ReleaseDescriptor other =
      delivery_testing::makeOnnxRelease(folder_.path() / "other", "r9", "m1", /*seed=*/1);
  // Records release r9's descriptor inside r1's folder so the id in release.json disagrees with
  // the folder name.
  store_.writeReleaseJSON(other, store_.releaseDirectory(kAccount, "r1"));
  const ModelStoreError mismatch = storeErrorOf([&] { store_.readActive(kAccount); });
  EXPECT_EQ(mismatch.kind(), ModelStoreError::Kind::releaseIdMismatch);
  EXPECT_EQ(mismatch.description(), "本机模型目录 r1 里记录的却是 r9");
  // installedRelease only looks: on the same mismatch it answers nullopt where readActive throws.
  EXPECT_EQ(store_.installedRelease(kAccount, "r1"), std::nullopt);

  writeFile(store_.releaseDirectory(kAccount, "r1") / "release.json", "not json");
  EXPECT_EQ(storeErrorOf([&] { store_.readActive(kAccount); }).kind(), ModelStoreError::Kind::manifestUnreadable);
}

// A pointer or release.json larger than the store ever writes is proof about
// the file, as one that is not JSON is: the reader's own size bound is no
// failure of the disk. Padded with blanks up to the bound, the same JSON
// still reads.
TEST_F(ModelStoreTest, StateFilesOverTheSizeBoundCountAsDamaged) {
  // Two installs make r2 active with r1 as previous, so rollback has to read r1's release.json as
  // well.
  const ActiveRelease previous = install("r1", /*seed=*/1);
  const ActiveRelease active = install("r2", /*seed=*/2);
  const fs::path pointerFile = store_.activePointer(kAccount);
  const fs::path releaseJson = active.directory / "release.json";
  const fs::path previousReleaseJson = previous.directory / "release.json";
  // Originals of all three state files are kept so that every case starts from the same intact
  // store.
  const std::map<fs::path, std::string> originals = {{pointerFile, readFile(pointerFile)},
                                                     {releaseJson, readFile(releaseJson)},
                                                     {previousReleaseJson, readFile(previousReleaseJson)}};
  constexpr std::size_t kBound = ModelStore::maxStateFileBytes;
  // 2 << 20 is 2,097,152 bytes, far past the bound, to show that a large overrun is reported the
  // same way as one byte over.
  constexpr std::size_t kTwoMebibytes = std::size_t{2} << 20;
  struct Case {
    const char* name;
    fs::path file;
    std::size_t size;  // the file padded with blanks to this many bytes
    std::function<void()> read;
    std::optional<std::string> error;  // none: reads as it did unpadded
  };
  // Oversized release.json is reported with the system's EFBIG text when reached through
  // readActive or rollback, but with the release id when reached through verifyInstalled. Both are
  // expected to count as proven damage.
  const Case kCases[] = {
      {"pointer_at_bound", pointerFile, kBound, [&] { EXPECT_EQ(store_.readActive(kAccount), active); },
       std::nullopt},
      {"pointer_one_byte_over", pointerFile, kBound + 1, [&] { store_.readActivePointer(kAccount); },
       "本机模型状态已损坏：active.json"},
      {"pointer_two_mebibytes", pointerFile, kTwoMebibytes, [&] { store_.readActive(kAccount); },
       "本机模型状态已损坏：active.json"},
      {"pointer_two_mebibytes_rollback", pointerFile, kTwoMebibytes, [&] { store_.rollbackToPrevious(kAccount); },
       "本机模型状态已损坏：active.json"},
      {"release_json_at_bound", releaseJson, kBound, [&] { store_.verifyInstalled(active); }, std::nullopt},
      {"release_json_one_byte_over", releaseJson, kBound + 1, [&] { store_.readActive(kAccount); },
       "本机模型的 release.json 无法读取：File too large"},
      {"release_json_two_mebibytes", releaseJson, kTwoMebibytes, [&] { store_.verifyInstalled(active); },
       "本机模型的 release.json 无法读取：r2"},
      {"previous_release_json_two_mebibytes", previousReleaseJson, kTwoMebibytes,
       [&] { store_.rollbackToPrevious(kAccount); }, "本机模型的 release.json 无法读取：File too large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // All three files are restored before each case, so only the one file named by the case is
    // padded.
    for (const auto& [file, text] : originals) writeFile(file, text);
    const std::string& original = originals.at(c.file);
    // Pads with spaces, which the JSON parser skips, so the content stays the same. For a 120-byte
    // original and bound B, this appends B − 120 spaces. It assumes the original is no longer than
    // the target size.
    writeFile(c.file, original + std::string(c.size - original.size(), ' '));
    if (!c.error) {
      EXPECT_NO_THROW(c.read());
      continue;
    }
    const ModelStoreError error = storeErrorOf(c.read);
    EXPECT_EQ(error.description(), *c.error);
    // provesDamage must treat a refusal by size like unparsable JSON, not like a disk failure.
    EXPECT_TRUE(ModelStore::provesDamage(error));
  }
  // What only looks answers none for a release it cannot read.
  writeFile(releaseJson, originals.at(releaseJson) + std::string(kTwoMebibytes, ' '));
  // Both look-only queries answer nullopt or false instead of throwing when release.json is over
  // the bound.
  EXPECT_EQ(store_.installedRelease(kAccount, "r2"), std::nullopt);
  EXPECT_FALSE(store_.isIntact(active));

  // Nor does the store write one that its reader would refuse: a release
  // described past the bound is refused before it is installed.
  const fs::path staging = store_.makeStagingDirectory(kAccount);
  ReleaseDescriptor huge = delivery_testing::makeOnnxRelease(staging, "r3", "m1", /*seed=*/3);
  // A minimum version string of kBound characters alone pushes the serialized release.json past
  // the bound.
  huge.minimumAppVersion = std::string(kBound, '1');
  try {
    store_.writeReleaseJSON(huge, staging);
    ADD_FAILURE() << "written";
  } catch (const std::system_error& error) {
    // This refusal surfaces as a std::system_error carrying EFBIG, not as a ModelStoreError.
    EXPECT_EQ(error.code().value(), EFBIG);
  }
  // The refused write leaves no release.json behind in staging, not even a partial one.
  EXPECT_FALSE(fs::exists(staging / "release.json"));
  store_.clearStaging(kAccount);
}

TEST_F(ModelStoreTest, InstallActivateRollbackAndPrune) {
  const ActiveRelease first = install("r1", /*seed=*/1);
  EXPECT_EQ(first.previousReleaseId, std::nullopt);
  EXPECT_EQ(store_.readActive(kAccount), first);
  EXPECT_TRUE(store_.isIntact(first));

  const ActiveRelease second = install("r2", /*seed=*/2);
  EXPECT_EQ(second.previousReleaseId, "r1");
  EXPECT_EQ(store_.readActive(kAccount), second);
  // The pointer records the schema version, the ids, the engine and the previous id;
  // rolled_back_from appears only after a rollback.
  const Json pointer = Json::parse(readFile(store_.activePointer(kAccount)));
  EXPECT_EQ(pointer["schema_version"], 1);
  EXPECT_EQ(pointer["release_id"], "r2");
  EXPECT_EQ(pointer["model_id"], "m1");
  EXPECT_EQ(pointer["engine"], "onnx");
  EXPECT_EQ(pointer["previous_release_id"], "r1");
  // Only the length of activated_at is checked, not its content.
  EXPECT_EQ(pointer["activated_at"].get<std::string>().size(), 20u);
  EXPECT_FALSE(pointer.contains("rolled_back_from"));

  // previousRelease resolves the recorded previous id into a full ActiveRelease.
  std::optional<ActiveRelease> previous = store_.previousRelease(second);
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->releaseId, "r1");

  // Activating the release that is already active keeps no previous id.
  const ReleaseDescriptor again = delivery_testing::describeFolder(second.directory, "r2", "m1", ReleaseEngine::onnx);
  const ActiveRelease reactivated = store_.activate(again, kAccount);
  // Activating the id that is already current drops the previous id instead of pointing it at
  // itself, which also leaves rollback with nothing to do.
  EXPECT_EQ(reactivated.previousReleaseId, std::nullopt);
  EXPECT_FALSE(Json::parse(readFile(store_.activePointer(kAccount))).contains("previous_release_id"));
  EXPECT_EQ(store_.rollbackToPrevious(kAccount), std::nullopt);

  store_.activate(delivery_testing::describeFolder(first.directory, "r1", "m1", ReleaseEngine::onnx), kAccount);
  // Activating r1 and then r2 again restores a pointer of r2 with previous r1, so the rollback
  // below has a target.
  store_.activate(again, kAccount);
  const std::optional<ActiveRelease> rolledBack = store_.rollbackToPrevious(kAccount);
  ASSERT_TRUE(rolledBack.has_value());
  EXPECT_EQ(rolledBack->releaseId, "r1");
  // After a rollback the pointer keeps no previous id, only rolled_back_from, so rolling back
  // twice does not bounce between the two releases.
  EXPECT_EQ(rolledBack->previousReleaseId, std::nullopt);
  const Json afterRollback = Json::parse(readFile(store_.activePointer(kAccount)));
  EXPECT_EQ(afterRollback["release_id"], "r1");
  EXPECT_EQ(afterRollback["rolled_back_from"], "r2");
  EXPECT_FALSE(afterRollback.contains("previous_release_id"));
  EXPECT_TRUE(fs::exists(second.directory));  // left for the caller to discard

  // An unreadable pointer counts as no active release when activating.
  writePointer("garbage");
  // Activation does not throw on the garbage pointer; it writes a new one with no previous id.
  EXPECT_EQ(store_.activate(again, kAccount).previousReleaseId, std::nullopt);

  // Pruning with nothing to keep removes release folders only.
  writeFile(store_.accountDirectory(kAccount) / "stray.txt", "x");
  fs::create_directories(store_.accountDirectory(kAccount) / ".staging" / "left");
  // An empty keep set removes both release folders even though the pointer still names one; the
  // pointer, stray files and staging leftovers stay.
  store_.pruneReleases(kAccount, {});
  EXPECT_FALSE(fs::exists(first.directory));
  EXPECT_FALSE(fs::exists(second.directory));
  EXPECT_TRUE(fs::exists(store_.activePointer(kAccount)));
  EXPECT_TRUE(fs::exists(store_.accountDirectory(kAccount) / "stray.txt"));
  EXPECT_TRUE(fs::exists(store_.accountDirectory(kAccount) / ".staging" / "left"));
  // clearStaging removes the whole .staging folder, leftovers included.
  store_.clearStaging(kAccount);
  EXPECT_FALSE(fs::exists(store_.accountDirectory(kAccount) / ".staging"));
}

TEST_F(ModelStoreTest, PruneKeepsTheGivenReleases) {
  install("r1", 1);
  install("r2", 2);
  install("r3", 3);
  store_.pruneReleases(kAccount, {"r3", "r2"});
  EXPECT_FALSE(fs::exists(store_.releaseDirectory(kAccount, "r1")));
  EXPECT_TRUE(fs::exists(store_.releaseDirectory(kAccount, "r2")));
  EXPECT_TRUE(fs::exists(store_.releaseDirectory(kAccount, "r3")));
  // Discarding refuses ids that are not identifiers.
  for (const char* id : {"..", "", ".", "-r"}) store_.discardRelease(kAccount, id);
  EXPECT_TRUE(fs::exists(store_.accountDirectory(kAccount)));
  EXPECT_TRUE(fs::exists(store_.releaseDirectory(kAccount, "r2")));
  store_.discardRelease(kAccount, "r2");
  EXPECT_FALSE(fs::exists(store_.releaseDirectory(kAccount, "r2")));
}

TEST_F(ModelStoreTest, VerificationFindsDamagedFiles) {
  const ActiveRelease release = install("r1", /*seed=*/4);
  const fs::path encoder = release.directory / "v25_mptask_encoder.onnx.enc";
  const std::string original = readFile(encoder);
  // Converted to a signed 64-bit count so the expected text matches the store's formatting of
  // sizes.
  const auto expected = static_cast<std::int64_t>(original.size());
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // none: deleted
    std::string text;
  };
  std::string changed = original;
  // Flipping bits of the first byte keeps the size unchanged, so only the SHA-256 check can catch
  // it.
  changed[0] = static_cast<char>(changed[0] ^ 0x55);
  // The size is compared before the hash: a file one byte short reports sizes, for example "4096"
  // expected and "4095" found, instead of a hash mismatch.
  const Case kCases[] = {
      {"one_byte_short", original.substr(1),
       "文件 encoder 大小不符（应为 " + std::to_string(expected) + " 字节，实得 " + std::to_string(expected - 1) + "）"},
      {"changed_contents", changed, "文件 encoder 的 SHA-256 校验不通过"},
      {"deleted", std::nullopt, "下载后缺少文件 encoder"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Each case starts by deleting the encoder, so the "deleted" case leaves it absent and the
    // other cases write their own contents.
    fs::remove(encoder, ignored);
    if (c.contents) writeFile(encoder, *c.contents);
    EXPECT_EQ(storeErrorOf([&] { store_.verifyInstalled(release); }).description(), c.text);
    // isIntact answers false for every kind of damage without throwing.
    EXPECT_FALSE(store_.isIntact(release));
  }
  writeFile(encoder, original);
  EXPECT_NO_THROW(store_.verifyInstalled(release));
  fs::remove(release.directory / "release.json");
  // Without release.json, verifyInstalled fails with the unreadable-manifest description naming
  // the release id.
  EXPECT_EQ(storeErrorOf([&] { store_.verifyInstalled(release); }).description(),
            "本机模型的 release.json 无法读取：r1");
}

TEST_F(ModelStoreTest, ReleaseJsonRecordsTheDescriptor) {
  const fs::path staging = store_.makeStagingDirectory(kAccount);
  const fs::path otherStaging = store_.makeStagingDirectory(kAccount);
  EXPECT_NE(staging, otherStaging);
  // Every staging folder is a distinct sibling under the account's .staging folder.
  EXPECT_EQ(staging.parent_path(), otherStaging.parent_path());
  EXPECT_EQ(staging.parent_path().filename(), ".staging");

  ReleaseDescriptor descriptor = delivery_testing::makeOnnxRelease(staging, "r1", "m1", /*seed=*/5);
  store_.writeReleaseJSON(descriptor, staging);
  const Json json = Json::parse(readFile(staging / "release.json"));
  // An unset minimum version is recorded as an empty string, not omitted.
  EXPECT_EQ(json["minimum_app_version"], "");
  EXPECT_EQ(json["schema_version"], 1);
  EXPECT_EQ(json["fixture_directory"], "fixtures");
  // The onnx fixture describes nine files; the first entry records the role, file name, size and
  // hash exactly.
  ASSERT_EQ(json["files"].size(), 9u);
  EXPECT_EQ(json["files"][0], (Json{{"role", "encoder"},
                                    {"name", "v25_mptask_encoder.onnx.enc"},
                                    {"size_bytes", descriptor.files[0].sizeBytes},
                                    {"sha256", descriptor.files[0].sha256}}));
  // No text containing "download" is recorded in release.json.
  EXPECT_FALSE(readFile(staging / "release.json").find("download") != std::string::npos);
  descriptor.minimumAppVersion = "2.1";
  store_.writeReleaseJSON(descriptor, staging);
  EXPECT_EQ(Json::parse(readFile(staging / "release.json"))["minimum_app_version"], "2.1");
  // Rewriting release.json leaves no temporary file with the ".release.json." prefix behind.
  EXPECT_FALSE(anyNameStartsWith(staging, ".release.json."));
}

TEST_F(ModelStoreTest, PromoteReplacesAReleaseOfTheSameId) {
  install("r1", /*seed=*/1);
  const fs::path staging = store_.makeStagingDirectory(kAccount);
  const ReleaseDescriptor fresh = delivery_testing::makeOnnxRelease(staging, "r1", "m1", /*seed=*/9);
  store_.writeReleaseJSON(fresh, staging);
  // promote moves the staging folder into place, replacing the earlier r1, and returns the release
  // folder path.
  const fs::path folder = store_.promote(staging, kAccount, "r1");
  EXPECT_EQ(folder, store_.releaseDirectory(kAccount, "r1"));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_NO_THROW(store_.verify(fresh, folder));
  // The replaced release folder leaves no "discard-" entry behind.
  EXPECT_FALSE(anyNameStartsWith(store_.accountDirectory(kAccount), "discard-"));

  // A read-only account folder cannot take a new release.
  const fs::path blocked = store_.makeStagingDirectory(kAccount);
  // Removing every write bit from the account folder makes both promote and activate fail.
  fs::permissions(store_.accountDirectory(kAccount), fs::perms::owner_write | fs::perms::group_write |
                  fs::perms::others_write, fs::perm_options::remove);
  // Root ignores permission bits, so these checks only run for other users.
  if (::geteuid() != 0) {
    EXPECT_EQ(storeErrorOf([&] { store_.promote(blocked, kAccount, "r5"); }).kind(), ModelStoreError::Kind::notWritable);
    EXPECT_EQ(storeErrorOf([&] { store_.activate(fresh, kAccount); }).kind(), ModelStoreError::Kind::notWritable);
    // The failed promote and activate leave the pointer naming r1.
    EXPECT_EQ(store_.readActive(kAccount)->releaseId, "r1");
  }
  // Write access is restored so the temporary folder can be removed.
  fs::permissions(store_.accountDirectory(kAccount), fs::perms::owner_all, fs::perm_options::add);
}

TEST_F(ModelStoreTest, CalibrationPathPrefersTheNewestCandidate) {
  const fs::path s = folder_.path() / "support";
  const fs::path calibrations = s / "calibrations";
  const std::string name = "calibration_m1_r1";
  // With no file present, the path still names the plain file in the calibrations folder.
  EXPECT_EQ(store_.calibrationPath("m1", "r1"), calibrations / (name + ".json"));

  // The base is ten hours back, so even the +8 placements stay in the past.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(10);
  auto place = [&](const fs::path& path, int hoursLater) {
    writeFile(path, "{}");
    fs::last_write_time(path, base + std::chrono::hours(hoursLater));
  };
  place(calibrations / (name + ".json"), 1);
  EXPECT_EQ(store_.calibrationPath("m1", "r1"), calibrations / (name + ".json"));
  place(calibrations / (name + "_20260301-094107-123.json"), 3);
  place(calibrations / (name + "_20260301-094107-123-2.json"), 2);
  // The history file at +3 beats both the "-2" variant at +2 and the plain file at +1: candidates
  // are ranked by modification time, not by name.
  EXPECT_EQ(store_.calibrationPath("m1", "r1"), calibrations / (name + "_20260301-094107-123.json"));

  // Names that only look like history files are ignored, however new.
  place(calibrations / (name + "_2026031-094107-123.json"), 8);
  place(calibrations / ("." + name + "_20260301-094107-124.json"), 8);
  fs::create_directories(calibrations / (name + "_20260301-094107-125.json"));
  place(calibrations / ("calibration_m1Xr1_20260301-094107-126.json"), 8);
  EXPECT_EQ(store_.calibrationPath("m1", "r1"), calibrations / (name + "_20260301-094107-123.json"));

  // Equal dates: the support folder's own file wins over the calibrations folder's.
  place(s / (name + ".json"), 3);
  // A plain file in the support folder at +3 ties the newest history file and is chosen.
  EXPECT_EQ(store_.calibrationPath("m1", "r1"), s / (name + ".json"));
}

// ---- Archive expansion ------------------------------------------------------

class ModelStoreArchiveTest : public ModelStoreTest {
 protected:
  static constexpr const char* kEncoder = "v25_mptask_encoder.mlmodelc";
  static constexpr const char* kHead = "v25_mptask_gru_head.mlmodelc";

  // A coreml release folder whose two archives hold the given entries.
  ReleaseDescriptor coremlRelease(const fs::path& folder, const std::vector<ZipEntry>& encoderEntries) {
    delivery_testing::writeZip(folder / "v25_mptask_encoder.mlmodelc.zip", encoderEntries);
    delivery_testing::writeZip(folder / "v25_mptask_gru_head.mlmodelc.zip",
                               {{ZipEntry::Kind::folder, std::string(kHead) + "/", ""},
                                {ZipEntry::Kind::file, std::string(kHead) + "/model.onnx", "head"}});
    for (ReleaseFileRole role : requiredRoles(ReleaseEngine::coreml)) {
      if (!fs::exists(folder / relativePath(role))) writeFile(folder / relativePath(role), "fixture");
    }
    return delivery_testing::describeFolder(folder, "r1", "m1", ReleaseEngine::coreml);
  }
};

TEST_F(ModelStoreArchiveTest, ExpandsBothModelArchives) {
  const fs::path staging = store_.makeStagingDirectory(kAccount);
  const std::string e(kEncoder);
  const ReleaseDescriptor descriptor =
      coremlRelease(staging, {{ZipEntry::Kind::folder, e + "/", ""},
                              {ZipEntry::Kind::folder, e + "/weights/", ""},
                              {ZipEntry::Kind::file, e + "/model.onnx", "encoder"},
                              {ZipEntry::Kind::file, e + "/weights/.hidden", "h"}});
  // An old copy of the unpacked folder is replaced.
  writeFile(staging / kEncoder / "stale.txt", "old");
  // Expansion replaces the whole unpacked folder, so the stale file goes while hidden files from
  // the archive arrive. The zip files stay in place and no ".expand-" work folder is left.
  store_.expandArchives(descriptor, staging);
  EXPECT_EQ(readFile(staging / kEncoder / "model.onnx"), "encoder");
  EXPECT_EQ(readFile(staging / kEncoder / "weights" / ".hidden"), "h");
  EXPECT_FALSE(fs::exists(staging / kEncoder / "stale.txt"));
  EXPECT_EQ(readFile(staging / kHead / "model.onnx"), "head");
  EXPECT_TRUE(fs::exists(staging / "v25_mptask_encoder.mlmodelc.zip"));
  EXPECT_FALSE(anyNameStartsWith(staging, ".expand-"));

  // The installed release's folders are refreshed from its archives.
  store_.writeReleaseJSON(descriptor, staging);
  const fs::path folder = store_.promote(staging, kAccount, "r1");
  const ActiveRelease active = store_.activate(descriptor, kAccount);
  fs::remove_all(folder / kHead);
  writeFile(folder / kEncoder / "model.onnx", "tampered");
  // Refreshing unpacks again from the archives in the installed folder, restoring the deleted head
  // folder and overwriting the changed encoder file.
  store_.refreshExpandedModels(active);
  EXPECT_EQ(readFile(folder / kEncoder / "model.onnx"), "encoder");
  EXPECT_EQ(readFile(folder / kHead / "model.onnx"), "head");
  EXPECT_FALSE(anyNameStartsWith(folder, ".expand-"));
  // verifyInstalled still passes after refresh, because the unpacked folders were replaced from
  // the archives.
  EXPECT_NO_THROW(store_.verifyInstalled(active));
}

TEST_F(ModelStoreArchiveTest, RefusesArchivesOfTheWrongShape) {
  const std::string e(kEncoder);
  const std::string shape = "压缩包顶层必须且只能是 " + e + " 目录";
  // The symlink target points into a folder outside the store, so a followed link would land
  // outside staging.
  TemporaryFolder outside;
  fs::create_directories(outside.path() / "target");
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string detail;  // exact, or the prefix when it ends with "*"
  };
  // The archive must hold exactly one top-level entry, the encoder folder. ".DS_Store" and
  // "__MACOSX" count as extra entries, and symlinks get their own details. Parent components and
  // absolute paths are refused by the tool itself, which gives the tool's exit status as the
  // detail.
  const std::vector<Case> kCases = {
      {"second_top_level_entry",
       {{ZipEntry::Kind::folder, e + "/", ""}, {ZipEntry::Kind::file, e + "/model.onnx", "x"},
        {ZipEntry::Kind::file, ".DS_Store", "x"}},
       shape},
      {"resource_fork_folder",
       {{ZipEntry::Kind::folder, e + "/", ""}, {ZipEntry::Kind::file, "__MACOSX/._model", "x"}},
       shape},
      {"top_level_file", {{ZipEntry::Kind::file, e, "not a folder"}}, shape},
      {"folder_of_another_name", {{ZipEntry::Kind::folder, "other.mlmodelc/", ""}}, shape},
      {"empty_archive", {}, shape},
      {"top_level_symlink", {{ZipEntry::Kind::symlink, e, (outside.path() / "target").string()}},
       "模型顶层目录不得是符号链接"},
      {"symlink_inside",
       {{ZipEntry::Kind::folder, e + "/", ""}, {ZipEntry::Kind::file, e + "/model.onnx", "x"},
        {ZipEntry::Kind::folder, e + "/deep/", ""}, {ZipEntry::Kind::symlink, e + "/deep/link", "../model.onnx"}},
       "模型目录不得包含符号链接"},
      {"parent_component",
       {{ZipEntry::Kind::folder, e + "/", ""}, {ZipEntry::Kind::file, e + "/../../escaped.txt", "x"}},
       "ditto 退出码 1 *"},
      {"absolute_path",
       {{ZipEntry::Kind::folder, e + "/", ""},
        {ZipEntry::Kind::file, (outside.path() / "absolute.txt").string(), "x"}},
       "ditto 退出码 1 *"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path staging = store_.makeStagingDirectory(kAccount);
    const ReleaseDescriptor descriptor = coremlRelease(staging, c.entries);
    const ModelStoreError error = storeErrorOf([&] { store_.expandArchives(descriptor, staging); });
    EXPECT_EQ(error.kind(), ModelStoreError::Kind::archiveExpansionFailed);
    // first() names the failing archive's role and second() carries the detail.
    EXPECT_EQ(error.first(), "coreml_encoder_archive");
    if (c.detail.ends_with("*")) {
      EXPECT_TRUE(error.second().starts_with(c.detail.substr(0, c.detail.size() - 1))) << error.second();
    } else {
      EXPECT_EQ(error.second(), c.detail);
    }
    EXPECT_TRUE(error.description().starts_with("解压模型文件 coreml_encoder_archive 失败："));
    // A refusal leaves no unpacked encoder folder and no work folder in staging.
    EXPECT_FALSE(fs::exists(staging / kEncoder));
    EXPECT_FALSE(anyNameStartsWith(staging, ".expand-"));
    // Nothing was written outside the destination.
    EXPECT_FALSE(fs::exists(staging.parent_path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(staging / "escaped.txt"));
    EXPECT_FALSE(fs::exists(outside.path() / "absolute.txt"));
  }
}

TEST_F(ModelStoreArchiveTest, DamagedArchiveReportsTheToolsStatusAndOutput) {
  const fs::path staging = store_.makeStagingDirectory(kAccount);
  const ReleaseDescriptor descriptor = coremlRelease(staging, {{ZipEntry::Kind::folder, std::string(kEncoder) + "/", ""}});
  std::string damaged(5000, '\0');
  // Fills 5000 bytes with (i × 37) mod 256 after the zip local-header signature, so the tool
  // starts reading an archive and then fails.
  for (std::size_t i = 0; i < damaged.size(); ++i) damaged[i] = static_cast<char>(i * 37);
  writeFile(staging / "v25_mptask_encoder.mlmodelc.zip", "PK\x03\x04" + damaged);
  const ModelStoreError error = storeErrorOf([&] { store_.expandArchives(descriptor, staging); });
  ASSERT_TRUE(error.second().starts_with("ditto 退出码 1 ")) << error.second();
  const std::string output = error.second().substr(std::string("ditto 退出码 1 ").size());
  EXPECT_FALSE(output.empty());
  // The tool's output is capped at 200 characters.
  EXPECT_LE(output.size(), 200u);  // ASCII output: characters are bytes
  EXPECT_FALSE(anyNameStartsWith(staging, ".expand-"));

  // A missing archive fails the same way.
  fs::remove(staging / "v25_mptask_encoder.mlmodelc.zip");
  // A missing archive is also reported by the tool through its exit status, not by the store as a
  // separate kind.
  EXPECT_TRUE(storeErrorOf([&] { store_.expandArchives(descriptor, staging); }).second().starts_with("ditto 退出码 "));

  // A tool that cannot be started.
  ModelStore withoutTool(folder_.path() / "support", folder_.path() / "no-such-tool");
  // A tool that cannot be started yields cannotCheck with the ENOENT message: nothing was learned
  // about the archive.
  const ModelStoreError launch = storeErrorOf([&] { withoutTool.expandArchives(descriptor, staging); });
  EXPECT_EQ(launch.kind(), ModelStoreError::Kind::cannotCheck);
  EXPECT_EQ(launch.second(), std::error_code(ENOENT, std::generic_category()).message());
  EXPECT_FALSE(anyNameStartsWith(staging, ".expand-"));
}

// A refusal is cut to 200 characters of the tool's output, but never its
// reason: long paths in it are shortened in the middle first.
TEST_F(ModelStoreArchiveTest, ARefusalKeepsItsReasonWithinTwoHundredCharacters) {
  const std::string e(kEncoder);
  std::string deep = e + "/";
  std::vector<ZipEntry> deepFolders = {{ZipEntry::Kind::folder, deep, ""}};
  // Forty levels of "ddd/" add 160 characters to the path, so the refusal message would run past
  // 200 characters unless its paths are shortened.
  for (int i = 0; i < 40; ++i) {
    deep += "ddd/";
    deepFolders.push_back({ZipEntry::Kind::folder, deep, ""});
  }
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string reason;  // the words the detail must keep
  };
  std::vector<ZipEntry> throughLink = deepFolders;
  // A link to /tmp followed by an entry written through it must be refused as a symlink.
  throughLink.push_back({ZipEntry::Kind::symlink, deep + "link", "/tmp"});
  throughLink.push_back({ZipEntry::Kind::file, deep + "link/evil.txt", "x"});
  std::vector<ZipEntry> escaping = deepFolders;
  escaping.push_back({ZipEntry::Kind::file, deep + "../../../../../../../../../../../../../../../../../../../../../../"
                                                   "../../../../../../../../../../../../../../../../../../../../../escaped",
                      "x"});
  const std::vector<Case> kCases = {
      {"link_at_a_deep_path", throughLink, "symlink"},
      {"escape_at_a_deep_path", escaping, "refusing entry outside the destination"},
      {"short_refusal",
       {{ZipEntry::Kind::folder, e + "/", ""}, {ZipEntry::Kind::file, "../escaped", "x"}},
       "ditto: refusing entry outside the destination: ../escaped"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path staging = store_.makeStagingDirectory(kAccount);
    const ReleaseDescriptor descriptor = coremlRelease(staging, c.entries);
    const ModelStoreError error = storeErrorOf([&] { store_.expandArchives(descriptor, staging); });
    EXPECT_EQ(error.kind(), ModelStoreError::Kind::archiveExpansionFailed);
    const std::string prefix = "ditto 退出码 1 ";
    ASSERT_TRUE(error.second().starts_with(prefix)) << error.second();
    const std::string output = error.second().substr(prefix.size());
    // The cap is counted in grapheme clusters, not bytes, so multibyte text cannot be split inside
    // a character.
    EXPECT_LE(unicode_text::graphemeClusters(output).size(), 200u) << output;
    EXPECT_NE(output.find(c.reason), std::string::npos) << output;
    // The output still starts with the tool's own "ditto: " prefix, so shortening happens in the
    // middle of paths, not at the start.
    EXPECT_TRUE(output.starts_with("ditto: ")) << output;
  }
}

TEST_F(ModelStoreArchiveTest, OnnxReleasesHaveNothingToExpand) {
  const fs::path staging = store_.makeStagingDirectory(kAccount);
  const ReleaseDescriptor descriptor = delivery_testing::makeOnnxRelease(staging, "r1", "m1", /*seed=*/3);
  ModelStore withoutTool(folder_.path() / "support", folder_.path() / "no-such-tool");
  // The store has no usable tool, and neither call throws, so onnx releases never need to launch
  // it.
  EXPECT_NO_THROW(withoutTool.expandArchives(descriptor, staging));
  // Builds the ActiveRelease by hand with staging as its directory; refresh has nothing to unpack
  // for onnx.
  ActiveRelease release{kAccount, "r1", "m1", ReleaseEngine::onnx, std::nullopt, staging, "fixtures"};
  EXPECT_NO_THROW(withoutTool.refreshExpandedModels(release));
}

// Runs `body` in a child process whose files may not grow past `limitBytes`
// (as on a full disk: writes fail with EFBIG, which the child's archive tool
// inherits); the child's exit status, 0 when `body` returned true.
template <typename Body>
int withFullDisk(std::size_t limitBytes, Body&& body) {
  // The child ignores SIGXFSZ, so writes past the limit fail with EFBIG instead of killing it. It
  // sets both the soft and the hard RLIMIT_FSIZE. Any exception counts as failure, and _exit skips
  // the test framework's exit handlers in the child. EXPECT failures inside body stay in the
  // child, which is why body reports its verdict as a bool.
  const pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{limitBytes, limitBytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    bool passed = false;
    try {
      passed = body();
    } catch (...) {
    }
    ::_exit(passed ? 0 : 1);
  }
  int status = 0;
  // A failed fork or wait answers -1; death by signal maps to 128 plus the signal number, so
  // neither can be mistaken for 0.
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A full disk while unpacking is the disk's fault: `notWritable` naming the
// place, never a damaged archive, and what was installed stays as it was.
TEST_F(ModelStoreArchiveTest, AFullDiskIsAStorageFailureThatKeepsTheRelease) {
  const std::string e(kEncoder);
  // 64 KiB of weights cannot be written under the child's 16 KiB file limit, so unpacking must hit
  // EFBIG.
  const std::string weights(64 * 1024, 'w');
  const fs::path staging = store_.makeStagingDirectory(kAccount);
  const ReleaseDescriptor descriptor =
      coremlRelease(staging, {{ZipEntry::Kind::folder, e + "/", ""}, {ZipEntry::Kind::file, e + "/model.onnx", weights}});
  // The release is installed and activated in the parent, with no limit in force.
  store_.expandArchives(descriptor, staging);
  store_.writeReleaseJSON(descriptor, staging);
  const fs::path folder = store_.promote(staging, kAccount, "r1");
  const ActiveRelease active = store_.activate(descriptor, kAccount);

  // A storage failure must be notWritable, must carry the unwritable-folder description, and must
  // include the system's EFBIG text.
  const auto isStorageFailure = [](const ModelStoreError& error) {
    return error.kind() == ModelStoreError::Kind::notWritable &&
           error.description().starts_with("无法写入模型目录：") &&
           error.description().find("File too large") != std::string::npos;
  };
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // The second staging copy holds the archives but no unpacked encoder, so expansion must write
  // the large file from scratch.
  const fs::path secondStaging = store_.makeStagingDirectory(kAccount);
  fs::copy(folder, secondStaging, fs::copy_options::recursive);
  fs::remove_all(secondStaging / kEncoder);
  const Case kCases[] = {
      {"refresh_at_start_up", [&] { store_.refreshExpandedModels(active); }},
      {"staging", [&] { store_.expandArchives(descriptor, secondStaging); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withFullDisk(16 * 1024, [&] {
                try {
                  c.call();
                } catch (const ModelStoreError& error) {
                  return isStorageFailure(error);
                }
                return false;
              }),
              0);
    // Even after a failed expansion, no ".expand-" work folder remains anywhere in the account.
    EXPECT_FALSE(anyNameStartsWith(store_.accountDirectory(kAccount), ".expand-"));
  }
  // The installed release and its unpacked models are untouched.
  EXPECT_NO_THROW(store_.verifyInstalled(active));
  EXPECT_EQ(readFile(folder / kEncoder / "model.onnx"), weights);
  EXPECT_EQ(store_.readActive(kAccount), active);
}

// A program standing in for the archive tool: a shell script.
fs::path fakeTool(const fs::path& folder, const std::string& name, const std::string& body) {
  // The script gets owner read, write and execute permission only, enough for the store to run it
  // as the archive tool.
  const fs::path path = folder / name;
  writeFile(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST_F(ModelStoreArchiveTest, WhatTheWalkCannotProveCleanIsNotUsed) {
  const std::string e(kEncoder);
  // "$4" is the work folder the tool unpacks into.
  struct Case {
    const char* name;
    std::string body;
    ModelStoreError::Kind kind;
    std::string detail;
  };
  const bool root = ::geteuid() == 0;
  // Both scripts unpack nothing real; each leaves a tree the store must inspect before accepting
  // it.
  const Case kCases[] = {
      // Root may list a mode-0000 folder and finds the link; anyone else
      // cannot list it, and a walk that cannot list has checked nothing.
      {"link_in_a_locked_folder",
       "mkdir -p \"$4/" + e + "/locked\" && ln -s /etc/passwd \"$4/" + e + "/locked/link\" && chmod 000 \"$4/" + e +
           "/locked\"",
       root ? ModelStoreError::Kind::archiveExpansionFailed : ModelStoreError::Kind::cannotCheck,
       root ? "模型目录不得包含符号链接" : "Permission denied"},
      {"link_deeper_than_path_max",
       "exec /usr/bin/python3 -c '\nimport os, sys\nfd = os.open(sys.argv[1], os.O_RDONLY)\nfor name in [\"" + e +
           "\"] + [\"d\" * 200] * 30:\n    os.mkdir(name, dir_fd=fd)\n    fd = os.open(name, os.O_RDONLY, dir_fd=fd)\n"
           "os.symlink(\"/etc/passwd\", \"link\", dir_fd=fd)\n' \"$4\"",
       ModelStoreError::Kind::archiveExpansionFailed, "模型目录不得包含符号链接"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path staging = store_.makeStagingDirectory(kAccount);
    const ReleaseDescriptor descriptor = coremlRelease(staging, {{ZipEntry::Kind::folder, e + "/", ""}});
    // The script's name is the case name, so each case gets its own tool file.
    const ModelStore withTool(folder_.path() / "support", fakeTool(folder_.path(), c.name, c.body));
    const ModelStoreError error = storeErrorOf([&] { withTool.expandArchives(descriptor, staging); });
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.second(), c.detail);
    // Neither refusal nor inability to check keeps the unpacked folder.
    EXPECT_FALSE(fs::exists(staging / kEncoder));
  }
}

TEST_F(ModelStoreArchiveTest, AToolWhoseStatusIsUnknownHasFailed) {
  // With SIGCHLD ignored the kernel reaps the tool and its status is lost;
  // a tool that failed must not pass for one that succeeded, nor its lost
  // status for a refusal of the archive.
  const std::string e(kEncoder);
  const fs::path staging = store_.makeStagingDirectory(kAccount);
  const ReleaseDescriptor descriptor = coremlRelease(staging, {{ZipEntry::Kind::folder, e + "/", ""}});
  const ModelStore failing(folder_.path() / "support",
                           fakeTool(folder_.path(), "half", "mkdir -p \"$4/" + e + "\"; exit 1"));
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  // With SIGCHLD ignored, waiting for the tool fails with ECHILD.
  const ModelStoreError error = storeErrorOf([&] { failing.expandArchives(descriptor, staging); });
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(error.kind(), ModelStoreError::Kind::cannotCheck);
  EXPECT_EQ(error.second(), std::generic_category().message(ECHILD));
  EXPECT_EQ(error.description(), "无法检查模型文件 coreml_encoder_archive：" + std::generic_category().message(ECHILD));
  // A lost status is reported as cannotCheck and proves nothing about the archive.
  EXPECT_FALSE(error.provesDamage());
  EXPECT_FALSE(fs::exists(staging / kEncoder));
}

TEST_F(ModelStoreTest, ReleaseIdsThatCollideWithTheStoresOwnNamesAreRefused) {
  const ActiveRelease installed = install("r1", /*seed=*/1);
  const fs::path leftover = store_.accountDirectory(kAccount) / ".staging" / "attempt";
  fs::create_directories(leftover);
  // Each id is refused everywhere: writeReleaseJSON throws std::system_error, promote and activate
  // throw notWritable, and discard and lookup do nothing.
  for (const char* id : {"active.json", ".staging", ".active.json.tmp-abcdefghij", ".hidden"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(ModelStore::isStorableReleaseId(id));
    const fs::path staging = store_.makeStagingDirectory(kAccount);
    const ReleaseDescriptor descriptor = delivery_testing::makeOnnxRelease(staging, id, "m1", /*seed=*/2);
    EXPECT_THROW(store_.writeReleaseJSON(descriptor, staging), std::system_error);
    EXPECT_EQ(storeErrorOf([&] { store_.promote(staging, kAccount, id); }).kind(), ModelStoreError::Kind::notWritable);
    EXPECT_EQ(storeErrorOf([&] { store_.activate(descriptor, kAccount); }).kind(), ModelStoreError::Kind::notWritable);
    store_.discardRelease(kAccount, id);
    EXPECT_EQ(store_.installedRelease(kAccount, id), std::nullopt);
    // This file is written outside the store, not at the real pointer path, so readActive must
    // still answer the installed release.
    writeFile(folder_.path() / "pointer.json", std::string(R"({"release_id":")") + id + "\"}");
    // The store is as it was: the pointer, the release, the staging area.
    EXPECT_EQ(store_.readActive(kAccount), installed);
    EXPECT_TRUE(fs::is_regular_file(store_.activePointer(kAccount)));
    EXPECT_TRUE(fs::exists(leftover));
  }
  // A pointer naming a reserved name as the current or the previous release counts as corrupt
  // state.
  for (const char* pointer : {R"({"release_id":"active.json"})", R"({"release_id":"r1","previous_release_id":".staging"})"}) {
    SCOPED_TRACE(pointer);
    const std::string saved = readFile(store_.activePointer(kAccount));
    writePointer(pointer);
    EXPECT_EQ(storeErrorOf([&] { store_.readActivePointer(kAccount); }).kind(),
              ModelStoreError::Kind::corruptActiveState);
    writePointer(saved);
  }
  // Dots inside an id are allowed; the refused ids are the reserved names and ones starting with a
  // dot.
  EXPECT_TRUE(ModelStore::isStorableReleaseId("r.2"));
}

// The archive tool on its own: the command line it accepts and what it
// refuses to write.
TEST(DittoProgramTest, RefusesEscapesAndWritesNothingOutside) {
  TemporaryFolder folder;
  const fs::path ditto = delivery_testing::bundleResources() / "ditto";
  ASSERT_TRUE(fs::exists(ditto));
  const fs::path outside = folder.path() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    bool succeeds;
  };
  const std::vector<Case> kCases = {
      {"plain", {{ZipEntry::Kind::folder, "a/", ""}, {ZipEntry::Kind::file, "a/b.txt", "b"}}, true},
      {"dotdot", {{ZipEntry::Kind::file, "../outside/evil.txt", "x"}}, false},
      {"dotdot_deep", {{ZipEntry::Kind::file, "a/../../outside/evil.txt", "x"}}, false},
      {"absolute", {{ZipEntry::Kind::file, (outside / "evil.txt").string(), "x"}}, false},
      {"through_a_link",
       {{ZipEntry::Kind::symlink, "link", outside.string()}, {ZipEntry::Kind::file, "link/evil.txt", "x"}}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = folder.path() / (std::string(c.name) + ".zip");
    const fs::path destination = folder.path() / "dest" / c.name;
    delivery_testing::writeZip(archive, c.entries);
    // Runs the tool through the shell as "-x -k archive destination", sending its output and
    // errors to one file.
    const std::string command = ditto.string() + " -x -k " + archive.string() + " " + destination.string() +
                                " > " + (folder.path() / "out.txt").string() + " 2>&1";
    const int status = std::system(command.c_str());
    // Exit status 0 must match exactly the cases expected to succeed.
    EXPECT_EQ(status == 0, c.succeeds) << readFile(folder.path() / "out.txt");
    if (!c.succeeds) {
      EXPECT_FALSE(readFile(folder.path() / "out.txt").empty());
    }
    // No case, refused or not, may create a file in the outside folder.
    EXPECT_FALSE(fs::exists(outside / "evil.txt"));
  }
  EXPECT_EQ(readFile(folder.path() / "dest" / "plain" / "a" / "b.txt"), "b");
  // Missing arguments, the "-c" mode and an extra argument must all fail; only "-x -k" with an
  // archive and a destination is accepted.
  for (const char* arguments : {"", " -x", " -x -k a.zip", " -c -k a.zip d", " -x -k a.zip d extra"}) {
    SCOPED_TRACE(arguments);
    EXPECT_NE(std::system((ditto.string() + arguments + " > /dev/null 2>&1").c_str()), 0);
  }
}

}  // namespace
}  // namespace orvant
