/*
 * Helpers for end-to-end tests that run a program in a scratch home and watch it through its
 * output files, /proc, an Xvfb display and a TCP line protocol. Child forks and execs the program
 * with standard output and error sent to files, lets tests poll those files for text or JSON
 * status lines, and reaps the child. It also finds the process group led by the child's own child,
 * so the destructor can kill that whole group before the child. VirtualDisplay starts Xvfb and
 * blocks until it accepts connections; its window methods find viewable top-level windows by title
 * and ask them to close. LineClient sends newline-terminated JSON to a loopback port and buffers
 * received bytes until whole lines parse.
 */
#include "testing/end_to_end/end_to_end_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <xcb/xcb.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/bounded_json.h"

namespace orvant::end_to_end {

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fields of /proc/PID/stat after the command name: state, parent, group.
bool readStat(pid_t pid, pid_t& parent, pid_t& group) {
  const std::string stat = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
  // The command name sits in parentheses and may itself hold ')' or spaces, so the last ')' marks
  // where the numeric fields begin: "123 (my prog) S 1 123 ..." gives state 'S', parent 1, group
  // 123.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  // False when the process vanished before its stat was read, since an empty file has no ')' and
  // no fields.
  return static_cast<bool>(fields >> state >> parent >> group);
}

// Poll interval shared by every waiting loop below.
void sleepBriefly() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

}  // namespace

// Throws rather than returning an empty path, so a run without the variable fails at once instead
// of copying from the working folder.
fs::path bundleContents() {
  const char* contents = std::getenv("ORVANT_BUNDLE_CONTENTS");
  if (contents == nullptr) throw std::runtime_error("ORVANT_BUNDLE_CONTENTS is not set");
  return contents;
}

