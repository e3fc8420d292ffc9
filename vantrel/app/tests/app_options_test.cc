/*
 * Tests the start-up option layer: parsing command-line words into Args with a log sink, splitting
 * a host:port text, resolving user paths against a base folder, finding the first usable config
 * file, and combining options and config into a calibration plan. planCalibration consumes the
 * Args produced by parseArgs and a LoadedConfig from loadConfig, so the later tests rely on the
 * parsing rules pinned by the first.
 */
#include "vantrel/app/app_options.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vantrel/calibration/tests/test_folder.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TestFolder;
using test_support::writeFile;

// The one log line parseArgs writes for a display word it does not accept; it appears once per bad
// or missing value.
const char kInvalidDisplay[] = "invalid --display; expected built-in, external, or main. Using built-in.";

// Each value option consumes the next word whatever it looks like, and a repeated option keeps the
// last value. A value option with no following word ends parsing and clears that option, so
// "--release-id" last drops "r1". Display words are case-sensitive. A bad one is consumed, logged
// and resets the display to the default even after a good one. Unknown words are skipped one by
// one, so "--profile x" after two of them still applies.
TEST(ParseArgsTest, ReadsTheCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    Args want;
    std::vector<std::string> wantLog;
  };
  // Builds the expected Args from defaults plus only the fields a case changes, so every other
  // field is checked against its default.
  auto with = [](auto edit) {
    Args args;
    edit(args);
    return args;
  };
  const Case kCases[] = {
      {"nothing", {}, Args{}, {}},
      {"every_value_option",
       {"--remote", "h:1", "--calibration", "c.json", "--calibration-directory", "d", "--profile", "p", "--engine",
        "onnx", "--release-id", "r1", "--model-id", "m1", "--accuracy-outbox", "o", "--accuracy-uploader", "u",
        "--accuracy-service-url", "https://s", "--config", "cfg.json"},
       with([](Args& a) {
         a.remote = "h:1";
         a.calibration = "c.json";
         a.calibrationDirectory = "d";
         a.profile = "p";
         a.engine = "onnx";
         a.releaseId = "r1";
         a.modelId = "m1";
         a.accuracyOutbox = "o";
         a.accuracyUploader = "u";
         a.accuracyServiceURL = "https://s";
         a.configPath = "cfg.json";
       }),
       {}},
      {"flags",
       {"--windowed", "--pinned-calibration", "--accuracy-allow-insecure-service-url"},
       with([](Args& a) {
         a.windowed = true;
         a.pinnedCalibration = true;
         a.accuracyAllowInsecureService = true;
       }),
       {}},
      {"value_is_taken_whatever_it_is",
       {"--remote", "--windowed"},
       with([](Args& a) { a.remote = "--windowed"; }),
       {}},
      {"later_value_replaces_earlier",
       {"--model-id", "a", "--model-id", "b"},
       with([](Args& a) { a.modelId = "b"; }),
       {}},
      {"release_id_last_drops_earlier_value",
       {"--release-id", "r1", "--windowed", "--release-id"},
       with([](Args& a) { a.windowed = true; }),
       {}},
      {"value_option_last_ends_parsing", {"--config"}, Args{}, {}},
      {"display_words",
       {"--display", "external"},
       with([](Args& a) { a.display = DisplaySelection::external; }),
       {}},
      {"display_main", {"--display", "main"}, with([](Args& a) { a.display = DisplaySelection::main; }), {}},
      {"display_wrong_case_is_consumed",
       {"--display", "External", "--windowed"},
       with([](Args& a) { a.windowed = true; }),
       {kInvalidDisplay}},
      {"display_bad_after_good",
       {"--display", "main", "--display", "left"},
       Args{},
       {kInvalidDisplay}},
      {"display_last", {"--windowed", "--display"}, with([](Args& a) { a.windowed = true; }), {kInvalidDisplay}},
      {"unknown_words_skipped_one_at_a_time",
       {"-psn_0_1", "extra", "--profile", "x"},
       with([](Args& a) { a.profile = "x"; }),
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh log per case, so wantLog counts only that case's lines.
    std::vector<std::string> log;
    Args args = parseArgs(c.words, [&](const std::string& line) { log.push_back(line); });
    EXPECT_EQ(args, c.want);
    EXPECT_EQ(log, c.wantLog);
  }
}

