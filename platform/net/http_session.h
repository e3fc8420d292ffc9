// HTTP(S) transfers for the model client: the stand-in for the platform's URL
// loading system, on libcurl's easy interface.
//
// A session holds only its configuration; every transfer gets a fresh easy
// handle, so nothing (cookies, cached bodies, connections) is shared between
// transfers. Certificates are checked against the system's trust store unless
// the configuration names another CA bundle (tests do, for a certificate made
// at test time).
//
// Transport failures (no connection, a TLS failure, a timeout, a transfer too
// slow or cut short) are reported as `HttpTransportError` with libcurl's own
// text; HTTP statuses are never errors here.
//
// A request chooses whether redirects are followed (`followRedirects`). When
// they are, at most 10 are followed and the status reported is the one of the
// last answer of the chain; a redirect never changes the scheme to anything
// but http or https, never goes from https to http, and the "Authorization"
// header is sent only to the origin (scheme, host and port) of the request it
// was given for. When they are not, a 3xx answer is reported as it came.
//
// The body of an answer whose status is not 2xx is read only up to
// `maxErrorBodyBytes`; the transfer then ends early but counts as complete,
// with the body cut at that length.
//
// Thread: a session may be used from any number of threads at once; each call
// blocks its caller until the transfer ends. Stream handlers run on the
// calling thread, between the call's start and its return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvant::net {

struct HttpSessionConfiguration {
  // Longest wait for a connection, seconds; also the longest a transfer may
  // stay below `lowSpeedBytesPerSecond` when that is shorter than `lowSpeedTime`.
  double requestTimeout = 60;
  // Longest a whole transfer may take, seconds.
  double resourceTimeout = 600;
  // A transfer slower than `lowSpeedBytesPerSecond` for `lowSpeedTime`
  // seconds (whole seconds, at least 1) fails, so a service that drips its
  // answer cannot hold the caller until `resourceTimeout`.
  long lowSpeedBytesPerSecond = 1024;
  double lowSpeedTime = 20;
  // Largest body of a non-2xx answer that is read; the rest is never fetched.
  std::size_t maxErrorBodyBytes = 64u << 10;
  // A PEM bundle that replaces the system's trust store; for tests only.
  std::optional<std::string> trustedCAFile;
  // Largest response body `perform` keeps in memory; a longer body ends the
  // transfer with an `HttpTransportError`. Streamed transfers are not capped here.
  std::size_t maxBodyBytes = 16u << 20;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Overrides the configuration's request timeout for this request when set.
  std::optional<double> timeout;
  // False for a request whose meaning a redirect would change: libcurl
  // resends a redirected POST as a GET without its body, so a landing page's
  // 200 would look like the answer to the POST.
  bool followRedirects = true;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

class HttpTransportError : public std::runtime_error {
 public:
  explicit HttpTransportError(const std::string& text, bool requestSent = false)
      : std::runtime_error(text), requestSent_(requestSent) {}
  std::string description() const { return what(); }
  // True when the request had gone out before the transfer failed (no
  // answer in time, a connection lost while waiting for it): the server may
  // have acted on it. False when it never left (no connection, a TLS
  // failure) or was stopped by its receiver.
  bool requestSent() const { return requestSent_; }

 private:
  bool requestSent_;
};

// Receives a streamed response. `onResponse` gets the final status (after any
// redirect that was followed); `onData` gets each chunk of the body in order and returns false
// to stop the transfer, which then ends as cancelled. An exception thrown by
// either stops the transfer; it is reported, after libcurl has returned, as
// an `HttpTransportError` naming it (it never unwinds through libcurl).
struct HttpStreamHandler {
  std::function<void(int status)> onResponse;
  std::function<bool(const char* data, std::size_t size)> onData;
};

class HttpSession {
 public:
  explicit HttpSession(HttpSessionConfiguration configuration = {});

  const HttpSessionConfiguration& configuration() const { return configuration_; }

  // One request; the status and the whole body. Throws `HttpTransportError`.
  HttpResponse perform(const HttpRequest& request) const;

  // One request whose body goes to `handler` chunk by chunk. Returns normally
  // when the transfer completed; throws `HttpTransportError` when it failed,
  // including when `onData` stopped it ("cancelled").
  void stream(const HttpRequest& request, const HttpStreamHandler& handler) const;

 private:
  HttpSessionConfiguration configuration_;
};

}  // namespace orvant::net
