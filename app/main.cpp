// The process entry: one application object, one delegate that builds everything once the event
// loop runs, and an orderly end however the loop is left (the menu's Quit, SIGTERM, SIGINT).

#include <QApplication>
#include <QIcon>
#include <QMetaObject>

#include "app/app_delegate.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quillory"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quillory"));
    QApplication::setDesktopFileName(QStringLiteral("quillory"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/quillory.svg")));
    // Quillory lives in the tray: closing its last window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    quillory::AppDelegate delegate;
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate, [&delegate] { delegate.terminate(); });
    QMetaObject::invokeMethod(&delegate, [&delegate] { delegate.launch(); }, Qt::QueuedConnection);
    return QApplication::exec();
}