// Splits at the last colon, so "a:b:6000" keeps "a:b" as host. A port is accepted only as all
// digits with a value up to 65535, leading zeros allowed. "65536", "12ab", "-1" and an empty port
// fall back to 5077. Text with no colon is all host, and ":5078" gives an empty host.
TEST(ParseRemoteTest, SplitsAtTheLastColon) {
  struct Case {
    const char* text;
    std::string host;
    uint16_t port;
  };
  const Case kCases[] = {
      {"127.0.0.1:5077", "127.0.0.1", 5077},
      {"example.local:9000", "example.local", 9000},
      {"hostonly", "hostonly", 5077},
      {"host:", "host", 5077},
      {"host:65535", "host", 65535},
      {"host:65536", "host", 5077},
      {"host:99999999999", "host", 5077},
      // Leading zeros are part of the decimal number, however many there are.
      {"h:000080", "h", 80},
      {"h:0000000000065535", "h", 65535},
      {"h:00000000000065536", "h", 5077},
      {"host:12ab", "host", 5077},
      {"host:-1", "host", 5077},
      {"a:b:6000", "a:b", 6000},
      {"::1:7000", "::1", 7000},
      {":5078", "", 5078},
      {"", "", 5077},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EngineAddress address = parseRemote(c.text);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

// Only "~" alone or "~/" expands to HOME. "~other/x" is treated as relative and joined to the
// base, and absolute paths are kept as given.
TEST(ResolvePathTest, ExpandsTildeAndKeepsAbsolutePaths) {
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(resolvePath("~/cal.json", "/base"), fs::path("/home/u/cal.json"));
  EXPECT_EQ(resolvePath("~", "/base"), fs::path("/home/u"));
  EXPECT_EQ(resolvePath("/abs/cal.json", "/base"), fs::path("/abs/cal.json"));
  EXPECT_EQ(resolvePath("rel/cal.json", "/base"), fs::path("/base/rel/cal.json"));
  EXPECT_EQ(resolvePath("~other/x", "/base"), fs::path("/base/~other/x"));
}

// When HOME is unset or empty, "~" resolves to the home directory recorded for the current user id
// in the password database.
TEST(ResolvePathTest, WithoutHomeTheTildeIsTheUsersHomeFromThePasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // An empty optional stands for HOME unset and "" for HOME set but empty; both must take the same
  // fallback.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    ScopedEnv home("HOME", value);
    EXPECT_EQ(resolvePath("~/cal.json", "/base"), fs::path(entry->pw_dir) / "cal.json");
  }
}

// Search order: the explicit file, then config.json in the executable folder, then config.json in
// the working folder. The first file that parses as a JSON object wins and is logged as "loaded
// config <path>". Non-string fields are dropped, and folder is the winning file's folder.
TEST(LoadConfigTest, FirstReadableObjectWins) {
  TestFolder folder;
  const fs::path exe = folder.path() / "exe";
  const fs::path cwd = folder.path() / "cwd";
  fs::create_directories(exe);
  fs::create_directories(cwd);
  // An array is valid JSON but not an object, so the executable folder's file is skipped and the
  // working folder's one is used.
  writeFile(exe / "config.json", R"(["not", "an", "object"])");
  writeFile(cwd / "config.json", R"({"remote": "10.0.0.1:1", "calibration": 7, "other": true})");
  std::vector<std::string> log;
  auto sink = [&](const std::string& line) { log.push_back(line); };

  std::optional<LoadedConfig> config = loadConfig(std::nullopt, exe, cwd, sink);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->remote, "10.0.0.1:1");
  EXPECT_EQ(config->calibration, std::nullopt);  // not a text
  EXPECT_EQ(config->folder, cwd);
  EXPECT_EQ(log, std::vector<std::string>{"loaded config " + (cwd / "config.json").string()});

  // The explicit file comes first; one that is not JSON is skipped.
  writeFile(folder.path() / "bad.json", "{nope");
  // Now the executable folder holds an object, so after the unparseable explicit file it wins
  // before the working folder is reached.
  writeFile(exe / "config.json", R"({"calibration": "c.json"})");
  log.clear();
  config = loadConfig((folder.path() / "bad.json").string(), exe, cwd, sink);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->remote, std::nullopt);
  EXPECT_EQ(config->calibration, "c.json");
  EXPECT_EQ(config->folder, exe);

  writeFile(folder.path() / "mine.json", R"({"remote": "x:2"})");
  // A parseable explicit file wins over both folders, and its own folder becomes the base.
  config = loadConfig((folder.path() / "mine.json").string(), exe, cwd, sink);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->remote, "x:2");
  EXPECT_EQ(config->folder, folder.path());

  // A folder named config.json is not a file.
  TestFolder empty;
  // With no executable folder, only the working folder is searched, and a directory there named
  // config.json counts as no file.
  fs::create_directories(empty.path() / "config.json");
  EXPECT_FALSE(loadConfig(std::nullopt, std::nullopt, empty.path(), sink));
}

