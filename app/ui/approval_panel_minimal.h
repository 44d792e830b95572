#pragma once
// A plain approval panel: a small frameless window at the top right of the screen with the
// request, a countdown bar, the queue line and the four answer buttons (keys 1 to 4).
// Needs a QApplication; main thread only.

#include <memory>

#include "app/approval_view.h"

class QLabel;
class QProgressBar;
class QWidget;

namespace quillory {

class ApprovalPanelMinimal : public ApprovalView {
public:
    ApprovalPanelMinimal();
    ~ApprovalPanelMinimal() override;

    void setAnswerHandler(AnswerHandler handler) override;
    void show(const ApprovalRequest& request) override;
    void setRemaining(double seconds) override;
    void setQueueLabel(const std::string& text) override;
    void hide() override;

    // The window, once built (first show); for the application and tests.
    QWidget* window() const { return panel_.get(); }

private:
    void build();
    void answer(ApprovalOutcome outcome);

    AnswerHandler handler_;
    std::unique_ptr<QWidget> panel_;
    QLabel* title_ = nullptr;
    QLabel* subject_ = nullptr;
    QLabel* detail_ = nullptr;
    QProgressBar* countdown_ = nullptr;
    QLabel* queue_ = nullptr;
};

}  // namespace quillory
