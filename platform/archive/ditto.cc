// The bundle's archive extractor: accepts exactly "-x -k ARCHIVE DEST" and
// unpacks the zip archive ARCHIVE into the folder DEST (created when missing).
//
// Nothing is written outside DEST, and nothing is left half written. The
// archive is read twice. The first pass reads every entry whole and refuses
// the archive before anything is written when an entry has an absolute path,
// a ".." component, a name that cannot be read as UTF-8 text, is a hard link
// or anything but a file, folder or symbolic link (FIFOs, sockets, devices,
// read from the central directory as well as from libarchive),
// when its data is damaged (a bad CRC) or differs from its declared size, or
// when the archive holds more entries or bytes than `archive_tool` allows.
// The second pass extracts with libarchive's secure-extraction checks, which
// also refuse to write through a symbolic link; every warning of libarchive
// counts as a failure, each regular file must end up with its entry's size,
// and folders get owner read, write and search permission whatever the
// archive says. Symbolic-link entries are created as links, so that the
// caller can see and refuse them.
//
// On any failure everything the tool created in DEST (and DEST itself, when
// the tool created it) is removed again. Exit statuses are those of
// `archive_tool`: 0, 1 for a refused or damaged archive (or none at ARCHIVE),
// 2 when DEST could not be written, 3 when the tool could not do its work
// here (no UTF-8 locale, no memory, the archive unreadable for a local reason
// such as a failing disk or a network file system that lost its server); a
// message goes to standard error. Every system call on ARCHIVE is the tool's
// own, so that its error number, not libarchive's reading of it, decides
// between 1 and 3.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/outside_text.h"
#include "base/storage_error.h"
#include "platform/archive/archive_tool.h"

