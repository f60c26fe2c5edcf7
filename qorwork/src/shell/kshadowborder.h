#pragma once
// KShadowBorder: a frameless translucent tool window around a browser window that paints
// a soft shadow and, for a resizable window, resizes it by its edges and corners through
// the window manager. It follows the window's moves, sizes and visibility and hides while
// the window is maximized, minimized or full screen.

#include <QTimer>
#include <QWidget>

class KShadowBorder : public QWidget {
    Q_OBJECT
public:
    KShadowBorder(QWidget* target, QWidget* parent, bool resizable, int borderWidth = 8);

    // The zone under `pos` (this widget's coordinates): the window edges to move, none in
    // the middle.
    Qt::Edges EdgesAt(const QPoint& pos) const;
    static Qt::CursorShape CursorFor(Qt::Edges edges);

public slots:
    void onDelayedShowTimer();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void _Reposition();
    void _StackBelowTarget();

    QWidget* target_;
    Qt::Edges resizing_;
    Qt::Edges pending_;
    int borderWidth_;
    bool resizable_;
    bool keepBelow_ = true;
    bool composited_;
    QTimer delayedShow_;
};
