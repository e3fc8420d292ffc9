/*
 * Tests the accuracy outbox against a real temporary folder. The cases cover exclusive writing,
 * listing only decodable regular ".json" files in name order, removal confined to the folder, the
 * drain lock, and folders reached through links. Each test gets a fresh folder from the fixture.
 * It places files either directly with `write` or through the outbox, then checks both the files
 * on disk and the listed reports. Reports come from the sample builder with one of two fixed ids.
 */
#include "accuracy/gaze_accuracy_outbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "accuracy/tests/sample_report.h"
#include "testing/support/test_support.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

// Two fixed ids give stable file names, and the A id sorts before the B id as text.
constexpr const char* kIdA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kIdB = "bbbbbbbb-0000-4000-8000-000000000002";

class GazeAccuracyOutboxTest : public ::testing::Test {
 protected:
  // Writes bytes directly, without the outbox, so tests can plant broken, misnamed or foreign
  // files.
  static void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  orvant::test_support::TemporaryFolder folder_;
  // Binds to the fixture's folder; `folder_` is declared first, so it is constructed before this
  // reference is taken.
  const fs::path& root_ = folder_.path();
};

TEST_F(GazeAccuracyOutboxTest, EnqueueCreatesFolderAndNeverOverwrites) {
  const GazeAccuracyOutbox outbox(root_ / "a/b/outbox");
  const GazeAccuracyReport report = test_support::sampleAccuracyReport(kIdA);
  // The outbox returns the resolved location, so this equality holds only when `root_` itself
  // contains no links.
  const fs::path file = outbox.enqueue(report);
  EXPECT_EQ(file, root_ / "a/b/outbox" / (std::string(kIdA) + ".json"));

  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, GazeAccuracyReportCodec::encode(report));

  try {
    // The exclusive write meets the existing file and fails with EEXIST; the single listed report
    // afterwards shows that the failed attempt left no second file.
    outbox.enqueue(report);
    ADD_FAILURE() << "second enqueue of one report must fail";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EEXIST);
  }
  EXPECT_EQ(outbox.pending().size(), 1u);
}

TEST_F(GazeAccuracyOutboxTest, EnqueueRefusesIdsThatAreNotPlainNames) {
  const GazeAccuracyOutbox outbox(root_ / "outbox");
  // Each id is empty, a dot name, or contains a slash; "../escaped" would otherwise land in
  // `root_` as escaped.json.
  for (const char* id : {"", ".", "..", "../escaped", "sub/x"}) {
    SCOPED_TRACE(id);
    GazeAccuracyReport report = test_support::sampleAccuracyReport(kIdA);
    report.reportID = id;
    try {
      outbox.enqueue(report);
      ADD_FAILURE() << "the id must be refused";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), EINVAL);
    }
  }
  EXPECT_FALSE(fs::exists(root_ / "escaped.json"));
  // The id check runs before `create_directories`, so a refused id leaves no folder behind.
  EXPECT_FALSE(fs::exists(root_ / "outbox"));
}

TEST_F(GazeAccuracyOutboxTest, EnqueueFailsWhenTheFolderCannotBeCreated) {
  // A plain file where a parent folder should be makes `create_directories` throw
  // `filesystem_error`.
  write(root_ / "file", "x");
  const GazeAccuracyOutbox outbox(root_ / "file/outbox");
  EXPECT_THROW(outbox.enqueue(test_support::sampleAccuracyReport(kIdA)), fs::filesystem_error);
}

TEST_F(GazeAccuracyOutboxTest, ListsDecodableJsonFilesInNameOrder) {
  const GazeAccuracyReport a = test_support::sampleAccuracyReport(kIdA);
  const GazeAccuracyReport b = test_support::sampleAccuracyReport(kIdB);
  write(root_ / "b.json", GazeAccuracyReportCodec::encode(b));
  write(root_ / "a.json", GazeAccuracyReportCodec::encode(a));
  // Only a.json and b.json qualify: the extension check is case-sensitive, the dot file is hidden,
  // e.json is a folder, f.json does not decode, g.txt has the wrong extension, and h.json is a
  // link that the reader refuses.
  write(root_ / "c.JSON", GazeAccuracyReportCodec::encode(a));
  write(root_ / ".d.json", GazeAccuracyReportCodec::encode(a));
  fs::create_directory(root_ / "e.json");
  write(root_ / "f.json", "{\"truncated\":");
  write(root_ / "g.txt", GazeAccuracyReportCodec::encode(a));
  fs::create_symlink(root_ / "a.json", root_ / "h.json");

  const auto pending = GazeAccuracyOutbox(root_).pending();
  ASSERT_EQ(pending.size(), 2u);
  // The files were written b before a, so this order comes from the sort, not from creation order.
  EXPECT_EQ(pending[0], (PendingGazeAccuracyReport{root_ / "a.json", a}));
  EXPECT_EQ(pending[1], (PendingGazeAccuracyReport{root_ / "b.json", b}));
  EXPECT_TRUE(fs::exists(root_ / "f.json")) << "broken files are left alone";
}

