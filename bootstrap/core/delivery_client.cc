/*
 * Implements the model-service client: each public call builds a request, sends it through
 * perform, which adds the timeout and User-Agent and turns transport failures into network errors,
 * then maps the HTTP status to a result or a DeliveryError. A DeliveryError fixes its user-facing
 * description from kind and payload when it is built. download streams the body through callbacks
 * that share local state with the enclosing function, hashing and writing each chunk, and only
 * after the transfer returns decides between a result and an error, deleting the partial file on
 * error.
 */
#include "bootstrap/core/delivery_client.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "base/bounded_json.h"
#include "bootstrap/core/email_normalizer.h"
#include "bootstrap/core/unicode_text.h"
#include "platform/net/sha256.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

// An empty code adds nothing, so an error without a code reads without an empty pair of brackets.
std::string bracketed(std::string_view code) {
  return code.empty() ? std::string() : "（" + std::string(code) + "）";
}

// Every Kind returns in its own case; the trailing return only covers values outside the
// enumeration.
std::string describe(DeliveryError::Kind kind, const std::string& text, int status, std::int64_t limit) {
  using Kind = DeliveryError::Kind;
  switch (kind) {
    case Kind::releaseBroken: return "服务器上的模型发布信息有问题" + bracketed(text);
    case Kind::temporarilyUnavailable: return "模型服务暂时不可用" + bracketed(text);
    case Kind::oversizedResponse:
      return "文件 " + text + " 的下载内容超过了声明的 " + std::to_string(limit) + " 字节，已中止";
    case Kind::network: return "无法连接模型服务：" + text;
    case Kind::server: return "模型服务返回 HTTP " + std::to_string(status) + bracketed(text);
    case Kind::malformedResponse: return "模型服务的响应无法解析：" + text;
    case Kind::tokenRejected: return "本机保存的模型凭证已失效";
    case Kind::accountDisabled: return "这个账号已被停用";
    case Kind::claimRefused: return "这个邮箱现在不能领取模型";
    case Kind::invalidAddress: return "这个邮箱地址无法识别";
    case Kind::alreadyClaimed: return "这个邮箱的模型凭证已经被领取过";
    case Kind::modelNotReady: return "你的专属模型还没有发布";
    case Kind::releaseNotRegistered: return "新模型正在发布中，还差最后一步";
    case Kind::rateLimited: return "请求过于频繁，请稍后再试";
  }
  return {};
}

std::string nowInternetDateTime() { return formatInternetDateTime(std::chrono::system_clock::now()); }

// A POST to the service follows no redirect: followed, it would arrive as a
// GET without its body, and whatever answered that GET would be taken for the
// service's answer (a claim "made", a report "accepted" that it never saw).
// The 3xx itself is the answer, an unlisted status.
net::HttpRequest postRequest(std::string url) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.followRedirects = false;
  return request;
}

// Only web addresses give HTTP answers; anything else never reaches the network.
bool isWebAddress(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

// Closes the destination file on every path out of a download.
struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};

}  // namespace

// ---- DeliveryError ----------------------------------------------------------

DeliveryError::DeliveryError(Kind kind, std::string text, int status, std::int64_t limit)
    : kind_(kind), text_(std::move(text)), status_(status), limit_(limit),
      description_(describe(kind_, text_, status_, limit_)) {}