TEST(PlanCalibrationTest, ChoosesAddressAndFiles) {
  const fs::path store = "/store/Kelvo/gaze";
  LoadedConfig config{"cfg-host:6000", "cal/from_config.json", "/cfgdir"};
  LoadedConfig configWithoutRemote{std::nullopt, std::nullopt, "/cfgdir"};
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::optional<LoadedConfig> config;
    EngineAddress engine;
    fs::path calibration;
    fs::path storage;
  };
  const Case kCases[] = {
      {"defaults", {}, std::nullopt, {"127.0.0.1", 5077}, store / "remote_calibration.json", store},
      {"option_beats_config",
       {"--remote", "opt:7000"},
       config,
       {"opt", 7000},
       "/cfgdir/cal/from_config.json",
       "/cfgdir/cal"},
      {"config_without_remote", {}, configWithoutRemote, {"127.0.0.1", 5077}, store / "remote_calibration.json",
       store},
      {"relative_calibration_against_config_folder",
       {"--calibration", "mine.json"},
       config,
       {"cfg-host", 6000},
       "/cfgdir/mine.json",
       "/cfgdir"},
      {"relative_calibration_against_store", {"--calibration", "mine.json"}, std::nullopt, {"127.0.0.1", 5077},
       store / "mine.json", store},
      {"profile_name_unchanged", {"--profile", "desk"}, config, {"cfg-host", 6000}, "/cfgdir/calibration_desk.json",
       "/cfgdir"},
      {"calibration_beats_profile",
       {"--profile", "desk", "--calibration", "/abs/c.json"},
       config,
       {"cfg-host", 6000},
       "/abs/c.json",
       "/abs"},
      {"storage_directory_relative",
       {"--calibration-directory", "saved"},
       std::nullopt,
       {"127.0.0.1", 5077},
       store / "remote_calibration.json",
       store / "saved"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Display-word logging is irrelevant here, so the sink discards lines.
    Args args = parseArgs(c.words, [](const std::string&) {});
    CalibrationPlan plan = planCalibration(args, c.config, store);
    EXPECT_EQ(plan.engine, c.engine);
    EXPECT_EQ(plan.calibrationPath, c.calibration);
    EXPECT_EQ(plan.storageDirectory, c.storage);
    EXPECT_EQ(plan.baseDir, c.config ? c.config->folder : store);
  }
}

}  // namespace
}  // namespace orvant
