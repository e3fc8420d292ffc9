// The bundle's archive tool ("ditto -x -k ARCHIVE DEST") on arbitrary zip
// bytes: whatever the archive holds, the tool ends with one of its statuses,
// nothing appears outside DEST, and a failed run leaves no DEST behind. The tool's own source is built into this target with
// its entry point renamed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int orvantDittoMain(int argc, char** argv);

namespace {

namespace fs = std::filesystem;

struct Workspace {
  fs::path root;
  fs::path home;  // the working directory to return to after each run
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "orvant-fuzz-archive-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    home = fs::current_path();
  }
  ~Workspace() {
    std::error_code ignored;
    fs::current_path(home, ignored);
    fs::remove_all(root, ignored);
  }
};

Workspace& workspace() {
  static Workspace instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Workspace& w = workspace();
  // root/archive.zip, root/box/dest: the tool may write only under dest, so
  // after a run root holds the archive and box, and box holds dest alone.
  const fs::path archive = w.root / "archive.zip";
  const fs::path box = w.root / "box";
  const fs::path dest = box / "dest";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directories(box);

  std::string a0 = "ditto", a1 = "-x", a2 = "-k", a3 = archive.string(), a4 = dest.string();
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  const int status = orvantDittoMain(5, argv);
  if (::chdir(w.home.c_str()) != 0) std::abort();
  if (status != 0 && status != 1 && status != 2) __builtin_trap();

  for (const fs::directory_entry& entry : fs::directory_iterator(w.root)) {
    if (entry.path() != archive && entry.path() != box) __builtin_trap();
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(box)) {
    if (entry.path() != dest || status != 0) __builtin_trap();
  }
  std::error_code ignored;
  fs::remove_all(box, ignored);
  return 0;
}
