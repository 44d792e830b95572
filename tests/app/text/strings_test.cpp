#include "app/text/strings.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace quillory {
namespace {

// The placeholders of a text in order; any other use of '%' is reported as "%?".
std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        out.push_back(next == '@' || next == 'd' ? std::string{'%', next} : "%?");
        ++i;
    }
    return out;
}

TEST(StringsTable, EveryKeyIsCompleteInAllLanguagesWithMatchingPlaceholders) {
    std::set<std::string_view> keys;
    for (const StringsEntry& e : Strings::table()) {
        EXPECT_TRUE(keys.insert(e.key).second) << "duplicate key " << e.key;
        const auto english = placeholders(e.text(Lang::en));
        for (Lang lang : allLangs) {
            SCOPED_TRACE(std::string(e.key) + " / " + std::string(rawValue(lang)));
            EXPECT_FALSE(e.text(lang).empty());
            EXPECT_EQ(placeholders(e.text(lang)), english);
            if (lang != Lang::en && e.key != "value.unknown" && e.key != "text.labelled" &&
                !e.key.starts_with("lang.") && e.key != "app.name") {
                EXPECT_NE(e.text(lang), e.text(Lang::en)) << "left untranslated";
            }
        }
        // The name is never translated.
        if (e.text(Lang::en).find("Quillory") != std::string_view::npos) {
            for (Lang lang : allLangs) {
                EXPECT_NE(e.text(lang).find("Quillory"), std::string_view::npos) << e.key;
            }
        }
    }
    EXPECT_EQ(keys.size(), 133u);
}

// Korean particles depend on the sound the word before them ends in, which a name filled in
// later does not tell: no text may leave the choice to the reader ("이(가)", "을(를)").
TEST(StringsTable, KoreanTextsNeedNoParticleChosenForAName) {
    constexpr std::string_view kPairedParticles[] = {"(가)", "(를)", "(는)", "(와)", "(과)", "(으)", "(이)", "(을)", "(은)"};
    for (const StringsEntry& e : Strings::table()) {
        for (std::string_view particle : kPairedParticles)
            EXPECT_EQ(e.text(Lang::ko).find(particle), std::string_view::npos) << e.key;
    }
}

// Chinese and Japanese write their own colon and ellipsis ("：", "…"); an ASCII colon stays only
// inside what is typed as it stands (ws://, DISPLAY=:0).
TEST(StringsTable, ChineseAndJapaneseTextsUseTheirOwnPunctuation) {
    for (const StringsEntry& e : Strings::table()) {
        for (Lang lang : {Lang::zh, Lang::ja}) {
            const std::string_view text = e.text(lang);
            SCOPED_TRACE(std::string(e.key) + " / " + std::string(rawValue(lang)));
            EXPECT_EQ(text.find("..."), std::string_view::npos);
            for (std::size_t at = text.find(':'); at != std::string_view::npos; at = text.find(':', at + 1)) {
                const bool typed = text.substr(at).starts_with("://") || (at > 0 && text[at - 1] == '=');
                EXPECT_TRUE(typed) << text;
            }
        }
    }
    EXPECT_EQ(Strings(Lang::ja).labelled("approve.cwd", "/tmp"), "フォルダ：/tmp");
    EXPECT_EQ(Strings(Lang::en).labelled("approve.cwd", "/tmp"), "Folder: /tmp");
    EXPECT_EQ(Strings(Lang::en).labelled("approve.env"), "Environment:");
}

