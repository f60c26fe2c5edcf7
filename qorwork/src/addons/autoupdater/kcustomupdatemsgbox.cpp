/*
 * Lays out the forced install prompt as a white text area above a grey strip with one button, and
 * keeps Escape from closing it.
 */
#include "qorwork/src/addons/autoupdater/kcustomupdatemsgbox.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

// CustomizeWindowHint drops the default title bar controls and WindowTitleHint brings back the
// title alone, so no close button is asked for.
KCustomUpdateMsgBox::KCustomUpdateMsgBox(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      label_(new QLabel(this)) {
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);

    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    auto* text = new QVBoxLayout;
    text->setContentsMargins(20, 0, 8, 0);
    text->addSpacing(8);
    text->addWidget(label_);
    text->addSpacing(8);

    auto* strip = new QWidget(this);
    strip->setAutoFillBackground(true);
    QPalette grey = strip->palette();
    grey.setColor(QPalette::Window, QColor(241, 241, 241));
    strip->setPalette(grey);
    auto* buttons = new QHBoxLayout(strip);
    buttons->setContentsMargins(0, 8, 8, 8);
    buttons->addStretch();
    auto* install = new QPushButton(tr("Install"), strip);
    install->setObjectName(QStringLiteral("install"));
    install->setFixedSize(75, 24);
    install->setDefault(true);
    buttons->addWidget(install);
    connect(install, &QPushButton::clicked, this, &QDialog::accept);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addLayout(text);
    column->addWidget(strip);
    // The layout keeps the dialog at its size hint, so setText also resizes it to fit the new
    // text.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void KCustomUpdateMsgBox::setText(const QString& text) { label_->setText(text); }

void KCustomUpdateMsgBox::keyPressEvent(QKeyEvent* event) {
    // QDialog would reject on Escape, so the key stops here; Enter still reaches the base class,
    // which presses the default button.
    if (event->key() == Qt::Key_Escape) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}