fs::path copyBundle(const fs::path& folder) {
  const fs::path contents = folder / "Orvant.app/Contents";
  fs::create_directories(contents);
  // Symlinks inside the bundle are copied as links, not followed, so the copy keeps the bundle's
  // layout.
  fs::copy(bundleContents(), contents, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return contents;
}

std::map<std::string, std::string> freshUserEnvironment(const fs::path& home) {
  std::map<std::string, std::string> env;
  // The child's environment starts empty and takes only these variables from the test's own, so no
  // other outer setting reaches it.
  for (const char* name : {"PATH", "LANG", "LC_ALL", "ORVANT_CACHE", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  fs::create_directories(home / "data");
  fs::create_directories(home / "config");
  fs::create_directories(home / "cache");
  fs::create_directories(home / "runtime");
  // owner_all alone leaves mode 0700, the private runtime folder the XDG base directory rules ask
  // for.
  fs::permissions(home / "runtime", fs::perms::owner_all);
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["XDG_CACHE_HOME"] = (home / "cache").string();
  env["XDG_RUNTIME_DIR"] = (home / "runtime").string();
  env["TMPDIR"] = home.string();
  // Qt programs render without a display unless a test replaces this entry.
  env["QT_QPA_PLATFORM"] = "offscreen";
  env["KELVO_MODEL_TOKEN_FILE"] = (home / "token.json").string();
  env["KELVO_LANG"] = "en";
  return env;
}

Child::Child(const fs::path& program, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& environment, const fs::path& outputFolder,
             const std::optional<fs::path>& workingFolder)
    : out_(outputFolder / "stdout.txt"), err_(outputFolder / "stderr.txt") {
  // argv[0] is the program path itself; execve does no PATH search, so program must name the
  // executable file.
  std::vector<std::string> argStrings{program.string()};
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : environment) envStrings.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  // These pointers point into argStrings and envStrings, which must stay alive and unchanged until
  // execve runs.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The files are emptied before the child exists, so nothing earlier in
  // them can be mistaken for this child's output.
  const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Standard input comes from /dev/null so the child never waits on the test's terminal.
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) throw std::runtime_error("cannot open the child's output files");

  pid_ = fork();
  if (pid_ == 0) {
    // The dup2 copies do not carry O_CLOEXEC, so descriptors 0 to 2 survive execve while the
    // originals close with it.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Exit codes 126 and 127 mark a failed chdir and a failed execve in the status waitForExit
    // returns.
    if (workingFolder && chdir(workingFolder->c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes its copies before checking the fork result, so a failed fork leaks no
  // descriptors.
  close(in);
  close(out);
  close(err);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Child::~Child() {
  // If the group is not known yet and the child is unreaped, scriptGroup() scans /proc once more;
  // the group is killed through its negative id before the child, so a grandchild cannot outlive
  // the test.
  if (scriptGroup_ > 0 || (!reaped_ && scriptGroup() > 0)) kill(-scriptGroup_, SIGKILL);
  if (!reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    // The blocking waitpid reaps the killed child so no zombie remains.
    waitpid(pid_, &status, 0);
  }
}

std::string Child::standardOutput() const { return readFile(out_); }
std::string Child::standardError() const { return readFile(err_); }

// Rereads the whole file every 20 ms until the predicate accepts it or kPatience passes; the
// predicate always sees the output from its start, not just what is new.
bool Child::waitForOutput(const std::function<bool(const std::string&)>& found, bool error) const {
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    if (found(error ? standardError() : standardOutput())) return true;
    sleepBriefly();
  }
  return false;
}

// Lines that do not parse or are not objects are skipped; the first object whose "state" matches
// wins, so an earlier line with the same state hides later ones.
std::optional<nlohmann::json> Child::statusLine(const std::string& state) const {
  std::istringstream lines(standardOutput());
  std::string line;
  while (std::getline(lines, line)) {
    const auto json = readBoundedJson(line);
    if (json && json->is_object() && json->value("state", "") == state) return json;
  }
  return std::nullopt;
}

// Signals only the direct child, not the script's group.
void Child::signal(int number) const { kill(pid_, number); }

// Polls with WNOHANG so the wait ends after kPatience; the raw waitpid status is returned for
// WIFEXITED and WEXITSTATUS to decode, and reaped_ tells the destructor and scriptGroup that pid_
// no longer names this child.
std::optional<int> Child::waitForExit() {
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return status;
    }
    sleepBriefly();
  }
  return std::nullopt;
}

pid_t Child::scriptGroup() {
  // A found group is cached; after reaping no search is made, since pid_ can no longer be matched
  // as a parent, and whatever was cached is returned.
  if (scriptGroup_ > 0 || reaped_) return scriptGroup_;
  // The launcher's one child is the script, leader of its own group.
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    pid_t parent = 0, group = 0;
    // A match needs parent pid_ and a group equal to its own pid; if several children qualify, the
    // last one listed is kept.
    if (readStat(pid, parent, group) && parent == pid_ && group == pid) scriptGroup_ = group;
  }
  return scriptGroup_;
}

std::vector<pid_t> Child::groupMembers() const {
  // Does not search: it is empty until scriptGroup() has found the group.
  return scriptGroup_ > 0 ? processesInGroup(scriptGroup_) : std::vector<pid_t>{};
}

fs::path writePortraitFrame(const fs::path& folder) {
  // With ORVANT_CACHE unset the path is relative to the working folder.
  const fs::path source = fs::path(std::getenv("ORVANT_CACHE") ? std::getenv("ORVANT_CACHE") : "") /
                          "test_images/astronaut.png";
  cv::Mat portrait = cv::imread(source.string(), cv::IMREAD_COLOR);
  if (portrait.empty()) throw std::runtime_error(source.string() + " is missing: run scripts/setup");
  // Scales the portrait to three times its width and height.
  cv::resize(portrait, portrait, cv::Size(), 3.0, 3.0, cv::INTER_LINEAR);
  constexpr int kWidth = 1920, kHeight = 1080;
  // The face lies at about 44 % across and 26 % down the portrait.
  const cv::Point offset(kWidth / 2 - static_cast<int>(0.44 * portrait.cols),
                         kHeight / 2 - static_cast<int>(0.26 * portrait.rows));
  // Intersecting with the frame clips whatever falls outside; subtracting offset maps the same
  // rectangle back into portrait coordinates, so both regions have equal size.
  const cv::Rect placed = cv::Rect(offset, portrait.size()) & cv::Rect(0, 0, kWidth, kHeight);
  // Frame area the portrait does not cover stays mid grey.
  cv::Mat frame(kHeight, kWidth, CV_8UC3, cv::Scalar(120, 120, 120));
  portrait(placed - offset).copyTo(frame(placed));
  const fs::path path = folder / "portrait_frame.png";
  if (!cv::imwrite(path.string(), frame)) throw std::runtime_error("cannot write " + path.string());
  return path;
}

fs::path writeBlankFrame(const fs::path& folder) {
  const fs::path path = folder / "blank_frame.png";
  // Same 1920×1080 size as the portrait frame, all black.
  if (!cv::imwrite(path.string(), cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0)))) {
    throw std::runtime_error("cannot write " + path.string());
  }
  return path;
}

