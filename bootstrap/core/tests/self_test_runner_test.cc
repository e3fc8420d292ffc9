/*
 * Tests SelfTestRunner in two parts. First, its static helpers parseSummary and tail are checked
 * against tables of outputs. Then whole runs use small shell scripts, written into a temporary
 * folder and executed as the engine, to cover missing or unstartable engines, the arguments and
 * environment each release engine receives, how exit codes, summaries and signals turn into a
 * result, deadlines enforced by SIGTERM and then SIGKILL, heavy output, and a background process
 * left holding the output pipe. The BrevixSelfTest fixture stages a coreml release from the
 * bundle's resources through ModelStore's verify, expandArchives and writeReleaseJSON, in that
 * order, and then runs the bundled engine on it.
 */
#include "bootstrap/core/self_test_runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootstrap/core/model_store.h"
#include "bootstrap/core/tests/delivery_test_support.h"
#include "testing/support/test_support.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using delivery_testing::readFile;
using delivery_testing::TemporaryFolder;
using delivery_testing::writeFile;

// The deadline of the runs whose point is not the deadline: far longer than
// any stand-in engine here needs, also under the sanitizers on a busy machine.
constexpr double kAmpleTimeout = 30;

// A shell script standing in for an engine.
fs::path writeEngine(const fs::path& path, const std::string& body) {
  // The shebang line makes the system run the body with /bin/sh when the file is executed
  // directly.
  writeFile(path, "#!/bin/sh\n" + body + "\n");
  // Without the owner execute bit the runner reports the engine as missing, which MissingEngines
  // checks with a read-write-only file.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

// Runs the call and returns the SelfTestError it throws; any other exception escapes to gtest, and
// a call that returns normally records a failure and still returns a launchFailed error so the
// caller's comparison has a value.
template <typename Call>
SelfTestError selfTestErrorOf(Call&& call) {
  try {
    call();
  } catch (const SelfTestError& error) {
    return error;
  }
  ADD_FAILURE() << "no SelfTestError";
  return SelfTestError::launchFailed("none");
}

// Only a line that begins with a JSON object whose type is the string selftest counts, and the
// last such line wins; anything else (a leading space, another type, a non-string type, broken
// JSON, an array) is skipped, and no match gives an empty object.
TEST(SelfTestRunnerStaticTest, ParseSummary) {
  struct Case {
    const char* name;
    std::string output;
    Json expected;
  };
  const Case kCases[] = {
      {"none", "hello\nworld\n", Json::object()},
      {"followed_by_log_lines", "{\"type\":\"selftest\",\"result\":\"PASS\"}\nlog 1\nlog 2\n",
       {{"type", "selftest"}, {"result", "PASS"}}},
      {"later_summary_wins",
       "{\"type\":\"selftest\",\"result\":\"FAIL\"}\n{\"type\":\"selftest\",\"result\":\"PASS\",\"n\":2}\n",
       {{"type", "selftest"}, {"result", "PASS"}, {"n", 2}}},
      {"leading_blank_not_recognised", " {\"type\":\"selftest\",\"result\":\"PASS\"}\n", Json::object()},
      {"other_type_skipped", "{\"type\":\"selftest\",\"result\":\"A\"}\n{\"type\":\"status\"}\n",
       {{"type", "selftest"}, {"result", "A"}}},
      {"type_not_string", "{\"type\":1}\n", Json::object()},
      {"broken_json_skipped", "{\"type\":\"selftest\",\"result\":\"B\"}\n{\"type\":\"selftest\"\n",
       {{"type", "selftest"}, {"result", "B"}}},
      {"array_line", "[1]\n", Json::object()},
      {"empty", "", Json::object()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SelfTestRunner::parseSummary(c.output), c.expected);
  }
}

TEST(SelfTestRunnerStaticTest, Tail) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string output;
    std::size_t lines;
    std::string expected;
  };
  const Case kCases[] = {
      {"two_lines_and_final_feed", "a\nb\n", 8, "a\nb"},
      {"twenty_lines_keep_seven", twenty, 8,
       "line 14\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20"},
      {"no_final_feed", "x\ny\nz", 2, "y\nz"},
      {"zero_lines", "a\nb", 0, ""},
      {"trimmed", "  \n\ta b \n\n", 8, "a b"},
      {"empty", "", 8, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SelfTestRunner::tail(c.output, c.lines), c.expected);
  }
}