DeliveryError DeliveryError::releaseBroken(std::string code) { return {Kind::releaseBroken, std::move(code), 0, 0}; }
DeliveryError DeliveryError::temporarilyUnavailable(std::string code) {
  return {Kind::temporarilyUnavailable, std::move(code), 0, 0};
}
DeliveryError DeliveryError::oversizedResponse(std::string role, std::int64_t limit) {
  return {Kind::oversizedResponse, std::move(role), 0, limit};
}
// requestSent is set after construction; the description does not depend on it, but operator==
// compares it.
DeliveryError DeliveryError::network(std::string text, bool requestSent) {
  DeliveryError error{Kind::network, std::move(text), 0, 0};
  error.requestSent_ = requestSent;
  return error;
}
DeliveryError DeliveryError::server(int status, std::string code) { return {Kind::server, std::move(code), status, 0}; }
DeliveryError DeliveryError::malformedResponse(std::string text) {
  return {Kind::malformedResponse, std::move(text), 0, 0};
}
DeliveryError DeliveryError::tokenRejected() { return {Kind::tokenRejected, {}, 0, 0}; }
DeliveryError DeliveryError::accountDisabled() { return {Kind::accountDisabled, {}, 0, 0}; }
DeliveryError DeliveryError::claimRefused() { return {Kind::claimRefused, {}, 0, 0}; }
DeliveryError DeliveryError::invalidAddress() { return {Kind::invalidAddress, {}, 0, 0}; }
DeliveryError DeliveryError::alreadyClaimed() { return {Kind::alreadyClaimed, {}, 0, 0}; }
DeliveryError DeliveryError::modelNotReady() { return {Kind::modelNotReady, {}, 0, 0}; }
DeliveryError DeliveryError::releaseNotRegistered() { return {Kind::releaseNotRegistered, {}, 0, 0}; }
DeliveryError DeliveryError::rateLimited() { return {Kind::rateLimited, {}, 0, 0}; }

bool DeliveryError::isTransient() const {
  return kind_ == Kind::network || kind_ == Kind::server || kind_ == Kind::temporarilyUnavailable ||
         kind_ == Kind::rateLimited;
}

// ---- DeliveryClient ---------------------------------------------------------

namespace {

// Requests inherit the idle limit from timeout, while a whole transfer is cut off at 600 seconds.
net::HttpSession defaultSession(double timeout) {
  net::HttpSessionConfiguration configuration;
  configuration.requestTimeout = timeout;
  configuration.resourceTimeout = 600;
  return net::HttpSession(configuration);
}

}  // namespace

DeliveryClient::DeliveryClient(std::string baseURL, double timeout, std::optional<net::HttpSession> session)
    : baseURL_(std::move(baseURL)), timeout_(timeout),
      session_(session ? std::move(*session) : defaultSession(timeout)) {}

std::string DeliveryClient::endpoint(std::string_view path) const {
  // Paths are appended as components, so a prefix in the base address stays.
  std::string url = baseURL_;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  return url;
}

// A body that fails to parse, is not an object or lacks a string "error" yields "", which
// bracketed renders as no suffix; a long code is cut at whole grapheme clusters, so no multi-byte
// character is split.
std::string DeliveryClient::errorCode(std::string_view body) {
  std::optional<nlohmann::json> parsed = readBoundedJson(body);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("error");
  if (it == parsed->end() || !it->is_string()) return {};
  return unicode_text::firstGraphemes(it->get_ref<const std::string&>(), kErrorCodeCharacters);
}

net::HttpResponse DeliveryClient::perform(net::HttpRequest request) const {
  // The client's timeout overrides any the caller set. The web-address check runs before the
  // session, so a base address with another scheme fails as malformedResponse without touching the
  // network.
  request.timeout = timeout_;
  request.headers.emplace_back("User-Agent", std::string(userAgent));
  if (!isWebAddress(request.url)) throw DeliveryError::malformedResponse("不是 HTTP 响应");
  try {
    return session_.perform(request);
  } catch (const net::HttpTransportError& error) {
    // requestSent is passed on so a caller can tell a claim that may have reached the service from
    // one that never left.
    throw DeliveryError::network(error.description(), error.requestSent());
  }
}

