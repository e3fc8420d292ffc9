#include "platform/net/http_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
  std::size_t maxErrorBodyBytes = 0;
  bool responseReported = false;
  bool successStatus = false;
  std::size_t errorBodyBytes = 0;
  bool errorBodyCut = false;
  bool stoppedByHandler = false;
  std::optional<std::string> handlerFailure;  // what an exception of a handler said

  // Called at the first byte of a body and when a transfer completes: by
  // then libcurl has followed every redirect (it drops the bodies of the
  // redirects it follows), so the code it holds is the last answer's.
  void reportResponse() {
    if (responseReported) return;
    responseReported = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    successStatus = status >= 200 && status < 300;
    if (handler->onResponse) handler->onResponse(static_cast<int>(status));
  }

  // Hands a chunk to the handler; false stops the transfer.
  bool deliver(const char* data, std::size_t length) {
    reportResponse();
    if (!successStatus) {
      // Only the start of an error body is wanted (its "error" code); a
      // service that sends an endless one is not read to the end.
      const std::size_t room = maxErrorBodyBytes - errorBodyBytes;
      if (length > room) {
        errorBodyCut = true;
        errorBodyBytes = maxErrorBodyBytes;
        if (room > 0 && handler->onData && !handler->onData(data, room)) stoppedByHandler = true;
        return false;
      }
      errorBodyBytes += length;
    }
    if (handler->onData && !handler->onData(data, length)) {
      stoppedByHandler = true;
      return false;
    }
    return true;
  }
};

// libcurl is C: nothing may unwind through it. An exception of a handler is
// kept, the transfer stopped, and the failure reported once libcurl returned.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    return transfer->deliver(data, length) ? length : CURL_WRITEFUNC_ERROR;
  } catch (const std::exception& error) {
    transfer->handlerFailure = error.what();
  } catch (...) {
    transfer->handlerFailure = "unknown error";
  }
  return CURL_WRITEFUNC_ERROR;
}

std::string lowerScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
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
  transfer.maxErrorBodyBytes = configuration.maxErrorBodyBytes;

  const double requestTimeout = request.timeout.value_or(configuration.requestTimeout);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Only web addresses; a redirect never leaves https for plain http. The
  // scheme is case-insensitive: "Https://" is as secure as "https://".
  const bool secure = lowerScheme(request.url) == "https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Credentials stay with their origin: libcurl drops a custom
  // "Authorization" header on a redirect to another scheme, host or port.
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // Connecting has the request timeout; after that, a transfer slower than
  // the low-speed limit (an idle one included) for the low-speed time, or
  // for the request timeout when that is shorter, ends; the whole transfer
  // ends after the resource timeout.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, wholeSeconds(requestTimeout));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, configuration.lowSpeedBytesPerSecond));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, wholeSeconds(std::min(requestTimeout, configuration.lowSpeedTime)));
  curl_easy_setopt(e, CURLOPT_TIMEOUT, wholeSeconds(configuration.resourceTimeout));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (configuration.trustedCAFile) {
    curl_easy_setopt(e, CURLOPT_CAINFO, configuration.trustedCAFile->c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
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
  if (!transfer.handlerFailure && (code == CURLE_OK || (transfer.errorBodyCut && !transfer.stoppedByHandler))) {
    try {
      // A response without a body still has a status.
      transfer.reportResponse();
      return;
    } catch (const std::exception& error) {
      transfer.handlerFailure = error.what();
    } catch (...) {
      transfer.handlerFailure = "unknown error";
    }
  }
  if (transfer.handlerFailure) throw HttpTransportError("the receiver of the answer failed: " + *transfer.handlerFailure);
  if (transfer.stoppedByHandler) throw HttpTransportError("cancelled");
  std::string text = errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
  // libcurl counts the bytes of a request once they are written to the
  // connection; none means the server never saw it.
  long requestBytes = 0;
  const bool sent = curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &requestBytes) == CURLE_OK && requestBytes > 0;
  throw HttpTransportError(text, sent);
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
      throw HttpTransportError(
          "response body longer than " + std::to_string(configuration_.maxBodyBytes) + " bytes", /*requestSent=*/true);
    }
    throw;
  }
  return response;
}

void HttpSession::stream(const HttpRequest& request, const HttpStreamHandler& handler) const {
  run(configuration_, request, handler);
}

}  // namespace orvant::net
