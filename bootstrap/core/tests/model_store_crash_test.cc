// The store survives being killed at any moment: a child installs releases in
// a loop and is killed with SIGKILL at random points; after every kill the
// store must name an old or a new release as active, whose folder is complete
// and verifies, and the pointer must never be half written.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bootstrap/core/model_store.h"
#include "bootstrap/core/tests/delivery_test_support.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAccount = "crash@example.com";

// Installs releases "r<first>", "r<first+1>", ... forever, as the
// coordinator does, writing one byte to `progressFd` after each; never returns.
[[noreturn]] void installForever(const ModelStore& store, long first, int progressFd) {
  try {
    for (long n = first;; ++n) {
      const std::string id = "r" + std::to_string(n);
      const fs::path staging = store.makeStagingDirectory(kAccount);
      const ReleaseDescriptor descriptor =
          delivery_testing::makeOnnxRelease(staging, id, "m1", static_cast<int>(n % 100000));
      store.verify(descriptor, staging);
      store.writeReleaseJSON(descriptor, staging);
      std::optional<ActiveRelease> before;
      try {
        before = store.readActive(kAccount);
      } catch (const std::exception&) {
      }
      store.promote(staging, kAccount, id);
      store.activate(descriptor, kAccount);
      std::set<std::string, std::less<>> keep = {id};
      if (before) keep.insert(before->releaseId);
      store.pruneReleases(kAccount, keep);
      store.clearStaging(kAccount);
      const char done = 1;
      if (::write(progressFd, &done, 1) != 1) ::_exit(4);
    }
  } catch (const std::exception& error) {
    // The parent reports the exit status; the reason goes to standard error.
    std::fprintf(stderr, "installer failed: %s\n", error.what());
    ::_exit(3);
  } catch (...) {
    ::_exit(3);
  }
}

long releaseNumber(const std::string& id) { return std::stol(id.substr(1)); }

