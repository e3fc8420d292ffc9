/*
 * Tests GazeCalibrationStore and the application-support lookup. They cover where the store folder
 * lies and when it is fixed, how timestamps, file name components and calibration stems are
 * formed, and how a calibration is encoded as JSON. Calibration saves pick a fresh timestamped
 * name and never overwrite, while the samples file is replaced whole. The failure tests check that
 * nothing partial is left behind. Each test works in its own TestFolder, and environment variables
 * are set through ScopedEnv objects.
 */
#include "vantrel/calibration/gaze_calibration_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vantrel/calibration/application_support.h"
#include "vantrel/calibration/tests/test_folder.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::ScopedEnv;
using test_support::TestFolder;
using test_support::utcTime;
using test_support::writeFile;

// 2026-03-01 09:41:07.123 UTC, which is 18:41:07.123 in the zone JST-9.
const WallTime kSaveTime = utcTime(2026, 3, 1, 9, 41, 7, 123);

// All seven values are exact binary fractions, so an encode-then-decode round trip can be compared
// with ==.
LinearGazeCalibration measuredMap() { return {1.25, -0.125, 0.75, 0.0625, 41.5, 38.0, 97.25}; }

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Sorted because directory iteration order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(GazeCalibrationStoreTest, StoreFolderLiesInApplicationSupport) {
  // The store folder is the application-support folder plus two fixed components. With no such
  // folder it falls back to temporaryDirectory().
  EXPECT_EQ(GazeCalibrationStore::directoryFor(fs::path("/Users/u/Library/Application Support")),
            fs::path("/Users/u/Library/Application Support/Kelvo/gaze"));
  EXPECT_EQ(GazeCalibrationStore::directoryFor(std::nullopt), temporaryDirectory() / "Kelvo" / "gaze");
}

TEST(GazeCalibrationStoreTest, ApplicationSupportFollowsTheDataHome) {
  struct Case {
    const char* name;
    std::optional<std::string> dataHome;
    std::optional<std::string> home;
    std::optional<fs::path> want;
  };
  // XDG_DATA_HOME is used only when it is an absolute, non-empty path. A relative or empty one is
  // treated like an unset one, and the result falls back to .local/share under the home folder.
  const Case kCases[] = {
      {"data_home", "/data/home", "/home/u", fs::path("/data/home")},
      {"relative_data_home", "data", "/home/u", fs::path("/home/u/.local/share")},
      {"empty_data_home", "", "/home/u", fs::path("/home/u/.local/share")},
      {"home_only", std::nullopt, "/home/u", fs::path("/home/u/.local/share")},
      // Without HOME the password database names the home, never a shared folder.
      {"neither", std::nullopt, std::nullopt, fs::path(::getpwuid(::getuid())->pw_dir) / ".local/share"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv dataHome("XDG_DATA_HOME", c.dataHome);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(applicationSupportDirectory(), c.want);
  }
}

// The store folder is fixed at its first use in the process; no other test
// here asks for it, so this one decides it.
TEST(GazeCalibrationStoreTest, StoreFolderIsComputedOnceFromTheEnvironment) {
  TestFolder folder;
  const fs::path want = folder.path() / "Kelvo" / "gaze";
  {
    ScopedEnv dataHome("XDG_DATA_HOME", folder.path().string());
    EXPECT_EQ(GazeCalibrationStore::directory(), want);
  }
  ScopedEnv dataHome("XDG_DATA_HOME", "/elsewhere");
  EXPECT_EQ(GazeCalibrationStore::directory(), want);
  EXPECT_FALSE(fs::exists(want)) << "the folder is created by its writers, not here";
}

TEST(GazeCalibrationStoreTest, TimestampsUseLocalTimeToTheMillisecond) {
  ScopedEnv zone("TZ", "JST-9");
  // The stamp is year, month and day, then hours, minutes and seconds, then milliseconds, in the
  // TZ zone. 9 ms is zero-padded to 009.
  EXPECT_EQ(GazeCalibrationStore::historyTimestampFormatter().format(kSaveTime), "20260301-184107-123");
  EXPECT_EQ(GazeCalibrationStore::historyTimestampFormatter().format(utcTime(2026, 12, 31, 14, 59, 59, 9)),
            "20261231-235959-009");
}

TEST(GazeCalibrationStoreTest, SafeFilenameComponent) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Spaces, slashes and colons become underscores, and leading and trailing dashes are dropped.
  // Letters of any script, combining marks, digits and inner dots are kept. A character outside
  // those, or a byte that is not UTF-8, becomes one underscore. A result that is empty, .., or
  // made only of replaced symbols becomes profile.
  const Case kCases[] = {
      {"space_and_slash", "m7 gaze/coreml", "m7_gaze_coreml"},
      {"trimmed_dashes", "-r17-", "r17"},
      {"two_dots", "..", "profile"},
      {"empty", "", "profile"},
      {"german", "Straße", "Straße"},
      {"colon", "a:b", "a_b"},
      {"combining_mark", "e\xcc\x81t\xc3\xa9", "e\xcc\x81t\xc3\xa9"},
      {"chinese_and_arabic_digits", "校准\xd9\xa3", "校准\xd9\xa3"},
      {"emoji", "eye\xf0\x9f\x91\x81x", "eye_x"},
      {"inner_dots_kept", "v1.2_rc-3", "v1.2_rc-3"},
      {"not_utf8",
       "a\xff"
       "b",
       "a_b"},
      {"only_symbols", "/ : *", "profile"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GazeCalibrationStore::safeFilenameComponent(c.text), c.want);
  }
}