// Each test gets its own TemporaryFolder; scripts go under engines, and the resources and staged
// paths are only named here, never created.
class SelfTestRunnerTest : public ::testing::Test {
 protected:
  fs::path engine(const std::string& name, const std::string& body) {
    return writeEngine(folder_.path() / "engines" / name, body);
  }
  SelfTestRunner runner(const fs::path& engine, double timeout = kAmpleTimeout) {
    // The same script is passed as both the ONNX engine and the native engine, so a run reaches it
    // whichever ReleaseEngine the case asks for.
    return SelfTestRunner(engine, folder_.path() / "resources", engine, timeout);
  }
  fs::path staged() const { return folder_.path() / "staged"; }

  TemporaryFolder folder_;
};

TEST_F(SelfTestRunnerTest, MissingEngines) {
  const fs::path resources = folder_.path() / "resources";
  // No native engine is given, so a coreml run fails as engineMissing naming brevix under the
  // resources folder, while an onnx run names the ONNX engine path, which does not exist.
  SelfTestRunner withoutNative(folder_.path() / "onnx-engine", resources, std::nullopt, kAmpleTimeout);
  EXPECT_EQ(selfTestErrorOf([&] { withoutNative.run(staged(), "r1", ReleaseEngine::coreml, "fixtures"); }),
            SelfTestError::engineMissing((resources / "brevix").string()));
  EXPECT_EQ(selfTestErrorOf([&] { withoutNative.run(staged(), "r1", ReleaseEngine::onnx, "fixtures"); })
                .description(),
            "找不到推理引擎：" + (folder_.path() / "onnx-engine").string());

  const fs::path notExecutable = folder_.path() / "plain-file";
  writeFile(notExecutable, "#!/bin/sh\nexit 0\n");
  fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(selfTestErrorOf([&] { runner(notExecutable).run(staged(), "r1", ReleaseEngine::onnx, "fixtures"); }),
            SelfTestError::engineMissing(notExecutable.string()));
  // A folder in place of the engine also counts as missing.
  EXPECT_EQ(selfTestErrorOf([&] { runner(folder_.path()).run(staged(), "r1", ReleaseEngine::onnx, "fixtures"); })
                .kind(),
            SelfTestError::Kind::engineMissing);

  // An executable file the system refuses to start.
  const fs::path badInterpreter = engine("bad", "");
  // The script is rewritten so its shebang names an interpreter that does not exist; the file
  // stays executable, so the failure comes at launch rather than from the missing check.
  writeFile(badInterpreter, "#!/no/such/interpreter\n");
  const SelfTestError launch =
      selfTestErrorOf([&] { runner(badInterpreter).run(staged(), "r1", ReleaseEngine::onnx, "fixtures"); });
  EXPECT_EQ(launch.kind(), SelfTestError::Kind::launchFailed);
  EXPECT_TRUE(launch.description().starts_with("无法启动推理引擎："));
}

