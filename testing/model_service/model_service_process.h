// Runs the scriptable test model service (model_service.py beside this file)
// as a real child process on a free loopback port, for tests. See the
// script's header for its command line and the script.json format.
//
// Thread: one object per test, used from the test's thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvant::test_service {

struct ModelServiceOptions {
  explicit ModelServiceOptions(std::filesystem::path state) : stateDirectory(std::move(state)) {}

  std::filesystem::path stateDirectory;  // created when missing
  std::optional<std::filesystem::path> releasesDirectory;  // default: stateDirectory/files
  std::optional<std::filesystem::path> tlsCertificate;     // with tlsKey: serve HTTPS
  std::optional<std::filesystem::path> tlsKey;
};

class ModelServiceProcess {
 public:
  // Starts the service and waits until it listens (at most a minute); throws
  // std::runtime_error when it does not come up.
  explicit ModelServiceProcess(ModelServiceOptions options);
  ~ModelServiceProcess();  // SIGTERM, then SIGKILL, and wait
  ModelServiceProcess(const ModelServiceProcess&) = delete;
  ModelServiceProcess& operator=(const ModelServiceProcess&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https).
  std::string baseURL() const;
  const std::filesystem::path& stateDirectory() const { return options_.stateDirectory; }
  std::filesystem::path releasesDirectory() const;

  // Replaces script.json atomically; the next request sees it.
  void setScript(const nlohmann::json& script) const;
  // Every request so far, oldest first (method, path, headers, body).
  std::vector<nlohmann::json> requests() const;
  // The raw request log, for searching it for text that must not be there.
  std::string requestLogText() const;

  // The path of model_service.py in the source tree.
  static std::filesystem::path scriptPath();

 private:
  ModelServiceOptions options_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Makes a self-signed CA and a server certificate for 127.0.0.1 with the
// openssl command; returns (CA certificate, server certificate, server key).
struct TestCertificates {
  std::filesystem::path caCertificate;
  std::filesystem::path certificate;
  std::filesystem::path key;
};
TestCertificates makeTestCertificates(const std::filesystem::path& folder);

}  // namespace orvant::test_service
