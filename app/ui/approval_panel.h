#pragma once
// The approval panel: a small frameless window at the top right of the screen that puts one
// agent's request to the user, with a countdown bar, the queue line and the four answers
// (keys 1 to 4). It floats above other windows and never takes the keyboard focus from the
// application in use; it becomes focusable only when the user clicks into it. The approval
// broker drives it through ApprovalView. Needs a QApplication; main thread only.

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
    // Unfolded, a subject shows at most this many characters (about 170 lines) and says how many
    // more there are: laying out megabytes of text would hold the whole interface up for seconds.
    static constexpr qsizetype kUnfoldedCharacters = 8000;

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
    // The texts of a request as the panel shows them.
    static std::string titleText(const ApprovalRequest& request);
    static std::string detailText(const ApprovalRequest& request);
    // The subject as unfolded: all of it, or its first kUnfoldedCharacters and a line that
    // says how many more characters there are.
    static QString unfoldedText(const QString& subject);

    // The window, once built (first show); for the application, tests and screenshots.
    QWidget* window() const;
    bool expanded() const { return expanded_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    QLabel* subjectLabel() const { return subject_; }
    StyledButton* expandButton() const { return expand_; }
    QLabel* detailLabel() const { return detail_; }
    QProgressBar* timeoutBar() const { return timeoutBar_; }
    QLabel* queueLabel() const { return queue_; }

private:
    class Window;

    void build();
    void render(const ApprovalRequest& request);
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
    QLabel* subject_ = nullptr;
    StyledButton* expand_ = nullptr;
    QLabel* detail_ = nullptr;
    QProgressBar* timeoutBar_ = nullptr;
    QLabel* queue_ = nullptr;
};

}  // namespace quillory
