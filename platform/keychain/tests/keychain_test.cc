#include "platform/keychain/keychain.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/keychain/keychain_test_support.h"
#include "testing/support/test_support.h"

namespace orvant {
namespace {

namespace kt = keychain_testing;
namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TemporaryFolder;

// Each test owns one fresh service and a data folder of its own (the file
// keychain's), and removes what it left behind.
class GenericPasswordKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kt::secretServiceConfigured()) {
      GTEST_SKIP() << "no Secret Service: DBUS_SESSION_BUS_ADDRESS is unset (scripts/run-tests provides one)";
    }
    data_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (folder_.path() / "data").string());
    service_ = kt::uniqueService(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    if (!service_.empty()) {
      GenericPasswordKeychain::remove(service_, "current");
      GenericPasswordKeychain::remove(service_, "other");
    }
  }

  std::size_t count(const char* account = "current") {
    const auto n = kt::countItems(service_, account);
    EXPECT_TRUE(n.has_value()) << "the Secret Service could not be searched";
    return n.value_or(0);
  }

  TemporaryFolder folder_;
  std::unique_ptr<ScopedEnv> data_;
  std::string service_;
};

TEST_F(GenericPasswordKeychainTest, EmptyServiceHasNoItem) {
  std::string data = "untouched";
  EXPECT_EQ(GenericPasswordKeychain::find(service_, "current", data), kKeychainItemNotFound);
  EXPECT_EQ(data, "untouched");
  EXPECT_EQ(GenericPasswordKeychain::update(service_, "current", "x"), kKeychainItemNotFound);
  EXPECT_EQ(count(), 0u) << "update must not create an item";
  EXPECT_EQ(GenericPasswordKeychain::remove(service_, "current"), kKeychainItemNotFound);
}

TEST_F(GenericPasswordKeychainTest, AddUpdateFindRemoveKeepOneItem) {
  // Opaque bytes: a NUL and a byte that is not UTF-8 come back as they went in.
  const std::string first("{\"a\":1}\0\xff", 9);
  ASSERT_EQ(GenericPasswordKeychain::add(service_, "current", first), kKeychainSuccess);
  EXPECT_EQ(count(), 1u);
  std::string data;
  ASSERT_EQ(GenericPasswordKeychain::find(service_, "current", data), kKeychainSuccess);
  EXPECT_EQ(data, first);

  EXPECT_EQ(GenericPasswordKeychain::add(service_, "current", "second"), kKeychainDuplicateItem);
  ASSERT_EQ(GenericPasswordKeychain::find(service_, "current", data), kKeychainSuccess);
  EXPECT_EQ(data, first) << "a refused add must leave the item alone";

  ASSERT_EQ(GenericPasswordKeychain::update(service_, "current", "third"), kKeychainSuccess);
  ASSERT_EQ(GenericPasswordKeychain::update(service_, "current", "fourth"), kKeychainSuccess);
  EXPECT_EQ(count(), 1u);
  ASSERT_EQ(GenericPasswordKeychain::find(service_, "current", data), kKeychainSuccess);
  EXPECT_EQ(data, "fourth");

  EXPECT_EQ(GenericPasswordKeychain::remove(service_, "current"), kKeychainSuccess);
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(GenericPasswordKeychain::find(service_, "current", data), kKeychainItemNotFound);
}

TEST_F(GenericPasswordKeychainTest, ItemsAreKeptApartByServiceAndAccount) {
  const std::string otherService = service_ + ".other";
  ASSERT_EQ(GenericPasswordKeychain::add(service_, "current", "mine"), kKeychainSuccess);
  ASSERT_EQ(GenericPasswordKeychain::add(service_, "other", "other account"), kKeychainSuccess);
  ASSERT_EQ(GenericPasswordKeychain::add(otherService, "current", "other service"), kKeychainSuccess);

  EXPECT_EQ(GenericPasswordKeychain::remove(service_, "other"), kKeychainSuccess);
  std::string data;
  ASSERT_EQ(GenericPasswordKeychain::find(service_, "current", data), kKeychainSuccess);
  EXPECT_EQ(data, "mine");
  ASSERT_EQ(GenericPasswordKeychain::find(otherService, "current", data), kKeychainSuccess);
  EXPECT_EQ(data, "other service");
  EXPECT_EQ(GenericPasswordKeychain::remove(otherService, "current"), kKeychainSuccess);
}

