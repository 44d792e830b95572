// A Wayland client for the desktop tests: one window filled with the colour named by its first
// argument, with a white 100 × 50 mark at 10, 10, so that a picture of the desktop shows whether
// the window and its place came through.

#include <QColor>
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>

namespace {

class PaintedWindow : public QRasterWindow {
public:
    explicit PaintedWindow(QColor colour) : colour_(colour) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(QPoint(0, 0), size()), colour_);
        painter.fillRect(QRect(10, 10, 100, 50), Qt::white);
    }

private:
    QColor colour_;
};

}  // namespace

int main(int argc, char* argv[]) {
    QGuiApplication application(argc, argv);
    PaintedWindow window(QColor(QString::fromLocal8Bit(argc > 1 ? argv[1] : "#ff8000")));
    window.setTitle(QStringLiteral("quillory-painter"));
    window.resize(640, 480);
    window.show();
    return QGuiApplication::exec();
}
