// The bundle's archive extractor: accepts exactly "-x -k ARCHIVE DEST" and
// unpacks the zip archive ARCHIVE into the folder DEST (created when missing).
//
// Nothing is written outside DEST. The archive is read twice: first every
// entry name is checked, and an archive holding an absolute path, a ".."
// component or a hard link is refused before anything is written; then the
// entries are extracted with libarchive's secure-extraction checks, which also
// refuse to write through a symbolic link. Symbolic-link entries are created
// as links, so that the caller can see and refuse them.
//
// Exit status 0 on success; 1 with a message on standard error otherwise.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr int kFailure = 1;

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

int fail(const std::string& message) {
  std::fprintf(stderr, "ditto: %s\n", message.c_str());
  return kFailure;
}

std::string archiveText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

Reader openArchive(const char* path, std::string& error) {
  Reader reader(archive_read_new());
  if (!reader) {
    error = "out of memory";
    return nullptr;
  }
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_filename(reader.get(), path, 1 << 16) != ARCHIVE_OK) {
    error = std::string(path) + ": " + archiveText(reader.get());
    return nullptr;
  }
  return reader;
}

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

int checkEntries(const char* path) {
  std::string error;
  Reader reader = openArchive(path, error);
  if (!reader) return fail(error);
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return 0;
    if (status < ARCHIVE_WARN) return fail(std::string(path) + ": " + archiveText(reader.get()));
    const char* name = archive_entry_pathname(entry);
    const std::string shown = name != nullptr ? name : "";
    if (name == nullptr || !isContainedName(name)) {
      return fail("refusing entry outside the destination: " + shown);
    }
    if (archive_entry_hardlink(entry) != nullptr) return fail("refusing hard-link entry: " + shown);
    // Reading the data proves the entry is intact before anything is written.
    if (archive_read_data_skip(reader.get()) < ARCHIVE_WARN) {
      return fail(std::string(path) + ": " + archiveText(reader.get()));
    }
  }
}

int extract(const char* path) {
  std::string error;
  Reader reader = openArchive(path, error);
  if (!reader) return fail(error);
  Writer writer(archive_write_disk_new());
  if (!writer) return fail("out of memory");
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_write_disk_set_standard_lookup(writer.get());
  archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return fail(std::string(path) + ": " + archiveText(reader.get()));
    status = archive_write_header(writer.get(), entry);
    if (status < ARCHIVE_WARN) return fail(archiveText(writer.get()));
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        status = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return fail(std::string(path) + ": " + archiveText(reader.get()));
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
          return fail(archiveText(writer.get()));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return fail(archiveText(writer.get()));
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return fail(archiveText(writer.get()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "-x") != 0 || std::strcmp(argv[2], "-k") != 0) {
    return fail("usage: ditto -x -k ARCHIVE DEST");
  }
  std::error_code ec;
  const std::string archivePath = std::filesystem::absolute(argv[3], ec).string();
  if (ec) return fail(std::string(argv[3]) + ": " + ec.message());
  if (int status = checkEntries(archivePath.c_str()); status != 0) return status;

  std::filesystem::create_directories(argv[4], ec);
  if (ec) return fail(std::string(argv[4]) + ": " + ec.message());
  // Entries are extracted relative to the destination, which the secure
  // checks then confine.
  if (::chdir(argv[4]) != 0) return fail(std::string(argv[4]) + ": " + std::strerror(errno));
  return extract(archivePath.c_str());
}
