#include "app/requests/approval_panel_controller.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <memory>

#include "app/ui/approval_panel.h"

// The application's one broker, made with the approval panel that shows its questions.

namespace quillory {

namespace {

std::atomic<ApprovalPanelController*> sharedInstance{nullptr};

// Only ever runs on the main thread, so two callers cannot both make one.
void makeShared(bool withView) {
    if (sharedInstance.load(std::memory_order_acquire) != nullptr) return;
    std::unique_ptr<ApprovalView> view;
    if (withView)
        view = std::make_unique<ApprovalPanel>();
    else
        view = std::make_unique<HiddenApprovalView>();
    sharedInstance.store(new ApprovalPanelController(std::move(view)), std::memory_order_release);
}

}  // namespace

ApprovalPanelController& ApprovalPanelController::shared() {
    if (ApprovalPanelController* instance = sharedInstance.load(std::memory_order_acquire)) return *instance;
    QCoreApplication* app = QCoreApplication::instance();
    if (QThread::currentThread() == app->thread()) {
        makeShared(true);
    } else {
        QMetaObject::invokeMethod(app, [] { makeShared(true); }, Qt::BlockingQueuedConnection);
    }
    return *sharedInstance.load(std::memory_order_acquire);
}

void ApprovalPanelController::shareWithoutView() { makeShared(false); }

}  // namespace quillory