std::vector<pid_t> processesInGroup(pid_t group) {
  std::vector<pid_t> members;
  std::error_code error;
  // Only numeric /proc entries are processes; one that exits mid-scan fails readStat and is left
  // out.
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    pid_t parent = 0, processGroup = 0;
    if (readStat(pid, parent, processGroup) && processGroup == group) members.push_back(pid);
  }
  return members;
}

std::string commandName(pid_t pid) {
  // comm ends with a newline, trimmed here; a process that is gone gives an empty name.
  std::string name = readFile(fs::path("/proc") / std::to_string(pid) / "comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code error;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  // One entry per thread, in directory order; a thread that exits mid-scan gives an empty name
  // rather than being left out.
  for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
    std::string name = readFile(it->path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

std::vector<pid_t> processesWithHome(const fs::path& home) {
  // environ holds NUL-separated "NAME=value" strings; only an entry equal to the whole of wanted
  // counts, so HOME=/a/b does not match home /a.
  const std::string wanted = "HOME=" + home.string();
  std::vector<pid_t> found;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // An environ that cannot be read comes back empty and never matches.
    const std::string environ = readFile(it->path() / "environ");
    std::size_t start = 0;
    while (start < environ.size()) {
      std::size_t stop = environ.find('\0', start);
      if (stop == std::string::npos) stop = environ.size();
      if (environ.compare(start, stop - start, wanted) == 0) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      start = stop + 1;
    }
  }
  return found;
}

VirtualDisplay::VirtualDisplay() {
  // The first display number whose lock file and socket are both free.
  int number = 90;
  for (; number < 190; ++number) {
    const std::string n = std::to_string(number);
    if (!fs::exists("/tmp/.X" + n + "-lock") && !fs::exists("/tmp/.X11-unix/X" + n)) break;
  }
  name_ = ":" + std::to_string(number);
  pid_ = fork();
  if (pid_ == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // execlp searches PATH for Xvfb; -nolisten tcp keeps it to the local socket, with one 1280×800
    // screen at depth 24.
    execlp("Xvfb", "Xvfb", name_.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x800x24", nullptr);
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    // Readiness means a connection without error; xcb_connect returns a connection object even on
    // failure, and it must be disconnected either way.
    xcb_connection_t* connection = xcb_connect(name_.c_str(), nullptr);
    const bool up = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    if (up) return;
    int status = 0;
    // An Xvfb that exits before accepting a connection is reaped and reported at once instead of
    // waiting out the deadline.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("Xvfb ended at start");
    }
    sleepBriefly();
  }
  throw std::runtime_error("Xvfb did not come up");
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ <= 0) return;
  // SIGTERM, then a blocking wait so the server is reaped before the display number is reused.
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

namespace {

// With only_if_exists 0 the server creates the atom if it is absent; a failed request gives
// XCB_ATOM_NONE.
xcb_atom_t internAtom(xcb_connection_t* connection, const std::string& name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(reply);
  return atom;
}

std::string windowTitle(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, type, 0, 256), nullptr);
  std::string title;
  if (reply != nullptr) {
    title.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                 static_cast<size_t>(xcb_get_property_value_length(reply)));
  }
  free(reply);
  return title;
}

