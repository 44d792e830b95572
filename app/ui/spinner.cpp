#include "app/ui/spinner.h"

#include <QPainter>

#include "app/ui/theme.h"

namespace quillory {

namespace {

constexpr int kSpokes = 8;
constexpr int kStepMilliseconds = 90;

}  // namespace

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(kSize, kSize);
    timer_.setInterval(kStepMilliseconds);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % kSpokes;
        update();
    });
}

void Spinner::start() {
    if (!timer_.isActive())
        timer_.start();
    update();
}

void Spinner::stop() {
    timer_.stop();
    update();
}

void Spinner::paintEvent(QPaintEvent*) {
    if (!running())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const QColor base = Theme::color(Theme::Tone::secondaryLabel, palette());
    for (int i = 0; i < kSpokes; ++i) {
        // The spoke at the current step is darkest; the ones behind it fade.
        const int age = (step_ - i + kSpokes) % kSpokes;
        painter.setPen(
            QPen(Theme::withAlpha(base, 1.0 - age * 0.11), 1.8, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -3.5), QPointF(0, -7));
        painter.rotate(360.0 / kSpokes);
    }
}

}  // namespace quillory
