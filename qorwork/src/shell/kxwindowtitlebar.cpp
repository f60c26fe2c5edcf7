/*
 * Lays out three buttons at the right end of a white strip and turns their clicks into calls on
 * the browser window. The bar does not change the window's state itself: SetMaximized only records
 * what it is told and swaps the middle button's picture and tip. Hit-test events that reach the
 * bar are answered as caption.
 */
#include "qorwork/src/shell/kxwindowtitlebar.h"

#include <QHBoxLayout>

#include "qorwork/src/common/kshell.h"
#include "qorwork/src/shell/kxbrowserwindow.h"
#include "qorwork/src/shell/kxhittestevent.h"
#include "qorwork/src/shell/kxhoverbutton.h"

KxWindowTitleBar::KxWindowTitleBar(KxBrowserWindow* window)
    : QWidget(window), layout_(new QHBoxLayout(this)), buttonLayout_(new QHBoxLayout), minimize_(new KxHoverButton(this)),
      maximize_(new KxHoverButton(this)), close_(new KxHoverButton(this)), window_(window) {
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    layout_->addStretch();
    buttonLayout_->setContentsMargins(0, 0, 0, 0);
    buttonLayout_->setSpacing(0);
    // The stretch added before takes up the free width, which pushes the buttons to the right edge
    // in this order, each 40 wide and as high as the bar.
    for (KxHoverButton* button : {minimize_, maximize_, close_}) {
        button->setFixedSize(40, kHeight);
        buttonLayout_->addWidget(button);
    }
    layout_->addLayout(buttonLayout_);
    connect(minimize_, &KxHoverButton::clicked, this, &KxWindowTitleBar::onMinimize);
    connect(maximize_, &KxHoverButton::clicked, this, &KxWindowTitleBar::onMaximize);
    connect(close_, &KxHoverButton::clicked, this, &KxWindowTitleBar::onClose);
    _SetPictures();
}

void KxWindowTitleBar::_SetPictures() {
    minimize_->SetPixmaps(QStringLiteral(":/icons/win-btns/minimize.png"), QStringLiteral(":/icons/win-btns/minimize_hover.png"));
    minimize_->setToolTip(tr("Minimize"));
    if (maximized_) {
        maximize_->SetPixmaps(QStringLiteral(":/icons/win-btns/unmaximize.png"),
                              QStringLiteral(":/icons/win-btns/unmaximize_hover.png"));
        maximize_->setToolTip(tr("Restore"));
    } else {
        maximize_->SetPixmaps(QStringLiteral(":/icons/win-btns/maximize.png"),
                              QStringLiteral(":/icons/win-btns/maximize_hover.png"));
        maximize_->setToolTip(tr("Maximize"));
    }
    close_->SetPixmaps(QStringLiteral(":/icons/win-btns/close.png"), QStringLiteral(":/icons/win-btns/close_hover.png"));
    close_->setToolTip(tr("Close"));
}

// Changes the pictures only; the bar must be told of each change, because it does not watch the
// window.
void KxWindowTitleBar::SetMaximized(bool maximized) {
    maximized_ = maximized;
    _SetPictures();
}

void KxWindowTitleBar::onOpenExternal() {
    if (qor::browser::Browser* browser = window_->GetBrowser()) KShell().OpenExternal(browser->url());
}

void KxWindowTitleBar::onMinimize() { window_->Show(2); }

// Asks the window rather than maximized_, so a click acts on the real state: 1 while maximized,
// otherwise 3.
void KxWindowTitleBar::onMaximize() { window_->Show(window_->isMaximized() ? 1 : 3); }

void KxWindowTitleBar::onClose() { window_->CloseBrowser(false); }

bool KxWindowTitleBar::event(QEvent* event) {
    // The cast below is valid only because the type number has been compared first. Returning true
    // ends the handling here, with the answer left in the event.
    if (event->type() == QEvent::Type(KxHitTestEvent::kType)) {
        static_cast<KxHitTestEvent*>(event)->result = KxHitTestEvent::kCaption;
        return true;
    }
    return QWidget::event(event);
}

void KxWindowTitleBar::changeEvent(QEvent* event) {
    // The tips were translated when they were set, so they have to be set again in the new
    // language.
    if (event->type() == QEvent::LanguageChange) _SetPictures();
    QWidget::changeEvent(event);
}
