/*
 * Finds calibration files in folders, decodes them into profiles and copies files from elsewhere
 * into a managed folder. Files and folders are always compared through `standardizedPath`, so the
 * scanner's de-duplication, the importer's set of seen folders and its result map all share one
 * key. `scan` lists candidates with `listCandidates`, decodes each through `load`, and sorts the
 * results newest first. `importProfile` reads a file once, reuses an identical existing copy
 * through `sameBytes`, and writes new copies through `writeCopy`, which never overwrites.
 * `menuTitles` measures a shared prefix in user-perceived characters, so cutting it never splits a
 * character.
 */
#include "vantrel/calibration/calibration_profile.h"

#include <algorithm>
#include <memory>
#include <set>
#include <system_error>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "vantrel/calibration/calibration_files.h"
#include "vantrel/calibration/gaze_calibration_store.h"

namespace orvant {

namespace fs = std::filesystem;

namespace {

// ICU's root locale keeps the result independent of the user's language settings, so ".JSON"
// compares equal to "json".
std::string lowercased(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The user-perceived characters of a text, each as its UTF-8 bytes.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  // Boundaries follow grapheme clusters, so a letter written as a base character plus a combining
  // mark counts as one character when the prefix is measured.
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !breaks) {
    // Without break rules every code unit run stays one piece: no prefix is cut.
    out.push_back(text);
    return out;
  }
  breaks->setText(unicode);
  int32_t start = breaks->first();
  // Each pass emits the text between two consecutive boundaries. An empty text has no boundary
  // after `first()`, so it yields an empty list.
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    std::string piece;
    unicode.tempSubStringBetween(start, end).toUTF8String(piece);
    out.push_back(std::move(piece));
  }
  return out;
}

// The entries of `folder` whose names pass `isCandidateName`, hidden entries
// skipped, not descending; nothing when the folder cannot be listed to the end.
std::optional<std::vector<fs::path>> listCandidates(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> candidates;
  // `increment(ec)` reports errors through `ec` instead of throwing; an error still set after the
  // loop discards the partial list.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    const std::string text = name.string();
    // An empty name is skipped before `front()` is called on it.
    if (text.empty() || text.front() == '.') continue;
    if (CalibrationProfileScanner::isCandidateName(name)) candidates.push_back(folder / name);
  }
  if (ec) return std::nullopt;
  return candidates;
}

// Whether `file` holds exactly `bytes`, a calibration file's bytes: a file
// larger than any calibration is not read to find out.
bool sameBytes(const fs::path& file, const std::string& bytes) {
  // The read is capped at the store's largest calibration size, so a big file sitting at a copy's
  // name counts as different without being loaded in full.
  const std::optional<std::string> existing =
      calibration_files::readAll(file, GazeCalibrationStore::kMaxCalibrationFileBytes);
  return existing && *existing == bytes;
}

}  // namespace

