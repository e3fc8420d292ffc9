#include "bootstrap/app/token_handover.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/outside_text.h"
#include "bootstrap/app/doskin_options.h"

namespace orvant::doskin {
namespace {

// Writes all bytes with SIGPIPE held back for this thread, so a closed
// reading end gives EPIPE instead of ending the process. A SIGPIPE that the
// write raised is taken off the pending set before the mask is restored; no
// handler is installed. Returns 0 or the errno of the failed write.
int writeAllWithoutSigpipe(int fd, const std::string& bytes) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  const bool alreadyPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);

  int failure = 0;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + offset, bytes.size() - offset);
    if (written >= 0) {
      offset += static_cast<std::size_t>(written);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor: wait until the reader makes room.
      pollfd waitFor{fd, POLLOUT, 0};
      ::poll(&waitFor, 1, -1);
      continue;
    }
    failure = errno;
    break;
  }

  if (failure == EPIPE && !alreadyPending) {
    const timespec noWait{0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return failure;
}

// What the user is told of a failed load, and the store's own description.
std::string storeErrorText(const std::exception& error) {
  std::string text(ModelAccessTokenStore::unreadableAdvice(error));
  if (const auto* storeError = dynamic_cast<const ModelAccessTokenStoreError*>(&error)) {
    return text + "（" + storeError->description() + "）";
  }
  return text + "（无法读取已保存的模型凭证：" + error.what() + "）";
}

}  // namespace

int runTokenHandover(std::int32_t fd, ModelAccessTokenStoring& tokenStore) {
  const std::string number = std::to_string(fd);
  if (fd <= 2) {
    logErr("--token-fd 必须 >= 3（不能用标准输入/输出/错误）");
    return kHandoverBadDescriptor;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    logErr("--token-fd " + number + " 不是一个已打开的文件描述符");
    return kHandoverBadDescriptor;
  }
  if (!S_ISFIFO(status.st_mode) && !S_ISSOCK(status.st_mode)) {
    logErr("--token-fd " + number + " 必须是管道或套接字；不接受终端或普通文件");
    return kHandoverBadDescriptor;
  }

  std::optional<ModelAccessToken> token;
  try {
    token = tokenStore.load();
  } catch (const std::exception& error) {
    // Nothing to hand over either way; but a store that could not be read
    // (a keyring locked or out of reach) may hold a token, so the line says
    // why instead of claiming there is none.
    if (!ModelAccessTokenStore::failureProvesDamage(error)) {
      logErr(escapeOutsideText(storeErrorText(error)));
      return kHandoverNoToken;
    }
    token.reset();
  } catch (...) {
    logErr("无法读取已保存的模型凭证：未知错误");
    return kHandoverNoToken;
  }
  if (!token || token->token.empty()) {
    logErr("钥匙串里没有模型凭证");
    return kHandoverNoToken;
  }

  const int failure = writeAllWithoutSigpipe(fd, token->token);
  ::close(fd);
  if (failure != 0) {
    // The text names the descriptor and the system's reason, never the token.
    logErr("--token-fd " + number + " 写入失败：" + std::strerror(failure));
    return kHandoverBadDescriptor;
  }
  return kHandoverWritten;
}

}  // namespace orvant::doskin
