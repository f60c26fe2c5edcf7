#pragma once
// KxHoverButton: an image button with a normal, a hover and a pressed picture. It emits
// clicked() only for a left press released inside it.

#include <QLabel>

class KxHoverButton : public QLabel {
    Q_OBJECT
public:
    explicit KxHoverButton(QWidget* parent = nullptr);

    // The normal picture, and `hover` for both the hover and the pressed state.
    void SetPixmaps(const QString& normal, const QString& hover);

signals:
    void clicked();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void _Show(const QString& path);

    QString normal_;
    QString hover_;
    QString pressed_;
    bool isPressed_ = false;
};