TEST(GazeCalibrationStoreTest, CalibrationStem) {
  struct Case {
    const char* name;
    std::optional<std::string> modelId;
    std::optional<std::string> releaseId;
    fs::path fallback;
    std::string want;
  };
  const fs::path kFallback = "/s/remote_calibration.json";
  // With a model or release id, each one is trimmed of whitespace, made safe and joined after
  // calibration_, and an absent or blank id is skipped. With neither id, the stem comes from the
  // fallback file's name. A trailing save timestamp, with or without a -N suffix, is cut off, an
  // existing calibration_ prefix is not doubled, and the rest is made safe.
  const Case kCases[] = {
      {"both_ids_trimmed", "  m7  ", "r17", kFallback, "calibration_m7_r17"},
      {"release_only", std::nullopt, "r17", kFallback, "calibration_r17"},
      {"unsafe_model", "m7 gaze/coreml", "\tr17\n", kFallback, "calibration_m7_gaze_coreml_r17"},
      {"blank_ids_fall_back", std::nullopt, "   ", "/s/calibration_m7_r17_20260301-184107-123.json",
       "calibration_m7_r17"},
      {"stamp_with_suffix", "", std::nullopt, "/s/calibration_m7_r17_20260301-184107-123-3.json", "calibration_m7_r17"},
      {"default_file", std::nullopt, std::nullopt, kFallback, "calibration_remote_calibration"},
      {"spaces_in_name", std::nullopt, std::nullopt, "/s/my profile.json", "calibration_my_profile"},
      {"nothing_left", std::nullopt, std::nullopt, "/s/_.json", "calibration_profile"},
      {"prefix_after_trimming", std::nullopt, std::nullopt, "/s/calibration_.json", "calibration_calibration"},
      {"stamp_not_at_end", std::nullopt, std::nullopt, "/s/a_20260301-184107-123_b.json",
       "calibration_a_20260301-184107-123_b"},
      {"dash_without_suffix_kept", std::nullopt, std::nullopt, "/s/a_20260301-184107-123-.json",
       "calibration_a_20260301-184107-123"},
      {"last_of_two_stamps", std::nullopt, std::nullopt,
       "/s/calibration_x_20260301-184107-123_20260302-000000-000-12.json", "calibration_x_20260301-184107-123"},
      {"short_stamp_kept", std::nullopt, std::nullopt, "/s/a_2026031-184107-123.json",
       "calibration_a_2026031-184107-123"},
  };
  // From the table: only a timestamp at the very end is cut, and of two stamps only the last. A
  // dash with no number after it is no suffix, so the stamp stays and the dash is trimmed. A date
  // part one digit short is not a stamp. A name that becomes nothing gives calibration_profile,
  // and one that is only the prefix gives calibration_calibration.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GazeCalibrationStore::calibrationStem(c.modelId, c.releaseId, c.fallback), c.want);
  }
}

TEST(GazeCalibrationStoreTest, CalibrationFileIsPrettyWithSortedKeys) {
  const std::optional<std::string> text = GazeCalibrationStore::encodeCalibration(measuredMap());
  ASSERT_TRUE(text.has_value());
  size_t previous = 0;
  // Each key must be found on its own line, indented two spaces, and later in the text than the
  // key before it, which forces sorted key order.
  for (const char* key : {"accuracyMaxPx", "accuracyMeanPx", "accuracyMedianPx", "ax", "ay", "bx", "by"}) {
    SCOPED_TRACE(key);
    const size_t at = text->find("\n  \"" + std::string(key) + "\": ");
    ASSERT_NE(at, std::string::npos) << "one indented member per line";
    EXPECT_GT(at, previous);
    previous = at;
  }
  EXPECT_EQ(LinearGazeCalibration::decode(*text), measuredMap());

  // The identity map carries no accuracy values, so those keys are omitted.
  const std::optional<std::string> plain = GazeCalibrationStore::encodeCalibration(LinearGazeCalibration::identity());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->find("accuracy"), std::string::npos) << "absent values are left out, not null";

  LinearGazeCalibration broken = measuredMap();
  // JSON has no infinity, so a non-finite value makes encoding return nothing.
  broken.accuracyMaxPx = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(GazeCalibrationStore::encodeCalibration(broken).has_value());
}