TEST(StringsTable, EnglishTextsAreExact) {
    const std::map<std::string_view, std::string_view> expected = {
        {"app.tagline", "Hands on this computer for your cloud AI agent — by your rules, asking you when they say so."},
        {"main.headline", "Hand this computer to your agent"},
        {"main.macId", "Computer ID"},
        {"value.unknown", "—"},
        {"menu.state.waiting", "Waiting for an agent…"},
        {"menu.agentLine", "%@ · %@ · %@ ago"},
        {"main.connectedHeadline", "%@ is connected. You can close this window."},
        {"main.macName", "This computer's name"},
        {"fail.banned", "the relay refuses this computer"},
        // Sent to agents, whose software may look for these words.
        {"perm.screen.rpc", "no display to capture: Quillory runs outside a desktop session"},
        {"perm.screen.refused.rpc", "the desktop refused the screenshot: the user must allow Quillory when the desktop asks"},
        {"perm.screen.portal.rpc",
         "no screenshot portal in this Wayland session: install xdg-desktop-portal and the desktop's backend "
         "(xdg-desktop-portal-gnome, -kde or -wlr)"},
        {"settings.noRelayHost", "The relay address needs a host name after ws:// or wss://."},
        {"settings.emptyName", "This computer needs a name."},
        {"perm.screen.body",
         "Quillory has no display to capture right now. Let it run inside your desktop session, "
         "then try again."},
        {"perm.screen.open", "Show How"},
        {"approve.timeout", "Refused automatically in %ds"},
        {"settings.badRelay", "The relay address must start with ws:// or wss://."},
        {"time.days", "%dd"},
    };
    const Strings en(Lang::en);
    for (const auto& [key, text] : expected) EXPECT_EQ(en.s(key), text) << key;
}

// On a Linux desktop the user's machine is "this computer", in what the user reads and in what
// agents are told.
TEST(StringsTable, NoTextCallsTheComputerAMac) {
    for (const StringsEntry& e : Strings::table()) {
        for (Lang lang : allLangs) {
            EXPECT_EQ(e.text(lang).find("Mac"), std::string_view::npos) << e.key << " / " << rawValue(lang);
        }
    }
}

TEST(StringsTable, LanguageNamesAreWrittenInTheirOwnLanguageEverywhere) {
    const std::map<std::string_view, std::string_view> names = {
        {"lang.zh", "简体中文"}, {"lang.en", "English"}, {"lang.ja", "日本語"}, {"lang.ko", "한국어"}};
    for (Lang lang : allLangs) {
        const Strings strings(lang);
        for (const auto& [key, name] : names) EXPECT_EQ(strings.s(key), name);
    }
    EXPECT_NE(Strings(Lang::ja).s("lang.auto"), Strings(Lang::en).s("lang.auto"));
}

TEST(Strings, LookupUsesTheLanguageAndReturnsUnknownKeysUnchanged) {
    EXPECT_EQ(Strings(Lang::ja).s("approve.once"), "今回のみ許可");
    EXPECT_EQ(Strings(Lang::ko).s("approve.once"), "한 번 허용");
    EXPECT_EQ(Strings(Lang::zh).s("approve.once"), "允许一次");
    EXPECT_EQ(Strings(Lang::en).s("approve.once"), "Allow once");
    EXPECT_EQ(Strings(Lang::ja).s("no.such.key"), "no.such.key");
    EXPECT_EQ(Strings(Lang::en).s(""), "");
    EXPECT_EQ(Strings(Lang::ko).q("settings.save"), QString::fromUtf8("저장"));
}

TEST(Strings, MissingTranslationFallsBackToEnglishThenChinese) {
    const StringsEntry onlyEnglishAndChinese{"x", {"中文", "English", "", ""}};
    EXPECT_EQ(Strings::pick(onlyEnglishAndChinese, Lang::ja), "English");
    EXPECT_EQ(Strings::pick(onlyEnglishAndChinese, Lang::zh), "中文");
    const StringsEntry onlyChinese{"x", {"中文", "", "", ""}};
    EXPECT_EQ(Strings::pick(onlyChinese, Lang::ko), "中文");
    const StringsEntry none{"x", {"", "", "", ""}};
    EXPECT_EQ(Strings::pick(none, Lang::en), "");
}

TEST(Lang, RawValuesMatchExactly) {
    for (Lang lang : allLangs) EXPECT_EQ(langFromRawValue(rawValue(lang)), lang);
    for (std::string_view other : {"auto", "", "EN", "ja-JP", " ko", "zh-Hans", "system"}) {
        EXPECT_EQ(langFromRawValue(other), std::nullopt) << other;
    }
}

