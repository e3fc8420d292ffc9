// doskin's client of the model service: claims the account token, reads the
// account's current release, uploads accuracy reports and streams release
// files to disk with a size cap and a SHA-256 computed while writing.
//
// Every call is synchronous: it runs one transfer and blocks its caller until
// the transfer ends, then maps the HTTP status and body to a result or to a
// `DeliveryError`. Exceptions other than `DeliveryError`: encoding a request
// body (GazeAccuracyReportCodec), the release manifest decoder's JSON error
// for a body that is not JSON (nlohmann::json::exception), and the failure to
// create a download's parent folder (std::filesystem::filesystem_error).
//
// GETs (the current release, release files) follow redirects; the POSTs
// (claim, upload) follow none, so a redirect answering one of them is the
// `server` error with its 3xx status and nothing counts as claimed or accepted.
//
// The token is a secret: it goes into the "Authorization" header and nowhere
// else; no error text or log line carries it.
//
// Thread: a client may be used from one thread at a time; download progress
// callbacks run on the thread that called `download`, while it waits.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accuracy/gaze_accuracy_report.h"
#include "bootstrap/core/model_access_token_store.h"
#include "bootstrap/core/release_manifest.h"
#include "platform/net/http_session.h"

namespace orvant {

// Why a call to the model service failed. `description()` is the user-facing
// Chinese text; two errors are equal when case and payload are equal.
class DeliveryError : public std::exception {
 public:
  enum class Kind {
    releaseBroken,           // code: "服务器上的模型发布信息有问题（code）"
    temporarilyUnavailable,  // code: "模型服务暂时不可用（code）"
    oversizedResponse,       // role, limit: "文件 R 的下载内容超过了声明的 N 字节，已中止"
    network,                 // text: "无法连接模型服务：text"
    server,                  // status, code: "模型服务返回 HTTP 500（code）"
    malformedResponse,       // text: "模型服务的响应无法解析：text"
    tokenRejected,           // "本机保存的模型凭证已失效"
    accountDisabled,         // "这个账号已被停用"
    claimRefused,            // "这个邮箱现在不能领取模型"
    invalidAddress,          // "这个邮箱地址无法识别"
    alreadyClaimed,          // "这个邮箱的模型凭证已经被领取过"
    modelNotReady,           // "你的专属模型还没有发布"
    releaseNotRegistered,    // "新模型正在发布中，还差最后一步"
    rateLimited,             // "请求过于频繁，请稍后再试"
  };

  static DeliveryError releaseBroken(std::string code);
  static DeliveryError temporarilyUnavailable(std::string code);
  static DeliveryError oversizedResponse(std::string role, std::int64_t limit);
  // `requestSent`: the request went out before the transfer failed, so the
  // service may have acted on it.
  static DeliveryError network(std::string text, bool requestSent = false);
  static DeliveryError server(int status, std::string code);
  static DeliveryError malformedResponse(std::string text);
  static DeliveryError tokenRejected();
  static DeliveryError accountDisabled();
  static DeliveryError claimRefused();
  static DeliveryError invalidAddress();
  static DeliveryError alreadyClaimed();
  static DeliveryError modelNotReady();
  static DeliveryError releaseNotRegistered();
  static DeliveryError rateLimited();

  Kind kind() const { return kind_; }
  // The code of releaseBroken, temporarilyUnavailable and server; the text of
  // network and malformedResponse; the role of oversizedResponse; else empty.
  const std::string& text() const { return text_; }
  int status() const { return status_; }          // server only
  bool requestSent() const { return requestSent_; }  // network only
  std::int64_t limit() const { return limit_; }   // oversizedResponse only

  // True for network, server, temporarilyUnavailable and rateLimited. Nothing
  // in the system retries on it.
  bool isTransient() const;

  std::string description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const DeliveryError& a, const DeliveryError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.status_ == b.status_ && a.limit_ == b.limit_ &&
           a.requestSent_ == b.requestSent_;
  }

