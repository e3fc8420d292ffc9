/*
 * Tests the scanner, the importer and CalibrationProfile's names against real files in a
 * TestFolder. `put` gives each file a chosen modification time, which fixes the newest-first order
 * and the import stamps. The tests pin which entries count as calibrations, that a file reached by
 * several spellings is taken only once, and that FIFOs and oversized files are skipped without
 * being read. They also pin how an import reuses an equal copy or stamps a new one.
 */
#include "vantrel/calibration/calibration_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "vantrel/calibration/gaze_calibration_store.h"
#include "vantrel/calibration/tests/test_folder.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using test_support::fileTime;
using test_support::readFile;
using test_support::ScopedEnv;
using test_support::TestFolder;
using test_support::utcTime;
using test_support::writeFile;

// A minimal valid calibration whose ax tells files apart; std::to_string writes 2 as "2.000000",
// still a JSON number.
std::string calibrationJson(double ax) { return R"({"ax":)" + std::to_string(ax) + R"(,"bx":0,"ay":1,"by":0})"; }

std::vector<std::string> fileNames(const std::vector<CalibrationProfile>& profiles) {
  std::vector<std::string> names;
  for (const CalibrationProfile& profile : profiles) names.push_back(profile.url.filename());
  return names;
}

// Sorted because directory_iterator gives no fixed order.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class CalibrationProfileTest : public ::testing::Test {
 protected:
  // Writes a file with the given content and modification date.
  fs::path put(const fs::path& path, const std::string& bytes, WallTime modified) {
    fs::create_directories(path.parent_path());
    writeFile(path, bytes);
    // Set after writing, because the write itself sets the modification time.
    fs::last_write_time(path, fileTime(modified));
    return path;
  }

  TestFolder root_;
  // The only time here with a nonzero millisecond field, which shows up in the stamped import
  // names.
  const WallTime kDay1 = utcTime(2026, 3, 1, 9, 41, 7, 123);
  const WallTime kDay2 = utcTime(2026, 3, 2, 10, 0, 0, 0);
  const WallTime kDay3 = utcTime(2026, 3, 3, 10, 0, 0, 0);
};

TEST_F(CalibrationProfileTest, LoadKeepsTheLocationAndReadsTheDate) {
  const fs::path file = put(root_.path() / "calibration_a.json", calibrationJson(2), kDay1);
  const auto profile = CalibrationProfileScanner::load(file);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->url, file);
  EXPECT_EQ(profile->modified, kDay1);
  EXPECT_EQ(profile->calibration.ax, 2);

  // bx, ay and by are missing, so decode refuses the file and load gives nothing.
  put(root_.path() / "broken_calibration.json", "{\"ax\":1}", kDay1);
  EXPECT_FALSE(CalibrationProfileScanner::load(root_.path() / "broken_calibration.json").has_value());
  EXPECT_FALSE(CalibrationProfileScanner::load(root_.path() / "missing.json").has_value());
  EXPECT_FALSE(CalibrationProfileScanner::load(root_.path()).has_value()) << "a folder is not a file";
}

TEST_F(CalibrationProfileTest, ScanListsCandidatesOnly) {
  const fs::path folder = root_.path() / "store";
  put(folder / "calibration_m7_r17.json", calibrationJson(1), kDay2);
  put(folder / "remote_calibration_samples.json", calibrationJson(1), kDay3);
  put(folder / "notes.json", calibrationJson(1), kDay3);
  put(folder / "Calibration_B.JSON", calibrationJson(1), kDay1);
  put(folder / ".calibration.json", calibrationJson(1), kDay3);
  put(folder / "calibration_broken.json", "{", kDay3);
  put(folder / "calibration.txt", calibrationJson(1), kDay3);
  put(folder / "sub_calibration.json" / "calibration_deep.json", calibrationJson(1), kDay3);

  // Only two of the eight entries are listed: the samples file, notes.json, the hidden file, the
  // undecodable one, the .txt and the folder named like a calibration are all left out.
  // Calibration_B.JSON comes last because it is the oldest.
  EXPECT_EQ(fileNames(CalibrationProfileScanner::scan({folder}, {})),
            (std::vector<std::string>{"calibration_m7_r17.json", "Calibration_B.JSON"}));
  // A missing folder gives an empty list, not a failure.
  EXPECT_TRUE(CalibrationProfileScanner::scan({root_.path() / "missing"}, {}).empty());
}

