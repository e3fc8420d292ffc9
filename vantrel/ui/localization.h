// The calibration application's texts in Chinese and English: the two text
// tables, the choice of language (an override kept in the user defaults, else
// the host's language), lookup by key, the change signal, and the naming of a
// screen position for the accuracy results.
//
// The decisions (tag parsing, host language, lookup, position names) are
// plain functions; `Localization` adds the stored override and the change
// signal that the status page follows.
//
// Thread: main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QString>

class QSettings;

namespace orvant {

enum class AppLanguage { zh, en };

// "zh" or "en".
std::string_view rawValue(AppLanguage language);

// Every language, in order: zh, en.
inline constexpr AppLanguage kAllAppLanguages[] = {AppLanguage::zh, AppLanguage::en};

// A language tag to a language: trimmed of white space and line breaks and
// lower-cased, a tag beginning with "zh" is Chinese and one beginning with
// "en" English; anything else, an empty tag or no tag is nothing.
std::optional<AppLanguage> appLanguageFromTag(std::optional<std::string_view> tag);

// The host's language: KELVO_LANG when it names one, else the first (only the
// first) of the user's preferred languages when it names one, else English.
AppLanguage hostLanguageFrom(std::optional<std::string_view> kelvoLang,
                                const std::vector<std::string>& preferredLanguages);

// The same, from the process environment and the host's preferred languages
// (QLocale::uiLanguages()).
AppLanguage hostLanguage();

// The text of `key` in `language`, else in English, else the key itself.
std::string localizedText(AppLanguage language, std::string_view key);

// Every key of the tables, in table order.
const std::vector<std::string_view>& localizationKeys();

// Whether `language`'s own table holds `key` (no fallback).
bool tableHasKey(AppLanguage language, std::string_view key);

// A short name of a normalised screen position (0..1, origin top-left) in
// `language`: "Center" for the middle, else column and row ("Left upper",
// "Top", "左中上", "正上").
std::string gazePointLabel(AppLanguage language, double x, double y);

// The user default that pins the language, and the notification name that a
// change of language goes out under.
inline constexpr const char* kLanguageOverrideKey = "OrvantLanguageOverride";
inline constexpr const char* kLanguageDidChangeNotification = "OrvantLanguageDidChange";

// The one process-wide language state. `didChange` is the notification
// "OrvantLanguageDidChange": emitted after every `setOverride`, also when
// nothing changed.
class Localization : public QObject {
  Q_OBJECT

 public:
  // The shared instance, made on first use over the application's user
  // defaults (QSettings organisation "com.brackwater", application "Orvant";
  // on Linux $XDG_CONFIG_HOME/com.brackwater/Orvant.conf).
  static Localization& shared();

  // An instance over the given settings file (INI format); for tests and for
  // a caller that keeps its defaults elsewhere.
  explicit Localization(const QString& settingsFile, QObject* parent = nullptr);
  ~Localization() override;

  AppLanguage language() const { return language_; }
  bool isFollowingHost() const { return isFollowingHost_; }

  // Text of `key` in the current language (then English, then the key).
  std::string string(std::string_view key) const { return localizedText(language_, key); }
  QString qstring(std::string_view key) const { return QString::fromStdString(string(key)); }

  // A language pins it (stored under "OrvantLanguageOverride"); nothing
  // removes the override and follows the host again (asked anew). Emits
  // `didChange` in both cases.
  void setOverride(std::optional<AppLanguage> language);

  // `gazePointLabel` in the current language.
  std::string gazePointLabel(double x, double y) const { return orvant::gazePointLabel(language_, x, y); }

 signals:
  void didChange();

 private:
  Localization();
  void load();

  QSettings* settings_;  // owned as a child
  AppLanguage language_ = AppLanguage::en;
  bool isFollowingHost_ = true;
};

// `Localization::shared().qstring(key)`.
inline QString localized(std::string_view key) { return Localization::shared().qstring(key); }

}  // namespace orvant