namespace {

namespace fs = std::filesystem;
using namespace orvant::archive_tool;
using orvant::isLocalFailure;
using orvant::isStorageError;

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

// A failure with its exit status and message.
struct Failure {
  int status = kExitRefused;
  std::string message;
};

int report(const Failure& failure) {
  std::fprintf(stderr, "ditto: %s\n", failure.message.c_str());
  return failure.status;
}

Failure refused(std::string message) { return {kExitRefused, std::move(message)}; }
Failure cannotRun(std::string message) { return {kExitCannotRun, std::move(message)}; }

std::string archiveText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

// A failure of the writing side. libarchive's own refusals (an entry that
// would land outside the destination or write through a link) carry no error
// number of the system, and an entry that another entry's type blocks (a
// file where a folder belongs) gets one that says what stands at the path;
// those are the archive's fault. Any other error number is the system's: the
// disk (a storage failure) or this machine (a tool that could not run), as
// when a network file system loses its server.
Failure writeFailure(archive* writer, const std::string& name) {
  const int error = archive_errno(writer);
  std::string message = name + ": " + archiveText(writer);
  if (error <= 0 || orvant::provesAboutPath(error)) return refused(std::move(message));
  if (message.find(std::strerror(error)) == std::string::npos) message += ": " + std::string(std::strerror(error));
  return {isStorageError(error) ? kExitStorage : kExitCannotRun, std::move(message)};
}

// The status of a failed system call on the destination itself, which is
// never the archive's fault.
int statusOf(int error) { return isStorageError(error) ? kExitStorage : kExitCannotRun; }

std::string shownName(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return orvant::escapeOutsideText(name != nullptr ? name : "");
}

// A failed system call on the archive file. Only an error that says what
// stands at its path (nothing, or something other than a file) is the
// archive's fault; any other (a failing disk, a network file system that
// lost its server, no memory or descriptors) says nothing about its content.
Failure archiveFileFailure(const std::string& path, int error) {
  std::string message = path + ": " + std::strerror(error);
  return orvant::provesAboutPath(error) ? refused(std::move(message)) : cannotRun(std::move(message));
}

// The archive file as libarchive reads it. Every system call on the file
// goes through these callbacks, which keep the error number of the one that
// failed; so a failure of the system is known for what it is and never taken
// for libarchive's verdict on the content.
// Thread: the tool's one thread.
class ArchiveSource {
 public:
  explicit ArchiveSource(std::string path) : path_(std::move(path)) {}
  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;
  ~ArchiveSource() {
    reader_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens the archive for reading; false with the failure when it cannot be.
  bool open(Failure& failure) {
    reader_.reset(archive_read_new());
    if (!reader_) {
      failure = cannotRun("out of memory");
      return false;
    }
    archive* a = reader_.get();
    archive_read_support_format_zip(a);
    archive_read_set_open_callback(a, &ArchiveSource::openFile);
    archive_read_set_read_callback(a, &ArchiveSource::readFile);
    // The seek makes libarchive read the central directory, where entry
    // types and links are recorded.
    archive_read_set_seek_callback(a, &ArchiveSource::seekFile);
    archive_read_set_close_callback(a, &ArchiveSource::closeFile);
    archive_read_set_callback_data(a, this);
    if (archive_read_open1(a) != ARCHIVE_OK) {
      failure = readFailure(path_ + ": " + archiveText(a));
      return false;
    }
    return true;
  }

  archive* reader() const { return reader_.get(); }

  // A failure of the reading side. A failed system call on the file is
  // judged by its error number; everything else is libarchive's verdict on
  // the content, which refuses the archive unless libarchive itself ran out
  // of memory.
  Failure readFailure(std::string message) const {
    if (systemError_ != 0) return archiveFileFailure(path_, systemError_);
    const int error = archive_errno(reader_.get());
    if (error > 0 && isLocalFailure(error)) {
      if (message.find(std::strerror(error)) == std::string::npos) message += ": " + std::string(std::strerror(error));
      return cannotRun(std::move(message));
    }
    return refused(std::move(message));
  }

 private:
  static ArchiveSource& self(void* data) { return *static_cast<ArchiveSource*>(data); }

  int failed(archive* a, int error) {
    systemError_ = error;
    archive_set_error(a, error, "%s", std::strerror(error));
    return ARCHIVE_FATAL;
  }

  static int openFile(archive* a, void* data) {
    ArchiveSource& source = self(data);
    source.fd_ = ::open(source.path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (source.fd_ < 0) return source.failed(a, errno);
    return ARCHIVE_OK;
  }

  static la_ssize_t readFile(archive* a, void* data, const void** block) {
    ArchiveSource& source = self(data);
    for (;;) {
      const ssize_t got = ::read(source.fd_, source.buffer_, sizeof source.buffer_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return source.failed(a, errno);
      *block = source.buffer_;
      return got;
    }
  }

  static la_int64_t seekFile(archive* a, void* data, la_int64_t offset, int whence) {
    ArchiveSource& source = self(data);
    const off_t at = ::lseek(source.fd_, static_cast<off_t>(offset), whence);
    if (at < 0) return source.failed(a, errno);
    return at;
  }

  static int closeFile(archive*, void* data) {
    ArchiveSource& source = self(data);
    if (source.fd_ >= 0) ::close(source.fd_);
    source.fd_ = -1;
    return ARCHIVE_OK;
  }

  std::string path_;
  Reader reader_;
  int fd_ = -1;
  int systemError_ = 0;
  char buffer_[1 << 16];
};

// An entry name that stays inside the destination: relative, and without a
// ".." component.
bool isContainedName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = name.find('/', start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

bool isAllowedType(archive_entry* entry) {
  const mode_t type = archive_entry_filetype(entry);
  return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
}

// Reads the entry's data whole, proving it intact; its byte count in `bytes`.
bool readWholeEntry(archive* reader, std::uint64_t& bytes) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  bytes = 0;
  for (;;) {
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return true;
    if (status != ARCHIVE_OK) return false;
    bytes += size;
  }
}

// libarchive's zip reader presents a Unix FIFO entry as an empty regular
// file, so entry types are also read from the archive's central directory,
// where the Unix mode sits in the high half of the external attributes.
// Returns the first entry whose type is not a file, folder or link. An
// archive whose central directory cannot be found or parsed is left to
// libarchive, which refuses it; a file that cannot be opened or read sets
// `systemError` (and nothing is returned).
std::optional<std::string> firstSpecialZipEntry(const char* path, int& systemError) {
  struct File {
    int fd;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path, O_RDONLY | O_CLOEXEC)};
  struct stat info {};
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0) {
    systemError = errno;
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  auto readAt = [&](std::uint64_t offset, std::uint64_t length) -> std::optional<std::string> {
    if (systemError != 0 || offset > fileSize || length > fileSize - offset) return std::nullopt;
    std::string bytes(length, '\0');
    for (std::size_t filled = 0; filled < length;) {
      const ssize_t got = ::pread(file.fd, bytes.data() + filled, length - filled,
                                  static_cast<off_t>(offset + filled));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) systemError = errno;
      if (got <= 0) return std::nullopt;
      filled += static_cast<std::size_t>(got);
    }
    return bytes;
  };
  auto le = [](const std::string& bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  constexpr std::uint64_t kEndRecord = 22;
  if (fileSize < kEndRecord) return std::nullopt;
  const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, kEndRecord + 0xFFFF);
  const std::optional<std::string> tail = readAt(fileSize - tailSize, tailSize);
  if (!tail) return std::nullopt;
  std::optional<std::size_t> end;
  for (std::size_t at = tail->size() - kEndRecord + 1; at-- > 0;) {
    if (le(*tail, at, 4) == 0x06054b50 && at + kEndRecord + le(*tail, at + 20, 2) == tail->size()) {
      end = at;
      break;
    }
  }
  if (!end) return std::nullopt;
  std::uint64_t directorySize = le(*tail, *end + 12, 4);
  std::uint64_t directoryOffset = le(*tail, *end + 16, 4);
  if (directoryOffset == 0xFFFFFFFF || directorySize == 0xFFFFFFFF) {
    // ZIP64: the locator just before the end record names the real record.
    const std::uint64_t endAt = fileSize - tailSize + *end;
    const std::optional<std::string> locator = endAt >= 20 ? readAt(endAt - 20, 20) : std::nullopt;
    if (!locator || le(*locator, 0, 4) != 0x07064b50) return std::nullopt;
    const std::optional<std::string> record = readAt(le(*locator, 8, 8), 56);
    if (!record || le(*record, 0, 4) != 0x06064b50) return std::nullopt;
    directorySize = le(*record, 40, 8);
    directoryOffset = le(*record, 48, 8);
  }
  const std::optional<std::string> directory = readAt(directoryOffset, directorySize);
  if (!directory) return std::nullopt;
  constexpr std::size_t kHeader = 46;
  for (std::size_t at = 0; at + kHeader <= directory->size() && le(*directory, at, 4) == 0x02014b50;) {
    const std::size_t nameLength = le(*directory, at + 28, 2);
    const std::size_t next = at + kHeader + nameLength + le(*directory, at + 30, 2) + le(*directory, at + 32, 2);
    if (next > directory->size()) return std::nullopt;
    const bool unixHost = static_cast<unsigned char>((*directory)[at + 5]) == 3;
    const std::uint64_t type = (le(*directory, at + 38, 4) >> 16) & S_IFMT;
    if (unixHost && type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK) {
      return directory->substr(at + kHeader, nameLength);
    }
    at = next;
  }
  return std::nullopt;
}

// The first pass: refuses the archive before anything is written.
bool checkEntries(const char* path, Failure& failure) {
  int systemError = 0;
  const std::optional<std::string> special = firstSpecialZipEntry(path, systemError);
  if (systemError != 0) {
    failure = archiveFileFailure(path, systemError);
    return false;
  }
  if (special) {
    failure = refused("refusing special entry: " + orvant::escapeOutsideText(*special));
    return false;
  }
  ArchiveSource source(path);
  if (!source.open(failure)) return false;
  archive* reader = source.reader();
  archive_entry* entry = nullptr;
  std::uint64_t entries = 0;
  std::uint64_t totalBytes = 0;
  for (;;) {
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) return true;
    if (status != ARCHIVE_OK) {
      failure = source.readFailure(std::string(path) + ": " + archiveText(reader));
      return false;
    }
    const char* name = archive_entry_pathname(entry);
    const std::string shown = shownName(entry);
    if (name == nullptr || !isContainedName(name)) {
      failure = refused("refusing entry outside the destination: " + shown);
      return false;
    }
    if (archive_entry_hardlink(entry) != nullptr) {
      failure = refused("refusing hard-link entry: " + shown);
      return false;
    }
    if (!isAllowedType(entry)) {
      failure = refused("refusing special entry: " + shown);
      return false;
    }
    if (++entries > kMaxEntries) {
      failure = refused("refusing archive of more than " + std::to_string(kMaxEntries) + " entries");
      return false;
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      totalBytes += static_cast<std::uint64_t>(archive_entry_size(entry));
    }
    if (totalBytes > kMaxExpandedBytes) {
      failure = refused("refusing archive of more than " + std::to_string(kMaxExpandedBytes) + " bytes");
      return false;
    }
    std::uint64_t bytes = 0;
    if (!readWholeEntry(reader, bytes)) {
      failure = source.readFailure(shown + ": " + archiveText(reader));
      return false;
    }
    if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size_is_set(entry) &&
        bytes != static_cast<std::uint64_t>(archive_entry_size(entry))) {
      failure = refused(shown + ": " + std::to_string(bytes) + " bytes of data, " +
                        std::to_string(archive_entry_size(entry)) + " declared");
      return false;
    }
    if (totalBytes > kMaxExpandedBytes) {
      failure = refused("refusing archive of more than " + std::to_string(kMaxExpandedBytes) + " bytes");
      return false;
    }
  }
}