// The shown top-level window titled `title`, or XCB_WINDOW_NONE.
xcb_window_t shownWindowTitled(xcb_connection_t* connection, const std::string& title) {
  // Only direct children of the first screen's root are examined, so a window parented under
  // another window is not found.
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  const xcb_atom_t netName = internAtom(connection, "_NET_WM_NAME");
  const xcb_atom_t utf8 = internAtom(connection, "UTF8_STRING");
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
  if (tree == nullptr) return XCB_WINDOW_NONE;
  xcb_window_t found = XCB_WINDOW_NONE;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_WINDOW_NONE; ++i) {
    xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, children[i]), nullptr);
    const bool shown = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attributes);
    if (!shown) continue;
    // Matches either the UTF-8 _NET_WM_NAME or the older Latin-1 WM_NAME.
    if (windowTitle(connection, children[i], netName, utf8) == title ||
        windowTitle(connection, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING) == title) {
      found = children[i];
    }
  }
  free(tree);
  return found;
}

}  // namespace

namespace {

// A connection to the display, tried again until the deadline: a server
// busy with a starting program may refuse one for a moment. Nullptr when none
// could be had.
xcb_connection_t* connectUntil(const std::string& name, Clock::time_point deadline) {
  while (true) {
    xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
    // At least one attempt is made even when the deadline has already passed.
    if (xcb_connection_has_error(connection) == 0) return connection;
    xcb_disconnect(connection);
    if (Clock::now() >= deadline) return nullptr;
    sleepBriefly();
  }
}

}  // namespace

bool VirtualDisplay::waitForWindowTitled(const std::string& title, Clock::time_point deadline) const {
  xcb_connection_t* connection = connectUntil(name_, deadline);
  if (connection == nullptr) return false;
  bool shown = false;
  // One connection is reused for every poll; the loop also stops if that connection breaks.
  while (xcb_connection_has_error(connection) == 0 && !shown && Clock::now() < deadline) {
    shown = shownWindowTitled(connection, title) != XCB_WINDOW_NONE;
    if (!shown) sleepBriefly();
  }
  xcb_disconnect(connection);
  return shown;
}

bool VirtualDisplay::closeWindowTitled(const std::string& title, Clock::time_point deadline) const {
  xcb_connection_t* connection = connectUntil(name_, deadline);
  if (connection == nullptr) return false;
  bool closed = false;
  while (xcb_connection_has_error(connection) == 0 && !closed && Clock::now() < deadline) {
    const xcb_window_t window = shownWindowTitled(connection, title);
    if (window == XCB_WINDOW_NONE) {
      sleepBriefly();
      continue;
    }
    // WM_DELETE_WINDOW in a WM_PROTOCOLS client message is the ICCCM close request, which the
    // program handles itself, rather than destroying the window from outside.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = internAtom(connection, "WM_PROTOCOLS");
    message.data.data32[0] = internAtom(connection, "WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask and no propagation, the server delivers the event to the client
    // that created the window.
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
    // A window that has only just been shown may not act on the request
    // yet; it is asked again until it is gone.
    const auto retry = std::min(deadline, Clock::now() + std::chrono::seconds(2));
    while (!closed && Clock::now() < retry) {
      closed = shownWindowTitled(connection, title) == XCB_WINDOW_NONE;
      if (!closed) sleepBriefly();
    }
  }
  xcb_disconnect(connection);
  return closed;
}

bool LineClient::connect(int port, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const int one = 1;
      // TCP_NODELAY sends each short line at once instead of holding it for coalescing.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      return true;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

LineClient::~LineClient() {
  if (fd_ >= 0) close(fd_);
}

void LineClient::send(const nlohmann::json& message) {
  const std::string line = message.dump() + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test; on any error the rest of
    // the line is silently dropped.
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::optional<nlohmann::json> LineClient::next(Clock::time_point deadline) {
  while (true) {
    // Whole lines already buffered are returned before reading more; lines that do not parse are
    // dropped.
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      const std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (auto json = readBoundedJson(line)) return json;
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout or interruption loops back, where the deadline check ends the wait.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    // Zero means the peer closed; any unterminated tail stays in buffer_.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<nlohmann::json> LineClient::nextOfType(const std::string& type, Clock::time_point deadline) {
  // Messages of other types read before the match are discarded and cannot be read again.
  while (auto json = next(deadline)) {
    if (json->is_object() && json->value("type", "") == type) return json;
  }
  return std::nullopt;
}

}  // namespace orvant::end_to_end
