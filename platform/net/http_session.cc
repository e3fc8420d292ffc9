#include "platform/net/http_session.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace orvant::net {
namespace {

// libcurl's global set-up is not thread-safe before its first use, so it runs
// once under a call_once; the matching clean-up is left to process exit.
void ensureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
  const HttpStreamHandler* handler = nullptr;
  CURL* easy = nullptr;
  bool responseReported = false;
  bool stoppedByHandler = false;

  void reportResponse() {
    if (responseReported) return;
    responseReported = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (handler->onResponse) handler->onResponse(static_cast<int>(status));
  }
};

// Called for every header line; the blank line that ends a response's headers
// tells the final status, unless a redirect or an interim 1xx follows.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (length <= 2 && (length == 0 || data[0] == '\r' || data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(transfer->easy, CURLINFO_REDIRECT_URL, &location);
    const bool interim = status >= 100 && status < 200;
    const bool redirect = status >= 300 && status < 400 && location != nullptr;
    if (!interim && !redirect) transfer->reportResponse();
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer->reportResponse();
  if (transfer->handler->onData && !transfer->handler->onData(data, length)) {
    transfer->stoppedByHandler = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

long wholeSeconds(double seconds) {
  if (seconds <= 0) return 1;
  const double rounded = seconds + 0.999;
  return rounded > 1e9 ? 1000000000L : static_cast<long>(rounded);
}

void run(const HttpSessionConfiguration& configuration, const HttpRequest& request, const HttpStreamHandler& handler) {
  ensureCurlInitialized();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpTransportError("cannot create a transfer");
  CURL* e = easy.get();
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  Transfer transfer;
  transfer.handler = &handler;
  transfer.easy = e;

  const double requestTimeout = request.timeout.value_or(configuration.requestTimeout);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Only web addresses; a redirect never leaves https for plain http.
  const bool secure = request.url.rfind("https:", 0) == 0 || request.url.rfind("HTTPS:", 0) == 0;
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // The idle limit: connecting, and then any 1 s average below one byte per
  // second for the request timeout, ends the transfer; the whole transfer
  // ends after the resource timeout.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, wholeSeconds(requestTimeout));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, wholeSeconds(requestTimeout));
  curl_easy_setopt(e, CURLOPT_TIMEOUT, wholeSeconds(configuration.resourceTimeout));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (configuration.trustedCAFile) {
    curl_easy_setopt(e, CURLOPT_CAINFO, configuration.trustedCAFile->c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  // Nothing is decoded behind our back: the body is exactly what was sent.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) throw HttpTransportError("out of memory");
    headers.release();
    headers.reset(appended);
  }
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  if (request.method == "POST") {
    curl_slist* appended = curl_slist_append(headers.get(), "Expect:");
    if (appended == nullptr) throw HttpTransportError("out of memory");
    headers.release();
    headers.reset(appended);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(e);
  if (code == CURLE_OK) {
    // A response without a body still has a status.
    transfer.reportResponse();
    return;
  }
  if (transfer.stoppedByHandler) throw HttpTransportError("cancelled");
  std::string text = errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
  throw HttpTransportError(text);
}

}  // namespace

HttpSession::HttpSession(HttpSessionConfiguration configuration) : configuration_(std::move(configuration)) {}

HttpResponse HttpSession::perform(const HttpRequest& request) const {
  HttpResponse response;
  bool tooLong = false;
  HttpStreamHandler handler;
  handler.onResponse = [&](int status) { response.status = status; };
  handler.onData = [&](const char* data, std::size_t size) {
    if (response.body.size() + size > configuration_.maxBodyBytes) {
      tooLong = true;
      return false;
    }
    response.body.append(data, size);
    return true;
  };
  try {
    run(configuration_, request, handler);
  } catch (const HttpTransportError&) {
    if (tooLong) {
      throw HttpTransportError("response body longer than " + std::to_string(configuration_.maxBodyBytes) +
                               " bytes");
    }
    throw;
  }
  return response;
}

void HttpSession::stream(const HttpRequest& request, const HttpStreamHandler& handler) const {
  run(configuration_, request, handler);
}

}  // namespace orvant::net