TEST_F(CalibrationProfileTest, ScanAddsPinnedFilesOnce) {
  const fs::path folder = root_.path() / "store";
  const fs::path listed = put(folder / "calibration_a.json", calibrationJson(1), kDay1);
  const fs::path current = put(root_.path() / "elsewhere" / "current.json", calibrationJson(2), kDay2);

  // The second folder spelling and the path through sub/.. name the same place and the same file,
  // so each file appears once; the pinned gone.json does not exist and is dropped.
  const std::vector<CalibrationProfile> profiles = CalibrationProfileScanner::scan(
      {folder, folder / "." / ".." / "store"},
      {current, folder / "sub" / ".." / "calibration_a.json", root_.path() / "gone.json", listed});
  // current.json comes first because its time is the newer one.
  EXPECT_EQ(fileNames(profiles), (std::vector<std::string>{"current.json", "calibration_a.json"}));
  EXPECT_EQ(profiles[0].calibration.ax, 2);
}

TEST_F(CalibrationProfileTest, ScanOrdersNewestFirstThenByName) {
  const fs::path folder = root_.path() / "store";
  put(folder / "calibration_c.json", calibrationJson(1), kDay2);
  put(folder / "calibration_b.json", calibrationJson(1), kDay2);
  put(folder / "calibration_z.json", calibrationJson(1), kDay3);
  put(folder / "calibration_a.json", calibrationJson(1), kDay1);
  put(folder / "Calibration_d.json", calibrationJson(1), kDay2);
  // Newest first: z; then the three files of the same time by name, where "Calibration_d" sorts
  // before "calibration_b" as in a byte-wise comparison; then a.
  EXPECT_EQ(fileNames(CalibrationProfileScanner::scan({folder}, {})),
            (std::vector<std::string>{"calibration_z.json", "Calibration_d.json", "calibration_b.json",
                                      "calibration_c.json", "calibration_a.json"}));
}

