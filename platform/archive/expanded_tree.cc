/*
 * Walks a folder tree depth-first, keeping one open directory stream per level and opening each
 * child relative to its parent's descriptor, and stops at the first symbolic link or the first
 * error. FolderStack owns the streams, so every return closes them, and failedWith turns errno
 * into a failed result.
 */
#include "platform/archive/expanded_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orvant::archive_tool {
namespace {

// O_NOFOLLOW makes open fail on a link instead of passing through it, and O_DIRECTORY makes it
// fail on anything but a folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Open folders of the walk, innermost last; closed on destruction.
class FolderStack {
 public:
  ~FolderStack() {
    for (DIR* folder : folders_) ::closedir(folder);
  }
  // Takes ownership of `fd`; false (with errno) when it cannot be listed.
  bool push(int fd) {
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
      // close may change errno, so the fdopendir error is saved and put back for the caller.
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    folders_.push_back(folder);
    return true;
  }
  void pop() {
    ::closedir(folders_.back());
    folders_.pop_back();
  }
  bool empty() const { return folders_.empty(); }
  DIR* top() const { return folders_.back(); }

 private:
  std::vector<DIR*> folders_;
};

// A zero errno is reported as EIO, so a failed result always carries a nonzero error.
LinkSearch failedWith(int error) { return {LinkSearch::Outcome::failed, error == 0 ? EIO : error}; }

}  // namespace

LinkSearch findSymbolicLink(const std::filesystem::path& folder) {
  FolderStack stack;
  const int root = ::open(folder.c_str(), kFolderFlags);
  if (root < 0 || !stack.push(root)) return failedWith(errno);
  while (!stack.empty()) {
    DIR* current = stack.top();
    // readdir returns null both at the end of a folder and on error, and only a changed errno
    // tells the two apart.
    errno = 0;
    const dirent* item = ::readdir(current);
    if (item == nullptr) {
      if (errno != 0) return failedWith(errno);
      stack.pop();
      continue;
    }
    if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
    struct stat info {};
    if (::fstatat(::dirfd(current), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return failedWith(errno);
    if (S_ISLNK(info.st_mode)) return {LinkSearch::Outcome::found, 0};
    if (!S_ISDIR(info.st_mode)) continue;
    const int child = ::openat(::dirfd(current), item->d_name, kFolderFlags);
    if (child < 0 || !stack.push(child)) return failedWith(errno);
  }
  return {LinkSearch::Outcome::noLink, 0};
}

}  // namespace orvant::archive_tool
