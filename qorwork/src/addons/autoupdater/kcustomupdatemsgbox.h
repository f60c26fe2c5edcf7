#pragma once
// KCustomUpdateMsgBox: the install prompt of a forced upgrade. One "Install" button, no
// close button, and Escape does nothing: the only way out is to install.

#include <QDialog>

class QLabel;

class KCustomUpdateMsgBox : public QDialog {
    Q_OBJECT
public:
    explicit KCustomUpdateMsgBox(QWidget* parent = nullptr);

    // Shown as plain text.
    void setText(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* label_;
};
