// The bootstrap window with its application delegate, in-process under the
// offscreen platform: the state machine runs on the worker queue against the
// test model service while the test plays the user.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootstrap/app/bootstrap_window.h"
#include "bootstrap/core/tests/delivery_test_support.h"
#include "testing/model_service/model_service_process.h"
#include "testing/support/test_support.h"

namespace orvant::doskin {
namespace {

namespace fs = std::filesystem;
using delivery_testing::TemporaryFolder;
using nlohmann::json;

constexpr const char* kEmail = "user@example.com";
constexpr const char* kMasked = "u***@example.com";
constexpr const char* kToken = "tok-1";

QApplication& application() {
  static int argc = 1;
  static char name[] = "bootstrap_window_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Runs the event loop until `done` holds or 60 s pass.
bool waitUntil(const std::function<bool()>& done) {
  return test_support::waitUntil(done, std::chrono::seconds(60), [] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
}

// The names of this process's threads.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

class BootstrapWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    service_ = std::make_unique<orvant::test_service::ModelServiceProcess>(orvant::test_service::ModelServiceOptions(folder_.path() / "service"));
    delivery_testing::makeOnnxRelease(service_->releasesDirectory() / "r1", "r1", "m1", 1);
    script_ = {{"accounts", {{kEmail, {{"token", kToken}, {"masked_email", kMasked}}}}},
               {"current", {{"release_id", "r1"}, {"model_id", "m1"}, {"engine", "onnx"}}}};
    service_->setScript(script_);
    store_ = std::make_shared<ModelStore>(folder_.path() / "support", delivery_testing::bundleResources() / "ditto");
    tokens_ = std::make_shared<InMemoryModelAccessTokenStore>();
    config_.serverURL = service_->baseURL();
    config_.enginePath = folder_.path() / "no-engine";
    config_.resourcesDirectory = delivery_testing::bundleResources();
    config_.appVersion = "0.3.0";
    config_.skipSelfTest = true;
    options_.json = true;
  }

  void launch(std::optional<std::string> presetEmail = std::nullopt) {
    presenter_ = std::make_shared<BootstrapWindowPresenter>(std::move(presetEmail));
    delegate_ = std::make_unique<BootstrapAppDelegate>(config_, store_, tokens_, presenter_, options_);
    delegate_->applicationDidFinishLaunching();
  }
  void TearDown() override {
    // Let a waiting request go so the worker can finish.
    if (presenter_ && presenter_->isWaitingForEmail()) presenter_->quit();
    ASSERT_TRUE(waitUntil([&] { return !delegate_ || !delegate_->workerBusy(); }));
    delegate_.reset();
    presenter_.reset();
  }

  bool showsForm() const { return presenter_->isWaitingForEmail() && presenter_->emailField()->isVisible(); }
  bool finished() const { return delegate_->lastState().has_value() && !delegate_->workerBusy(); }
  std::string title() const { return presenter_->titleLabel()->text().toStdString(); }
  std::string body() const { return presenter_->bodyLabel()->text().toStdString(); }

  TemporaryFolder folder_;
  std::unique_ptr<orvant::test_service::ModelServiceProcess> service_;
  json script_;
  std::shared_ptr<ModelStore> store_;
  std::shared_ptr<InMemoryModelAccessTokenStore> tokens_;
  BootstrapConfiguration config_;
  Options options_;
  std::shared_ptr<BootstrapWindowPresenter> presenter_;
  std::unique_ptr<BootstrapAppDelegate> delegate_;
};

TEST_F(BootstrapWindowTest, EmailFormClaimsAndInstalls) {
  launch();
  ASSERT_TRUE(waitUntil([&] { return showsForm(); }));
  EXPECT_EQ(title(), "欢迎使用 Orvant");
  EXPECT_EQ(body(), "请输入你收到邀请的邮箱。我们会用它为你准备专属的眼动模型。");
  EXPECT_FALSE(presenter_->noteLabel()->isVisible());
  EXPECT_FALSE(presenter_->progress()->isVisible());
  EXPECT_TRUE(presenter_->primaryButton()->isVisible());
  EXPECT_EQ(presenter_->primaryButton()->text().toStdString(), "开始");
  EXPECT_EQ(presenter_->secondaryButton()->text().toStdString(), "退出");
  EXPECT_EQ(presenter_->emailField()->placeholderText().toStdString(), "受邀邮箱");
  // The state machine waits on its own named worker thread.
  const std::vector<std::string> names = threadNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "kelvo.bootstrap"), names.end());

