#include "tools/agent/event_wait.h"

#include <QEventLoop>
#include <QTimer>

namespace quillory {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    if (done()) return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    bool expired = false;
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&expired] { expired = true; });
    deadline.start(limit);
    while (!done() && !expired) loop.processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

}  // namespace quillory
