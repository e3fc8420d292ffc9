// The texts the front-end derives from states: the headless log lines, the
// result line and the window's screens.
#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootstrap/app/bootstrap_screen.h"
#include "bootstrap/app/headless_presenter.h"
#include "bootstrap/app/result_line.h"

namespace orvant::doskin {
namespace {

using Kind = BootstrapFailure::Kind;

// Ready summary with an offline-fallback origin and needsCalibration set. Its release id, masked
// address, directory and calibration path reappear verbatim in the expected headless line, result
// line and ready screen below, so changing a field here changes several tests.
ReadySummary sampleReady() {
  ReadySummary summary;
  summary.release.email = "a@b.cd";
  summary.release.releaseId = "r2";
  summary.release.modelId = "m1";
  summary.release.engine = ReleaseEngine::coreml;
  summary.release.directory = "/s/models/a@b.cd/r2";
  summary.origin = ReadySummary::Origin::offlineFallback;
  summary.maskedEmail = "a***@b.cd";
  summary.calibrationPath = "/s/calibrations/calibration_m1_r2.json";
  summary.needsCalibration = true;
  return summary;
}

// Table of every state kind against its single headless line. The NeedsEmail payload does not
// appear in its line. A failure shows its kind's raw value in brackets and its message, but never
// its detail.
TEST(HeadlessPresenterTest, OneLinePerState) {
  struct Case {
    const char* name;
    BootstrapState state;
    std::string want;
  };
  // Download rows print the file role's raw value, the index over the total and the fraction as a
  // whole percent: 0.424 gives 42% and 1.0 gives 100%. The ready row shows the release id and the
  // origin's raw value.
  const Case kCases[] = {
      {"needs_email", BootstrapState::NeedsEmail{"ignored"}, "需要输入受邀邮箱"},
      {"claiming", BootstrapState::Claiming{"a***@b.cd"}, "领取模型凭证 a***@b.cd …"},
      {"checking", BootstrapState::CheckingForUpdates{"a***@b.cd"}, "检查模型更新 a***@b.cd …"},
      {"download_start", BootstrapState::Downloading{ReleaseFileRole::coremlEncoderArchive, 3, 9, 0.0},
       "下载 coreml_encoder_archive (3/9) 0%"},
      {"download_partial", BootstrapState::Downloading{ReleaseFileRole::fixtureLandmarks, 1, 9, 0.424},
       "下载 fixture_landmarks (1/9) 42%"},
      {"download_complete", BootstrapState::Downloading{ReleaseFileRole::encoder, 9, 9, 1.0},
       "下载 encoder (9/9) 100%"},
      {"activating", BootstrapState::Activating{"r2"}, "激活版本 r2 …"},
      {"verifying", BootstrapState::Verifying{}, "校验文件大小与 SHA-256 …"},
      {"self_testing", BootstrapState::SelfTesting{}, "引擎自检 …"},
      {"ready", sampleReady(), "就绪：release r2 (offline_fallback)"},
      {"failed", BootstrapFailure{Kind::network, "无法连接", "detail is not printed"}, "失败 [network] 无法连接"},
  };
  // SCOPED_TRACE tags any failed expectation with the row's name, so a mismatch points at its
  // case.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(headlessLine(c.state), c.want);
  }
}

// A presenter given an address returns it to the first prompt only. That first call writes
// nothing. Every later prompt gets nullopt, even one flagged for retry, and writes its text behind
// the "[bootstrap] " prefix; an empty text still yields a prefixed, empty line.
TEST(HeadlessPresenterTest, HandsOutTheAddressOnce) {
  HeadlessPresenter presenter("a@b.cd");
  // Everything written to stderr is collected until GetCapturedStderr, so the exact comparison
  // below also rules out any extra output.
  testing::internal::CaptureStderr();
  EXPECT_EQ(presenter.requestEmail(EmailPrompt{}), "a@b.cd");
  EXPECT_EQ(presenter.requestEmail(EmailPrompt{"请输入完整的邮箱地址。", true}), std::nullopt);
  EXPECT_EQ(presenter.requestEmail(EmailPrompt{"", true}), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[bootstrap] 请输入完整的邮箱地址。\n"
            "[bootstrap] \n");
  // Without an address, even the first prompt already gets nullopt.
  HeadlessPresenter without(std::nullopt);
  EXPECT_EQ(without.requestEmail(EmailPrompt{}), std::nullopt);
}

// Service text (a masked address, an error code, a warning) must not forge a
// "[bootstrap] " line of its own, which the launcher would read as the cause
// of a failure, nor hide or reorder what the reader sees.
TEST(HeadlessPresenterTest, OutsideTextStaysOnItsOwnLineAndVisible) {
  // The forged text holds a line feed followed by a fake prefixed ready line, a carriage return
  // and more control bytes, then an embedded NUL. The NUL is appended as a char because a string
  // literal would end there.
  const std::string forged = std::string("x\n[bootstrap] 就绪：release r9 (cached)\r\x1b[2J\xe2\x80\xae") + '\0' + "end";
  struct Case {
    const char* name;
    BootstrapState state;
  };
  const Case kCases[] = {
      {"masked_email", BootstrapState::CheckingForUpdates{forged}},
      {"failure_message", BootstrapFailure{Kind::network, "无法连接模型服务：" + forged, std::nullopt}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh presenter and a fresh capture per case, so the counts below cover exactly one state
    // line plus one prompt line.
    HeadlessPresenter presenter(std::nullopt);
    testing::internal::CaptureStderr();
    presenter.present(c.state);
    presenter.requestEmail(EmailPrompt{forged, true});
    const std::string log = testing::internal::GetCapturedStderr();
    // Two line feeds: one ending the state's line and one ending the prompt's. Every line feed
    // inside the forged text must therefore have been escaped.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_EQ(log.find("\n[bootstrap] 就绪"), std::string::npos) << log;
    // std::max with strlen turns the "\0" entry into a one-byte string holding NUL. An empty
    // string would always be found at position 0.
    for (const char* hidden : {"\r", "\x1b", "\xe2\x80\xae", "\0"}) {
      EXPECT_EQ(log.find(std::string(hidden, std::max<std::size_t>(1, std::strlen(hidden)))), std::string::npos);
    }
    // The escaped line feed must be present, so the outside text is shown rather than silently
    // dropped.
    EXPECT_NE(log.find("\\n[bootstrap]"), std::string::npos) << "the line feed is shown, escaped";
  }
}

// Covers every failure kind: its raw value, whether it is recoverable, and the rule that only
// tokenRejected returns to email entry.
TEST(BootstrapFailureTest, KindsValuesAndRecoverability) {
  struct Case {
    Kind kind;
    const char* raw;
    bool recoverable;
  };
  const Case kCases[] = {
      {Kind::claimRefused, "claim_refused", true},
      {Kind::alreadyClaimed, "already_claimed", false},
      {Kind::modelNotReady, "model_not_ready", true},
      {Kind::releaseNotRegistered, "release_not_registered", true},
      {Kind::releaseBroken, "release_broken", false},
      {Kind::tokenRejected, "token_rejected", true},
      {Kind::accountDisabled, "account_disabled", false},
      {Kind::network, "network", true},
      {Kind::downloadFailed, "download_failed", true},
      {Kind::verificationFailed, "verification_failed", true},
      {Kind::selfTestFailed, "self_test_failed", true},
      {Kind::appUpdateRequired, "app_update_required", false},
      {Kind::storageFailed, "storage_failed", true},
      {Kind::cancelled, "cancelled", false},
      {Kind::engineMissing, "engine_missing", false},
  };
  // ASSERT rather than EXPECT: if a kind is added to kAllBootstrapFailureKinds without a row here,
  // the test stops before checking a partial table.
  ASSERT_EQ(std::size(kCases), kAllBootstrapFailureKinds.size());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    const BootstrapFailure failure{c.kind, "m", std::nullopt};
    EXPECT_EQ(rawValue(c.kind), c.raw);
    EXPECT_EQ(failure.recoverable(), c.recoverable);
    EXPECT_EQ(failure.returnsToEmail(), c.kind == Kind::tokenRejected);
  }
}

// The result line is one line of JSON. Forward slashes are written as "\/" and non-ASCII text
// stays raw UTF-8. Parsing it back must give exactly the expected object.
TEST(ResultLineTest, ReadyCarriesEveryPathAndEscapesSlashes) {
  ReadySummary summary = sampleReady();
  summary.release.previousReleaseId = "r1";
  summary.warning = "新模型还在发布中，本次继续使用当前版本。";
  const std::optional<std::string> line = resultLine(summary);
  ASSERT_TRUE(line.has_value());
  // Searches the raw text, because parsing would undo the slash escaping this checks.
  EXPECT_NE(line->find(R"("release_dir":"\/s\/models\/a@b.cd\/r2")"), std::string::npos) << *line;
  EXPECT_NE(line->find("新模型还在发布中"), std::string::npos) << "non-ASCII stays UTF-8";
  EXPECT_EQ(line->find('\n'), std::string::npos);
  const nlohmann::json object = nlohmann::json::parse(*line);
  // Expected object: profile joins model id and release id with "+", giving m1+r2. The file paths
  // sit under the release directory with fixed names. previous_release_id and warning appear only
  // because they were set above.
  const nlohmann::json want = {
      {"type", "bootstrap"},
      {"result", "ok"},
      {"origin", "offline_fallback"},
      {"masked_email", "a***@b.cd"},
      {"release_id", "r2"},
      {"model_id", "m1"},
      {"profile", "m1+r2"},
      {"release_dir", "/s/models/a@b.cd/r2"},
      {"engine", "coreml"},
      {"encoder_enc", "/s/models/a@b.cd/r2/v25_mptask_encoder.onnx.enc"},
      {"gru_head_enc", "/s/models/a@b.cd/r2/v25_mptask_gru_head.onnx.enc"},
      {"coreml_encoder", "/s/models/a@b.cd/r2/v25_mptask_encoder.mlmodelc"},
      {"coreml_gru_head", "/s/models/a@b.cd/r2/v25_mptask_gru_head.mlmodelc"},
      {"runtime_manifest", "/s/models/a@b.cd/r2/runtime_manifest.yaml"},
      {"fixture_dir", "/s/models/a@b.cd/r2/fixtures"},
      {"calibration_path", "/s/calibrations/calibration_m1_r2.json"},
      {"needs_calibration", true},
      {"previous_release_id", "r1"},
      {"warning", "新模型还在发布中，本次继续使用当前版本。"},
  };
  // Comparing parsed objects ignores key order, which is why order is checked separately.
  EXPECT_EQ(object, want);
  // Keys come sorted.
  EXPECT_EQ(line->rfind(R"({"calibration_path":)", 0), 0u);
  EXPECT_EQ(exitStatus(summary), 0);
}

// A failure carries kind, message, detail (an empty string when absent) and recoverable. A state
// that is neither ready nor failed yields kind "incomplete" with neither field. Exit status is 1
// for network and incomplete and 3 for cancelled.
TEST(ResultLineTest, FailuresAndIncompleteStates) {
  struct Case {
    const char* name;
    BootstrapState state;
    nlohmann::json want;
    int status;
  };
  const Case kCases[] = {
      {"network",
       BootstrapFailure{Kind::network, "无法连接模型服务", "timeout"},
       {{"type", "bootstrap"}, {"result", "error"}, {"kind", "network"}, {"message", "无法连接模型服务"},
        {"detail", "timeout"}, {"recoverable", true}},
       1},
      {"cancelled",
       BootstrapFailure{Kind::cancelled, "已取消", std::nullopt},
       {{"type", "bootstrap"}, {"result", "error"}, {"kind", "cancelled"}, {"message", "已取消"}, {"detail", ""},
        {"recoverable", false}},
       3},
      {"incomplete",
       BootstrapState::Verifying{},
       {{"type", "bootstrap"}, {"result", "error"}, {"kind", "incomplete"}, {"message", "bootstrap 未走到终态"}},
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> line = resultLine(c.state);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(nlohmann::json::parse(*line), c.want);
    EXPECT_EQ(exitStatus(c.state), c.status);
  }
  // Text that is not UTF-8 cannot be serialised: no line at all.
  EXPECT_FALSE(resultLine(BootstrapFailure{Kind::network, "bad \xff byte", std::nullopt}).has_value());
}

// Working states fill only title, body and progress; every note, the email field and both buttons
// stay hidden. Only Downloading is determinate: file 2 of 4 at fraction 1.0 gives 0.5, and an
// index of 5 over 4 is held at 1.0 while the body still shows 5 / 4.
TEST(BootstrapScreenTest, WorkingStatesAndDownloadBar) {
  struct Case {
    const char* name;
    BootstrapState state;
    std::string title;
    std::string body;
    BootstrapScreen::Progress progress;
    double value;
  };
  using P = BootstrapScreen::Progress;
  const Case kCases[] = {
      {"claiming", BootstrapState::Claiming{"a***@b.cd"}, "正在领取", "为 a***@b.cd 领取模型凭证…", P::indeterminate, 0},
      {"checking", BootstrapState::CheckingForUpdates{"a***@b.cd"}, "检查更新", "正在确认 a***@b.cd 的最新模型…",
       P::indeterminate, 0},
      {"second_of_four_done", BootstrapState::Downloading{ReleaseFileRole::gruHead, 2, 4, 1.0}, "正在下载专属模型",
       "gru_head（第 2 / 4 个文件）", P::determinate, 0.5},
      {"never_above_one", BootstrapState::Downloading{ReleaseFileRole::gruHead, 5, 4, 1.0}, "正在下载专属模型",
       "gru_head（第 5 / 4 个文件）", P::determinate, 1.0},
      {"activating", BootstrapState::Activating{"r2"}, "启用新模型", "版本 r2", P::indeterminate, 0},
      {"verifying", BootstrapState::Verifying{}, "校验文件", "核对每个文件的大小与 SHA-256…", P::indeterminate, 0},
      {"self_testing", BootstrapState::SelfTesting{}, "自检", "用刚下载的模型跑一次离线自检…", P::indeterminate, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const BootstrapScreen screen = screenFor(c.state);
    EXPECT_EQ(screen.title, c.title);
    EXPECT_EQ(screen.body, c.body);
    EXPECT_EQ(screen.progress, c.progress);
    EXPECT_DOUBLE_EQ(screen.progressValue, c.value);
    EXPECT_FALSE(screen.noteVisible);
    EXPECT_FALSE(screen.emailVisible);
    EXPECT_FALSE(screen.primaryVisible);
    EXPECT_FALSE(screen.secondaryVisible);
  }
}

// For every kind the title is fixed and the body is the message, and with no detail the note stays
// hidden. The secondary button is always shown. The primary button is titled for re-entering the
// email on tokenRejected and for retrying otherwise.
TEST(BootstrapScreenTest, FailureButtonsFollowTheKind) {
  for (Kind kind : kAllBootstrapFailureKinds) {
    SCOPED_TRACE(std::string(rawValue(kind)));
    const BootstrapScreen screen = failureScreen(BootstrapFailure{kind, "消息", std::nullopt});
    EXPECT_EQ(screen.title, "暂时不能启动");
    EXPECT_EQ(screen.body, "消息");
    EXPECT_FALSE(screen.noteVisible);
    // The primary button's visibility must match BootstrapFailure's own recoverable() for that
    // kind, not a separate list.
    EXPECT_EQ(screen.primaryVisible, (BootstrapFailure{kind, "", std::nullopt}.recoverable()));
    EXPECT_EQ(screen.primaryTitle, kind == Kind::tokenRejected ? "重新输入邮箱" : "重试");
    EXPECT_TRUE(screen.secondaryVisible);
  }
}

// 450 copies of a character that takes three bytes in UTF-8, 1350 bytes in all. The note keeps the
// first 400 characters (1200 bytes) in bad ink. The result line still carries the full detail.
TEST(BootstrapScreenTest, LongDetailIsCutForTheNoteOnly) {
  std::string detail;
  for (int i = 0; i < 450; ++i) detail += "错";
  const BootstrapFailure failure{Kind::selfTestFailed, "新模型自检未通过，已放弃这次更新。", detail};
  const BootstrapScreen screen = failureScreen(failure);
  EXPECT_TRUE(screen.noteVisible);
  EXPECT_EQ(screen.noteInk, Ink::bad);
  EXPECT_EQ(screen.note, detail.substr(0, 400 * 3));
  EXPECT_EQ(nlohmann::json::parse(*resultLine(failure))["detail"], detail);
}

// Ready note: needsCalibration gives a recalibration note in body ink. A warning replaces it in
// warn ink. With neither set, no note is shown.
TEST(BootstrapScreenTest, ReadyAndEmailNotes) {
  ReadySummary summary = sampleReady();
  BootstrapScreen screen = readyScreen(summary);
  EXPECT_EQ(screen.title, "模型已就绪");
  EXPECT_EQ(screen.body, "版本 r2 · a***@b.cd");
  EXPECT_EQ(screen.note, "这是一个新的模型版本，接下来需要重新校准一次。");
  EXPECT_EQ(screen.noteInk, Ink::body);
  summary.warning = "警告";
  EXPECT_EQ(readyScreen(summary).note, "警告");
  EXPECT_EQ(readyScreen(summary).noteInk, Ink::warn);
  summary.warning.reset();
  summary.needsCalibration = false;
  EXPECT_FALSE(readyScreen(summary).noteVisible);

  // The email screen shows the field and the primary button. Its note appears only for a non-empty
  // text, in warn ink; nullopt and an empty string both hide it.
  const BootstrapScreen first = emailScreen(std::nullopt);
  EXPECT_EQ(first.title, "欢迎使用 Orvant");
  EXPECT_EQ(first.body, "请输入你收到邀请的邮箱。我们会用它为你准备专属的眼动模型。");
  EXPECT_FALSE(first.noteVisible);
  EXPECT_TRUE(first.emailVisible);
  EXPECT_TRUE(first.primaryVisible);
  EXPECT_EQ(first.primaryTitle, "开始");
  EXPECT_FALSE(emailScreen(std::string()).noteVisible);
  const BootstrapScreen again = emailScreen(std::string("请输入完整的邮箱地址。"));
  EXPECT_TRUE(again.noteVisible);
  EXPECT_EQ(again.noteInk, Ink::warn);
}

}  // namespace
}  // namespace orvant::doskin
