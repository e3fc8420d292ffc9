/*
 * Builds a plain BootstrapScreen value for each bootstrap state. screenFor visits the alternative
 * held in state.value and hands it to one builder. The busy states go through working, which sets
 * only title and body and keeps the struct's defaults. The e-mail, ready and failure builders set
 * their own visibility, ink and button fields. firstCharacters cuts failure details by code point,
 * so a note never ends inside a UTF-8 sequence.
 */
#include "bootstrap/app/bootstrap_screen.h"

#include <algorithm>
#include <type_traits>

namespace orvant::doskin {
namespace {

// Note hidden, field hidden, a busy bar, no buttons.
BootstrapScreen working(std::string title, std::string body) {
  BootstrapScreen screen;
  screen.title = std::move(title);
  screen.body = std::move(body);
  return screen;
}

}  // namespace

// Counts lead bytes and cuts just before the (count+1)th one. For "héllo" with count 2: 'h' and
// 0xC3 raise seen to 2, 0xA9 is skipped, and at 'l' the result is substr(0, 3), which is "hé".
std::string firstCharacters(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte that does not continue a sequence starts a new character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  // Text with count or fewer characters, including empty text, never reaches a (count+1)th lead
  // byte and comes back whole.
  return text;
}

BootstrapScreen preparingScreen() { return working("Orvant", "正在准备…"); }

BootstrapScreen emailScreen(const std::optional<std::string>& message) {
  BootstrapScreen screen;
  screen.title = "欢迎使用 Orvant";
  screen.body = "请输入你收到邀请的邮箱。我们会用它为你准备专属的眼动模型。";
  // An empty message is treated the same as no message, so no blank orange note appears.
  screen.note = message.value_or("");
  screen.noteVisible = !screen.note.empty();
  screen.noteInk = Ink::warn;
  screen.emailVisible = true;
  screen.progress = BootstrapScreen::Progress::hidden;
  screen.primaryVisible = true;
  screen.primaryTitle = "开始";
  screen.secondaryVisible = true;
  screen.asksForAttention = true;
  return screen;
}

BootstrapScreen readyScreen(const ReadySummary& summary) {
  BootstrapScreen screen;
  screen.title = "模型已就绪";
  screen.body = "版本 " + summary.release.releaseId + " · " + summary.maskedEmail;
  // A warning takes the single note slot ahead of the recalibration notice, so only one of the two
  // is ever shown.
  if (summary.warning) {
    screen.note = *summary.warning;
    screen.noteInk = Ink::warn;
    screen.noteVisible = true;
  } else if (summary.needsCalibration) {
    screen.note = "这是一个新的模型版本，接下来需要重新校准一次。";
    screen.noteInk = Ink::body;
    screen.noteVisible = true;
  }
  // The default is an animated bar, so the ready screen must hide it explicitly; both buttons keep
  // their hidden defaults.
  screen.progress = BootstrapScreen::Progress::hidden;
  return screen;
}

BootstrapScreen failureScreen(const BootstrapFailure& failure) {
  BootstrapScreen screen;
  screen.title = "暂时不能启动";
  screen.body = failure.message;
  // A detail that is present but empty gives no note.
  if (failure.detail && !failure.detail->empty()) {
    screen.note = firstCharacters(*failure.detail, 400);
    screen.noteInk = Ink::bad;
    screen.noteVisible = true;
  }
  screen.progress = BootstrapScreen::Progress::hidden;
  // The title is set even when the button stays hidden for an unrecoverable failure.
  screen.primaryTitle = failure.returnsToEmail() ? "重新输入邮箱" : "重试";
  screen.primaryVisible = failure.recoverable();
  screen.secondaryVisible = true;
  screen.asksForAttention = true;
  return screen;
}

BootstrapScreen screenFor(const BootstrapState& state) {
  return std::visit(
      [](const auto& s) -> BootstrapScreen {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, BootstrapState::NeedsEmail>) {
          return emailScreen(s.message);
        } else if constexpr (std::is_same_v<T, BootstrapState::Claiming>) {
          return working("正在领取", "为 " + s.maskedEmail + " 领取模型凭证…");
        } else if constexpr (std::is_same_v<T, BootstrapState::CheckingForUpdates>) {
          return working("检查更新", "正在确认 " + s.maskedEmail + " 的最新模型…");
        } else if constexpr (std::is_same_v<T, BootstrapState::Downloading>) {
          BootstrapScreen screen =
              working("正在下载专属模型", std::string(rawValue(s.role)) + "（第 " + std::to_string(s.index) + " / " +
                                              std::to_string(s.total) + " 个文件）");
          screen.progress = BootstrapScreen::Progress::determinate;
          // index counts from 1, and fraction is progress within the current file: file 2 of 4 at
          // 0.5 gives (1 + 0.5) / 4 = 0.375. A total of 0 gives 0, and the clamp keeps any stray
          // values inside the bar's range.
          const double value = s.total > 0 ? ((s.index - 1) + s.fraction) / s.total : 0.0;
          screen.progressValue = std::clamp(value, 0.0, 1.0);
          return screen;
        } else if constexpr (std::is_same_v<T, BootstrapState::Activating>) {
          return working("启用新模型", "版本 " + s.releaseId);
        } else if constexpr (std::is_same_v<T, BootstrapState::Verifying>) {
          return working("校验文件", "核对每个文件的大小与 SHA-256…");
        } else if constexpr (std::is_same_v<T, BootstrapState::SelfTesting>) {
          return working("自检", "用刚下载的模型跑一次离线自检…");
        } else if constexpr (std::is_same_v<T, ReadySummary>) {
          return readyScreen(s);
        } else {
          // An alternative with no branch above lands here and fails to compile, so every state
          // must get a screen.
          static_assert(std::is_same_v<T, BootstrapFailure>);
          return failureScreen(s);
        }
      },
      state.value);
}

}  // namespace orvant::doskin