  // A blank field keeps the form waiting.
  presenter_->emailField()->setText("   ");
  presenter_->submit();
  EXPECT_TRUE(presenter_->isWaitingForEmail());

  ::testing::internal::CaptureStdout();
  presenter_->emailField()->setText("  User@Example.com ");
  presenter_->primaryButton()->click();
  EXPECT_FALSE(presenter_->isWaitingForEmail());
  ASSERT_TRUE(waitUntil([&] { return finished(); }));
  ASSERT_TRUE(waitUntil([&] { return !presenter_->window()->isVisible(); }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(delegate_->lastState()->ready(), nullptr);
  EXPECT_EQ(delegate_->lastState()->ready()->origin, ReadySummary::Origin::activated);
  EXPECT_EQ(tokens_->stored()->email, kEmail);
  EXPECT_EQ(store_->readActivePointer(kEmail)->releaseId, "r1");
  const json line = json::parse(out);
  EXPECT_EQ(line["result"], "ok");
  EXPECT_EQ(line["origin"], "activated");
}

TEST_F(BootstrapWindowTest, FailureScreensOfferRetryOnlyWhenRecoverable) {
  tokens_->save(ModelAccessToken{kToken, kEmail, kMasked, std::nullopt});
  config_.serverURL = "http://127.0.0.1:1";
  launch();
  ASSERT_TRUE(waitUntil([&] { return finished(); }));
  ASSERT_TRUE(waitUntil([&] { return presenter_->primaryButton()->isVisible(); }));
  EXPECT_EQ(title(), "暂时不能启动");
  EXPECT_EQ(body(), "无法连接模型服务，且本机还没有可用模型。请检查网络后重试。");
  EXPECT_EQ(presenter_->primaryButton()->text().toStdString(), "重试");
  EXPECT_TRUE(presenter_->secondaryButton()->isVisible());
  EXPECT_TRUE(presenter_->noteLabel()->isVisible()) << "the detail shows in the note";
  EXPECT_FALSE(presenter_->progress()->isVisible());
  EXPECT_FALSE(presenter_->emailField()->isVisible());
  EXPECT_TRUE(presenter_->window()->isVisible());

  // The account is disabled: no retry, only quitting.
  json faults = json::array({{{"path", "/v1/model-release/current"}, {"status", 403}}});
  script_["faults"] = faults;
  service_->setScript(script_);
  config_.serverURL = service_->baseURL();
  TearDown();
  launch();
  ASSERT_TRUE(waitUntil([&] { return finished(); }));
  ASSERT_TRUE(waitUntil([&] { return title() == "暂时不能启动"; }));
  EXPECT_EQ(body(), "这个账号已被停用，请联系 Kelvo 支持。");
  EXPECT_FALSE(presenter_->primaryButton()->isVisible());
  EXPECT_TRUE(presenter_->secondaryButton()->isVisible());
}

TEST_F(BootstrapWindowTest, RejectedTokenAsksAgainAndQuitCancels) {
  tokens_->save(ModelAccessToken{"stale", kEmail, kMasked, std::nullopt});
  launch();
  ASSERT_TRUE(waitUntil([&] { return finished(); }));
  ASSERT_TRUE(waitUntil([&] { return presenter_->primaryButton()->isVisible(); }));
  EXPECT_EQ(presenter_->primaryButton()->text().toStdString(), "重新输入邮箱");

  // The retry runs again; the cleared token makes it ask for an address.
  presenter_->primaryButton()->click();
  ASSERT_TRUE(waitUntil([&] { return showsForm(); }));

  // Giving up the form cancels the run; its screen offers no retry.
  presenter_->secondaryButton()->click();
  ASSERT_TRUE(waitUntil([&] { return finished() && delegate_->lastState()->failure() != nullptr &&
                                     delegate_->lastState()->failure()->kind == BootstrapFailure::Kind::cancelled; }));
  ASSERT_TRUE(waitUntil([&] { return body() == "已取消"; }));
  EXPECT_EQ(title(), "暂时不能启动");
  EXPECT_FALSE(presenter_->primaryButton()->isVisible());

  // The second press quits: the event loop ends with 0 and the result line
  // reports the cancelled run.
  ::testing::internal::CaptureStdout();
  QTimer::singleShot(0, [this] { presenter_->secondaryButton()->click(); });
  const int status = QApplication::exec();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  const json line = json::parse(out);
  EXPECT_EQ(line["kind"], "cancelled");
  EXPECT_EQ(line["message"], "已取消");
}

TEST_F(BootstrapWindowTest, PresetAddressIsUsedOnceThenTheFormShowsTheRefusal) {
  launch("stranger@example.com");
  ASSERT_TRUE(waitUntil([&] { return showsForm(); }));
  EXPECT_TRUE(presenter_->noteLabel()->isVisible());
  EXPECT_EQ(presenter_->noteLabel()->text().toStdString(),
            "这个邮箱现在不能领取模型。请确认邮箱与邀请一致，并在与我们约定的开通时间内打开 Orvant。");
  EXPECT_EQ(presenter_->noteLabel()->palette().color(QPalette::WindowText), QColor(176, 125, 24));
  int claims = 0;
  for (const json& request : service_->requests()) {
    if (request["path"] == "/v1/model-access/claim") ++claims;
  }
  EXPECT_EQ(claims, 1);
}

// Return pressed in the e-mail field of the active window, as a user types
// it: with an address it submits the form, in an empty or blank field it
// beeps and the form keeps waiting.
TEST_F(BootstrapWindowTest, ReturnInTheEmailFieldSubmitsOrBeeps) {
  struct Case {
    const char* name;
    Qt::Key key;
    const char* typed;
    bool wantSubmitted;
  };
  const Case kCases[] = {
      {"return_in_empty_field", Qt::Key_Return, "", false},
      {"return_in_blank_field", Qt::Key_Return, "  ", false},
      {"keypad_enter_in_empty_field", Qt::Key_Enter, "", false},
      {"return_with_address", Qt::Key_Return, kEmail, true},
  };
  launch();
  int beeps = 0;
  presenter_->beep = [&beeps] { ++beeps; };
  ASSERT_TRUE(waitUntil([&] { return showsForm(); }));
  QWidget* window = presenter_->window();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  QLineEdit* field = presenter_->emailField();
  ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); })) << "the form gives the field the focus";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(presenter_->isWaitingForEmail());
    const int beepsBefore = beeps;
    field->clear();
    QTest::keyClicks(field, c.typed);
    QTest::keyClick(field, c.key);
    EXPECT_EQ(presenter_->isWaitingForEmail(), !c.wantSubmitted);
    EXPECT_EQ(beeps - beepsBefore, c.wantSubmitted ? 0 : 1);
  }
  ASSERT_TRUE(waitUntil([&] { return finished(); }));
  ASSERT_NE(delegate_->lastState()->ready(), nullptr);
  EXPECT_EQ(tokens_->stored()->email, kEmail);
}