TEST_F(GazeAccuracyOutboxTest, SpecialFileNamedLikeAReportIsSkippedWithoutBlocking) {
  write(root_ / "a.json", GazeAccuracyReportCodec::encode(test_support::sampleAccuracyReport(kIdA)));
  const fs::path fifo = root_ / "b.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The listing runs on another thread, so a read blocked on the FIFO is detected instead of
  // hanging the test.
  auto listing = std::async(std::launch::async, [&] { return GazeAccuracyOutbox(root_).pending(); });
  if (listing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the blocked reader go, so the failure is reported rather than hung.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "listing blocked on a FIFO";
  }
  const auto pending = listing.get();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].url, root_ / "a.json");
}

TEST_F(GazeAccuracyOutboxTest, CreationOnlyStoresTheLocation) {
  // Locations that cannot be resolved: creating the outbox still succeeds,
  // and the calls that need the folder report the failure.
  fs::create_symlink(root_ / "loop_b", root_ / "loop_a");
  fs::create_symlink(root_ / "loop_a", root_ / "loop_b");
  // One path passes through a link loop; the other has a 300-character component, beyond common
  // name limits. Both make resolution fail, so the constructor keeps the standardised form.
  const fs::path kLocations[] = {root_ / "loop_a" / "outbox", root_ / std::string(300, 'n') / "outbox"};
  for (const fs::path& location : kLocations) {
    SCOPED_TRACE(location.string().substr(0, 80));
    std::optional<GazeAccuracyOutbox> outbox;
    ASSERT_NO_THROW(outbox.emplace(location));
    // `fs::absolute` still succeeds, so the stored location is absolute even though it was never
    // canonicalised.
    EXPECT_TRUE(outbox->directory().is_absolute());
    EXPECT_ANY_THROW(outbox->enqueue(test_support::sampleAccuracyReport(kIdA)));
  }
}

TEST_F(GazeAccuracyOutboxTest, ReportWithTextThatIsNotUtf8IsQueued) {
  GazeAccuracyReport report = test_support::sampleAccuracyReport(kIdA);
  // A byte that is not valid UTF-8 is replaced during encoding, so the report is still queued but
  // reads back with the replacement bytes.
  report.deviceClass = "Mac\xff" "14,2";
  const fs::path file = GazeAccuracyOutbox(root_).enqueue(report);
  const auto pending = GazeAccuracyOutbox(root_).pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].url, file);
  EXPECT_EQ(pending[0].report.deviceClass, "Mac\xef\xbf\xbd" "14,2");
}

TEST_F(GazeAccuracyOutboxTest, ListingDoesNotValidate) {
  GazeAccuracyReport report = test_support::sampleAccuracyReport(kIdA);
  // Twelve points would fail `make`, but `encode` and `pending` accept them, so the outbox passes
  // on whatever it finds.
  report.points.pop_back();
  write(root_ / "x.json", GazeAccuracyReportCodec::encode(report));
  const auto pending = GazeAccuracyOutbox(root_).pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].report.points.size(), 12u);
}

TEST_F(GazeAccuracyOutboxTest, MissingFolderIsEmptyAndUnlistableFolderThrows) {
  EXPECT_TRUE(GazeAccuracyOutbox(root_ / "absent").pending().empty());
  // Something that exists but cannot be listed as a folder.
  write(root_ / "plain_file", "x");
  // A plain file exists, so the early empty return is skipped and the directory iterator throws.
  EXPECT_THROW(GazeAccuracyOutbox(root_ / "plain_file").pending(), fs::filesystem_error);
  if (geteuid() != 0) {  // root lists any folder
    fs::create_directory(root_ / "locked");
    // With no permissions the folder exists but cannot be opened for listing; permissions are
    // restored afterwards so the fixture can delete it.
    fs::permissions(root_ / "locked", fs::perms::none);
    EXPECT_THROW(GazeAccuracyOutbox(root_ / "locked").pending(), fs::filesystem_error);
    fs::permissions(root_ / "locked", fs::perms::owner_all);
  }
}