TEST(GazeCalibrationStoreTest, SavesWithoutEverReplacingAFile) {
  ScopedEnv zone("TZ", "JST-9");
  TestFolder root;
  // Three missing levels: saveCalibration creates the whole folder path.
  const fs::path folder = root.path() / "not" / "there" / "yet";

  const auto first = GazeCalibrationStore::saveCalibration(measuredMap(), "calibration_m7_r17", folder, kSaveTime);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, folder / "calibration_m7_r17_20260301-184107-123.json");
  LinearGazeCalibration other = measuredMap();
  other.ax = 3;
  const auto second = GazeCalibrationStore::saveCalibration(other, "calibration_m7_r17", folder, kSaveTime);
  ASSERT_TRUE(second.has_value());
  // A second save with the same stem and time takes the -2 suffix, and the first file keeps its
  // own content.
  EXPECT_EQ(*second, folder / "calibration_m7_r17_20260301-184107-123-2.json");

  EXPECT_EQ(LinearGazeCalibration::decode(readFile(*first)), measuredMap());
  EXPECT_EQ(LinearGazeCalibration::decode(readFile(*second)), other);
  EXPECT_EQ(readFile(*first), *GazeCalibrationStore::encodeCalibration(measuredMap()));
}

TEST(GazeCalibrationStoreTest, SaveFailsWhenAllThousandNamesAreTaken) {
  ScopedEnv zone("TZ", "JST-9");
  TestFolder folder;
  for (int n = 1; n <= 1000; ++n) {
    // The unsuffixed name is the first candidate and suffixes run from -2 to -1000, with no -1, so
    // these 1000 files take every candidate.
    const std::string suffix = n == 1 ? "" : "-" + std::to_string(n);
    writeFile(folder.path() / ("calibration_x_20260301-184107-123" + suffix + ".json"), "taken " + std::to_string(n));
  }
  // With every candidate taken the save fails, and no file is added or changed.
  EXPECT_FALSE(GazeCalibrationStore::saveCalibration(measuredMap(), "calibration_x", folder.path(), kSaveTime));
  EXPECT_EQ(namesIn(folder.path()).size(), 1000u);
  EXPECT_EQ(readFile(folder.path() / "calibration_x_20260301-184107-123.json"), "taken 1");
  EXPECT_EQ(readFile(folder.path() / "calibration_x_20260301-184107-123-1000.json"), "taken 1000");

  // One free name at the end is still found.
  fs::remove(folder.path() / "calibration_x_20260301-184107-123-1000.json");
  // Freeing only the last candidate shows the search goes through all 1000 names.
  EXPECT_EQ(GazeCalibrationStore::saveCalibration(measuredMap(), "calibration_x", folder.path(), kSaveTime),
            folder.path() / "calibration_x_20260301-184107-123-1000.json");
}

