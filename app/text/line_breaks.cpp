#include "app/text/line_breaks.h"

#include <QStringView>

namespace quillory {

namespace {

constexpr char16_t kWordJoiner = u'\u2060';

bool isClosingPunctuation(char16_t c) {
    return QStringView(u"。、，！？：；」』）】〉》…").contains(c);
}

bool isKana(char16_t c) {
    return (c >= u'\u3041' && c <= u'\u30FF');  // hiragana, katakana and the long-vowel mark
}

bool isHan(char16_t c) { return c >= u'\u4E00' && c <= u'\u9FFF'; }

// Where the last phrase starts: the closing punctuation, then kana, then kanji, each a run
// walked back over in that order. A phrase longer than kLongestKeptPhrase (Chinese has no kana
// to end its phrases) gives way to its last kShortestLastLine characters: breaking inside it is
// then better than a line too long to break at all.
qsizetype phraseStart(const QString& text) {
    qsizetype start = text.size();
    bool tooLong = false;
    const auto walkBack = [&](bool (*belongs)(char16_t)) {
        while (start > 0 && belongs(text.at(start - 1).unicode())) {
            if (text.size() - start == kLongestKeptPhrase) {
                tooLong = true;
                return;
            }
            --start;
        }
    };
    walkBack(isClosingPunctuation);
    walkBack(isKana);
    if (!tooLong) walkBack(isHan);
    return tooLong ? text.size() - kShortestLastLine : start;
}

}  // namespace

QString keepLastPhrase(const QString& text) {
    const qsizetype start = phraseStart(text);
    if (text.size() - start < 2) return text;
    QString kept = text.left(start);
    for (qsizetype i = start; i < text.size(); ++i) {
        if (i > start) kept += QChar(kWordJoiner);
        kept += text.at(i);
    }
    return kept;
}

QString withoutWordJoiners(QString text) { return text.remove(QChar(kWordJoiner)); }

}  // namespace quillory
