/*
 * Tests the model access token stores. The file store writes a compact JSON file that only its
 * owner can read and reports bad contents as unreadable. The in-memory store keeps what was saved.
 * The keychain store is run against a real Secret Service when one is configured. The static
 * helpers of ModelAccessTokenStore choose a store from the environment, find the launcher's
 * remembered service, read and write the service record and choose advice for the user. Errors are
 * checked for kind, exact text and never quoting the token, the "3f9a" inside kClaimed's token.
 * failureProvesDamage separates contents that were read and found bad, which the stores then
 * forget, from failures where nothing was read.
 */
#include "bootstrap/core/model_access_token_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/keychain/keychain.h"
#include "platform/keychain/keychain_test_support.h"
#include "testing/support/test_support.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
namespace kt = keychain_testing;
using Json = nlohmann::json;

// The token text contains "3f9a" and "secret", which the tests search error texts for to show the
// token is never quoted.
const ModelAccessToken kClaimed{"tok-3f9a-secret", "ann@example.com", "a***@example.com", "2026-03-01T09:41:07Z"};
// With no claim time, the encoded form must leave out "claimed_at" altogether.
const ModelAccessToken kWithoutClaimTime{"tok-77b1-secret", "bo@example.com", "b***@example.com", std::nullopt};

// Gives an empty string when the file cannot be opened.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates any existing file but creates no parent folders, and reports no failure.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Stored tokens with a control character anywhere can never be sent: each
// store reports them unreadable and forgets them. Printable text, non-ASCII
// included, is a token like any other.
struct StoredTokenCase {
  // Serves both the file store and the keychain store, so the two must treat each token the same
  // way.
  const char* name;
  std::string token;
  bool usable;
};
// Covers CR LF, NUL, tab, DEL and a C1 control, each of which makes a token unusable, while
// non-ASCII letters load as normal.
const StoredTokenCase kStoredTokenCases[] = {
    {"header_line", "tok\r\nX-Evil: 1", false},
    {"nul_inside", std::string("tok\0tail", 8), false},
    {"tab", "\ttok", false},
    {"del", "tok\x7f", false},
    {"c1_next_line", "tok\xc2\x85", false},
    {"non_ascii_letters", "tok-\xc3\xa9\xe6\x98\x9f", true},
};

