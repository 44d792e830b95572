#pragma once
// A small spinning indicator of waiting; invisible while stopped. Driven by a timer on the
// main thread, so it never holds the event loop up.

#include <QTimer>
#include <QWidget>

namespace quillory {

class Spinner : public QWidget {
public:
    static constexpr int kSize = 16;

    explicit Spinner(QWidget* parent = nullptr);

    void start();
    void stop();
    bool running() const { return timer_.isActive(); }

    QSize sizeHint() const override { return {kSize, kSize}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer timer_;
    int step_ = 0;
};

}  // namespace quillory
