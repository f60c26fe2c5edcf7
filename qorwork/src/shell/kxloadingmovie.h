/*
 * Holds the animation state of the loading spinner: one start angle and one timer, whose active
 * state is also the answer to whether the spinner is running.
 */
#pragma once
// KxLoadingMovie: the spinner: a rounded frame and a half-circle arc that turns 7 degrees
// every 20 milliseconds.

#include <QTimer>
#include <QWidget>

class KxLoadingMovie : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRadius = 10;
    static constexpr int kBorderWidth = 1;
    static constexpr int kArcRadius = 25;
    static constexpr int kInnerRadius = 20;
    static constexpr int kArcSpan = 180;
    static constexpr int kFramesPerSecond = 48;
    static constexpr int kSpeed = 1;
    // Integer division drops the fraction: 360 / 48 is 7.5 and becomes 7, so 51 steps turn the arc
    // by 357 degrees.
    static constexpr int kStep = 360 / (kSpeed * kFramesPerSecond);
    // Also rounded down: 1000 / 48 gives 20 milliseconds.
    static constexpr int kInterval = 1000 / kFramesPerSecond;

    explicit KxLoadingMovie(QWidget* parent = nullptr);

    int StartAngle() const { return startAngle_; }
    bool IsRunning() const { return timer_.isActive(); }

public slots:
    void onUpdate();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer timer_;
    int startAngle_ = 0;
};