// Runs `work` on another thread; when it has not finished by a generous
// deadline, opens `fifo` for writing once so that a reader blocked on it is
// let go, and reports the hang.
template <typename Work>
void expectFinishesWithoutBlockingOn(const fs::path& fifo, Work work) {
  // The work runs on its own thread; the future's destructor would wait for it, so a hung reader
  // has to be released before this function returns.
  auto running = std::async(std::launch::async, work);
  if (running.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return running.get();
  // A non-blocking open for writing succeeds only while a reader is there; it lets a blocked open
  // for reading return, and closing at once gives that reader end of file.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
  // Waits for the work to end, so its captured references stay valid before the failure is
  // reported.
  running.wait();
  ADD_FAILURE() << "blocked on " << fifo;
}

TEST_F(CalibrationProfileTest, SpecialFilesNamedLikeCalibrationsAreSkippedWithoutBlocking) {
  const fs::path folder = root_.path() / "store";
  put(folder / "calibration_a.json", calibrationJson(1), kDay1);
  const fs::path fifo = folder / "calibration_fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // The FIFO is pinned as well as listed, so both ways into the scan must skip it.
  expectFinishesWithoutBlockingOn(fifo, [&] {
    EXPECT_EQ(fileNames(CalibrationProfileScanner::scan({folder}, {fifo})),
              (std::vector<std::string>{"calibration_a.json"}));
  });
  expectFinishesWithoutBlockingOn(fifo, [&] {
    EXPECT_FALSE(CalibrationProfileImporter::importProfile(fifo, root_.path() / "managed").has_value());
  });
  expectFinishesWithoutBlockingOn(fifo, [&] {
    const auto imported = CalibrationProfileImporter::importProfiles({folder}, root_.path() / "managed");
    EXPECT_EQ(imported.size(), 1u);
    EXPECT_EQ(imported.count(folder / "calibration_fifo.json"), 0u);
  });
}

// Calibration files are a few hundred bytes: one larger than 64 KiB is not
// read, neither by the scan nor by an import, while one of exactly 64 KiB
// still is.
TEST_F(CalibrationProfileTest, FilesLargerThan64KiBAreRefusedUnread) {
  const std::string json = calibrationJson(2);
  // Exactly kMaxCalibrationFileBytes bytes: the JSON padded with trailing spaces, which JSON
  // allows as white space.
  const std::string atBound = json + std::string(GazeCalibrationStore::kMaxCalibrationFileBytes - json.size(), ' ');
  struct Case {
    const char* name;
    std::string bytes;
    GazeCalibrationStore::CalibrationFileRead::Error wantError;
  };
  const Case kCases[] = {
      {"at_the_bound", atBound, GazeCalibrationStore::CalibrationFileRead::Error::none},
      {"one_byte_over", atBound + " ", GazeCalibrationStore::CalibrationFileRead::Error::tooLarge},
      {"megabytes", json + std::string(4u << 20, ' '), GazeCalibrationStore::CalibrationFileRead::Error::tooLarge},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so files from earlier cases are not counted.
    TestFolder root;
    const fs::path folder = root.path() / "store";
    const fs::path file = put(folder / "calibration_big.json", c.bytes, kDay1);
    const bool accepted = c.wantError == GazeCalibrationStore::CalibrationFileRead::Error::none;

    const GazeCalibrationStore::CalibrationFileRead read = GazeCalibrationStore::readCalibrationFile(file);
    EXPECT_EQ(read.error, c.wantError);
    EXPECT_EQ(read.calibration.has_value(), accepted);
    EXPECT_EQ(read.bytes.empty(), !accepted) << "a refused file is not read";
    // The file is both listed and pinned, yet an accepted file appears once.
    EXPECT_EQ(CalibrationProfileScanner::scan({folder}, {file}).size(), accepted ? 1u : 0u);
    EXPECT_EQ(CalibrationProfileImporter::importProfiles({folder}, root.path() / "managed").size(),
              accepted ? 1u : 0u);
  }
  EXPECT_EQ(GazeCalibrationStore::calibrationFileTooLargeLine("/c/calibration_big.json"),
            "calibration file refused (larger than 64 KiB): /c/calibration_big.json");
}

TEST_F(CalibrationProfileTest, ProfilesAreTheSameFileByStandardisedLocation) {
  const fs::path file = put(root_.path() / "calibration_a.json", calibrationJson(1), kDay1);
  fs::create_directory(root_.path() / "x");
  const auto loadedA = CalibrationProfileScanner::load(file);
  const auto loadedB = CalibrationProfileScanner::load(root_.path() / "x" / ".." / "." / "calibration_a.json");
  ASSERT_TRUE(loadedA && loadedB);
  CalibrationProfile a = *loadedA;
  CalibrationProfile b = *loadedB;
  b.modified = kDay3;
  b.calibration.ax = 5;
  // Equality ignores the date and the map and compares the standardised location only; a different
  // file name breaks it.
  EXPECT_EQ(a, b);
  b.url = root_.path() / "calibration_b.json";
  EXPECT_FALSE(a == b);
}

TEST_F(CalibrationProfileTest, ImportOfAFileInTheManagedFolderCopiesNothing) {
  const fs::path managed = root_.path() / "managed";
  const fs::path file = put(managed / "calibration_a.json", calibrationJson(1), kDay1);
  // A source already in the managed folder, even under a "." spelling, is returned as it is, and
  // nothing is copied.
  EXPECT_EQ(CalibrationProfileImporter::importProfile(root_.path() / "managed" / "." / "calibration_a.json", managed),
            file);
  EXPECT_EQ(namesIn(managed), (std::vector<std::string>{"calibration_a.json"}));
}

TEST_F(CalibrationProfileTest, ImportReusesEqualCopiesAndNamesOthersByTheSourceDate) {
  const fs::path managed = root_.path() / "managed" / "deeper";
  const fs::path source = put(root_.path() / "one" / "calibration_a.json", calibrationJson(1), kDay1);

  const auto copy = CalibrationProfileImporter::importProfile(source, managed);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, managed / "calibration_a.json");
  EXPECT_EQ(readFile(*copy), readFile(source));
  EXPECT_EQ(fs::last_write_time(*copy), fs::last_write_time(source)) << "the copy keeps the source's date";
  // Same bytes give back the existing copy, not a new one.
  EXPECT_EQ(CalibrationProfileImporter::importProfile(source, managed), copy) << "same bytes: same copy";

  // A different file of the same name and date gets the UTC stamp of its date.
  const fs::path second = put(root_.path() / "two" / "calibration_a.json", calibrationJson(2), kDay1);
  const fs::path third = put(root_.path() / "three" / "calibration_a.json", calibrationJson(3), kDay1);
  // Different bytes under a name already in use get "_imported_" and the UTC stamp of the source's
  // modification time, and "-2" once that name is taken too.
  EXPECT_EQ(CalibrationProfileImporter::importProfile(second, managed),
            managed / "calibration_a_imported_20260301-094107-123.json");
  EXPECT_EQ(CalibrationProfileImporter::importProfile(third, managed),
            managed / "calibration_a_imported_20260301-094107-123-2.json");
  EXPECT_EQ(fs::last_write_time(managed / "calibration_a_imported_20260301-094107-123-2.json"),
            fs::last_write_time(third));
  EXPECT_EQ(CalibrationProfileImporter::importProfile(second, managed),
            managed / "calibration_a_imported_20260301-094107-123.json")
      << "a stamped copy with the same bytes is reused too";
  EXPECT_EQ(readFile(managed / "calibration_a_imported_20260301-094107-123-2.json"), calibrationJson(3));
  EXPECT_EQ(namesIn(managed).size(), 3u);

  // The extension keeps its letter case.
  const fs::path upper = put(root_.path() / "four" / "calibration_a.JSON", calibrationJson(4), kDay2);
  // A different file already holds the upper-case name, so the copy is stamped with its own
  // source's time and keeps ".JSON".
  put(managed / "calibration_a.JSON", calibrationJson(5), kDay2);
  EXPECT_EQ(CalibrationProfileImporter::importProfile(upper, managed),
            managed / "calibration_a_imported_20260302-100000-000.JSON");
}

