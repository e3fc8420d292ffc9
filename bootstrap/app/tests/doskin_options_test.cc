// The command line, the support folder, the service address check, the
// resources folder and the token handover, called in-process.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrap/app/doskin_options.h"
#include "bootstrap/app/token_handover.h"
#include "bootstrap/app/window_display.h"
#include "bootstrap/core/model_store.h"
#include "testing/support/test_support.h"

namespace orvant::doskin {
namespace {

// Each case parses its arguments against its environment and compares the whole Options with the
// wanted one. The environment is read first and arguments then override it.
TEST(ParseOptionsTest, ReadsEnvironmentThenArguments) {
  struct Case {
    const char* name;
    Environment environment;
    std::vector<std::string> arguments;
    Options want;
  };
  // Starts from default Options and applies the change, so each wanted value lists only the fields
  // that differ from the defaults.
  const auto with = [](auto change) {
    Options options;
    change(options);
    return options;
  };
  // A value option takes the next word even if it looks like a flag. A trailing `--email` or
  // `--token-fd` with no value clears what an earlier one set, while other options keep their
  // value. `--token-fd` accepts a sign but drops non-numeric, blank-prefixed or out-of-int-range
  // text (2147483648 is one past the int maximum). Unknown arguments are skipped without consuming
  // the next word.
  const Case kCases[] = {
      {"defaults", {}, {}, Options{}},
      {"environment",
       {{"KELVO_MODEL_SERVICE_URL", "https://env.example.invalid"},
        {"KELVO_RESOURCES_DIR", "/res"},
        {"KELVO_GAZE_APP_VERSION", "1.2"}},
       {},
       with([](Options& o) {
         o.server = "https://env.example.invalid";
         o.resources = "/res";
         o.appVersion = "1.2";
       })},
      {"empty_environment_values_ignored",
       {{"KELVO_RESOURCES_DIR", ""}, {"KELVO_GAZE_APP_VERSION", ""}, {"KELVO_MODEL_SERVICE_URL", ""}},
       {},
       Options{}},
      {"argument_beats_environment",
       {{"KELVO_MODEL_SERVICE_URL", "https://env.invalid"}},
       {"--server", "https://arg.invalid"},
       with([](Options& o) { o.server = "https://arg.invalid"; })},
      {"unreadable_server_keeps_previous",
       {},
       {"--server", "https://a.invalid", "--server", "not a url"},
       with([](Options& o) { o.server = "https://a.invalid"; })},
      {"bare_word_server_is_kept_for_validation",
       {},
       {"--server", "word"},
       with([](Options& o) { o.server = "word"; })},
      {"flags",
       {},
       {"--headless", "--json", "--skip-selftest", "--allow-insecure-service-url"},
       with([](Options& o) {
         // The four flags take no value and only switch their field on.
         o.headless = o.json = o.skipSelfTest = o.allowInsecureService = true;
       })},
      {"paths_as_given",
       {{"HOME", "/home/u"}},
       {"--engine", "~/e", "--native-engine", "rel/brevix", "--resources", "~/r"},
       with([](Options& o) {
         // Engine, native engine and resources paths are kept literally: "~" is not expanded even
         // when HOME is set.
         o.engine = "~/e";
         o.nativeEngine = "rel/brevix";
         o.resources = "~/r";
       })},
      {"tilde_expanded_for_support_and_outbox",
       {{"HOME", "/home/u"}},
       {"--support-dir", "~/s", "--upload-accuracy-outbox", "~"},
       with([](Options& o) {
         // Only the support folder and the outbox expand a leading "~" against HOME; a bare "~"
         // yields HOME itself.
         o.supportDirectory = "/home/u/s";
         o.uploadAccuracyOutbox = "/home/u";
       })},
      {"value_option_takes_next_word",
       {},
       {"--email", "--json"},
       with([](Options& o) { o.email = "--json"; })},
      {"email_last_drops_earlier_address",
       {},
       {"--email", "a@b.cd", "--email"},
       Options{}},
      {"token_fd_last_drops_descriptor", {}, {"--token-fd", "5", "--token-fd"}, Options{}},
      {"other_value_option_last_keeps_value",
       {},
       {"--app-version", "2.0", "--app-version"},
       with([](Options& o) { o.appVersion = "2.0"; })},
      {"server_takes_a_flag_as_its_value",
       {},
       {"--server", "--json"},
       with([](Options& o) { o.server = "--json"; })},
      {"token_fd_signed", {}, {"--token-fd", "+7"}, with([](Options& o) { o.tokenFD = 7; })},
      {"token_fd_negative", {}, {"--token-fd", "-1"}, with([](Options& o) { o.tokenFD = -1; })},
      {"token_fd_not_numeric", {}, {"--token-fd", "5", "--token-fd", "five"}, Options{}},
      {"token_fd_out_of_range", {}, {"--token-fd", "2147483648"}, Options{}},
      {"token_fd_with_blank", {}, {"--token-fd", " 5"}, Options{}},
      {"unknown_argument_skipped", {}, {"--frobnicate", "--json"}, with([](Options& o) { o.json = true; })},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // No case here contains a help flag, so every parse is expected to yield Options.
    const std::optional<Options> got = parseOptions(c.arguments, c.environment);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

// Runs the bundle's launcher script in a bundle of its own with `environment`
// (a service named, no display), a doskin that notes the support folder it
// was handed and answers with a release, and a vantrel that notes its
// arguments; returns the support folder the script gave vantrel (the folder
// of "--accuracy-outbox"), and in `handed` what doskin got as
// KELVO_GAZE_SUPPORT_DIR ("unset" when nothing). Empty when the script
// could not be run.
std::string launcherSupportFolder(const std::filesystem::path& folder,
                                  const std::vector<std::pair<std::string, std::string>>& environment,
                                  std::string& handed) {
  namespace fs = std::filesystem;
  // A bundle layout of its own, plus the two compiled-model folders that the fake doskin's result
  // line points at.
  const fs::path contents = folder / "Orvant.app/Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources");
  fs::create_directories(folder / "models/encoder.mlmodelc");
  fs::create_directories(folder / "models/head.mlmodelc");
  // The launcher script comes from the bundle named by ORVANT_BUNDLE_CONTENTS, so the test needs
  // that variable set.
  fs::copy_file(fs::path(std::getenv("ORVANT_BUNDLE_CONTENTS")) / "Resources/Orvant_launcher.sh",
                contents / "Resources/Orvant_launcher.sh", fs::copy_options::overwrite_existing);
  // Each fake program is a zsh script made executable so the launcher can start it.
  const auto writeProgram = [](const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/zsh\n" << body << "\n";
    fs::permissions(path, static_cast<fs::perms>(0755));
  };
  // `${KELVO_GAZE_SUPPORT_DIR-unset}` substitutes only when the variable is unset, so an empty
  // value is recorded as empty. The script then prints a result line with the coreml paths.
  writeProgram(contents / "MacOS/doskin",
               "print -r -- \"${KELVO_GAZE_SUPPORT_DIR-unset}\" > '" + (folder / "handed").string() + "'\n"
               "print -r -- '{\"type\":\"bootstrap\",\"result\":\"ok\",\"release_id\":\"r1\",\"model_id\":\"m1\","
               "\"engine\":\"coreml\",\"coreml_encoder\":\"" + (folder / "models/encoder.mlmodelc").string() +
               "\",\"coreml_gru_head\":\"" + (folder / "models/head.mlmodelc").string() + "\"}'");
  // `print -l` writes each argument on its own line, so the loop below finds the value that
  // follows "--accuracy-outbox".
  writeProgram(contents / "MacOS/vantrel", "print -r -l -- \"$@\" > '" + (folder / "vantrel").string() + "'");
  // `env -i` starts from an empty environment, so only the listed variables reach the script. The
  // D-Bus and config variables point away from the user's session and into the test folder.
  std::string command = "env -i PATH=/usr/bin:/bin KELVO_MODEL_SERVICE_URL=https://models.invalid "
                        "DBUS_SESSION_BUS_ADDRESS=disabled: XDG_CONFIG_HOME='" + (folder / "config").string() + "'";
  // Each pair is single-quoted so values such as "~/z" or "=ls" reach env unexpanded by the shell.
  for (const auto& [name, value] : environment) command += " '" + name + "=" + value + "'";
  command += " zsh '" + (contents / "Resources/Orvant_launcher.sh").string() + "' 2>/dev/null";
  // Outputs of the previous case are removed so a stale file cannot be read as this case's answer.
  fs::remove(folder / "vantrel");
  fs::remove(folder / "handed");
  // A failing script returns empty, which the caller's starts_with("/") assertion then rejects.
  if (std::system(command.c_str()) != 0) return "";
  std::ifstream handedFile(folder / "handed");
  std::getline(handedFile, handed);
  std::ifstream arguments(folder / "vantrel");
  for (std::string line; std::getline(arguments, line);) {
    // The outbox path's parent is taken as the support folder; a value "/x/y" gives "/x".
    if (line != "--accuracy-outbox") continue;
    std::getline(arguments, line);
    return fs::path(line).parent_path().string();
  }
  // Empty when vantrel was not started or got no outbox argument.
  return "";
}

// The support folder doskin computes (from KELVO_GAZE_SUPPORT_DIR, from
// "--support-dir", or by default in the data folder) is the one the launcher
// script hands every other program: relative forms against the working
// folder, "." and ".." taken away by their names alone, no trailing slash.
TEST(SupportFolderTest, TheLauncherScriptNamesTheFolderDoskinNames) {
  test_support::TemporaryFolder folder;
  // A home written with a trailing slash: "~/z" then reads "home//z".
  const std::string home = (folder.path() / "home").string() + "/";
  const std::string data = (folder.path() / "data").string();
  struct Case {
    std::string name;
    std::optional<std::string> supportDirectory;  // KELVO_GAZE_SUPPORT_DIR
    std::optional<std::string> dataHome;          // XDG_DATA_HOME
  };
  std::vector<Case> cases;
  // Relative forms, dot segments, repeated slashes, root-only paths and tilde forms, each with
  // XDG_DATA_HOME set so the support variable alone must decide.
  for (const char* value : {"orvdata", "a/./b/../c", "../x", "./", "a/", "/abs//y/", "/abs/./y/..", "///", "/..",
                            "~/z", "~", "~//z", "~/../z/", "~root/x", "=ls", "~+/y"}) {
    cases.push_back({std::string("support ") + value, value, data});
  }
  // Support folder unset: the folder derives from the data home, including dot segments and a
  // relative value.
  for (const std::string& value : {data, data + "/link/../other", data + "/./x/", std::string("relative/data")}) {
    cases.push_back({"data " + value, std::nullopt, value});
  }
  // Neither variable set: only HOME decides.
  cases.push_back({"home only", std::nullopt, std::nullopt});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> environment = {{"HOME", home}};
    // The same values twice: as words for the launcher's command and as doskin's Environment map.
    Environment doskinEnvironment = {{"HOME", home}};
    if (c.supportDirectory) {
      environment.emplace_back("KELVO_GAZE_SUPPORT_DIR", *c.supportDirectory);
      doskinEnvironment["KELVO_GAZE_SUPPORT_DIR"] = *c.supportDirectory;
    }
    if (c.dataHome) {
      environment.emplace_back("XDG_DATA_HOME", *c.dataHome);
      doskinEnvironment["XDG_DATA_HOME"] = *c.dataHome;
    }
    std::string handed;
    const std::string script = launcherSupportFolder(folder.path() / "bundle", environment, handed);
    // The script's folder must be absolute; this also catches an empty result from a run that
    // failed.
    ASSERT_TRUE(script.starts_with("/")) << script;
    EXPECT_EQ(ModelStore::defaultSupportDirectory(doskinEnvironment).string(), script);
    if (c.supportDirectory) {
      // doskin gets the script's folder and keeps it as it is.
      EXPECT_EQ(handed, script);
      // Computing again from the folder the script handed over must give the same folder, so
      // doskin does not reshape an already normal path.
      doskinEnvironment["KELVO_GAZE_SUPPORT_DIR"] = handed;
      EXPECT_EQ(ModelStore::defaultSupportDirectory(doskinEnvironment).string(), script);
      // The same value given as `--support-dir`, with only HOME in the environment, must name the
      // same folder.
      const std::optional<Options> options = parseOptions({"--support-dir", *c.supportDirectory}, {{"HOME", home}});
      ASSERT_TRUE(options.has_value() && options->supportDirectory.has_value());
      EXPECT_EQ(options->supportDirectory->string(), script);
    } else {
      // Without KELVO_GAZE_SUPPORT_DIR set, the script does not set one for doskin either.
      EXPECT_EQ(handed, "unset");
    }
  }
}

// A help flag anywhere makes parsing return nothing, even before an unknown argument.
TEST(ParseOptionsTest, HelpStopsParsing) {
  EXPECT_FALSE(parseOptions({"--json", "-h"}, {}).has_value());
  EXPECT_FALSE(parseOptions({"--help", "--bogus"}, {}).has_value());
  // A value option swallows the help flag.
  EXPECT_EQ(parseOptions({"--email", "--help"}, {})->email, "--help");
}

TEST(UsageTextTest, SixLinesIndentedAsDocumented) {
  const std::string usage = usageText();
  EXPECT_EQ(usage,
            "usage: doskin [--json] [--headless --email ADDR]\n"
            "                            [--server URL] [--engine PATH] [--native-engine PATH]\n"
            "                            [--resources DIR] [--support-dir DIR]\n"
            "                            [--app-version V] [--skip-selftest]\n"
            "       doskin --token-fd N   (N >= 3, must be a pipe)\n"
            "       doskin --upload-accuracy-outbox DIR [--server URL]\n");
}

TEST(ValidateServiceURLTest, OnlyHttpsOrLoopbackHttpWithTheFlag) {
  const std::string kHttpRefusal =
      "模型服务地址必须是 https://；http:// 只允许本地回环地址，且必须显式加 --allow-insecure-service-url";
  struct Case {
    const char* name;
    const char* url;
    bool allowInsecure;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"https", "https://models.example.invalid/base", false, std::nullopt},
      {"https_any_case", "HTTPS://models.example.invalid", false, std::nullopt},
      {"http_localhost_without_flag", "http://localhost:8080", false, kHttpRefusal},
      {"http_localhost_with_flag", "http://localhost:8080", true, std::nullopt},
      {"http_loopback_upper_case", "HTTP://LOCALHOST", true, std::nullopt},
      {"http_ipv4_loopback", "http://127.0.0.1:1/x", true, std::nullopt},
      {"http_ipv6_loopback", "http://[::1]:9000", true, std::nullopt},
      {"http_other_host_with_flag", "http://10.0.0.1", true, kHttpRefusal},
      {"http_userinfo_does_not_fool", "http://localhost@evil.invalid/", true, kHttpRefusal},
      {"http_loopback_prefix_does_not_fool", "http://127.0.0.1.evil.invalid/", true, kHttpRefusal},
      {"bare_word", "models", true, "模型服务地址必须是 https://（收到 ://）"},
      {"ftp", "FTP://x.invalid", false, "模型服务地址必须是 https://（收到 ftp://）"},
      {"unreadable", "https://a b", false, "模型服务地址必须是 https://（收到 ://）"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Nothing means accepted; otherwise the refusal message is compared.
    EXPECT_EQ(validateServiceURL(c.url, c.allowInsecure), c.want);
  }
}

// With no platform named, DISPLAY is required, unless XDG_SESSION_TYPE is wayland, where either
// display variable will do. QT_QPA_PLATFORM overrides this with a ";"-separated list tried in
// order. offscreen needs no display. The message names each variable the tried platforms lacked.
TEST(MissingDisplayReasonTest, FollowsQtsChoiceOfPlatform) {
  struct Case {
    const char* name;
    Environment environment;
    std::optional<std::string> want;
  };
  const std::string x11 = "no display for the window (DISPLAY not set); running headless";
  const std::string wayland = "no display for the window (WAYLAND_DISPLAY not set); running headless";
  const std::string both = "no display for the window (DISPLAY and WAYLAND_DISPLAY not set); running headless";
  const Case kCases[] = {
      {"nothing_set", {}, x11},
      {"x11_display", {{"DISPLAY", ":0"}}, std::nullopt},
      {"empty_display", {{"DISPLAY", ""}}, x11},
      {"wayland_display_alone_is_not_tried_outside_a_wayland_session", {{"WAYLAND_DISPLAY", "wayland-0"}}, x11},
      {"wayland_session", {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}}, std::nullopt},
      {"wayland_session_falls_back_to_x11", {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, std::nullopt},
      {"wayland_session_without_either", {{"XDG_SESSION_TYPE", "wayland"}}, both},
      {"offscreen", {{"QT_QPA_PLATFORM", "offscreen"}}, std::nullopt},
      {"offscreen_with_settings", {{"QT_QPA_PLATFORM", "offscreen:size=800x600"}}, std::nullopt},
      {"xcb_named", {{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "wayland-0"}}, x11},
      {"wayland_named", {{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":0"}}, wayland},
      {"list_reaches_a_usable_one", {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":0"}}, std::nullopt},
      {"list_of_unusable_ones", {{"QT_QPA_PLATFORM", "wayland-egl;xcb"}}, both},
      {"empty_entries_only", {{"QT_QPA_PLATFORM", ";"}}, x11},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(missingDisplayReason(c.environment), c.want);
  }
}

// A program inside a folder named exactly "MacOS" gets the sibling "Resources" folder; any other
// program gets its own folder.
TEST(DefaultResourcesTest, ResourcesBesideMacOSElseTheProgramFolder) {
  const std::filesystem::path root = std::filesystem::path(testing::TempDir()) / "doskin_resources_test";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "App.app/Contents/MacOS");
  std::filesystem::create_directories(root / "tools");
  std::filesystem::create_directories(root / "macos");
  for (const char* file : {"App.app/Contents/MacOS/doskin", "tools/doskin", "macos/doskin"}) {
    // Empty files are enough, since only the paths are examined.
    std::ofstream(root / file) << "";
  }
  std::filesystem::create_symlink(root / "App.app/Contents/MacOS/doskin", root / "tools/link");
  EXPECT_EQ(defaultResources((root / "App.app/Contents/MacOS/doskin").string()), root / "App.app/Contents/Resources");
  EXPECT_EQ(defaultResources((root / "tools/doskin").string()), root / "tools");
  // The name's case matters, and symbolic links are followed to the program.
  EXPECT_EQ(defaultResources((root / "macos/doskin").string()), root / "macos");
  EXPECT_EQ(defaultResources((root / "tools/link").string()), root / "App.app/Contents/Resources");
  std::filesystem::remove_all(root);
}