// A fresh folder per test, removed afterwards.
class FileModelAccessTokenStoreTest : public ::testing::Test {
 protected:
  // Two random_device draws form the folder name, so concurrent runs do not share a folder.
  void SetUp() override {
    std::random_device device;
    dir_ = fs::temp_directory_path() / ("orvant-token-test-" + std::to_string(device()) + std::to_string(device()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs call and returns the ModelAccessTokenStoreError it throws. When nothing is thrown, it
  // records a failure and returns a placeholder so the caller's later checks can still run. Other
  // exception types are not caught and fail the test.
  template <typename Call>
  ModelAccessTokenStoreError storeErrorOf(Call call) {
    try {
      call();
    } catch (const ModelAccessTokenStoreError& error) {
      return error;
    }
    ADD_FAILURE() << "no ModelAccessTokenStoreError";
    return ModelAccessTokenStoreError::unreadable("none");
  }

  fs::path dir_;
};

// The path sits two missing folders deep, so saving must create them. Each of the three tokens is
// read back by the same store and by a fresh one, and the file is checked to be single-line JSON
// with these member names. Optional members appear only when they are set.
TEST_F(FileModelAccessTokenStoreTest, RoundTripsWithAndWithoutClaimTime) {
  const fs::path path = dir_ / "a" / "b" / "token.json";
  FileModelAccessTokenStore store(path);
  EXPECT_EQ(store.describesLocation(), "file(" + path.string() + ")");
  ModelAccessToken withService = kClaimed;
  withService.service = "https://models.example.com";
  for (const ModelAccessToken& token : {kClaimed, kWithoutClaimTime, withService}) {
    SCOPED_TRACE(token.email);
    store.save(token);
    EXPECT_EQ(store.load(), token);
    EXPECT_EQ(FileModelAccessTokenStore(path).load(), token) << "a new store reads the same file";

    const std::string bytes = readFile(path);
    EXPECT_EQ(bytes.find('\n'), std::string::npos) << "compact JSON";
    const Json stored = Json::parse(bytes);
    EXPECT_EQ(stored["token"], token.token);
    EXPECT_EQ(stored["email"], token.email);
    EXPECT_EQ(stored["masked_email"], token.maskedEmail);
    EXPECT_EQ(stored.contains("claimed_at"), token.claimedAt.has_value());
    EXPECT_EQ(stored.contains("service"), token.service.has_value());
  }
  // Only the token file is left: the temporary files were renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// The file already exists with mode 0744, and after save it must be 0600 whatever mode it had
// before.
TEST_F(FileModelAccessTokenStoreTest, FileIsReadableByItsOwnerOnly) {
  const fs::path path = dir_ / "token.json";
  writeFile(path, "old");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  FileModelAccessTokenStore store(path);
  store.save(kClaimed);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store.load(), kClaimed);
}

// A missing file loads as no token. clear on a missing file neither throws nor creates the parent
// folder, and after save then clear the file is gone.
TEST_F(FileModelAccessTokenStoreTest, MissingFileIsNoTokenAndClearsQuietly) {
  const fs::path path = dir_ / "missing" / "token.json";
  FileModelAccessTokenStore store(path);
  EXPECT_EQ(store.load(), std::nullopt);
  store.clear();
  EXPECT_FALSE(fs::exists(path.parent_path()));

  store.save(kClaimed);
  store.clear();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(store.load(), std::nullopt);
}

// Every row must be unreadable, start with the store's fixed prefix, carry non-empty text, never
// quote "3f9a" and count as proof of damage. Only rows with a non-empty wantText also fix the
// whole description.
TEST_F(FileModelAccessTokenStoreTest, UnreadableFilesNameTheReasonButNotTheToken) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string wantText;
  };
  // The rows cover text that is not JSON, truncated JSON, a non-object, a missing member, members
  // of the wrong type, a number past the range of double, 100 levels of nested arrays and a byte
  // that is not UTF-8.
  const Case kCases[] = {
      {"not_json", "tok-3f9a-secret", ""},
      {"truncated", R"({"token":"tok-3f9a-secret)", ""},
      {"not_object", R"(["tok-3f9a-secret"])", "无法读取已保存的模型凭证：the stored token is not a JSON object"},
      {"lacks_masked_email", R"({"token":"tok-3f9a-secret","email":"ann@example.com"})",
       "无法读取已保存的模型凭证：member \"masked_email\" is missing or not a string"},
      {"token_not_string", R"({"token":5,"email":"a@b.c","masked_email":"a***@b.c"})",
       "无法读取已保存的模型凭证：member \"token\" is missing or not a string"},
      {"claimed_at_not_string",
       R"({"token":"tok-3f9a-secret","email":"a@b.c","masked_email":"a***@b.c","claimed_at":1})",
       "无法读取已保存的模型凭证：member \"claimed_at\" is not a string"},
      // Faults of the JSON itself, also in a member nobody reads, are the
      // store's own error rather than the JSON library's exception.
      {"number_out_of_range", R"({"token":"tok-3f9a-secret","email":"a@b.c","masked_email":"a","x":1e999})", ""},
      {"nested_too_deep", R"({"token":"tok-3f9a-secret","x":)" + std::string(100, '[') + std::string(100, ']') + "}",
       ""},
      {"invalid_utf8", "{\"token\":\"tok-3f9a-secret\xff\",\"email\":\"a@b.c\",\"masked_email\":\"a\"}", ""},
  };
  const fs::path path = dir_ / "token.json";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.bytes);
    const ModelAccessTokenStoreError error = storeErrorOf([&] { FileModelAccessTokenStore(path).load(); });
    EXPECT_EQ(error.kind(), ModelAccessTokenStoreError::Kind::unreadable);
    EXPECT_EQ(error.description().rfind("无法读取已保存的模型凭证：", 0), 0u) << error.description();
    EXPECT_FALSE(error.text().empty());
    EXPECT_EQ(error.description().find("3f9a"), std::string::npos) << error.description();
    EXPECT_TRUE(ModelAccessTokenStore::failureProvesDamage(error)) << "what was read is no token";
    if (!c.wantText.empty()) {
      EXPECT_EQ(error.description(), c.wantText);
    }
  }
}

