// Chinese and Japanese labels break before their last phrase, never leaving "い。" alone on a
// line; other text is left as it is.
#include "app/text/line_breaks.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QGuiApplication>
#include <QTextLayout>

#include "tests/support/qt_application.h"

namespace quillory {
namespace {

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QGuiApplication>("line_breaks_test"));

// The text with the joined phrase in brackets, to read the cases at a glance.
QString bracketed(const QString& kept) {
    const qsizetype first = kept.indexOf(QChar(0x2060));
    if (first < 0) return kept;
    return kept.left(first - 1) + u'[' + withoutWordJoiners(kept.mid(first - 1)) + u']';
}

TEST(LineBreaks, KeepsTheLastPhraseOfChineseAndJapaneseTogether) {
    struct Case {
        QString text, expected;
    };
    const Case cases[] = {
        {u"コピーできませんでした — 下のテキストを手動で選択してください。"_qs,
         u"コピーできませんでした — 下のテキストを手動で[選択してください。]"_qs},
        {u"まだリレーに接続できません。"_qs, u"まだリレーに[接続できません。]"_qs},
        {u"このウインドウは閉じてもかまいません。"_qs, u"このウインドウは[閉じてもかまいません。]"_qs},
        // Chinese has no kana to end its phrases: a short sentence is kept whole.
        {u"你可以关闭此窗口了。"_qs, u"[你可以关闭此窗口了。]"_qs},
        {u"复制失败 — 请手动选择下方的文字。"_qs, u"复制失败 — [请手动选择下方的文字。]"_qs},
        // A phrase too long to keep whole keeps its last few characters.
        {u"它有任务时会通过中继服务器连接到这台电脑。"_qs, u"它有任务时会通过中继服务器连接到[这台电脑。]"_qs},
        {u"Copy failed — select the text below by hand."_qs, u"Copy failed — select the text below by hand."_qs},
        {u"복사하지 못했습니다."_qs, u"복사하지 못했습니다."_qs},
        {u"。"_qs, u"。"_qs},
        {QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QString kept = keepLastPhrase(c.text);
        EXPECT_EQ(bracketed(kept).toStdString(), c.expected.toStdString());
        EXPECT_EQ(withoutWordJoiners(kept), c.text);
    }
}

// The last line of text laid out at width.
QString lastLine(const QString& text, const QFont& font, qreal width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine last;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        last = line;
    }
    layout.endLayout();
    return withoutWordJoiners(text.mid(last.textStart(), last.textLength()));
}

TEST(LineBreaks, TheLayoutHonoursTheJoinedPhrase) {
    const QString text = u"コピーできませんでした — 下のテキストを手動で選択してください。"_qs;
    const QFont font(QStringLiteral("Noto Sans CJK JP"), 12);
    int orphaned = 0;
    for (qreal width = 200; width < 600; width += 3) {
        if (lastLine(text, font, width).size() > 2) continue;
        ++orphaned;
        EXPECT_EQ(lastLine(keepLastPhrase(text), font, width).toStdString(), "選択してください。") << width;
    }
    EXPECT_GT(orphaned, 0) << "no width left a character or two alone: the case shows nothing";
}

}  // namespace
}  // namespace quillory
