// How a bootstrap run failed: a classified failure with the Chinese text the
// user sees and an optional technical detail. The window offers a retry only
// for recoverable kinds; the result line carries kind, message, detail and
// `recoverable`.
//
// Thread: plain values; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvant {

struct BootstrapFailure {
  enum class Kind {
    claimRefused,
    alreadyClaimed,
    modelNotReady,
    releaseNotRegistered,
    releaseBroken,
    tokenRejected,
    accountDisabled,
    network,
    downloadFailed,
    verificationFailed,
    selfTestFailed,
    appUpdateRequired,
    storageFailed,
    cancelled,
    engineMissing,
  };

  Kind kind = Kind::network;
  std::string message;
  std::optional<std::string> detail;

  // False for the kinds a retry cannot mend: alreadyClaimed, releaseBroken,
  // accountDisabled, appUpdateRequired, cancelled and engineMissing.
  bool recoverable() const;
  // True exactly for tokenRejected: the retry asks for a new address.
  bool returnsToEmail() const { return kind == Kind::tokenRejected; }

  friend bool operator==(const BootstrapFailure&, const BootstrapFailure&) = default;
};

inline constexpr std::array<BootstrapFailure::Kind, 15> kAllBootstrapFailureKinds = {
    BootstrapFailure::Kind::claimRefused,       BootstrapFailure::Kind::alreadyClaimed,
    BootstrapFailure::Kind::modelNotReady,      BootstrapFailure::Kind::releaseNotRegistered,
    BootstrapFailure::Kind::releaseBroken,      BootstrapFailure::Kind::tokenRejected,
    BootstrapFailure::Kind::accountDisabled,    BootstrapFailure::Kind::network,
    BootstrapFailure::Kind::downloadFailed,     BootstrapFailure::Kind::verificationFailed,
    BootstrapFailure::Kind::selfTestFailed,     BootstrapFailure::Kind::appUpdateRequired,
    BootstrapFailure::Kind::storageFailed,      BootstrapFailure::Kind::cancelled,
    BootstrapFailure::Kind::engineMissing,
};

// The snake-case value written into the result line: "claim_refused", ...
std::string_view rawValue(BootstrapFailure::Kind kind);

// The user-visible texts of the run's failures and warnings that do not
// depend on a value.
namespace BootstrapTexts {
inline constexpr std::string_view kCancelled = "已取消";
inline constexpr std::string_view kInvalidEmail = "请输入完整的邮箱地址。";
inline constexpr std::string_view kTokenSaveFailed = "领取成功，但无法把凭证存入钥匙串，请联系 Kelvo 支持。";
inline constexpr std::string_view kTokenStoreUnusable =
    "本机现在无法保存模型凭证，所以还没有领取。请确认钥匙串（或凭证文件所在的文件夹）可用后重试。";
inline constexpr std::string_view kAnotherClaimInProgress =
    "另一次启动正在领取模型凭证，请等它结束后再打开 Orvant。";
inline constexpr std::string_view kAlreadyClaimed =
    "这个邮箱的模型凭证已经被领取过，但本机没有找到它。如果你换了 Mac 或重装了系统，请联系 Kelvo 支持重置后再试。";
inline constexpr std::string_view kClaimRefused =
    "这个邮箱现在不能领取模型。请确认邮箱与邀请一致，并在与我们约定的开通时间内打开 Orvant。";
inline constexpr std::string_view kInvalidAddress = "这个邮箱地址无法识别，请检查后重试。";
inline constexpr std::string_view kRateLimited = "请求过于频繁，请稍等一会儿再试。";
inline constexpr std::string_view kTemporarilyUnavailable = "模型服务暂时不可用，请稍后再试。";
inline constexpr std::string_view kClaimNetwork = "无法连接模型服务：";
inline constexpr std::string_view kTokenRejected = "本机保存的模型凭证已失效，请重新输入受邀邮箱。";
inline constexpr std::string_view kAccountDisabled = "这个账号已被停用，请联系 Kelvo 支持。";
inline constexpr std::string_view kModelNotReadySuffix = " 的专属模型还没有发布。我们发布后，下次打开会自动下载。";
inline constexpr std::string_view kReleaseNotRegistered = "你的模型正在发布中，还差最后一步。请稍后再打开 Orvant。";
inline constexpr std::string_view kReleaseNotRegisteredWarning = "新模型还在发布中，本次继续使用当前版本。";
inline constexpr std::string_view kReleaseBroken = "服务器上的模型发布信息有问题，请联系 Kelvo 支持。";
inline constexpr std::string_view kNetworkNoLocal = "无法连接模型服务，且本机还没有可用模型。请检查网络后重试。";
inline constexpr std::string_view kVerificationPrefix = "模型文件校验失败，已放弃这次更新：";
inline constexpr std::string_view kExpansionPrefix = "模型文件解压失败，已放弃这次更新：";
inline constexpr std::string_view kDownloadPrefix = "下载模型文件失败：";
inline constexpr std::string_view kReleaseJsonPrefix = "无法写入 release.json：";
inline constexpr std::string_view kSelfTestFailed = "新模型自检未通过，已放弃这次更新。";
}  // namespace BootstrapTexts

}  // namespace orvant
