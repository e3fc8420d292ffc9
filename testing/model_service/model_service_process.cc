/*
 * Runs the Python test model service as a child process and exchanges everything with it through
 * files in its state folder. The constructor clears any old port file, spawns python3 with the
 * script and polls until the service writes its port or exits, and the destructor stops it with
 * SIGTERM, then SIGKILL. Tests steer it by atomically replacing script.json and read back what it
 * received from requests.jsonl. makeTestCertificates drives the openssl command to make the CA and
 * server certificate that an HTTPS run needs.
 */
#include "testing/model_service/model_service_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/bounded_json.h"
#include "testing/support/test_support.h"

extern char** environ;

namespace orvant::test_service {
namespace fs = std::filesystem;

namespace {

// How long the service may take to listen. Python alone takes a second or two
// to start on a busy machine, the service's imports more; healthy, it is
// listening well within this.
constexpr std::chrono::seconds kStartWait{60};

// The program is looked up on PATH by posix_spawnp and gets this process's environment. Its
// standard output goes to /dev/null and standard error is inherited. A spawn failure throws with
// the error text.
pid_t spawnProgram(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors 3 and up are closed in the child, so the service holds none of the test's open
  // files or sockets.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int status = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) throw std::runtime_error("cannot start " + words[0] + ": " + std::strerror(status));
  return pid;
}

// Blocks until the process ends, retrying whenever a signal interrupts the wait.
int waitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Throws unless the program exited normally with status 0, so a program killed by a signal also
// counts as failing.
void runOrThrow(const std::vector<std::string>& words) {
  const int status = waitStatus(spawnProgram(words));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(words[0] + " failed");
}

}  // namespace

fs::path ModelServiceProcess::scriptPath() {
  // A non-empty ORVANT_SOURCE_DIR wins over the path compiled into the build.
  if (const char* source = std::getenv("ORVANT_SOURCE_DIR"); source != nullptr && *source != '\0') {
    return fs::path(source) / "testing/model_service/model_service.py";
  }
  return ORVANT_MODEL_SERVICE_SCRIPT;
}

ModelServiceProcess::ModelServiceProcess(ModelServiceOptions options) : options_(std::move(options)) {
  fs::create_directories(options_.stateDirectory);
  const fs::path portFile = options_.stateDirectory / "port";
  // Without this, a port left by an earlier run would be read as the new service already
  // listening.
  fs::remove(portFile);
  std::vector<std::string> words = {"python3", scriptPath().string(), "--state", options_.stateDirectory.string()};
  if (options_.releasesDirectory) {
    words.push_back("--releases");
    words.push_back(options_.releasesDirectory->string());
  }
  // HTTPS needs both files. A certificate without a key starts plain HTTP, and baseURL follows the
  // same rule.
  if (options_.tlsCertificate && options_.tlsKey) {
    words.insert(words.end(), {"--tls-cert", options_.tlsCertificate->string(), "--tls-key", options_.tlsKey->string()});
  }
  pid_ = spawnProgram(words);

  bool ended = false;
  // Each pass reads the port file and takes a positive number as listening. Otherwise a WNOHANG
  // wait checks whether the child has ended, reaping it if so.
  const bool listening = test_support::waitUntil([&] {
    std::ifstream in(portFile);
    if (in >> port_ && port_ > 0) return true;
    int status = 0;
    ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
    return ended;
  }, kStartWait);
  // The lambda also returns true when the child ended, so `listening` alone does not mean success.
  if (listening && !ended) return;
  if (ended) {
    pid_ = -1;
    throw std::runtime_error("the model service ended before it listened");
  }
  ::kill(pid_, SIGKILL);
  waitStatus(pid_);
  pid_ = -1;
  throw std::runtime_error("the model service did not start listening");
}

ModelServiceProcess::~ModelServiceProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  waitStatus(pid_);
}

std::string ModelServiceProcess::baseURL() const {
  const bool secure = options_.tlsCertificate && options_.tlsKey;
  return std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

fs::path ModelServiceProcess::releasesDirectory() const {
  return options_.releasesDirectory.value_or(options_.stateDirectory / "files");
}

void ModelServiceProcess::setScript(const nlohmann::json& script) const {
  const fs::path target = options_.stateDirectory / "script.json";
  const fs::path temporary = options_.stateDirectory / "script.json.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << script.dump();
    if (!out) throw std::runtime_error("cannot write script.json");
  }
  fs::rename(temporary, target);
}

std::string ModelServiceProcess::requestLogText() const {
  // While the log file does not exist yet, nothing is copied and the result is empty.
  std::ifstream in(options_.stateDirectory / "requests.jsonl", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<nlohmann::json> ModelServiceProcess::requests() const {
  std::vector<nlohmann::json> lines;
  std::istringstream in(requestLogText());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A line the service wrote half (it was stopped mid-write) is left out.
    if (std::optional<nlohmann::json> request = readBoundedJson(line)) lines.push_back(std::move(*request));
  }
  return lines;
}

TestCertificates makeTestCertificates(const fs::path& folder) {
  fs::create_directories(folder);
  TestCertificates made{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  const std::string caKey = (folder / "ca.key").string();
  const std::string request = (folder / "server.csr").string();
  const std::string extensions = (folder / "server.ext").string();
  // A self-signed CA that is valid for two days, with its key left unencrypted by -nodes.
  runOrThrow({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out",
              made.caCertificate.string(), "-days", "2", "-subj", "/CN=Orvant Test CA"});
  runOrThrow({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", made.key.string(), "-out", request,
              "-subj", "/CN=127.0.0.1"});
  {
    std::ofstream out(extensions);
    out << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  }
  // The CA signs the request, and -CAcreateserial leaves a serial file in the folder.
  runOrThrow({"openssl", "x509", "-req", "-in", request, "-CA", made.caCertificate.string(), "-CAkey", caKey,
              "-CAcreateserial", "-out", made.certificate.string(), "-days", "2", "-extfile", extensions});
  return made;
}

}  // namespace orvant::test_service