TEST_F(SelfTestRunnerTest, PassesTheArgumentsAndEnvironment) {
  // The script prints its argument count, each argument followed by a bar, the two environment
  // variables the runner sets and a passing summary, so the detail shows exactly what the engine
  // received.
  const fs::path echo = engine("echo", R"(echo "count:$#"
for a in "$@"; do printf '%s|' "$a"; done; echo
echo "env:$KELVO_RESOURCES_DIR|$KELVO_MODEL_RELEASE_ID"
echo '{"type":"selftest","result":"PASS"}')");
  const std::string s = staged().string();
  const std::string r = (folder_.path() / "resources").string();
  struct Case {
    const char* name;
    ReleaseEngine engine;
    std::string arguments;
  };
  // onnx gets the encrypted encoder and head, the runtime manifest and the fixture folder, all
  // under the staged folder; coreml gets the resources folder and the compiled model folders
  // instead, with no manifest; each comes to nine arguments.
  const Case kCases[] = {
      {"onnx", ReleaseEngine::onnx,
       "--selftest|--encoder-enc|" + s + "/v25_mptask_encoder.onnx.enc|--gru-head-enc|" + s +
           "/v25_mptask_gru_head.onnx.enc|--runtime-manifest|" + s + "/runtime_manifest.yaml|--fixture-dir|" + s +
           "/fixtures|"},
      {"coreml", ReleaseEngine::coreml,
       "--selftest|--resources|" + r + "|--encoder|" + s + "/v25_mptask_encoder.mlmodelc|--head|" + s +
           "/v25_mptask_gru_head.mlmodelc|--fixture-dir|" + s + "/fixtures|"},
  };
  // Inherited values are replaced.
  ::setenv("KELVO_MODEL_RELEASE_ID", "inherited", 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A trailing separator on the staged folder does not reach the engine.
    const SelfTestResult result =
        SelfTestRunner(echo, r + "/", echo, kAmpleTimeout).run(s + "/", "r42", c.engine, "fixtures");
    EXPECT_TRUE(result.passed);
    EXPECT_EQ(result.exitCode, 0);
    // The resources path reaches the environment without its trailing separator, and the release
    // id r42 replaces the inherited value.
    EXPECT_EQ(result.detail, "count:9\n" + c.arguments + "\nenv:" + r + "|r42\n{\"type\":\"selftest\",\"result\":\"PASS\"}");
  }
  ::unsetenv("KELVO_MODEL_RELEASE_ID");
}

TEST_F(SelfTestRunnerTest, Outcomes) {
  struct Case {
    const char* name;
    std::string body;
    bool passed;
    std::int32_t exitCode;
    std::optional<std::string> error;
    std::string detail;
  };
  // passed needs both exit code 0 and a summary whose result is exactly PASS; error is filled only
  // from a string error field; stderr joins stdout in the detail; output that is not UTF-8 leaves
  // the detail empty; and death by a signal reports the signal number as the exit code.
  const Case kCases[] = {
      {"pass", R"(echo '{"type":"selftest","result":"PASS"}')", true, 0, std::nullopt,
       R"({"type":"selftest","result":"PASS"})"},
      {"pass_in_other_case", R"(echo '{"type":"selftest","result":"pass"}')", false, 0, std::nullopt,
       R"({"type":"selftest","result":"pass"})"},
      {"exit_2_with_pass", R"(echo '{"type":"selftest","result":"PASS"}'; exit 2)", false, 2, std::nullopt,
       R"({"type":"selftest","result":"PASS"})"},
      {"no_summary", "echo working; echo done >&2", false, 0, std::nullopt, "working\ndone"},
      {"error_string", R"(echo '{"type":"selftest","result":"FAIL","error":"drift"}'; exit 1)", false, 1, "drift",
       R"({"type":"selftest","result":"FAIL","error":"drift"})"},
      {"error_number", R"(echo '{"type":"selftest","result":"FAIL","error":3}')", false, 0, std::nullopt,
       R"({"type":"selftest","result":"FAIL","error":3})"},
      {"not_utf8", R"(printf '\377\376 {"type":"selftest","result":"PASS"}\n')", false, 0, std::nullopt, ""},
      {"killed_by_signal", "kill -9 $$", false, 9, std::nullopt, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case writes its own script, named after the case, so no two runs share a file.
    const SelfTestResult result = runner(engine(c.name, c.body)).run(staged(), "r1", ReleaseEngine::onnx, "fixtures");
    EXPECT_EQ(result.passed, c.passed);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.detail, c.detail);
  }
}