TEST_F(GenericPasswordKeychainTest, UpdateLeavesOneItemWhereverTheOlderOnesWere) {
  struct Case {
    const char* name;
    bool olderInDefault;  // besides the one in the session collection
  };
  const Case kCases[] = {{"only_in_another_collection", false}, {"in_both_collections", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.olderInDefault) {
      ASSERT_EQ(GenericPasswordKeychain::add(service_, "current", "older"), kKeychainSuccess);
    }
    ASSERT_TRUE(kt::storeInSessionCollection(service_, "current", "stale"));
    ASSERT_EQ(count(), c.olderInDefault ? 2u : 1u);

    ASSERT_EQ(GenericPasswordKeychain::update(service_, "current", "newest"), kKeychainSuccess);
    EXPECT_EQ(count(), 1u);
    std::string data;
    ASSERT_EQ(GenericPasswordKeychain::find(service_, "current", data), kKeychainSuccess);
    EXPECT_EQ(data, "newest") << "a lookup must never find a stale copy";
    EXPECT_EQ(GenericPasswordKeychain::remove(service_, "current"), kKeychainSuccess);
    EXPECT_EQ(count(), 0u);
  }
}

TEST_F(GenericPasswordKeychainTest, RefusesNamesTheStoreCannotCarry) {
  const std::string notUtf8 = service_ + "\xff";
  const std::string withNul = service_ + std::string("\0x", 2);
  for (const std::string& name : {notUtf8, withNul}) {
    std::string data;
    EXPECT_EQ(GenericPasswordKeychain::add(name, "current", "x"), kKeychainParam);
    EXPECT_EQ(GenericPasswordKeychain::update(service_, name, "x"), kKeychainParam);
    EXPECT_EQ(GenericPasswordKeychain::find(name, "current", data), kKeychainParam);
    EXPECT_EQ(GenericPasswordKeychain::remove(service_, name), kKeychainParam);
  }
  EXPECT_EQ(count(), 0u);
}

// GDBus gives up on a call that gets no answer after 25 s, so a start that
// waited for a hanging keyring takes at least that long. Every start is cut
// off before it: one that waited fails instead of passing slowly. A start
// that waits for nothing takes a small part of this even under the
// sanitizers on a busy machine.
constexpr int kBusCallLimitSeconds = 25;
constexpr int kStartLimitSeconds = kBusCallLimitSeconds - 5;

// The stand-in on each desktop a user may have, through keychain_tool
// processes running on a real bus with a real gnome-keyring (or none). One
// case is a sequence of starts, each on a desktop and with the case's own
// data folder (the file keychain's): what a start did is what the next one
// finds.
class KeychainDesktopTest : public ::testing::Test {
 protected:
  using Kind = kt::TestDesktop::Kind;

  struct Start {
    Kind desktop;
    std::vector<std::string> operations;
    // One line per operation: the status, " data=D" after a find that found
    // the item, " kept=F" when the file keychain took it ("{file}" stands
    // for the item's file name).
    std::vector<std::string> want;
    // The marker is gone before the start, as for an item an earlier
    // version put into the keyring.
    bool withoutMarker = false;
  };

  // The lines keychain_tool printed for `operations` on `desktop`.
  std::vector<std::string> run(const kt::TestDesktop& desktop, const std::string& service,
                               const std::vector<std::string>& operations) {
    std::ostringstream command;
    command << "timeout " << kStartLimitSeconds << " env";
    for (const std::string& name : desktop.unsetVariables()) command << " -u " << name;
    command << " XDG_DATA_HOME='" << data().string() << "'";
    for (const auto& [name, value] : desktop.environment()) command << " " << name << "='" << value << "'";
    command << " '" << (fs::path(std::getenv("ORVANT_BINARY_DIR")) / "platform/keychain/keychain_tool").string()
            << "' '" << service << "' current";
    for (const std::string& operation : operations) command << " '" << operation << "'";
    command << " 2>>'" << (folder_ / "tool.log").string() << "'";
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.str().c_str(), "r");
    if (pipe == nullptr) return lines;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      std::string line(buffer);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(line);
    }
    ::pclose(pipe);
    return lines;
  }

  fs::path data() const { return folder_.path() / "data"; }
  fs::path orvant() const { return data() / "Orvant"; }

  TemporaryFolder folder_;
};