TEST_F(CalibrationProfileTest, ImportGivesNothingForBadSourcesAndUnusableFolders) {
  const fs::path good = put(root_.path() / "src" / "calibration_a.json", calibrationJson(1), kDay1);
  const fs::path bad = put(root_.path() / "src" / "calibration_bad.json", "[]", kDay1);
  writeFile(root_.path() / "plain_file", "x");

  EXPECT_FALSE(CalibrationProfileImporter::importProfile(bad, root_.path() / "managed").has_value());
  // The source is checked before the managed folder is created.
  EXPECT_FALSE(fs::exists(root_.path() / "managed")) << "nothing is created for a bad source";
  EXPECT_FALSE(CalibrationProfileImporter::importProfile(root_.path() / "src" / "none.json", root_.path() / "managed"));
  // The managed folder would sit inside a plain file, so it cannot be created and the import
  // fails.
  EXPECT_FALSE(CalibrationProfileImporter::importProfile(good, root_.path() / "plain_file" / "managed").has_value());
  EXPECT_TRUE(
      CalibrationProfileImporter::importProfiles({root_.path() / "src"}, root_.path() / "plain_file" / "m").empty());
}

TEST_F(CalibrationProfileTest, ImportProfilesTakesEachFolderOnce) {
  const fs::path source = root_.path() / "src";
  const fs::path managed = root_.path() / "managed";
  put(source / "calibration_a.json", calibrationJson(1), kDay1);
  put(source / "remote_calibration.json", calibrationJson(2), kDay2);
  put(source / "notes.json", calibrationJson(3), kDay2);
  put(source / "calibration_broken.json", "x", kDay2);
  const fs::path kept = put(managed / "calibration_m.json", calibrationJson(4), kDay3);

  // The second entry names src again and is taken only once; the missing folder is skipped;
  // notes.json and calibration_broken.json are not imported.
  const auto imported = CalibrationProfileImporter::importProfiles(
      {source, root_.path() / "x" / ".." / "src" / "", root_.path() / "missing", managed}, managed);
  // The managed folder, listed last, also holds the copies made just before.
  const std::map<fs::path, fs::path> want = {
      {source / "calibration_a.json", managed / "calibration_a.json"},
      {source / "remote_calibration.json", managed / "remote_calibration.json"},
      {managed / "calibration_a.json", managed / "calibration_a.json"},
      {managed / "remote_calibration.json", managed / "remote_calibration.json"},
      {kept, kept},
  };
  // Managed-folder files, the copies just made included, map to themselves.
  EXPECT_EQ(imported, want);
  EXPECT_EQ(namesIn(managed),
            (std::vector<std::string>{"calibration_a.json", "calibration_m.json", "remote_calibration.json"}));
}