 private:
  DeliveryError(Kind kind, std::string text, int status, std::int64_t limit);

  Kind kind_;
  std::string text_;
  int status_ = 0;
  std::int64_t limit_ = 0;
  bool requestSent_ = false;
  std::string description_;
};

// Reports of a download: (bytes written so far, bytes declared).
using DownloadProgressCallback = std::function<void(std::int64_t bytesWritten, std::int64_t bytesExpected)>;

// What a finished download wrote: its size and lower-case hex SHA-256. The
// size may be below the declared size when the transfer ended early; the
// caller compares.
struct DownloadResult {
  std::int64_t bytes = 0;
  std::string sha256;

  friend bool operator==(const DownloadResult&, const DownloadResult&) = default;
};

// Where an install attempt is in its downloads; the presenters' vocabulary.
struct DownloadProgress {
  ReleaseFileRole role = ReleaseFileRole::encoder;
  int index = 0;
  int total = 0;
  std::int64_t bytesWritten = 0;
  std::int64_t bytesExpected = 0;

  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

// The service as the bootstrap coordinator sees it.
class ModelDeliveryClient {
 public:
  virtual ~ModelDeliveryClient() = default;
  // Claims the account token for the invited address (trimmed and lower-cased
  // before it is sent).
  virtual ModelAccessToken claim(std::string_view email) = 0;
  virtual ReleaseDescriptor currentRelease(std::string_view token) = 0;
  // Streams the file to `to` (parent folders created, an existing file
  // replaced). After any failure it detects, no file is left at `to`.
  virtual DownloadResult download(const ReleaseFile& file, const std::filesystem::path& to,
                                  const DownloadProgressCallback& progress = {}) = 0;
};

// The service as the accuracy upload run sees it.
class AccuracyDeliveryClient {
 public:
  virtual ~AccuracyDeliveryClient() = default;
  virtual void uploadAccuracy(std::string_view token, const GazeAccuracyReport& report) = 0;
};

class DeliveryClient : public ModelDeliveryClient, public AccuracyDeliveryClient {
 public:
  // The default base address of the model service. No production host is
  // configured yet: the name is reserved, so an unconfigured machine fails at
  // once as offline instead of reaching someone else's server.
  static constexpr std::string_view productionBaseURL = "https://model-service.orvant.invalid";
  // The value of every service request's "User-Agent".
  static constexpr std::string_view userAgent = "Orvant-bootstrap";

  // `timeout` is each request's idle limit in seconds (doskin uses 20); a
  // transfer slower than 1 KiB/s for 20 s (or for `timeout` when shorter)
  // ends as a network error, and every transfer ends after 600 s. Without a
  // session the client makes one with those limits and the system's trust
  // store; a test passes a session with its own CA or a shorter low-speed time.
  DeliveryClient(std::string baseURL, double timeout, std::optional<net::HttpSession> session = std::nullopt);

  const std::string& baseURL() const { return baseURL_; }
  double timeout() const { return timeout_; }
  const net::HttpSession& session() const { return session_; }

  ModelAccessToken claim(std::string_view email) override;
  ReleaseDescriptor currentRelease(std::string_view token) override;
  DownloadResult download(const ReleaseFile& file, const std::filesystem::path& to,
                          const DownloadProgressCallback& progress = {}) override;
  void uploadAccuracy(std::string_view token, const GazeAccuracyReport& report) override;

  // How many characters (grapheme clusters) of an error body's "error" code are kept.
  static constexpr std::size_t kErrorCodeCharacters = 64;

  // The "error" member of an error body cut to 64 characters, or "" when the
  // body is not a JSON object with a string "error".
  static std::string errorCode(std::string_view body);

 private:
  std::string endpoint(std::string_view path) const;
  net::HttpResponse perform(net::HttpRequest request) const;

  std::string baseURL_;
  double timeout_;
  net::HttpSession session_;
};

}  // namespace orvant