// At exactly kMaxTokenBytes the token loads and its file stays. One byte more gives unreadable,
// the file is removed and the next load sees no token. At 2u << 20 bytes (2,097,152) the load
// fails, but the file is kept, as the row's comment says.
TEST_F(FileModelAccessTokenStoreTest, AStoredTokenPastTheBoundIsUnreadableAndForgotten) {
  struct Case {
    const char* name;
    std::size_t tokenBytes;
    bool loads;
    bool fileKept;
  };
  const Case kCases[] = {
      {"at_the_bound", ModelAccessToken::kMaxTokenBytes, true, true},
      {"one_byte_past", ModelAccessToken::kMaxTokenBytes + 1, false, false},
      // Too large to be read at all: maybe not a token file, so not removed.
      {"megabytes", 2u << 20, false, true},
  };
  const fs::path path = dir_ / "token.json";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ModelAccessToken token = kClaimed;
    token.token.assign(c.tokenBytes, 't');
    writeFile(path, token.encode());
    FileModelAccessTokenStore store(path);
    if (c.loads) {
      EXPECT_EQ(store.load(), token);
    } else {
      const ModelAccessTokenStoreError error = storeErrorOf([&] { store.load(); });
      EXPECT_EQ(error.kind(), ModelAccessTokenStoreError::Kind::unreadable);
      // A long run of the token's filler character must not appear in the error, so the token is
      // not quoted.
      EXPECT_EQ(error.description().find("tttt"), std::string::npos);
    }
    EXPECT_EQ(fs::exists(path), c.fileKept);
    if (!c.fileKept) {
      EXPECT_EQ(store.load(), std::nullopt) << "the next run claims afresh";
    }
  }
}

// Usable rows load and keep the file. Every other row must give exactly the control-character
// error, count as proof of damage, remove the file and then load as no token.
TEST_F(FileModelAccessTokenStoreTest, AStoredTokenWithAControlCharacterIsUnreadableAndForgotten) {
  const fs::path path = dir_ / "token.json";
  for (const StoredTokenCase& c : kStoredTokenCases) {
    SCOPED_TRACE(c.name);
    ModelAccessToken token = kClaimed;
    token.token = c.token;
    writeFile(path, token.encode());
    FileModelAccessTokenStore store(path);
    if (c.usable) {
      EXPECT_EQ(store.load(), token);
      EXPECT_TRUE(fs::exists(path));
      continue;
    }
    const ModelAccessTokenStoreError error = storeErrorOf([&] { store.load(); });
    EXPECT_EQ(error, ModelAccessTokenStoreError::unreadable("the stored token holds a control character"));
    EXPECT_TRUE(ModelAccessTokenStore::failureProvesDamage(error));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(store.load(), std::nullopt) << "the next run claims afresh";
  }
}

// checkCanSave makes the missing parent folders and leaves them empty. With a token already saved,
// it leaves that token readable and as the only file. Where save could not write, it throws
// filesystem_error as save does.
TEST_F(FileModelAccessTokenStoreTest, CheckCanSaveWritesNothingButFailsWhereSaveWould) {
  // A reachable folder: the parents are made, nothing is left behind, and
  // a stored token stays as it was.
  const fs::path path = dir_ / "a/b/token.json";
  FileModelAccessTokenStore store(path);
  EXPECT_NO_THROW(store.checkCanSave());
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b"));
  EXPECT_TRUE(fs::is_empty(dir_ / "a/b"));
  store.save(kClaimed);
  EXPECT_NO_THROW(store.checkCanSave());
  EXPECT_EQ(store.load(), kClaimed);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "a/b"), fs::directory_iterator()), 1);

  // A parent that is a file, and a folder that takes no new files.
  writeFile(dir_ / "plain", "x");
  EXPECT_THROW(FileModelAccessTokenStore(dir_ / "plain" / "token.json").checkCanSave(), fs::filesystem_error);
  if (::geteuid() != 0) {  // root writes into any folder
    fs::create_directories(dir_ / "locked");
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(FileModelAccessTokenStore(dir_ / "locked" / "token.json").checkCanSave(), fs::filesystem_error);
    // Write access is given back so the emptiness check can run and TearDown's remove_all can
    // delete the folder.
    fs::permissions(dir_ / "locked", fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(dir_ / "locked"));
  }
}

// A folder at the token's path gives unreadable with the system's text for EISDIR, and does not
// count as proof of damage. checkCanSave and save both throw and leave the folder in place.
TEST_F(FileModelAccessTokenStoreTest, ReadAndWriteFailuresAreReported) {
  // A folder where the file should be cannot be read as a token ...
  const fs::path folder = dir_ / "token.json";
  fs::create_directories(folder);
  const ModelAccessTokenStoreError error = storeErrorOf([&] { FileModelAccessTokenStore(folder).load(); });
  EXPECT_EQ(error, ModelAccessTokenStoreError::unreadable(std::generic_category().message(EISDIR)));
  EXPECT_FALSE(ModelAccessTokenStore::failureProvesDamage(error)) << "nothing was read, so nothing is known";
  // ... nor replaced by one, which the check before a claim says.
  EXPECT_THROW(FileModelAccessTokenStore(folder).checkCanSave(), fs::filesystem_error);
  EXPECT_THROW(FileModelAccessTokenStore(folder).save(kClaimed), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(folder));
  // A FIFO in the file's place is not waited on, and a link to a missing
  // file may lead to a token on a volume not there now: neither is "no
  // token", and neither proves anything about one.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "unmounted/token.json", dir_ / "dangling");
  for (const fs::path& path : {dir_ / "fifo", dir_ / "dangling"}) {
    SCOPED_TRACE(path.filename().string());
    const ModelAccessTokenStoreError notRead = storeErrorOf([&] { FileModelAccessTokenStore(path).load(); });
    EXPECT_EQ(notRead.kind(), ModelAccessTokenStoreError::Kind::unreadable);
    EXPECT_FALSE(ModelAccessTokenStore::failureProvesDamage(notRead));
  }
  fs::remove(dir_ / "fifo");
  fs::remove(dir_ / "dangling");
  // A parent folder that cannot be created.
  writeFile(dir_ / "plain", "x");
  // A regular file where a parent folder should be makes save throw.
  EXPECT_THROW(FileModelAccessTokenStore(dir_ / "plain" / "token.json").save(kClaimed), fs::filesystem_error);
  // Only the "token.json" folder and "plain" remain, which shows save left no temporary file
  // behind in dir_.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2) << "no temporary file left";
}