TEST(CalibrationProfileNameTest, ShortName) {
  struct Case {
    const char* file;
    const char* want;
  };
  // The table pins that the lower-case word "calibration" and its joining "_" are removed wherever
  // they appear, that a capitalised "Calibration" is kept, that trimming drops spaces and dashes,
  // and that a name left empty stays "calibration".
  const Case kCases[] = {
      {"calibration_m7_r17.json", "m7_r17"},
      {"remote_calibration.json", "remote"},
      {"calibration.json", "calibration"},
      {"-calibration_ office -.json", "office"},
      {"calibration_a_calibration_b.json", "a_b"},
      {"Calibration_Home.JSON", "Calibration_Home"},
      {"my desk.json", "my desk"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    // Only the location matters for shortName, so the date and map are placeholders.
    EXPECT_EQ((CalibrationProfile{fs::path("/p") / c.file, kDistantPast, {}}.shortName()), c.want);
  }
}

TEST(CalibrationProfileNameTest, MenuTitles) {
  // A fixed zone fixes where the local day ends, so `late` falls on the next local day.
  ScopedEnv zone("TZ", "JST-9");
  const WallTime day = utcTime(2026, 3, 1, 9, 41, 7, 0);    // 2026-03-01 in JST
  const WallTime late = utcTime(2026, 3, 1, 15, 30, 0, 0);  // 2026-03-02 in JST
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> want;
  };
  // The cases pin that a single name is never cut, that a common prefix is cut only when longer
  // than five characters and shorter than every name, and that the cut ends on a whole character.
  const Case kCases[] = {
      {"none", {}, {}},
      {"one_never_cut", {"calibration_home_desk_left.json"}, {"2026-03-01 · home_desk_left"}},
      {"common_prefix_cut",
       {"calibration_home_desk_left.json", "home_desk_right.json"},
       {"2026-03-01 · left", "2026-03-02 · right"}},
      {"name_not_longer_than_prefix",
       {"office.json", "office_b.json"},
       {"2026-03-01 · office", "2026-03-02 · office_b"}},
      {"prefix_of_five", {"desk_a.json", "desk_b.json"}, {"2026-03-01 · desk_a", "2026-03-02 · desk_b"}},
      {"three_names",
       {"studio_north.json", "studio_nook.json", "studio_east.json"},
       {"2026-03-01 · north", "2026-03-02 · nook", "2026-03-01 · east"}},
      // The common prefix ends on a whole character: "ó" written as o and a
      // combining accent is one character, never split.
      {"whole_characters",
       {"desk_ho\xcc\x81me.json", "desk_home.json"},
       {"2026-03-01 · o\xcc\x81me", "2026-03-02 · ome"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<CalibrationProfile> profiles;
    for (size_t i = 0; i < c.files.size(); ++i) {
      // Even positions get `day` and odd ones `late`, so the dates in the titles alternate.
      profiles.push_back({fs::path("/p") / c.files[i], i % 2 == 0 ? day : late, {}});
    }
    EXPECT_EQ(CalibrationProfile::menuTitles(profiles), c.want);
  }
}

}  // namespace
}  // namespace orvant
