/*
 * Turns bootstrap states into log lines for runs without a window, and answers the one e-mail
 * request of a run. `headlessLine` renders each state type as text; `present` escapes that text
 * and sends it to `logErr`. `requestEmail` logs the prompt's message and hands over the stored
 * address only once.
 */
#include "bootstrap/app/headless_presenter.h"

#include <cstdio>
#include <type_traits>

#include "base/outside_text.h"
#include "bootstrap/app/doskin_options.h"

namespace orvant::doskin {

std::string headlessLine(const BootstrapState& state) {
  // The `static_assert` in the last branch turns any new state type that lacks its own branch into
  // a compile error instead of a silent wrong line.
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, BootstrapState::NeedsEmail>) {
          return "需要输入受邀邮箱";
        } else if constexpr (std::is_same_v<T, BootstrapState::Claiming>) {
          return "领取模型凭证 " + s.maskedEmail + " …";
        } else if constexpr (std::is_same_v<T, BootstrapState::CheckingForUpdates>) {
          return "检查模型更新 " + s.maskedEmail + " …";
        } else if constexpr (std::is_same_v<T, BootstrapState::Downloading>) {
          char percent[64];
          // The fraction is printed as a whole percentage, rounded by "%.0f": index 2, total 5 and
          // fraction 0.456 give " (2/5) 46%".
          std::snprintf(percent, sizeof percent, " (%d/%d) %.0f%%", s.index, s.total, s.fraction * 100.0);
          return "下载 " + std::string(rawValue(s.role)) + percent;
        } else if constexpr (std::is_same_v<T, BootstrapState::Activating>) {
          return "激活版本 " + s.releaseId + " …";
        } else if constexpr (std::is_same_v<T, BootstrapState::Verifying>) {
          return "校验文件大小与 SHA-256 …";
        } else if constexpr (std::is_same_v<T, BootstrapState::SelfTesting>) {
          return "引擎自检 …";
        } else if constexpr (std::is_same_v<T, ReadySummary>) {
          return "就绪：release " + s.release.releaseId + " (" + std::string(rawValue(s.origin)) + ")";
        } else {
          static_assert(std::is_same_v<T, BootstrapFailure>);
          return "失败 [" + std::string(rawValue(s.kind)) + "] " + s.message;
        }
      },
      state.value);
}

// A state carries text from the service (masked address, error codes,
// warnings): escaped, so it can neither forge a log line nor reorder one.
void HeadlessPresenter::present(const BootstrapState& state) { logErr(escapeOutsideText(headlessLine(state))); }

std::optional<std::string> HeadlessPresenter::requestEmail(const EmailPrompt& prompt) {
  if (prompt.message) logErr(escapeOutsideText(*prompt.message));
  // A moved-from optional is still engaged, so the `reset` is what makes every later request
  // return nothing.
  std::optional<std::string> answer = std::move(pendingEmail_);
  pendingEmail_.reset();
  return answer;
}

}  // namespace orvant::doskin