// Kills a child at random moments of its work. `work` runs in a forked child
// and repeats a step forever, writing one byte to the descriptor it is given
// after each step. Every fourth kill first waits for one whole step and times
// it, so that the kills spread over a whole step however fast or loaded the
// machine is.
class RandomKiller {
 public:
  // What a child started (the archive tool) comes to this process once the
  // child is killed, so that each kill can wait for all of it to end.
  explicit RandomKiller(std::uint32_t seed) : random_(seed) { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~RandomKiller() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  RandomKiller(const RandomKiller&) = delete;
  RandomKiller& operator=(const RandomKiller&) = delete;

  // Starts `work` in a child, kills it with SIGKILL at a random moment and
  // reaps it. Fails when no step finished in time or the child ended on its
  // own.
  ::testing::AssertionResult killOnce(int kill, const std::function<void(int progressFd)>& work) {
    int progress[2];
    if (::pipe(progress) != 0) return ::testing::AssertionFailure() << "no pipe";
    const pid_t child = ::fork();
    if (child < 0) return ::testing::AssertionFailure() << "no child";
    if (child == 0) {
      ::close(progress[0]);
      work(progress[1]);
      ::_exit(3);
    }
    ::close(progress[1]);
    bool stepFinished = true;
    if (kill % 4 == 1) {
      const auto start = std::chrono::steady_clock::now();
      pollfd ready{progress[0], POLLIN, 0};
      char byte = 0;
      stepFinished = ::poll(&ready, 1, /*timeoutMs=*/60000) == 1 && ::read(progress[0], &byte, 1) == 1;
      stepSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (stepFinished) std::this_thread::sleep_for(std::chrono::duration<double>(fraction_(random_) * stepSeconds_));
    ::kill(child, SIGKILL);
    int status = 0;
    const pid_t reaped = ::waitpid(child, &status, 0);
    // The archive tool dies with the child (its parent-death signal), but a
    // busy machine may let it finish a last write well after that: the
    // checks of the store must not meet it.
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    ::close(progress[0]);
    if (!stepFinished) return ::testing::AssertionFailure() << "no step finished";
    if (reaped != child) return ::testing::AssertionFailure() << "the child was not reaped";
    if (!WIFSIGNALED(status)) return ::testing::AssertionFailure() << "the child stopped on its own with " << status;
    return ::testing::AssertionSuccess();
  }

 private:
  std::mt19937 random_;
  std::uniform_real_distribution<double> fraction_{0.0, 1.0};
  double stepSeconds_ = 0.05;
};

TEST(ModelStoreCrashTest, AKilledInstallNeverLeavesAHalfWrittenStore) {
  // A killed process loses nothing the kernel already has, so the property
  // holds on any file system; memory-backed storage keeps the flushes from
  // stretching the run.
  std::error_code ec;
  const bool memoryBacked = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
  delivery_testing::TemporaryFolder folder(memoryBacked ? fs::path("/dev/shm") : fs::temp_directory_path());
  const ModelStore store(folder.path() / "support", folder.path() / "no-archive-tool");
  RandomKiller killer(20261214);
  constexpr int kKills = 200;
  long lastActive = -1;
  int changes = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    // Every fourth round lets one install finish first, so that kills land in
    // later installs too (with a previous release to keep) and not only in
    // the first one after a restart.
    ASSERT_TRUE(
        killer.killOnce(kill, [&](int progressFd) { installForever(store, (kill + 1) * 100000L, progressFd); }));

    SCOPED_TRACE("after kill " + std::to_string(kill));
    std::optional<ActiveRelease> active;
    ASSERT_NO_THROW(active = store.readActive(kAccount));
    if (!active) {
      // Only before the very first activation may there be no release.
      ASSERT_EQ(lastActive, -1);
      continue;
    }
    ASSERT_NO_THROW(store.verifyInstalled(*active)) << active->releaseId;
    const long number = releaseNumber(active->releaseId);
    ASSERT_GE(number, lastActive) << "an older release became active again";
    if (number != lastActive) ++changes;
    lastActive = number;
    if (active->previousReleaseId) {
      // The release to roll back to is kept whole as well.
      const std::optional<ActiveRelease> previous = store.previousRelease(*active);
      ASSERT_TRUE(previous.has_value()) << *active->previousReleaseId;
      ASSERT_TRUE(store.isIntact(*previous)) << previous->releaseId;
    }
  }
  // Installs made progress between the kills.
  EXPECT_GE(changes, kKills / 4);
}

// Refreshing the unpacked model folders survives a kill at any moment: a
// child refreshes an installed coreml release in a loop with the real
// archive tool and is killed at random points; after every kill, once the
// next run has removed what the killed one left, both model folders are
// complete copies and nothing of the killed refresh remains.
TEST(ModelStoreCrashTest, AKilledRefreshLeavesCompleteModelFolders) {
  std::error_code ec;
  const bool memoryBacked = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
  delivery_testing::TemporaryFolder folder(memoryBacked ? fs::path("/dev/shm") : fs::temp_directory_path());
  const ModelStore store(folder.path() / "support", delivery_testing::bundleResources() / "ditto");
  constexpr int kFiles = 400;
  const std::string encoder = "v25_mptask_encoder.mlmodelc";
  const std::string head = "v25_mptask_gru_head.mlmodelc";
  const fs::path staging = store.makeStagingDirectory(kAccount);
  delivery_testing::makeOnnxRelease(staging, "r1", "m1", /*seed=*/1);
  std::vector<delivery_testing::ZipEntry> entries = {{delivery_testing::ZipEntry::Kind::folder, encoder + "/", ""}};
  for (int i = 0; i < kFiles; ++i) {
    entries.push_back({delivery_testing::ZipEntry::Kind::file, encoder + "/part" + std::to_string(i), "weights"});
  }
  delivery_testing::writeZip(staging / (encoder + ".zip"), entries);
  delivery_testing::writeZip(staging / (head + ".zip"),
                             {{delivery_testing::ZipEntry::Kind::folder, head + "/", ""},
                              {delivery_testing::ZipEntry::Kind::file, head + "/model.onnx", "head"}});
  const ReleaseDescriptor descriptor =
      delivery_testing::describeFolder(staging, "r1", "m1", ReleaseEngine::coreml);
  store.expandArchives(descriptor, staging);
  store.writeReleaseJSON(descriptor, staging);
  const fs::path release = store.promote(staging, kAccount, "r1");
  const ActiveRelease active = store.activate(descriptor, kAccount);

  const auto countFiles = [](const fs::path& path) {
    std::error_code listError;
    int count = 0;
    for (fs::directory_iterator it(path, listError); !listError && it != fs::directory_iterator();
         it.increment(listError)) {
      ++count;
    }
    return listError ? -1 : count;
  };
  RandomKiller killer(20261215);
  constexpr int kKills = 80;
  for (int kill = 0; kill < kKills; ++kill) {
    ASSERT_TRUE(killer.killOnce(kill, [&](int progressFd) {
      try {
        for (;;) {
          store.refreshExpandedModels(active);
          const char done = 1;
          if (::write(progressFd, &done, 1) != 1) ::_exit(4);
        }
      } catch (const std::exception& error) {
        std::fprintf(stderr, "refresh failed: %s\n", error.what());
      }
    }));

    SCOPED_TRACE("after kill " + std::to_string(kill));
    store.removeLeftovers(kAccount);
    EXPECT_EQ(countFiles(release / encoder), kFiles);
    EXPECT_EQ(delivery_testing::readFile(release / head / "model.onnx"), "head");
    for (const fs::directory_entry& entry : fs::directory_iterator(release)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
    ASSERT_NO_THROW(store.verifyInstalled(active));
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace orvant
