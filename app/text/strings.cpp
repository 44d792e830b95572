#include "app/text/strings.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include <QLocale>
#include <QtGlobal>

namespace quillory {

namespace {

constexpr std::array<std::string_view, 4> kRawValues{"zh", "en", "ja", "ko"};

std::mutex& settingMutex() {
    static std::mutex mutex;
    return mutex;
}

Strings::LanguageSetting& settingSource() {
    static Strings::LanguageSetting source;
    return source;
}

std::optional<std::string> readLanguageSetting() {
    Strings::LanguageSetting source;
    {
        std::lock_guard lock(settingMutex());
        source = settingSource();
    }
    // Called outside our lock: the settings store takes its own.
    return source ? source() : std::nullopt;
}

// The language part of a tag: "zh" of "zh-Hant-TW", "ja" of "ja_JP.UTF-8", "ko" of "ko@euro".
std::string primarySubtag(std::string_view tag) {
    std::string out;
    for (char c : tag) {
        if (c == '-' || c == '_' || c == '.' || c == '@') break;
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return out;
}

}  // namespace

std::string_view rawValue(Lang lang) { return kRawValues[static_cast<std::size_t>(lang)]; }

std::optional<Lang> langFromRawValue(std::string_view raw) {
    for (Lang lang : allLangs) {
        if (rawValue(lang) == raw) return lang;
    }
    return std::nullopt;
}

void Strings::setLanguageSetting(LanguageSetting source) {
    std::lock_guard lock(settingMutex());
    settingSource() = std::move(source);
}

const Strings& Strings::shared() {
    static const Strings instance(resolve(readLanguageSetting(), systemPreferred()));
    return instance;
}

const StringsEntry* Strings::entry(std::string_view key) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const StringsEntry*> map;
        for (const StringsEntry& e : table()) map.emplace(e.key, &e);
        return map;
    }();
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
}

std::string_view Strings::pick(const StringsEntry& entry, Lang lang) {
    for (Lang candidate : {lang, Lang::en, Lang::zh}) {
        if (!entry.text(candidate).empty()) return entry.text(candidate);
    }
    return {};
}

std::string Strings::labelled(std::string_view key, std::string_view value) const {
    std::string text = format(s("text.labelled"), {s(key), std::string(value)});
    while (value.empty() && text.ends_with(' ')) text.pop_back();
    return text;
}

std::string Strings::s(std::string_view key) const {
    const StringsEntry* e = entry(key);
    if (e == nullptr) return std::string(key);
    std::string_view text = pick(*e, lang_);
    return std::string(text.empty() ? key : text);
}

std::optional<Lang> Strings::matchPreferred(std::string_view tag) {
    // Any Chinese tag, Traditional included, gets the Simplified texts: the table has no other.
    return langFromRawValue(primarySubtag(tag));
}

Lang Strings::resolve(const std::optional<std::string>& setting,
                      const std::vector<std::string>& preferred) {
    if (setting) {
        if (auto lang = langFromRawValue(*setting)) return *lang;
    }
    for (const std::string& tag : preferred) {
        if (auto lang = matchPreferred(tag)) return *lang;
    }
    return Lang::en;
}

std::vector<std::string> Strings::gatherPreferred(const QStringList& uiLanguages,
                                                  const EnvLookup& env) {
    std::vector<std::string> out;
    for (const QString& tag : uiLanguages) out.push_back(tag.toStdString());

    // The environment as gettext reads it, for when the locale could not make sense of it.
    if (auto list = env("LANGUAGE")) {
        for (const QString& tag : QString::fromStdString(*list).split(u':', Qt::SkipEmptyParts)) {
            out.push_back(tag.toStdString());
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = env(name);
        if (value && !value->empty()) {
            out.push_back(*value);
            break;
        }
    }
    return out;
}

std::vector<std::string> Strings::systemPreferred() {
    return gatherPreferred(QLocale::system().uiLanguages(),
                           [](const char* name) -> std::optional<std::string> {
                               if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
                               return qEnvironmentVariable(name).toStdString();
                           });
}

std::string Strings::format(std::string_view templ, const std::vector<FormatArg>& args) {
    std::string out;
    out.reserve(templ.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] != '%' || i + 1 == templ.size()) {
            out.push_back(templ[i]);
            continue;
        }
        const char spec = templ[i + 1];
        if (spec == '%') {
            out.push_back('%');
            ++i;
        } else if ((spec == '@' || spec == 'd') && next < args.size()) {
            out += args[next++].text;
            ++i;
        } else {
            out.push_back('%');
        }
    }
    return out;
}

}  // namespace quillory