TEST(Strings, ResolveLanguage) {
    struct Case {
        std::optional<std::string> setting;
        std::vector<std::string> preferred;
        Lang expected;
    };
    const Case cases[] = {
        {"ja", {"ko-KR", "en"}, Lang::ja},                // a valid setting wins
        {"en", {"zh-Hans-CN"}, Lang::en},
        {"auto", {"de-DE", "ko-KR"}, Lang::ko},           // first preferred language we have
        {"auto", {"de-DE"}, Lang::en},                    // none we have: English
        {std::nullopt, {"fr", "ja", "zh"}, Lang::ja},     // preferred order counts
        {"", {"zh-Hant-TW"}, Lang::zh},                   // Traditional gets the Chinese texts
        {"JA", {"ko"}, Lang::ko},                         // setting compared exactly
        {"system", {"ZH_cn.UTF-8"}, Lang::zh},            // tags compared case-insensitively
        {"auto", {"ja_JP.UTF-8"}, Lang::ja},
        {"auto", {"ko_KR@euro"}, Lang::ko},
        {"auto", {"en_GB", "ja"}, Lang::en},
        {"auto", {"kok-IN", "jam", "zha", "ja"}, Lang::ja},  // Konkani, Jamaican, Zhuang: not ours
        {"auto", {"C", "POSIX", "C.UTF-8"}, Lang::en},
        {"auto", {}, Lang::en},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Strings::resolve(c.setting, c.preferred), c.expected)
            << (c.setting ? *c.setting : "<none>") << " / "
            << (c.preferred.empty() ? "<none>" : c.preferred.front());
    }
}

TEST(Strings, GatherPreferredPutsLocaleFirstThenEnvironmentInGettextOrder) {
    const std::map<std::string, std::string> env = {
        {"LANGUAGE", "ko::de_DE"}, {"LC_ALL", ""}, {"LC_MESSAGES", "ja_JP.UTF-8"},
        {"LANG", "zh_CN.UTF-8"}};
    const auto lookup = [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(Strings::gatherPreferred({"fr-FR", "fr"}, lookup),
              (std::vector<std::string>{"fr-FR", "fr", "ko", "de_DE", "ja_JP.UTF-8"}));

    const auto nothing = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    EXPECT_TRUE(Strings::gatherPreferred({}, nothing).empty());
}

TEST(Strings, SharedResolvesOnceFromTheSetting) {
    std::string setting = "ko";
    Strings::setLanguageSetting([&] { return std::optional(setting); });
    const Strings& first = Strings::shared();
    EXPECT_EQ(first.lang(), Lang::ko);
    EXPECT_EQ(first.s("approve.deny"), "거부");

    setting = "ja";
    EXPECT_EQ(&Strings::shared(), &first);
    EXPECT_EQ(Strings::shared().lang(), Lang::ko);
    Strings::setLanguageSetting(nullptr);
}

TEST(StringsFormat, FillsPlaceholdersInOrder) {
    struct Case {
        std::string_view templ;
        std::vector<FormatArg> args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"%@ · %@ · %@ ago", {"Claude", "ls -la", "5m"}, "Claude · ls -la · 5m ago"},
        {"%d more waiting", {3}, "3 more waiting"},
        {"refused automatically in %ds", {-7}, "refused automatically in -7s"},
        {"%@ is asking for %@", {"A"}, "A is asking for %@"},  // too few: placeholder stays
        {"%ds", {}, "%ds"},
        {"Saved.", {"surplus", 1}, "Saved."},                 // surplus ignored
        {"%@ wants %@", {"%@ and %d", "x"}, "%@ and %d wants x"},  // arguments not re-scanned
        {"100%% of %d%", {9}, "100% of 9%"},                  // "%%" literal, lone "%" kept
        {"50% off %x", {1}, "50% off %x"},
        {"", {"a"}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Strings::format(c.templ, c.args), c.expected) << c.templ;
}

TEST(StringsFormat, NestedTemplatesFillIndependently) {
    EXPECT_EQ(Strings::format(Strings(Lang::en).s("menu.state.offline"),
                              {Strings::format(Strings(Lang::en).s("fail.retry"),
                                               {Strings::format("%ds", {12})})}),
              "Cannot reach the relay · retrying in 12s");
}

}  // namespace
}  // namespace quillory
