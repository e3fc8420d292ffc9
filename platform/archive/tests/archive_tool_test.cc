// The bundle's archive tool run as a program on zip archives written byte by
// byte here, so that every field a hostile archive could set is under the
// test's control.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/archive/archive_tool.h"
#include "platform/archive/expanded_tree.h"
#include "platform/process/child_process.h"

namespace orvant::archive_tool {
namespace {

namespace fs = std::filesystem;

// Bitwise CRC-32 as zip stores it: start from all ones, shift right once per bit, and XOR in the
// polynomial when the bit shifted out was 1. (0u - (crc & 1u)) is all ones in that case and zero
// otherwise. The result is inverted at the end.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char byte : bytes) {
    crc ^= static_cast<unsigned char>(byte);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// One stored (uncompressed) entry of a hand-made zip archive.
struct RawEntry {
  // The defaults give a regular rw-r--r-- file with a CRC and size taken from the data. Tests
  // override crc or declaredSize to make a header disagree with its bytes.
  RawEntry(std::string entryName, std::string entryData, std::uint32_t entryMode = 0100644, bool flagUtf8 = false,
           std::optional<std::uint32_t> givenCrc = std::nullopt,
           std::optional<std::uint32_t> givenSize = std::nullopt)
      : name(std::move(entryName)), data(std::move(entryData)), mode(entryMode), utf8Flag(flagUtf8),
        crc(givenCrc), declaredSize(givenSize) {}

  std::string name;
  std::string data;
  std::uint32_t mode;  // Unix type and permission bits
  bool utf8Flag;
  std::optional<std::uint32_t> crc;           // default: the data's
  std::optional<std::uint32_t> declaredSize;  // uncompressed size; default: the data's
};

// Zip fields are little-endian, so put16(out, 0x0800) appends 0x00 and then 0x08.
void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// Writes each local header followed by its data, then the central directory from a second buffer,
// then the end record. One lambda writes the fields both headers share, so the two copies always
// agree.
std::string rawZip(const std::vector<RawEntry>& entries) {
  std::string out;
  std::string central;
  for (const RawEntry& entry : entries) {
    // Each central entry must give the position of its local header, which is the archive's length
    // before that header is written.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = entry.crc.value_or(crc32(entry.data));
    const auto stored = static_cast<std::uint32_t>(entry.data.size());
    // Only the uncompressed size takes the override. For "model weights" with declaredSize 4096,
    // the header says 13 bytes stored and 4096 expanded.
    const std::uint32_t declared = entry.declaredSize.value_or(stored);
    const std::uint32_t flags = entry.utf8Flag ? 0x0800 : 0;
    auto common = [&](std::string& to) {
      put16(to, 20);     // version needed
      put16(to, flags);  // general purpose flags
      put16(to, 0);      // stored
      put16(to, 0);      // time
      put16(to, 0x21);   // date: 1980-01-01
      put32(to, crc);
      put32(to, stored);
      put32(to, declared);
      put16(to, static_cast<std::uint32_t>(entry.name.size()));
      put16(to, 0);  // extra field length
    };
    put32(out, 0x04034b50);
    common(out);
    out += entry.name;
    out += entry.data;

    put32(central, 0x02014b50);
    // Host byte 3 means Unix, which tells readers to take the mode from the upper half of the
    // external attributes.
    put16(central, (3 << 8) | 20);  // made by Unix
    common(central);
    put16(central, 0);  // comment length
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // For a folder, 040755 << 16 places the Unix mode in the upper 16 bits and leaves the DOS
    // attribute bits at zero.
    put32(central, entry.mode << 16);
    put32(central, offset);
    central += entry.name;
  }
  const auto centralOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  // This is the end record: disk numbers 0, the entry count for this disk and in total, the
  // directory's size and offset, and an empty comment.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, centralOffset);
  put16(out, 0);
  return out;
}

// Each test gets its own temporary folder and the tool's path inside the bundle named by
// ORVANT_BUNDLE_CONTENTS. SetUp fails the test when either one is missing.
class ArchiveToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvant-ditto.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    tool_ = fs::path(std::getenv("ORVANT_BUNDLE_CONTENTS")) / "Resources" / "ditto";
    ASSERT_TRUE(fs::exists(tool_));
  }
  // Tests can leave folders with no owner permissions, and remove_all cannot empty those. So every
  // real folder first gets owner rwx back (links are skipped), and all errors are ignored so that
  // cleanup never fails a test.
  void TearDown() override {
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder_, ignored); !ignored && it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      std::error_code permissionError;
      if (it->is_directory(permissionError) && !it->is_symlink(permissionError)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, permissionError);
      }
    }
    fs::remove_all(folder_, ignored);
  }

  // The stream is a temporary, so the bytes are flushed and the file closed before the path is
  // returned.
  fs::path archive(const std::string& name, const std::vector<RawEntry>& entries) const {
    const fs::path path = folder_ / (name + ".zip");
    std::ofstream(path, std::ios::binary) << rawZip(entries);
    return path;
  }

  // Runs the tool; `shellPrefix` runs first in the same shell (a ulimit).
  process::ChildResult extract(const fs::path& zip, const fs::path& destination,
                               const std::string& shellPrefix = "") const {
    process::ChildRequest request;
    request.program = "/bin/sh";
    // Under sh -c, $0, $1 and $2 are the tool, the archive and the destination, so paths stay
    // single arguments. exec makes the tool take over the shell's process, so a ulimit in the
    // prefix applies to it and the exit status is the tool's own.
    request.arguments = {"-c", shellPrefix + " exec \"$0\" -x -k \"$1\" \"$2\"", tool_.string(), zip.string(),
                         destination.string()};
    // The environment of a machine without any locale settings.
    request.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    request.timeout = std::chrono::seconds(60);
    return process::run(request);
  }

  fs::path folder_;
  fs::path tool_;
};

