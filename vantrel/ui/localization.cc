/*
 * Holds the English and Chinese text tables, picks the application language from a stored override
 * or from the host, and builds labels for calibration points. The row list is turned once into two
 * lookup maps and an ordered key list. Lookups fall back from the chosen table to English and then
 * to the key itself. `Localization` reads the override from QSettings when it is constructed; each
 * `setOverride` writes or removes it, syncs, and emits `didChange`.
 */
#include "vantrel/ui/localization.h"

#include <cctype>
#include <cstdlib>
#include <unordered_map>

#include <QLocale>
#include <QSettings>


namespace orvant {
namespace {

// One row per key with both languages; the string views point at literals, so they stay valid for
// the whole program.
struct TextRow {
  std::string_view key;
  std::string_view en;
  std::string_view zh;
};

// Both tables in one list, key for key, in table order. Placeholders ("%@",
// "%d", "%.0f") are filled by the callers; trailing spaces are deliberate.
constexpr TextRow kTextRows[] = {
    {"app.name", "Orvant", "Orvant"},
    {"app.subtitle", "Gaze engine", "眼动引擎"},
    {"status.authorized", "Account authorized", "账号已授权"},
    {"status.authorizing", "Waiting for authorization…", "等待授权…"},
    {"status.engine.ready", "Engine ready", "引擎就绪"},
    {"status.engine.standby", "Engine on standby", "引擎待命"},
    {"status.engine.connecting", "Connecting to engine…", "引擎连接中…"},
    {"status.engine.offline", "Engine offline", "引擎未连接"},
    {"status.engine.fps", "%.0f fps", "%.0f fps"},
    {"status.engine.noFps", "— fps", "— fps"},
    {"status.engine.idle", "Idle", "待命中"},
    {"status.currentModel", "Current model", "当前模型"},
    {"status.model.unavailable", "Not loaded", "尚未加载"},
    {"status.model.engine", "Engine", "引擎"},
    {"status.model.release", "Release", "发布版本"},
    {"status.model.id", "Model ID", "模型 ID"},
    {"status.calibrationFile", "Calibration", "校准文件"},
    {"status.calibration.none", "Not calibrated yet", "尚未校准"},
    {"status.calibration.unsaved", "Calibrated (not saved)", "已校准（未保存）"},
    {"status.pickFile", "Choose file…", "从文件选择…"},
    {"status.openCalibrationFolder", "Open calibration folder", "打开校准文件夹"},
    {"status.hotSwapNote", "applies to the output stream instantly", "切换即刻作用于输出流"},
    {"button.calibrate", "Start calibration", "开始校准"},
    {"button.accuracy", "Accuracy test", "精度测试"},
    {"button.background", "Hide to background (Esc)", "收起到后台 (Esc)"},
    {"status.noTrayHint", "No system tray here: Hide minimises this window; restore it from the taskbar or window list to come back. Ctrl+Q quits Orvant.", "此桌面没有系统托盘：收起只会最小化本窗口，从任务栏或窗口列表恢复即可回来。按 Ctrl+Q 退出 Orvant。"},
    {"button.checkUpdates", "Check for Updates", "检查更新"},
    {"button.done", "Done", "完成"},
    {"button.recalibrate", "Recalibrate", "重新校准"},
    {"button.perPoint", "Per-point detail", "逐点详情"},
    {"button.back", "Back", "返回"},
    {"footer.model", "dedicated model loaded", "专属模型已加载"},
    {"footer.language", "Language: ", "语言:"},
    {"language.follow", "Follow Kelvo", "跟随 Kelvo"},
    {"language.change", "Change", "更改"},
    {"result.title", "Accuracy (median)", "校准精度(中位)"},
    {"result.quality", "Quality: %@", "质量:%@"},
    {"result.mean", "Mean %.0f px", "平均 %.0f px"},
    {"result.max", "Max %.0f px", "最大 %.0f px"},
    {"quality.excellent", "Excellent", "优秀"},
    {"quality.good", "Good", "良好"},
    {"quality.poor", "Recalibrate", "建议重校"},
    {"detail.legend", "● ≤30px   ● 31–60px   ● >60px", "● ≤30px   ● 31–60px   ● >60px"},
    {"detail.total", "%d points", "共 %d 点"},
    {"detail.unit", "px", "px"},
    {"point.center", "Center", "中心"},
    {"point.h.left", "Left", "左"},
    {"point.h.right", "Right", "右"},
    {"point.h.center", "", "正"},
    {"point.v.top", "top", "上"},
    {"point.v.upper", "upper", "中上"},
    {"point.v.middle", "middle", "中"},
    {"point.v.lower", "lower", "中下"},
    {"point.v.bottom", "bottom", "下"},
    {"alert.badProfile.title", "Could not read that calibration file", "无法读取该校准文件"},
    {"alert.badProfile.body", "%@ is not a valid calibration file; the current calibration is unchanged.", "%@ 不是有效的校准文件,已保持当前校准不变。"},
    {"alert.saveCalibration.title", "Could not save the new calibration", "无法保存新校准"},
    {"alert.saveCalibration.body", "Existing calibration files were not changed. Check disk space or folder permissions and try again.", "旧校准文件没有被修改。请检查磁盘空间或校准文件夹权限后重试。"},
    {"alert.ok", "OK", "好"},
    {"panel.chooseProfile", "Choose a calibration file", "选择校准文件"},
    {"menu.checkUpdates", "Check for Updates…", "检查更新…"},
    {"update.busy", "Finish calibration or the accuracy test before updating Orvant.", "校准或精度测试进行中，请完成后再更新 Orvant。"},
    {"alert.updatesUnavailable.title", "Cannot check for updates", "无法检查更新"},
    {"alert.updatesUnavailable.body", "This copy of Orvant has no update source configured, so it cannot look for a newer version.", "此 Orvant 副本未配置更新来源，无法查找新版本。"},
    {"alert.openFolder.title", "Could not open the calibration folder", "无法打开校准文件夹"},
    {"alert.openFolder.body", "The folder could not be shown. Your calibration files are kept in:\n%@", "无法显示该文件夹。校准文件保存在：\n%@"},
};

struct Tables {
  std::unordered_map<std::string_view, std::string_view> en;
  std::unordered_map<std::string_view, std::string_view> zh;
  // Unordered maps lose the row order, so the keys are also kept in a vector in table order for
  // `localizationKeys`.
  std::vector<std::string_view> keys;
};

const Tables& tables() {
  // Built once, on the first call, by the lambda; later calls return the same tables.
  static const Tables kTables = [] {
    Tables t;
    for (const TextRow& row : kTextRows) {
      // For a key that appears twice, `emplace` keeps the first row in each map, but the key is
      // still pushed into `keys` twice.
      t.en.emplace(row.key, row.en);
      t.zh.emplace(row.key, row.zh);
      t.keys.push_back(row.key);
    }
    return t;
  }();
  return kTables;
}

const std::unordered_map<std::string_view, std::string_view>& tableOf(AppLanguage language) {
  // Every language other than zh uses the English table.
  return language == AppLanguage::zh ? tables().zh : tables().en;
}

// Tests the six ASCII whitespace characters directly instead of `std::isspace`, so the C locale
// does not affect the result.
bool isSpaceOrLineBreak(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string capitalizedWords(std::string_view text) {
  std::string out(text);
  bool startOfWord = true;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (isSpaceOrLineBreak(u)) {
      startOfWord = true;
    } else {
      // Uppercases the first letter of each whitespace-separated word and lowercases the rest:
      // "upper" becomes "Upper".
      c = static_cast<char>(startOfWord ? std::toupper(u) : std::tolower(u));
      startOfWord = false;
    }
  }
  return out;
}

}  // namespace

// Always a two-character literal; `setOverride` depends on that length.
std::string_view rawValue(AppLanguage language) { return language == AppLanguage::zh ? "zh" : "en"; }

std::optional<AppLanguage> appLanguageFromTag(std::optional<std::string_view> tag) {
  if (!tag) return std::nullopt;
  std::string_view trimmed = *tag;
  while (!trimmed.empty() && isSpaceOrLineBreak(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && isSpaceOrLineBreak(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  std::string lower(trimmed);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty()) return std::nullopt;
  // Matches on the prefix after trimming and lowercasing: " zh-Hans " gives zh and "EN_us" gives
  // en. A tag that is empty or only spaces gives nothing.
  if (lower.starts_with("zh")) return AppLanguage::zh;
  if (lower.starts_with("en")) return AppLanguage::en;
  return std::nullopt;
}

AppLanguage hostLanguageFrom(std::optional<std::string_view> kelvoLang,
                                const std::vector<std::string>& preferredLanguages) {
  // The environment value wins only when it names zh or en; a value such as "fr" or a blank one
  // falls through to the system list.
  if (std::optional<AppLanguage> fromEnv = appLanguageFromTag(kelvoLang)) return *fromEnv;
  // Only the first preferred language counts: a user who put French first
  // reads English here even when Chinese comes second.
  if (!preferredLanguages.empty()) {
    if (std::optional<AppLanguage> first = appLanguageFromTag(preferredLanguages.front())) return *first;
  }
  return AppLanguage::en;
}

AppLanguage hostLanguage() {
  std::optional<std::string_view> kelvoLang;
  // When the variable is not set, `getenv` returns null and `kelvoLang` stays empty.
  if (const char* value = std::getenv("KELVO_LANG")) kelvoLang = value;
  std::vector<std::string> preferred;
  // `uiLanguages` lists the system's preferred languages in order; only the first is used.
  for (const QString& tag : QLocale::system().uiLanguages()) preferred.push_back(tag.toStdString());
  return hostLanguageFrom(kelvoLang, preferred);
}

std::string localizedText(AppLanguage language, std::string_view key) {
  const auto& table = tableOf(language);
  // A key that is missing from the Chinese table shows its English text, and a key found in
  // neither table shows the key itself. A key that is present with an empty value, such as English
  // "point.h.center", returns the empty string.
  if (auto it = table.find(key); it != table.end()) return std::string(it->second);
  if (auto it = tables().en.find(key); it != tables().en.end()) return std::string(it->second);
  return std::string(key);
}

const std::vector<std::string_view>& localizationKeys() { return tables().keys; }

bool tableHasKey(AppLanguage language, std::string_view key) { return tableOf(language).contains(key); }

std::string gazePointLabel(AppLanguage language, double x, double y) {
  // x below 0.35 is the left column, x above 0.65 the right column, and anything between is the
  // middle column.
  const char* column = x < 0.35 ? "point.h.left" : (x > 0.65 ? "point.h.right" : "point.h.center");
  const char* row = y < 0.18    ? "point.v.top"
                    : y < 0.4   ? "point.v.upper"
                    : y <= 0.6  ? "point.v.middle"
                    : y < 0.85  ? "point.v.lower"
                                : "point.v.bottom";
  const bool middleColumn = x >= 0.35 && x <= 0.65;
  // The centre cell is the middle column with y in (0.4, 0.6]. At y = 0.4 exactly, the row is
  // still "middle" but this test fails, so English gives "Middle" and Chinese gives "正中".
  if (middleColumn && y > 0.4 && y <= 0.6) return localizedText(language, "point.center");
  const std::string columnText = localizedText(language, column);
  const std::string rowText = localizedText(language, row);
  // Chinese joins column and row with no space: x = 0.2, y = 0.1 gives "左上".
  if (language == AppLanguage::zh) return columnText + rowText;
  // In the middle column the English column text is empty, so only the row is shown, capitalized:
  // x = 0.5, y = 0.9 gives "Bottom".
  if (middleColumn) return capitalizedWords(rowText);
  // For example, x = 0.8, y = 0.3 gives "Right upper".
  return columnText + " " + rowText;
}

Localization& Localization::shared() {
  // Created on the first call and never deleted, so the reference stays valid for the rest of the
  // program.
  static Localization* instance = new Localization();
  return *instance;
}

// The settings object is a child of this one, so Qt deletes it together with the instance.
Localization::Localization() : settings_(new QSettings("com.brackwater", "Orvant", this)) { load(); }

Localization::Localization(const QString& settingsFile, QObject* parent)
    : QObject(parent), settings_(new QSettings(settingsFile, QSettings::IniFormat, this)) {
  load();
}

Localization::~Localization() = default;

void Localization::load() {
  // A missing key reads as an empty string, which falls to the follow-host branch.
  const QString stored = settings_->value(kLanguageOverrideKey).toString();
  // Only the exact values "zh" and "en" count as an override; any other stored value, "ZH" among
  // them, means the language follows the host.
  if (stored == "zh") {
    language_ = AppLanguage::zh;
    isFollowingHost_ = false;
  } else if (stored == "en") {
    language_ = AppLanguage::en;
    isFollowingHost_ = false;
  } else {
    isFollowingHost_ = true;
    // The host language is read once here; it is read again only when the override is removed
    // through `setOverride`.
    language_ = hostLanguage();
  }
}

void Localization::setOverride(std::optional<AppLanguage> language) {
  if (language) {
    settings_->setValue(kLanguageOverrideKey, QString::fromUtf8(rawValue(*language).data(), 2));
    language_ = *language;
    isFollowingHost_ = false;
  } else {
    // Once the key is removed, the next `load` (at the next launch) also follows the host.
    settings_->remove(kLanguageOverrideKey);
    language_ = hostLanguage();
    isFollowingHost_ = true;
  }
  // The change is written out at once, and `didChange` is emitted even when the language stays the
  // same.
  settings_->sync();
  emit didChange();
}

}  // namespace orvant