fs::path standardizedPath(const fs::path& path) {
  std::error_code ec;
  // When `fs::absolute` fails, the path is kept as given and only normalised lexically.
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  // `lexically_normal` keeps a trailing separator: "/a/./b/" becomes "/a/b/", whose filename is
  // empty. The root "/" has no relative path and is left alone by the next step.
  fs::path normal = absolute.lexically_normal();
  // "/a/b/" and "/a/b" name the same folder.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

std::string CalibrationProfile::shortName() const {
  const std::string plain = url.stem().string();
  std::string name = plain;
  // Only the first pattern found is used, but every occurrence of it is removed.
  // "calibration_desk_calibration_a" loses both copies of "calibration_" and becomes "desk_a".
  for (const std::string_view pattern : {"calibration_", "_calibration", "calibration"}) {
    if (name.find(pattern) == std::string::npos) continue;
    std::string removed;
    size_t from = 0;
    for (size_t at; (at = name.find(pattern, from)) != std::string::npos; from = at + pattern.size()) {
      removed.append(name, from, at - from);
    }
    removed.append(name, from);
    name = std::move(removed);
    break;
  }
  const size_t first = name.find_first_not_of("_- ");
  // A name made only of a pattern and separators, such as "calibration", falls back to the full
  // stem.
  if (first == std::string::npos) return plain;
  const size_t last = name.find_last_not_of("_- ");
  return name.substr(first, last - first + 1);
}

std::vector<std::string> CalibrationProfile::menuTitles(const std::vector<CalibrationProfile>& profiles) {
  std::vector<std::string> titles;
  if (profiles.empty()) return titles;

  // Names are split into user-perceived characters, not bytes, so a cut never splits a multi-byte
  // character.
  std::vector<std::vector<std::string>> names;
  for (const CalibrationProfile& profile : profiles) names.push_back(characters(profile.shortName()));

  size_t prefix = 0;
  if (profiles.size() >= 2) {
    // `prefix` starts at the first name's length and only shrinks until it is a common start of
    // each name seen so far. It ends as the longest common prefix of all the names.
    prefix = names[0].size();
    for (size_t i = 1; i < names.size(); ++i) {
      while (prefix > 0 && !(names[i].size() >= prefix &&
                             std::equal(names[0].begin(), names[0].begin() + prefix, names[i].begin()))) {
        --prefix;
      }
    }
    // Cutting must leave every name with a part of its own, and a short common
    // start ("desk_") says too little to be worth cutting.
    const bool allLonger =
        std::all_of(names.begin(), names.end(), [&](const std::vector<std::string>& n) { return n.size() > prefix; });
    // "desk_left" and "desk_right" share "desk_", which is 5 characters, so nothing is cut.
    // "office_left" and "office_right" share "office_" (7 characters, and both names are longer),
    // so their titles end in "left" and "right".
    if (prefix < 6 || !allLonger) prefix = 0;
  }

  for (size_t i = 0; i < profiles.size(); ++i) {
    std::string title = CalibrationProfileScanner::dayFormatter().format(profiles[i].modified) + " · ";
    // The characters from index `prefix` on are joined back into UTF-8; with `prefix` 0 this is
    // the whole short name.
    for (size_t c = prefix; c < names[i].size(); ++c) title += names[i][c];
    titles.push_back(std::move(title));
  }
  return titles;
}

const DateFormatter& CalibrationProfileScanner::dayFormatter() {
  static const DateFormatter kFormatter("yyyy-MM-dd", DateFormatter::Zone::local);
  return kFormatter;
}

bool CalibrationProfileScanner::isCandidateName(const fs::path& file) {
  const fs::path name = file.filename();
  std::string extension = name.extension().string();
  // `extension()` includes the dot, which `substr(1)` drops. A name without an extension, or one
  // like ".json" whose extension is empty, is refused.
  if (extension.empty()) return false;
  if (lowercased(std::string_view(extension).substr(1)) != "json") return false;
  const std::string stem = lowercased(name.stem().string());
  // "Desk_Calibration.JSON" and "samples_calibration.json" pass; "calibration_samples.json" is
  // refused.
  return stem.find("calibration") != std::string::npos && !endsWith(stem, "_samples");
}

std::optional<CalibrationProfile> CalibrationProfileScanner::load(const fs::path& url) {
  const GazeCalibrationStore::CalibrationFileRead read = GazeCalibrationStore::readCalibrationFile(url);
  if (!read.calibration) return std::nullopt;
  // A file whose date cannot be read still becomes a profile, dated `kDistantPast`, so it sorts
  // after every dated one.
  return CalibrationProfile{url, modificationDate(url).value_or(kDistantPast), *read.calibration};
}

std::vector<CalibrationProfile> CalibrationProfileScanner::scan(const std::vector<fs::path>& directories,
                                                                const std::vector<fs::path>& pinned) {
  std::vector<CalibrationProfile> profiles;
  // `byPath` maps each standardised location to its index in `profiles`, so a file reached through
  // two spellings of one folder is stored once.
  std::map<fs::path, size_t> byPath;
  auto put = [&](CalibrationProfile profile) {
    const fs::path key = standardizedPath(profile.url);
    const auto found = byPath.find(key);
    if (found != byPath.end()) {
      // When the same file is found again, the later profile replaces the earlier one at the same
      // index, which keeps `byPath` valid.
      profiles[found->second] = std::move(profile);
    } else {
      byPath.emplace(key, profiles.size());
      profiles.push_back(std::move(profile));
    }
  };

  for (const fs::path& directory : directories) {
    const std::optional<std::vector<fs::path>> candidates = listCandidates(directory);
    if (!candidates) continue;
    for (const fs::path& file : *candidates) {
      if (std::optional<CalibrationProfile> profile = load(file)) put(std::move(*profile));
    }
  }
  // Pinned files are listed whatever their names, so that the calibration in
  // use shows even when it lies elsewhere; a file already listed stays once.
  for (const fs::path& file : pinned) {
    // This is checked before `load`, so an already listed file is not read a second time.
    if (byPath.count(standardizedPath(file)) != 0) continue;
    if (std::optional<CalibrationProfile> profile = load(file)) put(std::move(*profile));
  }

  // Ties on both date and file name, for files in different folders, keep the insertion order
  // because the sort is stable.
  std::stable_sort(profiles.begin(), profiles.end(), [](const CalibrationProfile& a, const CalibrationProfile& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.url.filename().string() < b.url.filename().string();
  });
  return profiles;
}

const DateFormatter& CalibrationProfileImporter::importedTimestampFormatter() {
  static const DateFormatter kFormatter("yyyyMMdd-HHmmss-SSS", DateFormatter::Zone::utc);
  return kFormatter;
}

std::map<fs::path, fs::path> CalibrationProfileImporter::importProfiles(const std::vector<fs::path>& from,
                                                                        const fs::path& into) {
  std::map<fs::path, fs::path> imported;
  std::set<fs::path> seen;
  for (const fs::path& folder : from) {
    // Folders are compared in standardised form, so "/x/" and "/x/./" count as the same folder.
    const fs::path standardized = standardizedPath(folder);
    if (!seen.insert(standardized).second) continue;
    const std::optional<std::vector<fs::path>> candidates = listCandidates(standardized);
    if (!candidates) continue;
    for (const fs::path& file : *candidates) {
      // A file that fails to import is left out of the map rather than mapped to nothing.
      if (std::optional<fs::path> copy = importProfile(file, into)) imported[standardizedPath(file)] = *copy;
    }
  }
  return imported;
}

std::optional<fs::path> CalibrationProfileImporter::importProfile(const fs::path& source, const fs::path& into) {
  const fs::path file = standardizedPath(source);
  const fs::path managed = standardizedPath(into);
  // Read once: the bytes that decoded are the bytes copied.
  const GazeCalibrationStore::CalibrationFileRead read = GazeCalibrationStore::readCalibrationFile(file);
  // A source that does not decode ends here, before the managed folder is created.
  if (!read.calibration) return std::nullopt;
  const std::string& bytes = read.bytes;
  std::error_code ec;
  fs::create_directories(managed, ec);
  if (ec) return std::nullopt;
  // A file lying directly in the managed folder is its own copy. Both sides are standardised, so
  // this holds whatever spelling the caller used.
  if (file.parent_path() == managed) return file;

  // The same bytes never get a second copy: an existing copy is reused.
  const fs::path plain = managed / file.filename();
  // If `exists` fails, it returns false and sets `ec`. The else branch then tries to write, and
  // that write fails if something is already there.
  if (fs::exists(plain, ec)) {
    if (sameBytes(plain, bytes)) return plain;
  } else if (writeCopy(bytes, file, plain)) {
    return plain;
  }

  // The stamp is the source's modification time in UTC to the millisecond, so files with different
  // dates get different names.
  const std::string stamp = importedTimestampFormatter().format(modificationDate(file).value_or(kDistantPast));
  const std::string base = file.stem().string() + "_imported_" + stamp;
  const std::string extension = file.extension().string();
  for (int n = 1; n <= 1000; ++n) {
    // n = 1 adds no counter and n = 2 adds "-2", up to "-1000", with the counter placed before the
    // extension.
    const fs::path target = managed / (base + (n >= 2 ? "-" + std::to_string(n) : "") + extension);
    // A taken name holding the same bytes is reused; one holding other bytes is passed over.
    if (fs::exists(target, ec)) {
      if (sameBytes(target, bytes)) return target;
      continue;
    }
    if (writeCopy(bytes, file, target)) return target;
  }
  // Reached when all 1000 names hold other content or every write failed.
  return std::nullopt;
}

bool CalibrationProfileImporter::writeCopy(std::string_view bytes, const fs::path& from, const fs::path& to) {
  // Only an exclusive create counts, so an existing file at `to` is never overwritten; the caller
  // chooses another name.
  if (calibration_files::writeExclusive(to, bytes) != calibration_files::ExclusiveWrite::written) return false;
  // The copy keeps the source's date, and with it its place in the
  // newest-first order and its day in the menu titles.
  std::error_code ec;
  const fs::file_time_type modified = fs::last_write_time(from, ec);
  // A failure to read or set the date is ignored: the bytes were written, so the copy still counts
  // as written.
  if (!ec) fs::last_write_time(to, modified, ec);
  return true;
}

}  // namespace orvant
