/*
 * Implements the fixtures the header declares: whole-file reads and writes, SHA-256 hex digests,
 * zip archives written entry by entry with libarchive, and release descriptors computed from files
 * on disk. makeOnnxRelease writes seeded random bytes for every role the onnx engine requires and
 * then hands the folder to describeFolder. describeFolder reads the same files back to record each
 * size, digest and download address, so both sides must place and find a role's file at
 * relativePath(role).
 */
#include "bootstrap/core/tests/delivery_test_support.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include "platform/net/sha256.h"

namespace orvant::delivery_testing {
namespace fs = std::filesystem;

// Gives an empty string, not an error, when the file cannot be opened; callers that need the file
// to exist must check for it themselves.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parent folders are made first so nested paths work. A failure to create them surfaces as the
// filesystem exception, and a failed write throws runtime_error with the path.
void writeFile(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string sha256Hex(const std::string& bytes) { return net::Sha256::hex(bytes); }

namespace {

// Deleters let unique_ptr free the libarchive writer and its entries on every exit, including the
// throws below.
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

// Entries go into the archive in the given order and with the given names, unchanged, so tests can
// build archives holding unusual names, folders and symbolic links. For each entry the header is
// written first, then the data, and data is written only for files.
void writeZip(const fs::path& archivePath, const std::vector<ZipEntry>& entries) {
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
  archive_write_set_format_zip(writer.get());
  if (archive_write_open_filename(writer.get(), archivePath.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(writer.get()));
  }
  for (const ZipEntry& zipEntry : entries) {
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), zipEntry.name.c_str());
    // A fixed modification time makes this field the same in every archive written from the same
    // entries.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (zipEntry.kind) {
      case ZipEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // archive_write_data writes no more than the size recorded in the header, so the size is
        // set here, before the header is written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(zipEntry.contents.size()));
        break;
      case ZipEntry::Kind::folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        break;
      case ZipEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_perm(entry.get(), 0777);
        // For a link, contents holds the target path and no data is written.
        archive_entry_set_symlink(entry.get(), zipEntry.contents.c_str());
        break;
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(writer.get()));
    }
    // Files with no contents, and every folder or link, get no data call.
    if (zipEntry.kind == ZipEntry::Kind::file && !zipEntry.contents.empty()) {
      archive_write_data(writer.get(), zipEntry.contents.data(), zipEntry.contents.size());
    }
  }
  // Closing finishes the archive on disk, and its failure is reported like the others.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(writer.get()));
}

// The archive holds an entry for topName + "/" first, then one for every item below folder, named
// topName + "/" + the item's path relative to folder. Folders get a trailing slash. Anything that
// is_directory does not report as a folder is read in as a file. The order follows
// recursive_directory_iterator, which the standard leaves unspecified.
void writeZipOfFolder(const fs::path& archivePath, const fs::path& folder, const std::string& topName) {
  std::vector<ZipEntry> entries = {{ZipEntry::Kind::folder, topName + "/", ""}};
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    const std::string name = topName + "/" + fs::relative(item.path(), folder).string();
    if (item.is_directory()) {
      entries.push_back({ZipEntry::Kind::folder, name + "/", ""});
    } else {
      entries.push_back({ZipEntry::Kind::file, name, readFile(item.path())});
    }
  }
  writeZip(archivePath, entries);
}

// For each role the engine requires, in requiredRoles order, the file at folder /
// relativePath(role) is read and its size, SHA-256 hex and download address are recorded. The
// address is baseURL followed directly by the relative path, so baseURL must end in its own
// separator. A missing file reads as empty and is described as a zero-byte file with the digest of
// no bytes.
ReleaseDescriptor describeFolder(const fs::path& folder, const std::string& releaseId, const std::string& modelId,
                                 ReleaseEngine engine, const std::string& baseURL) {
  ReleaseDescriptor descriptor;
  descriptor.releaseId = releaseId;
  descriptor.modelId = modelId;
  descriptor.engine = engine;
  for (ReleaseFileRole role : requiredRoles(engine)) {
    const std::string bytes = readFile(folder / relativePath(role));
    ReleaseFile file;
    file.role = role;
    file.sizeBytes = static_cast<std::int64_t>(bytes.size());
    file.sha256 = sha256Hex(bytes);
    file.downloadURL = baseURL + std::string(relativePath(role));
    descriptor.files.push_back(file);
  }
  return descriptor;
}

ReleaseDescriptor makeOnnxRelease(const fs::path& folder, const std::string& releaseId, const std::string& modelId,
                                  int seed) {
  // The generator is seeded from seed, so the same seed always gives the same bytes. Each file is
  // 64 + (0..511) bytes long, that is 64 to 575 bytes, filled with the low byte of each further
  // draw.
  std::mt19937 random(static_cast<unsigned>(seed));
  for (ReleaseFileRole role : requiredRoles(ReleaseEngine::onnx)) {
    std::string bytes(64 + random() % 512, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    writeFile(folder / relativePath(role), bytes);
  }
  return describeFolder(folder, releaseId, modelId, ReleaseEngine::onnx);
}

// ORVANT_BUNDLE_CONTENTS, when set, replaces the default Orvant.app/Contents, which is relative to
// the working directory; "Resources" is appended in either case.
fs::path bundleResources() {
  const char* contents = std::getenv("ORVANT_BUNDLE_CONTENTS");
  return fs::path(contents != nullptr ? contents : "Orvant.app/Contents") / "Resources";
}

}  // namespace orvant::delivery_testing