ModelAccessToken DeliveryClient::claim(std::string_view email) {
  // The address sent and the one stored in the token are the same normalized form.
  const std::string normalized = EmailNormalizer::normalize(email);
  net::HttpRequest request = postRequest(endpoint("/v1/model-access/claim"));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = nlohmann::json{{"email", normalized}}.dump();
  const net::HttpResponse response = perform(std::move(request));

  // Only 200 succeeds; a redirect lands in default as server with its 3xx status.
  switch (response.status) {
    case 200: break;
    case 400:
    case 413: throw DeliveryError::invalidAddress();
    case 403: throw DeliveryError::claimRefused();
    case 409: throw DeliveryError::alreadyClaimed();
    case 429: throw DeliveryError::rateLimited();
    case 502:
    case 503: throw DeliveryError::temporarilyUnavailable(errorCode(response.body));
    default: throw DeliveryError::server(response.status, errorCode(response.body));
  }

  // One error value covers a body that is not an object and a token that is missing, not a string
  // or empty.
  const DeliveryError missingToken = DeliveryError::malformedResponse("claim 响应缺少 access_token");
  std::optional<nlohmann::json> parsed = readBoundedJson(response.body);
  if (!parsed || !parsed->is_object()) throw missingToken;
  auto tokenIt = parsed->find("access_token");
  if (tokenIt == parsed->end() || !tokenIt->is_string() || tokenIt->get_ref<const std::string&>().empty()) {
    throw missingToken;
  }
  // A token that every later request would carry and every run would load
  // must stay small; a longer one is not a token this client can keep.
  if (tokenIt->get_ref<const std::string&>().size() > ModelAccessToken::kMaxTokenBytes) {
    throw DeliveryError::malformedResponse("claim 响应的 access_token 超过 " +
                                           std::to_string(ModelAccessToken::kMaxTokenBytes) + " 字节");
  }
  // A control character would end or split the header line the token is
  // sent in (or cut it at a NUL): not a token this client can carry.
  if (ModelAccessToken::holdsControlCharacter(tokenIt->get_ref<const std::string&>())) {
    throw DeliveryError::malformedResponse("claim 响应的 access_token 含有控制字符");
  }
  ModelAccessToken token;
  token.token = tokenIt->get<std::string>();
  token.email = normalized;
  auto maskedIt = parsed->find("masked_email");
  token.maskedEmail = maskedIt != parsed->end() && maskedIt->is_string() ? maskedIt->get<std::string>()
                                                                          : EmailNormalizer::mask(normalized);
  token.claimedAt = nowInternetDateTime();
  return token;
}

ReleaseDescriptor DeliveryClient::currentRelease(std::string_view token) {
  net::HttpRequest request;
  request.url = endpoint("/v1/model-release/current");
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  const net::HttpResponse response = perform(std::move(request));

  // Here 500 means releaseBroken, while in claim it falls to server.
  switch (response.status) {
    case 200: break;
    case 401: throw DeliveryError::tokenRejected();
    case 403: throw DeliveryError::accountDisabled();
    case 404: throw DeliveryError::modelNotReady();
    case 409: throw DeliveryError::releaseNotRegistered();
    case 429: throw DeliveryError::rateLimited();
    case 500: throw DeliveryError::releaseBroken(errorCode(response.body));
    case 502:
    case 503: throw DeliveryError::temporarilyUnavailable(errorCode(response.body));
    default: throw DeliveryError::server(response.status, errorCode(response.body));
  }
  try {
    // Only ReleaseManifestError becomes malformedResponse; any other exception from the decoder
    // propagates unchanged.
    return ReleaseManifestDecoder::decodeCurrent(response.body);
  } catch (const ReleaseManifestError& error) {
    throw DeliveryError::malformedResponse(error.description());
  }
}

void DeliveryClient::uploadAccuracy(std::string_view token, const GazeAccuracyReport& report) {
  net::HttpRequest request = postRequest(endpoint("/v1/model-accuracy-tests"));
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.body = GazeAccuracyReportCodec::encode(report);
  const net::HttpResponse response = perform(std::move(request));

  // Both 200 and 201 count as accepted; 409 is reported as a release problem with its code.
  switch (response.status) {
    case 200:
    case 201: return;
    case 400:
    case 413: throw DeliveryError::malformedResponse("accuracy report rejected");
    case 401: throw DeliveryError::tokenRejected();
    case 403: throw DeliveryError::accountDisabled();
    case 409: throw DeliveryError::releaseBroken(errorCode(response.body));
    case 429: throw DeliveryError::rateLimited();
    case 502:
    case 503: throw DeliveryError::temporarilyUnavailable(errorCode(response.body));
    default: throw DeliveryError::server(response.status, errorCode(response.body));
  }
}