// A folder and an intact file come before each damaged entry, so the tool has already written
// something when it reaches the damage. Even so, the destination must not exist afterwards.
TEST_F(ArchiveToolTest, RefusesDamagedEntriesAndLeavesNothing) {
  const std::string data = "model weights";
  struct Case {
    const char* name;
    RawEntry entry;
  };
  const Case kCases[] = {
      {"bad_crc", {"m/model.onnx", data, 0100644, false, crc32(data) ^ 1u, std::nullopt}},
      {"declared_larger", {"m/model.onnx", data, 0100644, false, std::nullopt, 4096}},
      {"declared_smaller", {"m/model.onnx", data, 0100644, false, std::nullopt, 3}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path destination = folder_ / "out" / c.name;
    const process::ChildResult result =
        extract(archive(c.name, {{"m/", "", 040755}, {"m/first.txt", "intact"}, c.entry}), destination);
    EXPECT_EQ(result.exitStatus(), kExitRefused) << result.output;
    EXPECT_TRUE(result.output.starts_with("ditto: ")) << result.output;
    EXPECT_FALSE(fs::exists(destination));
  }
}

// What stands at the archive's path is no intact archive: libarchive's own
// verdict on what it read, or a look that says nothing is there, refuses it
// (while a read the system failed is a tool that could not run).
TEST_F(ArchiveToolTest, RefusesAFileThatIsNoIntactArchive) {
  // Cutting this archive in half drops the central directory and end record, which follow the 4096
  // bytes of data.
  const std::string whole = rawZip({{"m/", "", 040755}, {"m/model.onnx", std::string(4096, 'w')}});
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
  };
  const Case kCases[] = {
      {"cut_short",
       [&](const fs::path& at) { std::ofstream(at, std::ios::binary) << whole.substr(0, whole.size() / 2); }},
      {"not_a_zip", [](const fs::path& at) { std::ofstream(at, std::ios::binary) << "plain text, no archive\n"; }},
      {"empty", [](const fs::path& at) { std::ofstream(at, std::ios::binary).flush(); }},
      {"nothing_there", [](const fs::path&) {}},
      {"a_folder", [](const fs::path& at) { fs::create_directories(at); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = folder_ / (std::string(c.name) + ".zip");
    c.place(zip);
    const fs::path destination = folder_ / "out" / c.name;
    const process::ChildResult result = extract(zip, destination);
    EXPECT_EQ(result.exitStatus(), kExitRefused) << result.output;
    EXPECT_TRUE(result.output.starts_with("ditto: ")) << result.output;
    EXPECT_FALSE(fs::exists(destination));
  }
}

TEST_F(ArchiveToolTest, RefusesEntriesThatAreNotFilesFoldersOrLinks) {
  struct Case {
    const char* name;
    std::uint32_t mode;
  };
  // The type bits are the Unix ones: 01 FIFO, 014 socket, 02 character device, 06 block device.
  // The exact message shows the entry is refused by name.
  const Case kCases[] = {
      {"fifo", 010644}, {"socket", 0140644}, {"character_device", 020644}, {"block_device", 060644},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path destination = folder_ / "out" / c.name;
    const process::ChildResult result = extract(archive(c.name, {{"m/", "", 040755}, {"m/node", "", c.mode}}), destination);
    EXPECT_EQ(result.exitStatus(), kExitRefused) << result.output;
    EXPECT_EQ(result.output, "ditto: refusing special entry: m/node\n");
    EXPECT_FALSE(fs::exists(destination));
  }
}

TEST_F(ArchiveToolTest, RefusesArchivesPastTheBounds) {
  std::vector<RawEntry> many;
  // Because the loop uses <=, it writes kMaxEntries + 1 entries, one past the limit.
  for (std::uint64_t i = 0; i <= kMaxEntries; ++i) many.push_back({"f" + std::to_string(i), "x"});
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
    std::string message;
  };
  // In too_many_bytes the real data is two bytes. "huge" declares kMaxExpandedBytes, so the
  // declared total is kMaxExpandedBytes + 1, and only the declared sizes cross the limit.
  const Case kCases[] = {
      {"too_many_entries", many,
       "ditto: refusing archive of more than " + std::to_string(kMaxEntries) + " entries\n"},
      // Declared sizes count before any data is read or written.
      {"too_many_bytes",
       {{"small", "1"}, {"huge", "2", 0100644, false, std::nullopt, static_cast<std::uint32_t>(kMaxExpandedBytes)}},
       "ditto: refusing archive of more than " + std::to_string(kMaxExpandedBytes) + " bytes\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path destination = folder_ / "out" / c.name;
    const process::ChildResult result = extract(archive(c.name, c.entries), destination);
    EXPECT_EQ(result.exitStatus(), kExitRefused);
    EXPECT_EQ(result.output, c.message);
    EXPECT_FALSE(fs::exists(destination));
  }
}

TEST_F(ArchiveToolTest, ExtractsUtf8NamesAndOpensLockedFolders) {
  const std::string chinese = "\xe6\xa8\xa1\xe5\x9e\x8b";  // 模型
  const fs::path destination = folder_ / "out";
  // The unflagged name has the same UTF-8 bytes without bit 11, and the tool runs with no locale
  // variables, so both names must come out byte for byte. The locked folder is stored with no
  // permission bits, yet it must end with owner rwx for inside.txt to be written into it.
  const process::ChildResult result =
      extract(archive("names", {{"m/", "", 040755},
                                {"m/" + chinese + "-flagged.txt", "a", 0100644, /*utf8Flag=*/true},
                                {"m/" + chinese + "-unflagged.txt", "b", 0100644, /*utf8Flag=*/false},
                                {"m/locked/", "", 040000},
                                {"m/locked/inside.txt", "c", 0100644}}),
              destination);
  ASSERT_EQ(result.exitStatus(), kExitSuccess) << result.output;
  std::ifstream flagged(destination / "m" / (chinese + "-flagged.txt"));
  std::ifstream unflagged(destination / "m" / (chinese + "-unflagged.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(flagged), {}), "a");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(unflagged), {}), "b");
  const fs::perms locked = fs::status(destination / "m" / "locked").permissions();
  EXPECT_EQ(locked & fs::perms::owner_all, fs::perms::owner_all);
  // The link walk must also see every extracted item and find no link.
  EXPECT_EQ(findSymbolicLink(destination).outcome, LinkSearch::Outcome::noLink);
}

TEST_F(ArchiveToolTest, AFullDiskIsAStorageFailureAndLeavesNothing) {
  // "ulimit -f" caps every file the tool writes (in 512-byte blocks), as a
  // disk that fills up would; the tool must not report success with a file
  // padded with zeros.
  const std::string big(64 * 1024, 'w');
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
  };
  const Case kCases[] = {
      {"one_large_entry", {{"m/", "", 040755}, {"m/model.onnx", big}}},
      {"after_small_ones", {{"m/", "", 040755}, {"m/a.txt", "small"}, {"m/b.txt", "small"}, {"m/model.onnx", big}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path existing = folder_ / "existing" / c.name;
    fs::create_directories(existing / "kept");
    // ulimit -f 16 allows 16 × 512 = 8192 bytes per file, so the small files fit and only the
    // 65536-byte model.onnx hits the cap. The destination already exists, so cleanup must remove
    // only what the tool added.
    const process::ChildResult result = extract(archive(c.name, c.entries), existing, "ulimit -f 16;");
    EXPECT_EQ(result.exitStatus(), kExitStorage) << result.output;
    EXPECT_NE(result.output.find("m/model.onnx"), std::string::npos) << result.output;
    // The output must carry the system's message for EFBIG.
    EXPECT_NE(result.output.find("File too large"), std::string::npos) << result.output;
    // What was there before stays; what the tool wrote is gone.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(existing)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
  }
}

TEST_F(ArchiveToolTest, WalkFindsLinksAtAnyDepthAndFailsOnWhatItCannotRead) {
  // Deeper than PATH_MAX: only a walk relative to each folder gets there.
  const fs::path root = folder_ / "tree";
  fs::create_directories(root);
  const std::string part(200, 'd');
  std::string relative;
  // Thirty 200-character names, each followed by a slash, make 30 × 201 = 6030 bytes. That is why
  // the tree is built with mkdirat and openat from each folder in turn.
  for (int depth = 0; depth < 30; ++depth) relative += part + "/";
  int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (int depth = 0; depth < 30; ++depth) {
    ASSERT_EQ(::mkdirat(folder, part.c_str(), 0700), 0);
    const int inner = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    ASSERT_GE(inner, 0);
    folder = inner;
  }
  ASSERT_EQ(::symlinkat("/etc/passwd", folder, "link"), 0);
  ::close(folder);
  EXPECT_GT(relative.size(), 4096u);
  EXPECT_EQ(findSymbolicLink(root).outcome, LinkSearch::Outcome::found);

  const fs::path plain = folder_ / "plain";
  fs::create_directories(plain / "a" / "b");
  EXPECT_EQ(findSymbolicLink(plain).outcome, LinkSearch::Outcome::noLink);
  const LinkSearch missing = findSymbolicLink(folder_ / "no-such-folder");
  EXPECT_EQ(missing.outcome, LinkSearch::Outcome::failed);
  EXPECT_EQ(missing.error, ENOENT);
  // Root ignores permission bits, so this case runs only for other users. With "a" set to no
  // permissions it cannot be opened, and the walk must fail with EACCES instead of reporting
  // noLink.
  if (::geteuid() != 0) {
    fs::permissions(plain / "a", fs::perms::none);
    const LinkSearch locked = findSymbolicLink(plain);
    EXPECT_EQ(locked.outcome, LinkSearch::Outcome::failed);
    EXPECT_EQ(locked.error, EACCES);
  }
}

}  // namespace
}  // namespace orvant::archive_tool