// Ctrl+Q, typed into the active window, quits as closing the window does on
// every screen that waits for the user: the event loop ends with 0 and the
// result line reports the last finished run, or a cancelled one while none
// has finished (a run still checking the service, or the e-mail form).
TEST_F(BootstrapWindowTest, CtrlQQuitsAsClosingTheWindowDoes) {
  enum class Screen { working, emailForm, failure };
  enum class Way { ctrlQ, close };
  struct Case {
    const char* name;
    Screen screen;
    Way way;
    const char* wantTitle;  // the screen the quit came from
    const char* wantKind;   // of the result line
  };
  const Case kCases[] = {
      {"working_ctrl_q", Screen::working, Way::ctrlQ, "检查更新", "cancelled"},
      {"working_closed", Screen::working, Way::close, "检查更新", "cancelled"},
      {"email_form_ctrl_q", Screen::emailForm, Way::ctrlQ, "欢迎使用 Orvant", "cancelled"},
      {"email_form_closed", Screen::emailForm, Way::close, "欢迎使用 Orvant", "cancelled"},
      {"failure_ctrl_q", Screen::failure, Way::ctrlQ, "暂时不能启动", "network"},
      {"failure_closed", Screen::failure, Way::close, "暂时不能启动", "network"},
  };
  int run = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    ++run;
    // Each case on its own store and token store: no release installed by
    // an earlier case answers for this one.
    store_ = std::make_shared<ModelStore>(folder_.path() / ("support-" + std::to_string(run)),
                                          delivery_testing::bundleResources() / "ditto");
    tokens_ = std::make_shared<InMemoryModelAccessTokenStore>();
    config_.serverURL = service_->baseURL();
    json script = script_;
    const std::string held = "held-" + std::to_string(run);
    switch (c.screen) {
      case Screen::working:
        // The service holds the manifest until the test lets it go.
        tokens_->save(ModelAccessToken{kToken, kEmail, kMasked, std::nullopt});
        script["faults"] = json::array(
            {{{"path", "/v1/model-release/current"}, {"kind", "delay"}, {"until", held}}});
        break;
      case Screen::emailForm:
        break;
      case Screen::failure:
        tokens_->save(ModelAccessToken{kToken, kEmail, kMasked, std::nullopt});
        config_.serverURL = "http://127.0.0.1:1";
        break;
    }
    service_->setScript(script);
    launch();
    switch (c.screen) {
      case Screen::working:
        ASSERT_TRUE(waitUntil([&] { return title() == c.wantTitle; }));
        break;
      case Screen::emailForm:
        ASSERT_TRUE(waitUntil([&] { return showsForm(); }));
        break;
      case Screen::failure:
        ASSERT_TRUE(waitUntil([&] { return finished() && presenter_->primaryButton()->isVisible(); }));
        break;
    }
    EXPECT_EQ(title(), c.wantTitle);
    QWidget* window = presenter_->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    QTimer::singleShot(0, window, [&c, window] {
      if (c.way == Way::close) {
        window->close();
        return;
      }
      // Typed where the keyboard is: the e-mail field on the form.
      QWidget* focus = window->focusWidget() != nullptr ? window->focusWidget() : window;
      QTest::keyClick(focus, Qt::Key_Q, Qt::ControlModifier);
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(7); });
    guard.start(10000);
    ::testing::internal::CaptureStdout();
    const int status = QApplication::exec();
    const std::string out = ::testing::internal::GetCapturedStdout();
    guard.stop();
    EXPECT_EQ(status, 0) << "the window did not quit";
    EXPECT_FALSE(window->isVisible());
    const json line = json::parse(out, nullptr, /*allow_exceptions=*/false);
    EXPECT_EQ(line.value("result", ""), "error") << out;
    EXPECT_EQ(line.value("kind", ""), c.wantKind) << out;
    // Let a held run go, so that it can end.
    if (c.screen == Screen::working) test_support::writeFile(service_->stateDirectory() / held, "");
  }
}

// Texts from the service reach the labels as they are: a message or detail
// that looks like markup is shown as its characters, never rendered.
TEST_F(BootstrapWindowTest, EveryLabelShowsPlainText) {
  launch();
  ASSERT_TRUE(waitUntil([&] { return showsForm(); }));
  const std::string markup = "<b>E_TAG</b> &amp; <a href=\"x\">link</a>";
  presenter_->present(BootstrapState(BootstrapFailure{BootstrapFailure::Kind::network, markup, markup}));
  for (QLabel* label : {presenter_->titleLabel(), presenter_->bodyLabel(), presenter_->noteLabel()}) {
    SCOPED_TRACE(label->text().toStdString());
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
  }
  EXPECT_EQ(body(), markup);
  EXPECT_EQ(presenter_->noteLabel()->text().toStdString(), markup);
}

}  // namespace
}  // namespace orvant::doskin