// encode refuses a token that is not UTF-8 by throwing ModelAccessTokenCodingError, and its
// message must not contain the token's text.
TEST(ModelAccessTokenTest, EncodingRefusesTextThatIsNotUtf8WithoutQuotingIt) {
  ModelAccessToken token = kClaimed;
  token.token = "tok-\xff-secret";
  try {
    token.encode();
    FAIL() << "encoded";
  } catch (const ModelAccessTokenCodingError& error) {
    EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
  }
}

// Keychain errors put the operation name and the decimal status, negative or 0, into a fixed text.
// Unreadable errors put the given reason after the fixed prefix.
TEST(ModelAccessTokenStoreErrorTest, Descriptions) {
  EXPECT_EQ(ModelAccessTokenStoreError::keychain(-25308, "read").description(), "Keychain read 失败（OSStatus -25308）");
  EXPECT_EQ(ModelAccessTokenStoreError::keychain(0, "add").description(), "Keychain add 失败（OSStatus 0）");
  EXPECT_EQ(ModelAccessTokenStoreError::unreadable("Is a directory").description(),
            "无法读取已保存的模型凭证：Is a directory");
}

// The store starts with the token given to its constructor, save replaces it, and clear leaves no
// token.
TEST(InMemoryModelAccessTokenStoreTest, KeepsWhatWasSaved) {
  InMemoryModelAccessTokenStore store(kClaimed);
  EXPECT_EQ(store.describesLocation(), "memory");
  EXPECT_EQ(store.load(), kClaimed);
  store.save(kWithoutClaimTime);
  EXPECT_EQ(store.load(), kWithoutClaimTime);
  store.clear();
  EXPECT_EQ(store.load(), std::nullopt);
}

// The rows fix the rules. A token's own record of its service decides, with scheme and host
// compared without regard to case and a trailing slash ignored, but a different path such as "/V1"
// does not match. A remembered service matters only when the token has no record. With no record
// and nothing remembered, any service matches. An empty remembered string, meaning the settings
// could not be read, matches none.
TEST(ModelAccessTokenTest, IsSentOnlyToTheServiceItWasClaimedFrom) {
  ModelAccessToken recorded = kClaimed;
  recorded.service = "https://Models.Example.com/";
  const std::optional<std::string> rememberedA = "https://a.example.com";
  struct Case {
    const char* name;
    const ModelAccessToken& token;
    std::string service;
    std::optional<std::string> remembered;
    bool want;
  };
  const Case kCases[] = {
      {"its_own_service", recorded, "https://models.example.com", rememberedA, true},
      {"its_own_service_with_path_slash", recorded, "HTTPS://MODELS.example.com", std::nullopt, true},
      {"another_service", recorded, "https://b.example.com", std::nullopt, false},
      {"record_wins_over_remembered", recorded, "https://a.example.com", rememberedA, false},
      {"no_record_remembered_service", kClaimed, "https://a.example.com/", rememberedA, true},
      {"no_record_other_than_remembered", kClaimed, "https://b.example.com", rememberedA, false},
      {"no_record_nothing_remembered", kClaimed, "https://b.example.com", std::nullopt, true},
      {"no_record_settings_unreadable", kClaimed, "https://a.example.com", std::string(), false},
      {"path_case_counts", recorded, "https://models.example.com/V1", std::nullopt, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.token.belongsTo(c.service, c.remembered), c.want);
  }
}