// Writes one regular file's data; `written` counts the bytes.
bool copyData(const ArchiveSource& source, archive* writer, const std::string& shown, std::uint64_t& written,
              std::uint64_t& totalBytes, Failure& failure) {
  archive* reader = source.reader();
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return true;
    if (status != ARCHIVE_OK) {
      failure = source.readFailure(shown + ": " + archiveText(reader));
      return false;
    }
    totalBytes += size;
    if (totalBytes > kMaxExpandedBytes) {
      failure = refused("refusing archive of more than " + std::to_string(kMaxExpandedBytes) + " bytes");
      return false;
    }
    if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
      failure = writeFailure(writer, shown);
      return false;
    }
    written += size;
  }
}

// A regular file on disk must hold exactly its entry's bytes; a short write
// that libarchive padded out would otherwise pass as a file of zeros.
bool checkWrittenFile(archive_entry* entry, const std::string& shown, std::uint64_t written, Failure& failure) {
  struct stat info {};
  if (::lstat(archive_entry_pathname(entry), &info) != 0) {
    const int error = errno;
    failure = {statusOf(error), shown + ": " + std::strerror(error)};
    return false;
  }
  const auto onDisk = static_cast<std::uint64_t>(info.st_size);
  const bool declared = archive_entry_size_is_set(entry);
  const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
  if (!S_ISREG(info.st_mode) || onDisk != written || (declared && onDisk != size)) {
    failure = refused(shown + ": wrote " + std::to_string(onDisk) + " bytes, the entry holds " +
                      std::to_string(declared ? size : written));
    return false;
  }
  return true;
}

