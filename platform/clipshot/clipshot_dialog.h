#pragma once
// The screenshot dialog. Made, it grabs the whole screen; shown, it covers the screen with
// that grab, dimmed, and the user drags out a region with the left mouse button. When the
// button is released away from where it was pressed, the region's pixels (both corners
// included) go to the clipboard as an image and the dialog is accepted: finished(1).
// Escape, or closing the dialog, rejects it: finished(0), the clipboard untouched.
//
// The grab is taken at construction, so a window hidden before the dialog is made is
// not in the picture. Closing the dialog never ends the application.
//
// REQUIRES: a QApplication; the GUI thread.

#include <QDialog>
#include <QPixmap>
#include <QPoint>
#include <QRect>

class KClipshotDialog : public QDialog {
    Q_OBJECT

public:
    explicit KClipshotDialog(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPixmap screen_;   // the grab, in device pixels
    QPoint anchor_;    // where the left button went down
    QRect selection_;  // in the dialog's coordinates; empty when none
    bool selecting_ = false;
};