// Runs the handover with the token store's contents and returns the status.
class TokenHandoverTest : public ::testing::Test {
 protected:
  // The token holds a non-ASCII character, to show its UTF-8 bytes are written unchanged.
  InMemoryModelAccessTokenStore stored{ModelAccessToken{"tok-Ω-123", "a@b.cd", "a***@b.cd", std::nullopt}};
};

TEST_F(TokenHandoverTest, RefusesDescriptorsThatAreNotAPipeOrSocket) {
  const std::filesystem::path file = std::filesystem::path(testing::TempDir()) / "handover_regular_file";
  // A regular file on a descriptor of 3 or more: valid, but neither a pipe nor a socket.
  const int regular = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(regular, 3);
  // Both ends are closed at once, leaving descriptor numbers that name nothing open.
  int closedFds[2];
  ASSERT_EQ(::pipe(closedFds), 0);
  ::close(closedFds[0]);
  ::close(closedFds[1]);
  // The cases are negative, below 3 (standard output), closed, and a regular file; each is refused
  // with the same status.
  EXPECT_EQ(runTokenHandover(-1, stored), kHandoverBadDescriptor);
  EXPECT_EQ(runTokenHandover(1, stored), kHandoverBadDescriptor);
  EXPECT_EQ(runTokenHandover(closedFds[0], stored), kHandoverBadDescriptor);
  EXPECT_EQ(runTokenHandover(regular, stored), kHandoverBadDescriptor);
  ::close(regular);
  // The file stays empty, so the refusal came before any write.
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST_F(TokenHandoverTest, WritesExactlyTheTokenIntoAPipeAndASocket) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(runTokenHandover(fds[1], stored), kHandoverWritten);
  char buffer[64] = {};
  // The reader gets exactly the token's bytes, with no line feed.
  const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), "tok-Ω-123");
  // Read returning 0 means end of file; the test never closes fds[1], so the handover closed it.
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 0) << "the writing end must be closed";
  ::close(fds[0]);

  int pair[2];
  // A Unix stream socket is accepted as well as a pipe.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(runTokenHandover(pair[1], stored), kHandoverWritten);
  const ssize_t fromSocket = ::read(pair[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, fromSocket > 0 ? fromSocket : 0), "tok-Ω-123");
  ::close(pair[0]);
}

// Writing into a pipe with no reader raises SIGPIPE; the handover must report a bad descriptor
// instead.
TEST_F(TokenHandoverTest, ClosedReadingEndFailsWithoutSigpipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // With SIGPIPE's default action the process would die here.
  EXPECT_EQ(runTokenHandover(fds[1], stored), kHandoverBadDescriptor);
  // Checks the signal was not merely blocked and left pending for later delivery.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE left pending";
}

TEST_F(TokenHandoverTest, NoTokenOrEmptyToken) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  InMemoryModelAccessTokenStore empty;
  // An absent token and an empty token both report no token.
  EXPECT_EQ(runTokenHandover(fds[1], empty), kHandoverNoToken);
  InMemoryModelAccessTokenStore blank(ModelAccessToken{"", "a@b.cd", "a***@b.cd", std::nullopt});
  EXPECT_EQ(runTokenHandover(fds[1], blank), kHandoverNoToken);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace orvant::doskin