DownloadResult DeliveryClient::download(const ReleaseFile& file, const fs::path& to,
                                        const DownloadProgressCallback& progress) {
  if (to.has_parent_path()) fs::create_directories(to.parent_path());

  // Opening with "wb" truncates an existing file at once, so the old content is gone whether or
  // not the download succeeds.
  std::unique_ptr<std::FILE, FileCloser> handle(std::fopen(to.c_str(), "wb"));
  if (!handle) throw DeliveryError::network("无法写入 " + to.filename().string());

  // The delegate's state: written only by the transfer's callbacks, read
  // after the transfer returned.
  const std::string role(rawValue(file.role));
  // expected is both the cap on accepted bytes and the total reported to progress.
  const std::int64_t expected = file.sizeBytes;
  net::Sha256 hasher;
  std::optional<int> statusCode;
  std::int64_t bytesWritten = 0;
  std::optional<DeliveryError> failure;
  bool aborted = false;
  bool refusedErrorBody = false;

  net::HttpStreamHandler handler;
  handler.onResponse = [&](int status) { statusCode = status; };
  handler.onData = [&](const char* data, std::size_t size) {
    // Once aborted, a later chunk is neither hashed nor written.
    if (aborted) return true;
    // The body of an error response is not wanted at all: the transfer stops
    // at its first chunk, so an endless one costs nothing.
    if (statusCode != 200) {
      refusedErrorBody = true;
      return false;
    }
    // With expected 100 and 60 bytes written, a 50-byte chunk makes 110 and fails before any of it
    // is hashed or written; a body of exactly 100 bytes passes.
    if (bytesWritten + static_cast<std::int64_t>(size) > expected) {
      aborted = true;
      failure = DeliveryError::oversizedResponse(role, expected);
      return false;
    }
    hasher.update(data, size);
    if (std::fwrite(data, 1, size, handle.get()) != size) {
      const int error = errno;
      aborted = true;
      failure = DeliveryError::network("写入失败：" + std::string(std::strerror(error != 0 ? error : EIO)));
      return false;
    }
    bytesWritten += static_cast<std::int64_t>(size);
    // progress runs inside the transfer, after each chunk has been written.
    if (progress) progress(bytesWritten, expected);
    return true;
  };

  net::HttpRequest request;
  request.url = file.downloadURL;
  request.timeout = timeout_;
  try {
    // An address that is not a web address yields no HTTP status.
    if (isWebAddress(request.url)) session_.stream(request, handler);
  } catch (const net::HttpTransportError& error) {
    // A transport error caused by stopping the transfer here must not replace the reason already
    // recorded; a refused error body then reaches the status mapping and becomes a server error.
    if (!failure && !refusedErrorBody) failure = DeliveryError::network(error.description());
  }
  // Buffered bytes must reach the file before it counts as written.
  if (!failure && statusCode == 200 && std::fflush(handle.get()) != 0) {
    const int error = errno;
    failure = DeliveryError::network("写入失败：" + std::string(std::strerror(error != 0 ? error : EIO)));
  }

  // Order of blame: a recorded failure, then no status at all, then a status other than 200.
  std::optional<DeliveryError> outcome = failure;
  if (!outcome && !statusCode) outcome = DeliveryError::network("下载没有返回状态码");
  if (!outcome && *statusCode != 200) outcome = DeliveryError::server(*statusCode, "presigned GET");
  if (outcome) {
    // The file is closed before it is removed; a failed removal is ignored so the caller sees the
    // DeliveryError.
    handle.reset();
    std::error_code ignored;
    fs::remove(to, ignored);
    throw *outcome;
  }
  handle.reset();
  // bytesWritten may fall short of expected when the body ended early; the caller checks it
  // against the declared size.
  return DownloadResult{bytesWritten, hasher.finalizeHex()};
}

}  // namespace orvant