bool extractEntry(const ArchiveSource& source, archive* writer, archive_entry* entry, std::uint64_t& totalBytes,
                  Failure& failure) {
  const std::string shown = shownName(entry);
  if (!isAllowedType(entry)) {
    failure = refused("refusing special entry: " + shown);
    return false;
  }
  // The caller must be able to walk, check and delete what it gets.
  if (archive_entry_filetype(entry) == AE_IFDIR) archive_entry_set_perm(entry, archive_entry_perm(entry) | 0700);
  if (archive_write_header(writer, entry) != ARCHIVE_OK) {
    failure = writeFailure(writer, shown);
    return false;
  }
  std::uint64_t written = 0;
  if (archive_entry_filetype(entry) == AE_IFREG &&
      !copyData(source, writer, shown, written, totalBytes, failure)) {
    return false;
  }
  if (archive_write_finish_entry(writer) != ARCHIVE_OK) {
    failure = writeFailure(writer, shown);
    return false;
  }
  return archive_entry_filetype(entry) != AE_IFREG || checkWrittenFile(entry, shown, written, failure);
}

// The second pass, inside the destination (the current folder).
bool extract(const char* path, Failure& failure) {
  ArchiveSource source(path);
  if (!source.open(failure)) return false;
  Writer writer(archive_write_disk_new());
  if (!writer) {
    failure = cannotRun("out of memory");
    return false;
  }
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_write_disk_set_standard_lookup(writer.get());
  archive_entry* entry = nullptr;
  std::uint64_t totalBytes = 0;
  for (;;) {
    const int status = archive_read_next_header(source.reader(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) {
      failure = source.readFailure(std::string(path) + ": " + archiveText(source.reader()));
      return false;
    }
    if (!extractEntry(source, writer.get(), entry, totalBytes, failure)) return false;
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    failure = writeFailure(writer.get(), "DEST");
    return false;
  }
  return true;
}

// What the destination held before extraction, so that a failure takes away
// exactly what the tool added.
class DestinationGuard {
 public:
  explicit DestinationGuard(fs::path destination) : destination_(std::move(destination)) {
    std::error_code ec;
    existed_ = fs::exists(fs::symlink_status(destination_, ec));
    if (!existed_) return;
    for (fs::directory_iterator it(destination_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      before_.insert(it->path().filename().string());
    }
  }

  void removeWhatWasAdded() const {
    std::error_code ec;
    if (!existed_) {
      fs::remove_all(destination_, ec);
      return;
    }
    std::set<fs::path> added;
    for (fs::directory_iterator it(destination_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (before_.count(it->path().filename().string()) == 0) added.insert(it->path());
    }
    for (const fs::path& path : added) {
      std::error_code ignored;
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ignored);
      fs::remove_all(path, ignored);
    }
  }

 private:
  fs::path destination_;
  bool existed_ = false;
  std::set<std::string> before_;
};

// Entry names are UTF-8 (flagged or not); libarchive converts names to the
// locale's character set, so the tool runs in a UTF-8 locale whatever the
// environment says.
bool useUtf8Locale() {
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
    if (std::setlocale(LC_CTYPE, name) != nullptr) return true;
  }
  return false;
}

int run(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "-x") != 0 || std::strcmp(argv[2], "-k") != 0) {
    return report(refused("usage: ditto -x -k ARCHIVE DEST"));
  }
  // A file past the size limit must fail its write and be cleaned up, not
  // end the tool half way.
  std::signal(SIGXFSZ, SIG_IGN);
  if (!useUtf8Locale()) return report(cannotRun("no UTF-8 locale available"));
  std::error_code ec;
  // Only the current folder can be missing here, which is no fault of the
  // archive.
  const std::string archivePath = fs::absolute(argv[3], ec).string();
  if (ec) return report(cannotRun(std::string(argv[3]) + ": " + ec.message()));
  const fs::path destination = fs::absolute(argv[4], ec);
  if (ec) return report(cannotRun(std::string(argv[4]) + ": " + ec.message()));

  Failure failure;
  if (!checkEntries(archivePath.c_str(), failure)) return report(failure);

  const DestinationGuard guard(destination);
  fs::create_directories(destination, ec);
  if (ec) {
    guard.removeWhatWasAdded();
    return report({statusOf(ec.value()), destination.string() + ": " + ec.message()});
  }
  // Entries are extracted relative to the destination, which the secure
  // checks then confine.
  if (::chdir(destination.c_str()) != 0) {
    const int error = errno;
    guard.removeWhatWasAdded();
    return report({statusOf(error), destination.string() + ": " + std::strerror(error)});
  }
  if (!extract(archivePath.c_str(), failure)) {
    guard.removeWhatWasAdded();
    return report(failure);
  }
  return kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
