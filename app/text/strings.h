#pragma once
// Every text the user sees (and the few that reach agents in the user's language), from one
// built-in table in four languages. The interface language is resolved once per process.

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <QString>
#include <QStringList>

namespace quillory {

// The interface languages, in table column order. Raw values: "zh", "en", "ja", "ko".
enum class Lang { zh, en, ja, ko };

inline constexpr std::array<Lang, 4> allLangs{Lang::zh, Lang::en, Lang::ja, Lang::ko};

std::string_view rawValue(Lang lang);
// Exact match on the four raw values; anything else ("auto", "EN", "") makes no language.
std::optional<Lang> langFromRawValue(std::string_view raw);

// One row of the strings table. An empty text means "not translated".
struct StringsEntry {
    std::string_view key;
    std::array<std::string_view, 4> texts;  // indexed by Lang

    std::string_view text(Lang lang) const { return texts[static_cast<std::size_t>(lang)]; }
};

// One argument for Strings::format: a text, or an integer written in decimal.
struct FormatArg {
    std::string text;

    FormatArg(std::string value) : text(std::move(value)) {}
    FormatArg(std::string_view value) : text(value) {}
    FormatArg(const char* value) : text(value) {}
    FormatArg(const QString& value) : text(value.toStdString()) {}
    template <std::integral Int>
        requires(!std::same_as<Int, bool> && !std::same_as<Int, char>)
    FormatArg(Int value) : text(std::to_string(value)) {}
};

class Strings {
public:
    // Reads the `language` setting when the shared instance is first made. The application
    // installs this before any text is shown; without it the setting counts as "auto".
    using LanguageSetting = std::function<std::optional<std::string>()>;
    static void setLanguageSetting(LanguageSetting source);

    // The process-wide instance: the language is resolved on first use and never again, so a
    // changed setting takes effect at the next start.
    static const Strings& shared();

    explicit Strings(Lang lang) : lang_(lang) {}

    Lang lang() const { return lang_; }

    // The raw template of `key` in this language, else English, else Chinese; a key that is
    // not in the table comes back unchanged.
    std::string s(std::string_view key) const;
    QString q(std::string_view key) const { return QString::fromStdString(s(key)); }
    // "Label: value" with the label under key, punctuated as the language punctuates it ("：" in
    // Chinese and Japanese); without a value, the label and its colon alone.
    std::string labelled(std::string_view key, std::string_view value = {}) const;

    // The whole table, in a fixed order; every key has a text in all four languages.
    static std::span<const StringsEntry> table();
    static const StringsEntry* entry(std::string_view key);
    // The text of an entry with the lookup fallbacks applied; empty when it has none.
    static std::string_view pick(const StringsEntry& entry, Lang lang);

    // The language for a `language` setting and the desktop's preferred languages, most
    // preferred first: a valid setting wins, then the first preferred language we have,
    // then English.
    static Lang resolve(const std::optional<std::string>& setting,
                        const std::vector<std::string>& preferred);
    // The language a single preferred-language tag names ("zh-Hant-TW", "ja_JP.UTF-8", "ko").
    static std::optional<Lang> matchPreferred(std::string_view tag);

    // Preferred languages from the desktop: the locale's UI languages first, then the
    // LANGUAGE list and the first set one of LC_ALL, LC_MESSAGES, LANG.
    using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
    static std::vector<std::string> gatherPreferred(const QStringList& uiLanguages,
                                                    const EnvLookup& env);
    static std::vector<std::string> systemPreferred();

    // Fills "%@" and "%d" from `args` in order; "%%" is a literal "%". Placeholders without an
    // argument stay as they are; surplus arguments are ignored. Arguments are not re-scanned.
    static std::string format(std::string_view templ, const std::vector<FormatArg>& args);

private:
    Lang lang_;
};

}  // namespace quillory