TEST(GazeCalibrationStoreTest, SaveFailsOnOtherErrorsAndLeavesNoFile) {
  TestFolder root;
  writeFile(root.path() / "plain_file", "x");
  struct Case {
    const char* name;
    fs::path folder;
    std::string stem;
    LinearGazeCalibration calibration;
  };
  LinearGazeCalibration notANumber = measuredMap();
  notANumber.bx = std::numeric_limits<double>::quiet_NaN();
  // The four cases: a folder under a regular file cannot be created, a 300-character stem is too
  // long for one file name, NaN cannot be encoded, and a stem holding a path is refused.
  const Case kCases[] = {
      {"folder_cannot_be_created", root.path() / "plain_file" / "sub", "calibration_x", measuredMap()},
      {"name_too_long", root.path() / "long", std::string(300, 'c'), measuredMap()},
      {"not_encodable", root.path() / "nan", "calibration_x", notANumber},
      {"stem_with_a_path", root.path() / "path", "../calibration_x", measuredMap()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(GazeCalibrationStore::saveCalibration(c.calibration, c.stem, c.folder, kSaveTime).has_value());
    if (fs::is_directory(c.folder)) {
      EXPECT_TRUE(namesIn(c.folder).empty());
    }
  }
  // The long and nan folders are created before their saves fail, while the stem with a path is
  // refused before any folder is made. No case leaves a file inside.
  EXPECT_EQ(namesIn(root.path()), (std::vector<std::string>{"long", "nan", "plain_file"}));
}

TEST(GazeCalibrationStoreTest, WriteReplacesTheSamplesFile) {
  TestFolder root;
  const fs::path file = root.path() / "new" / GazeCalibrationStore::kSamplesFileName;

  std::vector<GazeCalibrationSample> samples;
  // 225 = 9 x 25 samples, with target x cycling 0.1, 0.2, 0.3 every 25 samples. For example, i =
  // 30 gives 30 / 25 % 3 = 1, so 0.2.
  for (int i = 0; i < 225; ++i) samples.push_back({0.01 * i, 0.5, 0.1 * (i / 25 % 3) + 0.1, 0.5});
  ASSERT_TRUE(GazeCalibrationStore::write(samples, file));
  ASSERT_TRUE(GazeCalibrationStore::write({{0.2, 0.3, 0.1, 0.9}}, file)) << "an existing file is replaced";

  const std::string text = readFile(file);
  const nlohmann::json array = nlohmann::json::parse(text);
  ASSERT_TRUE(array.is_array());
  ASSERT_EQ(array.size(), 1u);
  // Each sample holds exactly these four keys, and the text lists rawX before rawY and targetX
  // before targetY.
  EXPECT_EQ(array[0], (nlohmann::json{{"rawX", 0.2}, {"rawY", 0.3}, {"targetX", 0.1}, {"targetY", 0.9}}));
  const size_t rawX = text.find("\"rawX\"");
  const size_t targetY = text.find("\"targetY\"");
  EXPECT_LT(rawX, text.find("\"rawY\""));
  EXPECT_LT(text.find("\"targetX\""), targetY);
  EXPECT_NE(text.find('\n'), std::string::npos) << "pretty-printed";

  // Replacing also works when the new file is longer than the one it replaces.
  ASSERT_TRUE(GazeCalibrationStore::write(samples, file));
  EXPECT_EQ(nlohmann::json::parse(readFile(file)).size(), 225u);

  writeFile(root.path() / "plain_file", "x");
  // A parent path through a regular file cannot be created, so write returns false.
  EXPECT_FALSE(GazeCalibrationStore::write(samples, root.path() / "plain_file" / "sub" / "samples.json"));
}

TEST(GazeCalibrationStoreTest, SamplesWriteFailsOnASpecialFileWithoutBlocking) {
  TestFolder root;
  const fs::path fifo = root.path() / GazeCalibrationStore::kSamplesFileName;
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The write runs on another thread, so one that blocks on the FIFO cannot hang the test itself.
  auto writing = std::async(std::launch::async, [&] { return GazeCalibrationStore::write({{0.2, 0.3, 0.1, 0.9}}, fifo); });
  if (writing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the blocked writer go, so the failure is reported rather than hung.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writing.wait();
    if (fd >= 0) ::close(fd);
    FAIL() << "blocked on a FIFO";
  }
  // The FIFO is not a regular file, and write must report failure for it.
  EXPECT_FALSE(writing.get());
}

TEST(GazeCalibrationStoreTest, AWriteThatCannotFinishKeepsThePreviousFile) {
  // The disk fills up in the middle of a save (files may not grow past a few
  // bytes, SIGXFSZ ignored so the write fails with EFBIG): the file that was
  // there must still be there, whole.
  TestFolder root;
  const fs::path samplesFile = root.path() / GazeCalibrationStore::kSamplesFileName;
  ASSERT_TRUE(GazeCalibrationStore::write({{0.2, 0.3, 0.1, 0.9}}, samplesFile));
  const std::string before = readFile(samplesFile);
  std::vector<GazeCalibrationSample> many(200, {0.5, 0.5, 0.5, 0.5});
  // The file-size limit is set in a child process so it never reaches the test runner or later
  // tests.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    // 64 bytes is far less than 200 samples or a full calibration need, so neither write can
    // finish.
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child exits with status 0 only if both writes fail, and it uses _exit so its exit
    // handlers do not run.
    const bool written = GazeCalibrationStore::write(many, samplesFile);
    const bool saved = GazeCalibrationStore::saveCalibration(measuredMap(), "calibration_x", root.path(), kSaveTime)
                           .has_value();
    ::_exit(!written && !saved ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The samples file still holds the old content, and no other file, calibration or partial, is
  // left beside it.
  EXPECT_EQ(readFile(samplesFile), before);
  EXPECT_EQ(namesIn(root.path()), std::vector<std::string>{std::string(GazeCalibrationStore::kSamplesFileName)});
}

}  // namespace
}  // namespace orvant
