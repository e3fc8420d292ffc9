// doskin: delivers, checks and activates the user's model release, or hands
// the account token to another process, or uploads queued accuracy reports.
// One mode per process; see usageText() for the command line.
#include <QApplication>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outside_text.h"
#include "bootstrap/app/bootstrap_window.h"
#include "bootstrap/app/doskin_options.h"
#include "bootstrap/app/headless_presenter.h"
#include "bootstrap/app/result_line.h"
#include "bootstrap/app/token_handover.h"
#include "bootstrap/app/upload_mode.h"
#include "bootstrap/app/window_display.h"
#include "bootstrap/core/model_access_token_store.h"
#include "bootstrap/core/model_store.h"
#include "bootstrap/flow/bootstrap_coordinator.h"
#include "platform/process/child_process.h"
#include "platform/system/home_directory.h"
#include "platform/system/process_security.h"
#include "platform/system/stop_signals.h"

namespace {

using namespace orvant;
using namespace orvant::doskin;

bool isExecutableFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The arguments of this process and the address a headless run would use,
// kept for `runHeadlessInstead`.
char** g_argv = nullptr;
std::optional<std::string> g_fallbackEmail;
QtMessageHandler g_previousHandler = nullptr;

// Qt ends the process when no platform plugin starts (a display that is set
// but cannot be reached). Before it does, doskin starts itself again in
// headless mode, so a caller still gets the result of a run.
void runHeadlessInstead(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (g_previousHandler != nullptr) g_previousHandler(type, context, message);
    return;
  }
  logErr("the window could not be opened (no usable display); running headless");
  std::vector<char*> arguments{g_argv[0], const_cast<char*>("--headless")};
  // Only set when "--email" gave none, so the arguments that follow cannot
  // hold another address; placed first, so no option of theirs that lacks
  // its value can take it.
  if (g_fallbackEmail) {
    arguments.push_back(const_cast<char*>("--email"));
    arguments.push_back(g_fallbackEmail->data());
  }
  for (char** argument = g_argv + 1; *argument != nullptr; ++argument) arguments.push_back(*argument);
  arguments.push_back(nullptr);
  ::execv("/proc/self/exe", arguments.data());
  logErr("cannot start again in headless mode");
  std::_Exit(1);
}

int runWindow(int argc, char** argv, const BootstrapConfiguration& configuration, std::shared_ptr<ModelStore> store,
              std::shared_ptr<ModelAccessTokenStoring> tokenStore, const Options& options,
              const Environment& environment) {
  g_argv = argv;
  if (!options.email) g_fallbackEmail = headlessFallbackEmail(options, environment);
  g_previousHandler = qInstallMessageHandler(runHeadlessInstead);
  QApplication application(argc, argv);
  qInstallMessageHandler(g_previousHandler);
  QApplication::setApplicationName("Orvant");
  auto presenter = std::make_shared<BootstrapWindowPresenter>(options.email);
  auto delegate = std::make_unique<BootstrapAppDelegate>(configuration, std::move(store), std::move(tokenStore),
                                                         presenter, options);
  delegate->applicationDidFinishLaunching();
  const int status = QApplication::exec();
  if (delegate->workerBusy()) {
    // A run may still wait for the network, the self-test or an address
    // that nobody will type now; the process ends without it, but not
    // between a claim and the save of its token (for a bounded time, said
    // on standard error).
    platform::waitForUninterruptibleSections();
    std::fflush(stdout);
    std::_Exit(status);
  }
  delegate.reset();
  return status;
}

int runDoskin(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const Environment environment = processEnvironment();
  const std::optional<Options> parsed = parseOptions(arguments, environment);
  if (!parsed) {
    const std::string usage = usageText();
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  const Options& options = *parsed;

  const std::filesystem::path resources = options.resources.value_or(defaultResources(argc > 0 ? argv[0] : ""));
  const std::filesystem::path engine = options.engine.value_or(resources / "engine" / "kelvo_engine");
  const std::filesystem::path nativeCandidate = options.nativeEngine.value_or(resources / "brevix");
  const std::optional<std::filesystem::path> nativeEngine =
      isExecutableFile(nativeCandidate) ? std::optional(nativeCandidate) : std::nullopt;
  const std::filesystem::path support =
      options.supportDirectory ? *options.supportDirectory : ModelStore::defaultSupportDirectory(environment);
  BootstrapConfiguration configuration;
  configuration.serverURL = options.server;
  configuration.enginePath = engine;
  configuration.nativeEnginePath = nativeEngine;
  configuration.resourcesDirectory = resources;
  configuration.appVersion = options.appVersion;
  configuration.skipSelfTest = options.skipSelfTest;
  configuration.rememberedServiceURL = ModelAccessTokenStore::rememberedService(environment);
  configuration.tokenRecordPath = ModelAccessTokenStore::recordFile(environment);
  configuration.say = [](const std::string& line) { logErr(line); };
  auto store = std::make_shared<ModelStore>(support);
  std::shared_ptr<ModelAccessTokenStoring> tokenStore =
      ModelAccessTokenStore::resolve(environment, [](const std::string& line) { logErr(escapeOutsideText(line)); });

  if (std::optional<std::string> refusal = validateServiceURL(options.server, options.allowInsecureService)) {
    logErr(escapeOutsideText(*refusal));
    return 5;
  }
  if (options.uploadAccuracyOutbox) return runUploadMode(*options.uploadAccuracyOutbox, options.server, tokenStore,
                                                       configuration.rememberedServiceURL);
  if (options.tokenFD) return runTokenHandover(*options.tokenFD, *tokenStore);

  logErr(escapeOutsideText("service=" + options.server + " token store=" + tokenStore->describesLocation()));
  if (!options.headless) {
    std::optional<std::string> noDisplay = missingDisplayReason(environment);
    if (!noDisplay) {
      return runWindow(argc, argv, configuration, std::move(store), std::move(tokenStore), options, environment);
    }
    logErr(*noDisplay);
  }

  // Without a window the address comes as it does for a headless run.
  auto presenter = std::make_shared<HeadlessPresenter>(
      options.headless ? options.email : headlessFallbackEmail(options, environment));
  BootstrapCoordinator coordinator(configuration, std::move(store), std::move(tokenStore), /*client=*/nullptr,
                                   presenter);
  return emitResult(coordinator.run(), options);
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever started doskin may have left SIGCHLD ignored or signals blocked;
  // the archive tool's and the self-test's statuses must reach this process.
  (void)orvant::process::resetInheritedSignals();
  // A log line written after whatever read standard error went (the
  // launcher's log relay ends with a stop) must not end the process, least
  // of all while a claimed token is being saved: the write fails instead.
  // The children doskin starts get SIGPIPE's default back.
  (void)std::signal(SIGPIPE, SIG_IGN);
  // Before any token is read: the token never ends up in a core dump.
  (void)orvant::platform::makeProcessNonDumpable();
  // Before any thread starts: a stop waits while a claimed token is saved.
  (void)orvant::platform::holdStopSignals([](std::string_view notice) { orvant::doskin::logErr(notice); });
  try {
    return runDoskin(argc, argv);
  } catch (const orvant::platform::NoHomeDirectoryError& error) {
    orvant::doskin::logErr(error.what());
  } catch (const std::exception& error) {
    orvant::doskin::logErr(orvant::escapeOutsideText(std::string("unexpected error: ") + error.what()));
  } catch (...) {
    orvant::doskin::logErr("unexpected error");
  }
  return 1;
}