// The launcher's settings file names the service that tokens without a
// record of their own belong to.
TEST_F(FileModelAccessTokenStoreTest, TheRememberedServiceComesFromTheLaunchersSettings) {
  // The environment is passed in as a map, so the process environment is neither read nor changed.
  const ModelAccessTokenStore::Environment environment = {{"HOME", (dir_ / "home").string()},
                                                          {"XDG_CONFIG_HOME", (dir_ / "config").string()}};
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // none: no file
    std::optional<std::string> want;
  };
  // An empty "model_service_url=" line does not end the search, and the later line with a value is
  // returned. A value holding a control character gives no service. A folder in place of the file
  // gives an empty string, which belongsTo treats as unreadable settings.
  const Case kCases[] = {
      {"no_file", std::nullopt, std::nullopt},
      {"the_line", "model_service_url=https://a.example.com\n", "https://a.example.com"},
      {"after_other_lines", "# x\nmodel_service_url=\nmodel_service_url=http://127.0.0.1:9\n", "http://127.0.0.1:9"},
      {"without_line_feed", "model_service_url=https://b.example.com", "https://b.example.com"},
      {"control_character", "model_service_url=https://a\x1b.example.com\n", std::nullopt},
      {"no_such_line", "service=https://a.example.com\n", std::nullopt},
      // Unreadable: the owner of an unrecorded token cannot be told.
      {"a_folder_in_its_place", "/folder", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "config");
    // The contents "/folder" stands for creating a folder at the settings file's path instead of
    // writing a file.
    if (c.contents && *c.contents == "/folder") {
      fs::create_directories(dir_ / "config/Orvant/launcher.conf");
    } else if (c.contents) {
      fs::create_directories(dir_ / "config/Orvant");
      writeFile(dir_ / "config/Orvant/launcher.conf", *c.contents);
    }
    EXPECT_EQ(ModelAccessTokenStore::rememberedService(environment), c.want);
  }
  // Without XDG_CONFIG_HOME the file lies under the home folder's .config.
  fs::create_directories(dir_ / "home/.config/Orvant");
  writeFile(dir_ / "home/.config/Orvant/launcher.conf", "model_service_url=https://h.example.com\n");
  EXPECT_EQ(ModelAccessTokenStore::rememberedService({{"HOME", (dir_ / "home").string()}}), "https://h.example.com");
}

