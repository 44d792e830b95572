#include "app/methods/clipboard_methods.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QString>
#include <QThread>

#include <string>
#include <string_view>
#include <utility>

namespace quillory::Methods {

namespace {

constexpr std::string_view kSetNeedsText = "clip.set needs text";
constexpr std::string_view kNoClipboard = "no clipboard: no GUI application is running";

// Runs work on the GUI thread and returns once it is done. False when there is no GUI
// application (and so no clipboard) to do it.
template <typename Work>
bool onGuiThread(Work&& work) {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (application == nullptr) return false;
    // A blocking hop from the GUI thread to itself would wait for ever.
    if (QThread::currentThread() == application->thread()) {
        work();
        return true;
    }
    return QMetaObject::invokeMethod(application, std::forward<Work>(work), Qt::BlockingQueuedConnection);
}

}  // namespace

RPCOutbound clipboardGet(const RPCRequest& request) {
    std::string text;
    onGuiThread([&text] { text = QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString(); });
    JSONValue::Object body;
    body["text"] = JSONValue(std::move(text));
    return RPCOutbound::response(request.id, JSONValue(std::move(body)));
}

RPCOutbound clipboardSet(const RPCRequest& request) {
    std::optional<std::string> text = request.string("text");
    if (!text) return RPCOutbound::fail(request.id, RPCErrorCode::badParams, std::string(kSetNeedsText));
    QString replacement = QString::fromStdString(*text);
    bool done = onGuiThread([&replacement] {
        // Setting the text replaces every format on the clipboard, images included.
        QGuiApplication::clipboard()->setText(replacement, QClipboard::Clipboard);
    });
    if (!done) return RPCOutbound::fail(request.id, RPCErrorCode::eio, std::string(kNoClipboard));
    return RPCOutbound::ok(request.id);
}

}  // namespace quillory::Methods
