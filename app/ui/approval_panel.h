#pragma once
// The approval panel: a small frameless window at the top right of the screen that puts one
// agent's request to the user: what it wants in words (the method beside the agent's name), a
// countdown bar with the seconds left, the queue line and the four answers (keys 1 to 4).
// Everything the agent sent is shown in its visible form (visible_text.h); a long line wraps
// onto lines that begin with "↪ ", and a line of the command that ends where the agent put a
// line feed ends in " ⏎". It floats above other windows and never takes the keyboard focus from
// the application in use; it becomes focusable only when the user clicks into it. The approval
// broker drives it through ApprovalView. Needs a QApplication; main thread only.

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include "app/requests/approval_view.h"

class QLabel;
class QProgressBar;
class QScrollArea;
class QWidget;

namespace quillory {

class CardView;
class GradientBadge;
class StyledButton;

class ApprovalPanel : public ApprovalView {
public:
    static constexpr int kWidth = 360;
    static constexpr int kInset = 16;          // inside the panel, and from the screen's corner
    static constexpr int kContentWidth = 328;  // kWidth minus both insets
    static constexpr int kTextWidth = 292;     // beside the badge
    static constexpr int kSubjectLines = 6;
    static constexpr std::size_t kLongSubject = 300;  // characters that call for the expand button
    // Unfolded, a subject (and each environment value) shows at most this many characters (about
    // 170 lines) and says how many more there are: laying out megabytes of text would hold the
    // whole interface up for seconds.
    static constexpr std::size_t kUnfoldedCharacters = 8000;
    // Folded, each environment value, the folder and the shell show at most this many.
    static constexpr std::size_t kFoldedValueCharacters = 120;
    // The agent's name and the method, folded or not.
    static constexpr std::size_t kNameCharacters = 80;

    ApprovalPanel();
    ~ApprovalPanel() override;
    ApprovalPanel(const ApprovalPanel&) = delete;
    ApprovalPanel& operator=(const ApprovalPanel&) = delete;

    void setAnswerHandler(AnswerHandler handler) override;
    void show(const ApprovalRequest& request) override;
    void setRemaining(double seconds) override;
    void setQueueLabel(const std::string& text) override;
    void hide() override;

    // Shows or hides the whole subject of the request on screen.
    void toggleExpand();

    // Where a panel of `panel` size goes in a screen's usable area: kInset from its right and top.
    static QPoint topRight(const QRect& available, const QSize& panel);
    // Whether a subject is long enough for the expand button: more than six lines (pieces
    // between line feeds, empty ones counted) or 300 characters or more.
    static bool needsExpand(const std::string& subject);
    // The answer a plain digit key gives: 1 once, 2 hour, 3 always, 4 deny.
    static std::optional<ApprovalOutcome> outcomeForKey(int key);
    // The texts of a request as the panel shows them, before lines are broken to fit.
    static std::string titleText(const ApprovalRequest& request);
    static std::string subtitleText(const ApprovalRequest& request);
    // What the command runs with, one line each: folder, shell, every environment entry (the
    // risky ones marked "⚠"), and where the request came from. Values longer than valueLimit
    // characters are cut, saying how many more there are.
    static std::string detailText(const ApprovalRequest& request, std::size_t valueLimit);
    // The names among the environment entries that can run code of the agent's own, with a
    // warning; empty when there are none.
    static std::string warningText(const ApprovalRequest& request);
    // What "Allow for an hour" lets through without asking.
    static std::string hourScopeText(const ApprovalRequest& request);

    // The window, once built (first show); for the application, tests and screenshots.
    QWidget* window() const;
    bool expanded() const { return expanded_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    QLabel* subjectLabel() const { return subject_; }
    StyledButton* expandButton() const { return expand_; }
    QLabel* detailLabel() const { return detail_; }
    QLabel* warningLabel() const { return warning_; }
    QLabel* hourScopeLabel() const { return hourScope_; }
    StyledButton* answerButton(ApprovalOutcome outcome) const;
    QProgressBar* timeoutBar() const { return timeoutBar_; }
    QLabel* countdownLabel() const { return countdown_; }
    QLabel* queueLabel() const { return queue_; }

private:
    class Window;

    void build();
    void render(const ApprovalRequest& request);
    // The command card's texts, folded or not, broken into lines of `width`.
    void fillCard(const ApprovalRequest& request, int width);
    // Whether folding leaves anything of the request out.
    bool foldable(const ApprovalRequest& request) const;
    void placeAndResize();
    void answer(ApprovalOutcome outcome);

    AnswerHandler handler_;
    std::optional<ApprovalRequest> showing_;
    bool expanded_ = false;
    std::unique_ptr<Window> panel_;
    GradientBadge* badge_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    CardView* commandCard_ = nullptr;
    QScrollArea* subjectScroll_ = nullptr;
    QWidget* cardContent_ = nullptr;  // the subject and its detail, inside the scroll area
    QLabel* subject_ = nullptr;
    QWidget* detailRule_ = nullptr;
    QLabel* detail_ = nullptr;
    StyledButton* expand_ = nullptr;
    QLabel* warning_ = nullptr;
    QLabel* hourScope_ = nullptr;
    std::array<StyledButton*, 4> answers_{};
    QProgressBar* timeoutBar_ = nullptr;
    QLabel* countdown_ = nullptr;
    QLabel* queue_ = nullptr;
};

}  // namespace quillory