TEST_F(GazeAccuracyOutboxTest, RemoveIsConfinedToTheFolder) {
  const GazeAccuracyOutbox outbox(root_ / "outbox");
  outbox.enqueue(test_support::sampleAccuracyReport(kIdA));
  PendingGazeAccuracyReport pending = outbox.pending().at(0);

  // The file moved into a sub-folder: refused, nothing deleted.
  fs::create_directory(root_ / "outbox/sub");
  // The file keeps its report but moves one level down; `remove` compares the resolved parent with
  // the outbox folder and refuses.
  const fs::path moved = root_ / "outbox/sub" / pending.url.filename();
  fs::rename(pending.url, moved);
  PendingGazeAccuracyReport inSub{moved, pending.report};
  try {
    outbox.remove(inSub);
    ADD_FAILURE() << "remove outside the folder must fail";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
  EXPECT_TRUE(fs::exists(moved));

  // A path that climbs out with "..": refused as well.
  write(root_ / "outside.json", "x");
  // The parent resolves through ".." to `root_`, which is not the outbox folder.
  PendingGazeAccuracyReport climbing{root_ / "outbox/../outside.json", pending.report};
  EXPECT_THROW(outbox.remove(climbing), std::system_error);
  EXPECT_TRUE(fs::exists(root_ / "outside.json"));

  fs::rename(moved, pending.url);
  outbox.remove(pending);
  EXPECT_FALSE(fs::exists(pending.url));
  // Already deleted (by another run): counts as removed.
  EXPECT_NO_THROW(outbox.remove(pending));
}

TEST_F(GazeAccuracyOutboxTest, DrainLockIsExclusiveAndNeverListed) {
  const GazeAccuracyOutbox outbox(root_ / "outbox");
  using State = GazeAccuracyOutboxDrainLock::State;
  // No folder: nothing to drain, and the folder is not made for the lock.
  EXPECT_EQ(outbox.lockForDraining().state(), State::noFolder);
  EXPECT_FALSE(fs::exists(root_ / "outbox"));

  outbox.enqueue(test_support::sampleAccuracyReport(kIdA));
  const fs::path lockFile = root_ / "outbox" / GazeAccuracyOutbox::kDrainLockFileName;
  {
    const GazeAccuracyOutboxDrainLock first = outbox.lockForDraining();
    EXPECT_EQ(first.state(), State::held);
    // A second open gets a separate open file description, so `flock` conflicts even within one
    // process, and the non-blocking request reports `heldByAnotherRun`.
    EXPECT_EQ(outbox.lockForDraining().state(), State::heldByAnotherRun);
    EXPECT_TRUE(fs::is_regular_file(lockFile));
    // The lock file is hidden and does not end in ".json", so the listing still shows one report.
    ASSERT_EQ(outbox.pending().size(), 1u);
    EXPECT_EQ(outbox.pending()[0].report.reportID, kIdA);
  }
  // Released with its owner; the file stays for the next run.
  EXPECT_EQ(outbox.lockForDraining().state(), State::held);
  EXPECT_TRUE(fs::is_regular_file(lockFile));
  // Enqueueing still works while the lock file exists, since reports use different names.
  EXPECT_EQ(outbox.enqueue(test_support::sampleAccuracyReport(kIdB)).filename(), std::string(kIdB) + ".json");

  // A link planted under the lock's name is not followed: no file is made
  // at its target.
  fs::remove(lockFile);
  fs::create_symlink(root_ / "elsewhere", lockFile);
  // O_NOFOLLOW makes the open fail on the link with an error other than ENOENT, so the error is
  // thrown.
  EXPECT_THROW(outbox.lockForDraining(), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
  // Both reports remain; the failed lock attempt changed nothing else in the folder.
  EXPECT_EQ(outbox.pending().size(), 2u);
}

TEST_F(GazeAccuracyOutboxTest, LinkedOutboxRemovesWhatItListed) {
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  const GazeAccuracyOutbox outbox(root_ / "link");
  // The constructor resolved the link, so `directory()` names the real folder.
  EXPECT_EQ(outbox.directory(), root_ / "real");
  outbox.enqueue(test_support::sampleAccuracyReport(kIdA));
  outbox.enqueue(test_support::sampleAccuracyReport(kIdB));

  // A second outbox on the link, as the upload run would make it.
  const GazeAccuracyOutbox uploader(root_ / "link");
  const auto pending = uploader.pending();
  ASSERT_EQ(pending.size(), 2u);
  // `remove` resolves both the file's parent and the folder, so every listed path matches the
  // outbox.
  for (const auto& p : pending) uploader.remove(p);
  EXPECT_TRUE(fs::is_empty(root_ / "real"));

  // Given with the link in the file's path, the file still counts as inside.
  outbox.enqueue(test_support::sampleAccuracyReport(kIdA));
  PendingGazeAccuracyReport viaLink{root_ / "link" / (std::string(kIdA) + ".json"), test_support::sampleAccuracyReport(kIdA)};
  // The parent of the given path resolves through the link to the real folder, so the check passes
  // and the file is deleted.
  uploader.remove(viaLink);
  EXPECT_TRUE(fs::is_empty(root_ / "real"));
}

}  // namespace
}  // namespace orvant
