// The store survives being killed at any moment: a child installs releases in
// a loop and is killed with SIGKILL at random points; after every kill the
// store must name an old or a new release as active, whose folder is complete
// and verifies, and the pointer must never be half written.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
// coordinator does; never returns.
[[noreturn]] void installForever(const ModelStore& store, long first) {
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
    }
  } catch (...) {
    ::_exit(3);
  }
}

long releaseNumber(const std::string& id) { return std::stol(id.substr(1)); }

TEST(ModelStoreCrashTest, AKilledInstallNeverLeavesAHalfWrittenStore) {
  delivery_testing::TemporaryFolder folder;
  const ModelStore store(folder.path() / "support", folder.path() / "no-archive-tool");
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> delayMicroseconds(0, 200000);

  constexpr int kKills = 200;
  long lastActive = -1;
  int changes = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) installForever(store, (kill + 1) * 100000L);
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the installer stopped on its own with " << status;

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
  // The kills landed while installs were making progress.
  EXPECT_GT(changes, kKills / 10) << "kills landed too early to test anything";
}

}  // namespace
}  // namespace orvant