// The record of the token's service, which the launcher reads, names the
// service and keeps what other writers put beside it.
TEST_F(FileModelAccessTokenStoreTest, TheRecordNamesTheServiceAndKeepsTheRest) {
  // recordFile puts the record under XDG_DATA_HOME/Orvant, with the path normalized so "x/.." is
  // removed, and HOME is not used when XDG_DATA_HOME is set.
  EXPECT_EQ(ModelAccessTokenStore::recordFile({{"HOME", (dir_ / "home").string()},
                                               {"XDG_DATA_HOME", (dir_ / "data/x/../y").string()}}),
            dir_ / "data/y/Orvant/model_access_token_record.json");
  const fs::path record = dir_ / "Orvant/model_access_token_record.json";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::optional<std::string> wantBefore;
    std::string wantAfter;
  };
  // readRecordedService gives no service for a missing file, one that is not JSON or one without
  // "service". writeRecordedService sets "service", keeps the other members, replaces unparseable
  // contents and ends the file with a line feed.
  const Case kCases[] = {
      {"none", std::nullopt, std::nullopt, "{\"service\":\"https://b.example\"}\n"},
      {"another_service", "{\"service\":\"https://a.example\"}", "https://a.example",
       "{\"service\":\"https://b.example\"}\n"},
      {"other_members_stay", "{\"service\":\"https://a.example\",\"store\":\"keychain\"}", "https://a.example",
       "{\"service\":\"https://b.example\",\"store\":\"keychain\"}\n"},
      {"not_json", "{\"service\":", std::nullopt, "{\"service\":\"https://b.example\"}\n"},
      {"no_service", "{\"store\":\"file\"}", std::nullopt, "{\"service\":\"https://b.example\",\"store\":\"file\"}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "Orvant");
    if (c.before) {
      fs::create_directories(record.parent_path());
      writeFile(record, *c.before);
    }
    EXPECT_EQ(ModelAccessTokenStore::readRecordedService(record), c.wantBefore);
    ModelAccessTokenStore::writeRecordedService(record, "https://b.example");
    EXPECT_EQ(readFile(record), c.wantAfter);
    EXPECT_EQ(ModelAccessTokenStore::readRecordedService(record), "https://b.example");
    // After every write the record must have mode 0600, whatever file was there before.
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// What a user is told when the stored token cannot be read says which case
// it is.
TEST(ModelAccessTokenStoreAdviceTest, SaysWhichCaseKeepsTheTokenUnread) {
  // A locked keychain and an unreachable keychain each get their own advice, and any other read
  // failure gets the general text. A folder that cannot be looked into gets text naming the folder
  // and the reason. None of these counts as proof of damage, because nothing stored was read.
  struct Case {
    const char* name;
    ModelAccessTokenStoreError error;
    std::string_view want;
  };
  const Case kCases[] = {
      {"locked", ModelAccessTokenStoreError::keychain(kKeychainInteractionNotAllowed, "read"),
       ModelAccessTokenStore::kKeychainLockedAdvice},
      {"out_of_reach", ModelAccessTokenStoreError::keychain(kKeychainNotAvailable, "read"),
       ModelAccessTokenStore::kKeychainOutOfReachAdvice},
      {"file_keychain_unreadable", ModelAccessTokenStoreError::keychain(kKeychainIOError, "read"),
       ModelAccessTokenStore::kUnreadableAdvice},
      {"token_file_unreadable", ModelAccessTokenStoreError::unreadable("Is a directory"),
       ModelAccessTokenStore::kUnreadableAdvice},
      // Nothing was read, so nothing may say that a token is stored.
      {"file_keychain_folder_cannot_be_looked_into",
       ModelAccessTokenStoreError::unreadableFolder("/home/ann/.local/share/Orvant", "Permission denied"),
       "读不到存放模型凭证的文件夹 /home/ann/.local/share/Orvant（Permission denied），无法确认是否保存过模型凭证，"
       "所以没有领取。请确认这个文件夹归你所有、可以读取后重新打开 Orvant。"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModelAccessTokenStore::unreadableAdvice(c.error), c.want);
    EXPECT_FALSE(ModelAccessTokenStore::failureProvesDamage(c.error)) << "what is stored was never read";
  }
}

// The log line names where the token is kept, from the files and the
// environment alone: the file keychain's file when it holds a copy, or when
// no bus is named and nothing marks the token as given to the keyring.
TEST(KeychainModelAccessTokenStoreLocationTest, NamesTheFileWhenTheFileKeychainKeepsTheToken) {
  // The file keychain's file is named whenever it holds a copy. With no copy, it is named only
  // when no bus address is set and no marker says the token was handed to the keyring; otherwise
  // the keychain's service is named.
  test_support::TemporaryFolder folder;
  test_support::ScopedEnv data("XDG_DATA_HOME", (folder.path() / "data").string());
  // A runtime folder without the user's bus socket in it.
  test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path().string());
  const std::string service = kt::uniqueService("location");
  const fs::path file = GenericPasswordKeychain::fileKeychainPath(service, "current").value();
  // The marker sits beside the file keychain's file, named after its stem with
  // ".in-secret-service".
  const fs::path marker = file.parent_path() / (file.stem().string() + ".in-secret-service");
  struct Case {
    const char* name;
    bool busNamed;
    bool fileCopy;
    bool marked;
    bool wantFile;
  };
  const Case kCases[] = {
      {"copy_in_the_file_on_a_desktop_with_a_bus", true, true, false, true},
      {"copy_in_the_file_found_before_the_keyring", true, true, true, true},
      {"given_to_the_keyring", true, false, true, false},
      {"given_to_the_keyring_now_out_of_reach", false, false, true, false},
      {"nothing_stored_with_a_bus", true, false, false, false},
      {"nothing_stored_without_a_bus", false, false, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied and made again for each row, so no copy or marker carries over from an
    // earlier row.
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    if (c.fileCopy) writeFile(file, kClaimed.encode());
    if (c.marked) writeFile(marker, "{}");
    // The bus address only needs to be set or unset, since the location is worked out from files
    // and the environment alone; the address points nowhere.
    test_support::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                                c.busNamed ? std::optional<std::string>("unix:path=/nonexistent/bus") : std::nullopt);
    EXPECT_EQ(KeychainModelAccessTokenStore(service).describesLocation(),
              c.wantFile ? "file(" + file.string() + ")" : "Keychain(" + service + ")");
  }
}

// Only KELVO_MODEL_TOKEN_FILE with exactly that case and a non-empty value selects the file store.
// A relative value is resolved against the current folder. Otherwise the keychain store is used
// with the fixed service name and the account "current", and usesKeychain must agree with resolve
// in every row.
TEST(ModelAccessTokenStoreResolveTest, FileOverrideSelectsTheFileStore) {
  // The current folder is captured so the relative row can state its expected absolute path.
  const fs::path cwd = fs::current_path();
  // The keychain store names the keyring: no copy in an empty data folder,
  // and a bus named.
  test_support::TemporaryFolder folder;
  test_support::ScopedEnv data("XDG_DATA_HOME", (folder.path() / "data").string());
  test_support::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  struct Case {
    const char* name;
    ModelAccessTokenStore::Environment environment;
    std::optional<fs::path> wantFile;  // none: the keychain
  };
  const Case kCases[] = {
      {"absent", {{"HOME", "/nonexistent/home"}}, std::nullopt},
      {"empty", {{"KELVO_MODEL_TOKEN_FILE", ""}, {"HOME", "/nonexistent/home"}}, std::nullopt},
      {"other_case", {{"kelvo_model_token_file", "/tmp/t.json"}, {"HOME", "/nonexistent/home"}}, std::nullopt},
      {"absolute", {{"KELVO_MODEL_TOKEN_FILE", "/var/lib/orvant/token.json"}}, fs::path("/var/lib/orvant/token.json")},
      {"relative", {{"KELVO_MODEL_TOKEN_FILE", "state/token.json"}}, cwd / "state/token.json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModelAccessTokenStore::usesKeychain(c.environment), !c.wantFile.has_value());
    const std::shared_ptr<ModelAccessTokenStoring> store = ModelAccessTokenStore::resolve(c.environment);
    if (c.wantFile) {
      const auto* file = dynamic_cast<const FileModelAccessTokenStore*>(store.get());
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->url(), *c.wantFile);
    } else {
      const auto* keychain = dynamic_cast<const KeychainModelAccessTokenStore*>(store.get());
      ASSERT_NE(keychain, nullptr);
      EXPECT_EQ(keychain->service(), "com.brackwater.Orvant.model-access-token");
      EXPECT_EQ(keychain->account(), "current");
      EXPECT_EQ(store->describesLocation(), "Keychain(com.brackwater.Orvant.model-access-token)");
    }
  }
}

TEST(KeychainModelAccessTokenStoreErrorTest, FailuresCarryStatusAndOperation) {
  // A service name the keychain refuses fails each operation before the
  // secret store is asked, so this runs without one.
  KeychainModelAccessTokenStore store("com.brackwater.Orvant.test.\xff", "current");
  struct Case {
    const char* operation;
    std::function<void()> call;
  };
  const Case kCases[] = {
      {"update", [&] { store.save(kClaimed); }},
      {"read", [&] { store.load(); }},
      {"delete", [&] { store.clear(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.operation);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const ModelAccessTokenStoreError& error) {
      // kKeychainParam appears as status -50 in the description, as the next expectation fixes.
      EXPECT_EQ(error, ModelAccessTokenStoreError::keychain(kKeychainParam, c.operation));
      EXPECT_EQ(error.description(), "Keychain " + std::string(c.operation) + " 失败（OSStatus -50）");
    }
  }
}

// Against the real Secret Service; one service of its own per test.
class KeychainModelAccessTokenStoreTest : public ::testing::Test {
 protected:
  // The test is skipped when no Secret Service is configured. Otherwise it gets a service named
  // after the test, so tests do not see each other's items, and XDG_DATA_HOME is pointed into the
  // test's own folder.
  void SetUp() override {
    if (!kt::secretServiceConfigured()) {
      GTEST_SKIP() << "no Secret Service: DBUS_SESSION_BUS_ADDRESS is unset (scripts/run-tests provides one)";
    }
    service_ = kt::uniqueService(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The stand-in's file keychain and markers stay in the test's folder.
    data_ = std::make_unique<test_support::ScopedEnv>("XDG_DATA_HOME", (folder_.path() / "data").string());
  }
  void TearDown() override {
    // Removal runs only when SetUp got past the skip and set a service name.
    if (!service_.empty()) GenericPasswordKeychain::remove(service_, "current");
  }

  test_support::TemporaryFolder folder_;
  std::unique_ptr<test_support::ScopedEnv> data_;
  std::string service_;
};

TEST_F(KeychainModelAccessTokenStoreTest, EmptyStoreLoadsNothingAndClears) {
  KeychainModelAccessTokenStore store(service_);
  EXPECT_EQ(store.describesLocation(), "Keychain(" + service_ + ")");
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_NO_THROW(store.clear());
  EXPECT_EQ(kt::countItems(service_, "current"), 0u);
}

TEST_F(KeychainModelAccessTokenStoreTest, RoundTripsAndClears) {
  KeychainModelAccessTokenStore store(service_);
  for (const ModelAccessToken& token : {kWithoutClaimTime, kClaimed}) {
    SCOPED_TRACE(token.email);
    store.save(token);
    EXPECT_EQ(store.load(), token);
    EXPECT_EQ(KeychainModelAccessTokenStore(service_).load(), token);
  }
  store.clear();
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_EQ(kt::countItems(service_, "current"), 0u);
}

// A second save replaces the item rather than adding another. The stored data parses to the same
// JSON as the new token's encoding, with no "claimed_at" left over from the first token.
TEST_F(KeychainModelAccessTokenStoreTest, SavingTwiceUpdatesTheOneItem) {
  KeychainModelAccessTokenStore store(service_);
  store.save(kClaimed);
  store.save(kWithoutClaimTime);
  EXPECT_EQ(kt::countItems(service_, "current"), 1u);
  EXPECT_EQ(store.load(), kWithoutClaimTime);
  std::string data;
  ASSERT_EQ(GenericPasswordKeychain::find(service_, "current", data), kKeychainSuccess);
  EXPECT_EQ(Json::parse(data), Json::parse(kWithoutClaimTime.encode()));
  EXPECT_FALSE(Json::parse(data).contains("claimed_at"));
}

// The older item is placed in another collection of the Secret Service; save must still leave
// exactly one item in all.
TEST_F(KeychainModelAccessTokenStoreTest, SaveReplacesAnOlderTokenInAnotherCollection) {
  ASSERT_TRUE(kt::storeInSessionCollection(service_, "current", kClaimed.encode()));
  KeychainModelAccessTokenStore store(service_);
  store.save(kWithoutClaimTime);
  EXPECT_EQ(kt::countItems(service_, "current"), 1u);
  EXPECT_EQ(store.load(), kWithoutClaimTime);
}

// A 64u << 10 byte token (65,536 bytes) is added directly, without the store's save. Loading it
// gives unreadable and deletes the item, so the next load sees no token.
TEST_F(KeychainModelAccessTokenStoreTest, ATokenPastTheBoundIsUnreadableAndCleared) {
  ModelAccessToken overlong = kClaimed;
  overlong.token.assign(64u << 10, 't');
  ASSERT_EQ(GenericPasswordKeychain::add(service_, "current", overlong.encode()), kKeychainSuccess);
  KeychainModelAccessTokenStore store(service_);
  try {
    store.load();
    FAIL() << "loaded";
  } catch (const ModelAccessTokenStoreError& error) {
    EXPECT_EQ(error.kind(), ModelAccessTokenStoreError::Kind::unreadable);
  }
  EXPECT_EQ(kt::countItems(service_, "current"), 0u);
  EXPECT_EQ(store.load(), std::nullopt);
}

// Unlike the file test, save itself stores each token here. Loading a token with a control
// character gives the exact unreadable error, deletes the item and then loads as no token.
TEST_F(KeychainModelAccessTokenStoreTest, AStoredTokenWithAControlCharacterIsUnreadableAndCleared) {
  KeychainModelAccessTokenStore store(service_);
  for (const StoredTokenCase& c : kStoredTokenCases) {
    SCOPED_TRACE(c.name);
    ModelAccessToken token = kClaimed;
    token.token = c.token;
    store.save(token);
    if (c.usable) {
      EXPECT_EQ(store.load(), token);
      EXPECT_EQ(kt::countItems(service_, "current"), 1u);
      continue;
    }
    try {
      store.load();
      ADD_FAILURE() << "loaded";
    } catch (const ModelAccessTokenStoreError& error) {
      EXPECT_EQ(error, ModelAccessTokenStoreError::unreadable("the stored token holds a control character"));
    }
    EXPECT_EQ(kt::countItems(service_, "current"), 0u);
    EXPECT_EQ(store.load(), std::nullopt);
  }
}

// The reachable test keyring passes the check, and the check stores nothing.
TEST_F(KeychainModelAccessTokenStoreTest, CheckCanSavePassesOnAReachableKeyringAndStoresNothing) {
  KeychainModelAccessTokenStore store(service_);
  EXPECT_NO_THROW(store.checkCanSave());
  EXPECT_EQ(kt::countItems(service_, "current"), 0u);
  store.save(kClaimed);
  EXPECT_NO_THROW(store.checkCanSave());
  EXPECT_EQ(store.load(), kClaimed);
}

// For the keychain store, an item that does not decode surfaces as ModelAccessTokenCodingError,
// where the file store reports unreadable. Its message must still not quote the token's text.
TEST_F(KeychainModelAccessTokenStoreTest, ItemThatIsNotATokenFailsToDecode) {
  ASSERT_EQ(GenericPasswordKeychain::add(service_, "current", "{\"token\":\"tok-3f9a"), kKeychainSuccess);
  KeychainModelAccessTokenStore store(service_);
  try {
    store.load();
    FAIL() << "decoded";
  } catch (const ModelAccessTokenCodingError& error) {
    EXPECT_EQ(std::string(error.what()).find("3f9a"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace orvant
