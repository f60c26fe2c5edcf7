/*
 * Builds and runs one notification popup, from its texts to its closing. SetContent stores the
 * texts and starts the picture fetch, onFinished sets the picture and shows the bubble, and
 * showEvent starts the close timer. The timer and outside callers both end in closeEvent, which
 * cancels what is still pending and reports the close. The original texts are kept beside the
 * labels, so they can be fitted again when the label sizes change.
 */
#include "qorwork/src/shell/kxnotificationbubble.h"

#include <QCloseEvent>
#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTextLayout>
#include <QUrl>
#include <QVBoxLayout>

#include "qorwork/src/common/kloadiconhelper.h"
#include "qorwork/src/shell/kshadowpainter.h"
#include "qorwork/src/shell/kshellhost.h"

namespace {

QLabel* textLabel(int pointSize) {
    auto* label = new QLabel;
    // Page texts never become markup.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSize(pointSize);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: #333333;"));
    return label;
}

// `text` broken into lines of at most `width` pixels in `font` (between words where it can,
// anywhere where it must; line feeds kept), at most `maxLines` of them, joined by line
// feeds. When more would be needed, the last line holds the rest of the text elided with
// "…" at its end.
QString fitText(const QString& text, const QFont& font, int width, int maxLines) {
    QString flowing = text;
    // QTextLayout breaks lines at the line separator character, not at a line feed. The
    // two-character ending is replaced first, or its carriage return would be left in the text.
    flowing.replace(QLatin1String("\r\n"), QString(QChar::LineSeparator));
    flowing.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(flowing, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // True on the last permitted line, so with maxLines 1 the first line already takes this
        // branch. All text from here on is joined with spaces and elided as one line; a rest that
        // fits is left unelided.
        if (lines.size() + 1 >= maxLines) {
            QString rest = flowing.mid(line.textStart());
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            lines << QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
            break;
        }
        // The range of a layout line includes its trailing blanks and separator, which would
        // otherwise add a second break when the lines are joined.
        QString shown = flowing.mid(line.textStart(), line.textLength());
        while (!shown.isEmpty() && (shown.back() == QChar::LineSeparator || shown.back().isSpace())) shown.chop(1);
        lines << shown;
    }
    layout.endLayout();
    return lines.join(QLatin1Char('\n'));
}

// The label's text made to fit its own contents rectangle.
void setFittingText(QLabel* label, const QString& text) {
    const QRect box = label->contentsRect();
    // Whole lines only: a box 40 pixels high with a line spacing of 15 holds 2. The minimum of 1
    // covers a label that is still lower than one line.
    const int lines = qMax(1, box.height() / label->fontMetrics().lineSpacing());
    label->setText(fitText(text, label->font(), box.width(), lines));
}

}  // namespace

KxNotificationBubble::KxNotificationBubble(long id) : QWidget(nullptr), id_(id) {
    setWindowFlags(Qt::Tool | Qt::BypassWindowManagerHint | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    // The shadow needs room on both sides, so the window measures 361 + 16 = 377 by 81 + 16 = 97
    // pixels.
    setFixedSize(kPanelWidth + 2 * kShadowWidth, kPanelHeight + 2 * kShadowWidth);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(kShadowWidth, kShadowWidth, kShadowWidth, kShadowWidth);
    outer->setSpacing(0);
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("panel"));
    panel->setAttribute(Qt::WA_StyledBackground);
    // The id selector limits the white background to the panel; a bare rule would be inherited by
    // the labels inside it.
    panel->setStyleSheet(QStringLiteral("#panel { background: white; }"));
    outer->addWidget(panel);

    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    picture_ = new QLabel;
    picture_->setFixedSize(kPictureSize, kPictureSize);
    picture_->setScaledContents(true);
    row->addWidget(picture_);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(10, 10, 10, 10);
    // The labels' sizes never depend on their texts: the texts are fitted to the sizes.
    title_ = textLabel(12);
    // An ignored width hint keeps a long title from pushing the layout wider.
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    title_->setFixedHeight(title_->fontMetrics().height());
    body_ = textLabel(9);
    body_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    body_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    column->addWidget(title_);
    column->addWidget(body_);
    row->addLayout(column);

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Uses x plus width because QRect::right() is one pixel less. An available area of
        // 1920x1040 at the origin puts the bubble at (1536, 936).
        move(area.x() + area.width() - kScreenMargin - width(), area.y() + area.height() - kScreenMargin - height());
    }
    closeTimer_.setSingleShot(true);
    connect(&closeTimer_, &QTimer::timeout, this, &KxNotificationBubble::Close);
    // The bubble filters its own events, to see the mouse enter and leave.
    installEventFilter(this);
}

KxNotificationBubble::~KxNotificationBubble() = default;

void KxNotificationBubble::SetContent(const QString& title, const QString& body, const QString& iconUrl) {
    titleText_ = title;
    bodyText_ = body;
    _FitTexts();
    // With a repeated call, the earlier fetch must not deliver its picture to the new content.
    if (loader_) disconnect(loader_.data(), nullptr, this, nullptr);
    loader_ = KLoadIconHelper::Load(QUrl(iconUrl), kPictureTimeoutMs,
                                    KShellHost::Instance() ? KShellHost::Instance()->Network() : nullptr);
    connect(loader_.data(), &KLoadIconHelper::finished, this, &KxNotificationBubble::onFinished);
}

void KxNotificationBubble::onFinished(const QByteArray& bytes) {
    if (closed_) return;
    if (!bytes.isEmpty()) {
        QImage image;
        // Bytes that are not a readable image clear the picture; the default avatar is used only
        // when no bytes came.
        picture_->setPixmap(image.loadFromData(bytes) ? QPixmap::fromImage(image) : QPixmap());
    } else {
        picture_->setPixmap(QIcon(QStringLiteral(":/icons/default_avatar.ico")).pixmap(kPictureSize, kPictureSize));
    }
    show();
    loader_.reset();
}

void KxNotificationBubble::Close() { close(); }

bool KxNotificationBubble::eventFilter(QObject* watched, QEvent* event) {
    if (watched == this) {
        // Leaving starts the full delay again, not the remainder from before the mouse entered.
        if (event->type() == QEvent::Enter) closeTimer_.stop();
        else if (event->type() == QEvent::Leave) closeTimer_.start(kCloseDelayMs);
    }
    return QWidget::eventFilter(watched, event);
}

void KxNotificationBubble::_FitTexts() {
    setFittingText(title_, titleText_);
    setFittingText(body_, bodyText_);
}

void KxNotificationBubble::showEvent(QShowEvent* event) {
    // The labels have their final sizes once the bubble is laid out for showing.
    _FitTexts();
    QWidget::showEvent(event);
    closeTimer_.start(kCloseDelayMs);
    emit onShow(id_);
}

void KxNotificationBubble::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    closeTimer_.stop();
    // A bubble closed before its picture arrived never shows up afterwards.
    if (loader_) {
        disconnect(loader_.data(), nullptr, this, nullptr);
        loader_.reset();
    }
    // Qt can deliver more than one close event to a widget; the flag keeps the report to the first
    // and also stops onFinished from showing the bubble.
    if (closed_) return;
    closed_ = true;
    emit onClose(id_);
}

void KxNotificationBubble::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    // Any mouse button counts as a click, and the bubble stays open unless a receiver closes it.
    emit onClick(id_);
}

void KxNotificationBubble::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The shadow is drawn for the whole window; the panel, inset by the same width, covers the
    // middle.
    KShadowPainter::Paint(painter, rect(), kShadowWidth);
}
