#pragma once
// Line breaking for Chinese and Japanese, which break between any two characters: a label that
// wraps such a text can leave the last character or two, or the closing "。", alone on a line
// ("ん。"). keepLastPhrase joins the text's last phrase with word joiners (U+2060), which lay out
// as nothing, so that the label breaks before the phrase instead of inside it. For labels only:
// the joiners must not reach the clipboard or an agent.

#include <QString>

namespace quillory {

// The longest phrase kept together, in characters: short enough for any label's line.
inline constexpr qsizetype kLongestKeptPhrase = 14;
// Where the last phrase is longer, this many of its last characters are kept together.
inline constexpr qsizetype kShortestLastLine = 5;

// text with its last phrase kept on one line: the closing punctuation, the kana before it and
// the kanji before those. Text that does not end in Chinese or Japanese comes back unchanged.
QString keepLastPhrase(const QString& text);
// text as written: the word joiners keepLastPhrase put in taken out again.
QString withoutWordJoiners(QString text);

}  // namespace quillory