TEST_F(SelfTestRunnerTest, AnEnginePastTheLimitIsStopped) {
  struct Case {
    const char* name;
    std::string body;
    std::int32_t exitCode;
  };
  // Neither engine ends on its own. Each writes "started" once it is set (its
  // trap in place), so a run without it met a machine too busy to start the
  // script before the deadline, and the case runs again with twice the time.
  const Case kCases[] = {
      {"sleeps", "echo started\nexec sleep infinity", SIGTERM},
      {"ignores_term", "trap '' TERM\necho started\nsleep infinity", SIGKILL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path program = engine(c.name, c.body);
    // The deadline starts at half a second and doubles on each retry: 0.5, 1, 2, 4, 8 and finally
    // 16 seconds.
    for (double timeout = 0.5;; timeout *= 2) {
      ASSERT_LE(timeout, 16.0) << "the engine never got ready before its deadline";
      const auto start = std::chrono::steady_clock::now();
      const SelfTestResult result = runner(program, timeout).run(staged(), "r1", ReleaseEngine::onnx, "fixtures");
      const auto elapsed = std::chrono::steady_clock::now() - start;
      // An empty detail means the script never printed started, so this timing proves nothing and
      // the run is repeated with more time.
      if (result.detail.empty()) continue;
      EXPECT_FALSE(result.passed);
      EXPECT_EQ(result.exitCode, c.exitCode);
      EXPECT_EQ(result.detail, "started");
      // The engine had its whole time, and one that ignored SIGTERM its
      // whole grace too; the run then ended with it, give or take the load.
      const auto limit = std::chrono::duration<double>(timeout) +
                         (c.exitCode == SIGKILL ? SelfTestRunner::kKillGrace : std::chrono::milliseconds(0));
      EXPECT_GE(elapsed, limit);
      EXPECT_LT(elapsed, limit + SelfTestRunner::kKillGrace + test_support::kDefaultWait);
      break;
    }
  }
}

// To pass, the runner must keep reading while the engine writes and must keep the end of the
// output: the last two lines of the detail must be the summary and the stderr line written after
// it.
TEST_F(SelfTestRunnerTest, AFloodOfOutputNeitherBlocksNorLosesTheEnd) {
  // About 24 MB through the pipe, then the summary and a last log line.
  const fs::path flood = engine("flood", R"(yes 'a fairly long line of engine output' | head -n 600000
echo '{"type":"selftest","result":"PASS"}'
echo finished >&2)");
  const SelfTestResult result = runner(flood).run(staged(), "r1", ReleaseEngine::onnx, "fixtures");
  EXPECT_TRUE(result.passed);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(SelfTestRunner::tail(result.detail, 2), "{\"type\":\"selftest\",\"result\":\"PASS\"}\nfinished");
}

TEST_F(SelfTestRunnerTest, AProcessLeftBehindByTheEngineDoesNotHoldTheRunOpen) {
  // The background process never ends on its own and keeps the output pipe
  // open after the engine ended; the run still ends with the engine, and the
  // process goes with it. Should the run wait for it, the test kills it after
  // a while, so as to fail instead of hang.
  const fs::path pidFile = folder_.path() / "left.pid";
  // The subshell starts sleep in the background, writes its pid and a line feed to the pid file,
  // and ends at once, so the engine itself finishes without waiting for sleep.
  const fs::path leaves = engine("leaves", "(sleep infinity & echo $! > '" + pidFile.string() + "')\n" +
                                               R"(echo '{"type":"selftest","result":"PASS"}')");
  // The run goes on another thread, so this thread can watch it and kill the leftover process if
  // the run stalls.
  auto running = std::async(std::launch::async,
                            [&] { return runner(leaves).run(staged(), "r1", ReleaseEngine::onnx, "fixtures"); });
  std::string left;
  ASSERT_TRUE(test_support::waitUntil([&] {
    left = fs::exists(pidFile) ? readFile(pidFile) : "";
    // The trailing line feed shows that echo finished writing, so stoi reads a whole pid.
    return left.ends_with('\n');
  }));
  const pid_t leftPid = std::stoi(left);
  if (running.wait_for(test_support::kDefaultWait) != std::future_status::ready) {
    ADD_FAILURE() << "the run waited for what the engine left running";
    ::kill(leftPid, SIGKILL);
  }
  EXPECT_TRUE(running.get().passed);
  // The leftover must be gone soon after the run ends; killing it on failure keeps the test from
  // leaving a process behind.
  if (!test_support::waitUntil([&] { return test_support::processGone(leftPid); })) {
    ADD_FAILURE() << "what the engine left running outlived the run";
    ::kill(leftPid, SIGKILL);
  }
}

// The real engine on a staged release made of the bundle's own models and fixture.
class BrevixSelfTest : public ::testing::Test {
 protected:
  // After asserting that the bundled brevix engine exists, stages a coreml release: zips of the
  // two compiled models, the synthetic fixture copied as fixtures and a one-line manifest, which
  // are then described, verified, expanded and recorded through ModelStore.
  void SetUp() override {
    resources_ = delivery_testing::bundleResources();
    ASSERT_TRUE(fs::exists(resources_ / "brevix"));
    ModelStore store(folder_.path() / "support", resources_ / "ditto");
    staging_ = store.makeStagingDirectory("user@example.com");
    const fs::path models = resources_ / "models" / "coreml";
    delivery_testing::writeZipOfFolder(staging_ / "v25_mptask_encoder.mlmodelc.zip",
                                       models / "v25_mptask_encoder.mlmodelc", "v25_mptask_encoder.mlmodelc");
    delivery_testing::writeZipOfFolder(staging_ / "v25_mptask_gru_head.mlmodelc.zip",
                                       models / "v25_mptask_gru_head.mlmodelc", "v25_mptask_gru_head.mlmodelc");
    fs::copy(resources_ / "fixtures" / "selftest_synthetic", staging_ / "fixtures", fs::copy_options::recursive);
    writeFile(staging_ / "runtime_manifest.yaml", "engine: coreml\n");
    const ReleaseDescriptor descriptor =
        delivery_testing::describeFolder(staging_, "r1", "m1", ReleaseEngine::coreml);
    store.verify(descriptor, staging_);
    store.expandArchives(descriptor, staging_);
    store.writeReleaseJSON(descriptor, staging_);
  }

  SelfTestResult run() {
    // The ONNX engine path does not exist, which does not matter here because the release is
    // coreml and runs on the brevix engine from the resources.
    SelfTestRunner runner(folder_.path() / "no-onnx-engine", resources_, resources_ / "brevix", kEngineTimeout);
    return runner.run(staging_, "r1", ReleaseEngine::coreml, "fixtures");
  }

  // Ample for the real engine under the sanitizers on a busy machine, and
  // still within the test's own limit, so that a hung engine fails the test
  // with its output instead of ending it unheard.
  static constexpr double kEngineTimeout = 180;

  TemporaryFolder folder_;
  fs::path resources_;
  fs::path staging_;
};

TEST_F(BrevixSelfTest, PassesOnTheBundlesRelease) {
  const SelfTestResult result = run();
  EXPECT_TRUE(result.passed) << result.detail;
  EXPECT_EQ(result.exitCode, 0);
  const Json summary = SelfTestRunner::parseSummary(result.detail);
  EXPECT_EQ(summary.value("result", ""), "PASS");
}

TEST_F(BrevixSelfTest, FailsWithAWrongExpectedPoint) {
  Json manifest = Json::parse(readFile(staging_ / "fixtures" / "manifest.json"));
  // Moving the expected gaze point makes the engine's check fail; the run then reports exit code 2
  // and a startup_error in its output.
  manifest["expected_gaze_xy"] = {0.05, 0.95};
  writeFile(staging_ / "fixtures" / "manifest.json", manifest.dump());
  const SelfTestResult result = run();
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.detail.find("startup_error"), std::string::npos) << result.detail;
}

}  // namespace
}  // namespace orvant