TEST_F(KeychainDesktopTest, AnswersAsAKeychainOnEveryDesktop) {
  const std::string kToken = "com.brackwater.Orvant.model-access-token";
  struct Case {
    const char* name;
    std::string service;  // "" for a service of the case's own
    std::map<std::string, std::string> before;  // files in the data folder's "Orvant" first
    std::vector<Start> starts;
    bool wantItemFile;
    bool wantMarker;
  };
  const Case kCases[] = {
      {"unlocked_keyring", "", {},
       {{Kind::unlockedKeyring, {"prepare", "add=a1", "find"}, {"0", "0", "0 data=a1"}},
        {Kind::unlockedKeyring, {"update=a2", "find", "remove", "find"}, {"0", "0 data=a2", "0", "-25300"}}},
       false, false},
      {"unlocked_keyring_keeps_its_marker", "", {},
       {{Kind::unlockedKeyring, {"prepare", "add=a1"}, {"0", "0"}}}, false, true},
      {"locked_keyring_without_a_prompt", "", {},
       {{Kind::unlockedKeyring, {"add=k1", "lock-default"}, {"0", "0"}},
        {Kind::unlockedKeyring, {"find", "remove", "add=k2", "prepare", "update=k3", "find"},
         {"-25308", "-25308", "-25299", "0", "0 kept={file}", "0 data=k3"}}},
       true, true},
      // A keyring that nobody unlocked since it was loaded hides the item
      // from a search that also matches the schema's name; by service and
      // account it is listed, locked. Nothing may take it for absent.
      {"keyring_locked_since_login", "", {},
       {{Kind::unlockedKeyring, {"add=l1"}, {"0"}},
        {Kind::lockedSinceLogin, {"find", "add=l2", "remove", "prepare"}, {"-25308", "-25299", "-25308", "0"}},
        {Kind::noBus, {"find"}, {"-25291"}},
        {Kind::unlockedKeyring, {"find"}, {"0 data=l1"}}},
       false, true},
      {"keyring_locked_since_login_takes_an_update_in_the_file", "", {},
       {{Kind::unlockedKeyring, {"add=u1"}, {"0"}},
        {Kind::lockedSinceLogin, {"update=u2", "find"}, {"0 kept={file}", "0 data=u2"}},
        {Kind::noBus, {"find"}, {"0 data=u2"}}},
       true, true},
      {"no_default_keyring", "", {},
       {{Kind::noDefaultKeyring, {"find", "prepare", "add=n1"}, {"-25300", "0", "0 kept={file}"}},
        {Kind::noDefaultKeyring, {"find", "remove", "find"}, {"0 data=n1", "0", "-25300"}}},
       false, false},
      // The check chose the file; then the keyring hangs. A save and a find
      // never wait for it (each call to it would take kBusCallLimitSeconds).
      {"a_hanging_keyring_never_holds_up_a_save_to_the_file", "", {},
       {{Kind::noDefaultKeyring, {"prepare", "freeze-secret-service", "add=h1", "update=h2", "find"},
         {"0", "0", "0 kept={file}", "0 kept={file}", "0 data=h2"}}},
       true, false},
      {"no_secret_service", "", {},
       {{Kind::noSecretService, {"find", "prepare", "add=s1"}, {"-25300", "0", "0 kept={file}"}},
        {Kind::unlockedKeyring, {"find"}, {"0 data=s1"}},
        {Kind::noBus, {"find", "remove", "find"}, {"0 data=s1", "0", "-25300"}}},
       false, false},
      {"no_bus", "", {},
       {{Kind::noBus, {"find", "prepare", "add=b1", "find"}, {"-25300", "0", "0 kept={file}", "0 data=b1"}},
        {Kind::noBus, {"remove", "find", "remove"}, {"0", "-25300", "-25300"}}},
       false, false},
      {"kept_in_the_keyring_then_out_of_reach", "", {},
       {{Kind::unlockedKeyring, {"add=r1"}, {"0"}},
        {Kind::noBus, {"find", "remove"}, {"-25291", "-25291"}},
        {Kind::noSecretService, {"find", "prepare", "update=r2"}, {"-25291", "0", "0 kept={file}"}},
        {Kind::noBus, {"find"}, {"0 data=r2"}}},
       true, true},
      {"an_item_found_in_the_keyring_gets_its_marker", "", {},
       {{Kind::unlockedKeyring, {"add=m1"}, {"0"}},
        {Kind::unlockedKeyring, {"find"}, {"0 data=m1"}, /*withoutMarker=*/true},
        {Kind::noBus, {"find"}, {"-25291"}}},
       false, true},
      {"a_keyring_that_holds_none_clears_the_marker", "", {{"{stem}.in-secret-service", "{}"}},
       {{Kind::noBus, {"find"}, {"-25291"}},
        {Kind::noDefaultKeyring, {"find"}, {"-25300"}},
        {Kind::noBus, {"find"}, {"-25300"}}},
       false, false},
      {"earlier_record_of_a_token_in_the_keyring", kToken,
       {{"model_access_token_record.json", "{\"service\":\"https://a.example\",\"store\":\"keychain\"}"}},
       {{Kind::noBus, {"find", "remove"}, {"-25291", "-25291"}},
        {Kind::unlockedKeyring, {"find"}, {"-25300"}},
        {Kind::noBus, {"find"}, {"-25300"}}},
       false, false},
      {"token_file_of_earlier_versions", kToken, {{"model_access_token.json", "{\"token\":\"t\"}"}},
       {{Kind::noBus, {"find"}, {"0 data={\"token\":\"t\"}"}},
        {Kind::unlockedKeyring, {"find"}, {"0 data={\"token\":\"t\"}"}}},
       true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    const std::string service = c.service.empty() ? kt::uniqueService(c.name) : c.service;
    ScopedEnv inData("XDG_DATA_HOME", data().string());
    const fs::path item = GenericPasswordKeychain::fileKeychainPath(service, "current").value();
    const std::string stem = item.stem().string();
    for (const auto& [name, bytes] : c.before) {
      std::string file = name;
      if (file.rfind("{stem}", 0) == 0) file = stem + file.substr(6);
      test_support::writeFile(orvant() / file, bytes);
    }
    // One desktop of each kind per case, kept across its starts.
    auto desktops = std::make_unique<kt::TestDesktops>();
    int number = 0;
    for (const Start& start : c.starts) {
      SCOPED_TRACE("start " + std::to_string(++number));
      const kt::TestDesktop* desktop =
          &desktops->on(start.desktop, folder_ / (std::string(c.name) + "-" + std::to_string(number)));
      if (start.withoutMarker) fs::remove(orvant() / (stem + ".in-secret-service"));
      std::vector<std::string> want = start.want;
      for (std::string& line : want) {
        if (const size_t at = line.find("{file}"); at != std::string::npos) line.replace(at, 6, item.filename());
      }
      EXPECT_EQ(run(*desktop, service, start.operations), want);
    }
    EXPECT_EQ(fs::exists(item), c.wantItemFile);
    EXPECT_EQ(fs::exists(orvant() / (stem + ".in-secret-service")), c.wantMarker);
    if (fs::exists(item) && c.before.empty()) {
      EXPECT_EQ(fs::status(item).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    if (!c.service.empty()) {
      desktops.reset();
      const fs::path record = orvant() / "model_access_token_record.json";
      if (fs::exists(record)) {
        EXPECT_EQ(test_support::readFile(record), "{\"service\":\"https://a.example\"}\n")
            << "the record keeps whose token it is";
      }
    }
  }
}

}  // namespace
}  // namespace orvant
