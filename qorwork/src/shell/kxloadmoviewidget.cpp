/*
 * Keeps a cover with a centred spinner laid over its parent window. The constructor builds the
 * layout and hooks into the window's events; later resize and show events then recompute the
 * cover's place.
 */
#include "qorwork/src/shell/kxloadmoviewidget.h"

#include <QEvent>
#include <QVBoxLayout>

#include "qorwork/src/shell/kxloadingmovie.h"
#include "qorwork/src/shell/kxwindowtitlebar.h"

KxLoadMovieWidget::KxLoadMovieWidget(QWidget* window) : QWidget(window), movie_(new KxLoadingMovie(this)) {
    setMinimumSize(84, 84);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    layout->setContentsMargins(1, 1, 1, 1);
    movie_->setFixedSize(82, 82);
    layout->addWidget(movie_);
    // The cover is not in a layout of the window, so it must watch the window's events to follow
    // its size.
    window->installEventFilter(this);
    _Cover();
}

bool KxLoadMovieWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) _Cover();
    return QWidget::eventFilter(watched, event);
}

void KxLoadMovieWidget::_Cover() {
    QWidget* window = parentWidget();
    int titleHeight = 0;
    if (auto* bar = window->findChild<KxWindowTitleBar*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (bar->isVisibleTo(window)) titleHeight = bar->height();
    }
    // One pixel stays free on each side: an 800x600 window with a 30 pixel title bar gives 798x568
    // at (1, 31).
    resize(window->width() - 2, window->height() - 2 - titleHeight);
    move(1, 1 + titleHeight);
}
