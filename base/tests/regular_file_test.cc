#include "base/regular_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace orvant {
namespace {
namespace fs = std::filesystem;

// Binds a UNIX socket at `path` and leaves it there (closed).
void makeSocket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path) << path;
  std::strcpy(address.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);
}

// Says why a file was not read, with the error number a caller needs to
// tell a file gone (or something else in its place) from a read that failed
// for a local reason.
TEST(RegularFileTest, SaysWhyAFileWasNotRead) {
  const test_support::TemporaryFolder folder;
  test_support::writeFile(folder / "plain", "text");
  test_support::writeFile(folder / "big", std::string(11, 'x'));
  fs::create_directories(folder / "dir");
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  makeSocket(folder / "sock");
  fs::create_symlink(folder / "plain", folder / "link");
  struct Case {
    const char* name;
    fs::path path;
    SymbolicLinks links;
    RegularFileError error;
    int errorNumber;
  };
  const Case kCases[] = {
      {"missing", folder / "none", SymbolicLinks::follow, RegularFileError::unreadable, ENOENT},
      {"under_a_file", folder / "plain" / "x", SymbolicLinks::follow, RegularFileError::unreadable, ENOTDIR},
      {"folder", folder / "dir", SymbolicLinks::follow, RegularFileError::notRegularFile, EISDIR},
      {"fifo", folder / "fifo", SymbolicLinks::follow, RegularFileError::notRegularFile, 0},
      // A socket cannot be opened at all; it is still something else in the
      // file's place, not a file that failed to read.
      {"socket", folder / "sock", SymbolicLinks::follow, RegularFileError::notRegularFile, 0},
      {"refused_link", folder / "link", SymbolicLinks::refuse, RegularFileError::unreadable, ELOOP},
      {"over_the_bound", folder / "big", SymbolicLinks::follow, RegularFileError::tooLarge, EFBIG},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RegularFileError error = RegularFileError::unreadable;
    int errorNumber = -1;
    EXPECT_EQ(readRegularFile(c.path, c.links, /*maxBytes=*/10, &error, &errorNumber), std::nullopt);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(errorNumber, c.errorNumber);
  }
  EXPECT_EQ(readRegularFile(folder / "link", SymbolicLinks::follow, /*maxBytes=*/10), "text");
}

}  // namespace
}  // namespace orvant
