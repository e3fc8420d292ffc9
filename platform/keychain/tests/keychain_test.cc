#include "platform/keychain/keychain.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/keychain/keychain_test_support.h"

namespace orvant {
namespace {

namespace kt = keychain_testing;

// Each test owns one fresh service and removes what it left behind.
class GenericPasswordKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kt::secretServiceConfigured()) {
      GTEST_SKIP() << "no Secret Service: DBUS_SESSION_BUS_ADDRESS is unset (scripts/run-tests provides one)";
    }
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

}  // namespace
}  // namespace orvant
