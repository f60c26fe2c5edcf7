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
#include <QUrl>
#include <QVBoxLayout>

#include "qorwork/src/common/kloadiconhelper.h"
#include "qorwork/src/shell/kshadowpainter.h"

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

}  // namespace

KxNotificationBubble::KxNotificationBubble(long id) : QWidget(nullptr), id_(id) {
    setWindowFlags(Qt::Tool | Qt::BypassWindowManagerHint | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    setFixedSize(kPanelWidth + 2 * kShadowWidth, kPanelHeight + 2 * kShadowWidth);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(kShadowWidth, kShadowWidth, kShadowWidth, kShadowWidth);
    outer->setSpacing(0);
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("panel"));
    panel->setAttribute(Qt::WA_StyledBackground);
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
    title_ = textLabel(12);
    title_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    body_ = textLabel(9);
    body_->setWordWrap(true);
    body_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    column->addWidget(title_);
    column->addWidget(body_);
    row->addLayout(column);

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.x() + area.width() - kScreenMargin - width(), area.y() + area.height() - kScreenMargin - height());
    }
    closeTimer_.setSingleShot(true);
    connect(&closeTimer_, &QTimer::timeout, this, &KxNotificationBubble::Close);
    installEventFilter(this);
}

KxNotificationBubble::~KxNotificationBubble() = default;

void KxNotificationBubble::SetContent(const QString& title, const QString& body, const QString& iconUrl) {
    title_->setText(title);
    body_->setText(body);
    if (loader_) disconnect(loader_.data(), nullptr, this, nullptr);
    loader_ = KLoadIconHelper::Load(QUrl(iconUrl), kPictureTimeoutMs);
    connect(loader_.data(), &KLoadIconHelper::finished, this, &KxNotificationBubble::onFinished);
}

void KxNotificationBubble::onFinished(const QByteArray& bytes) {
    if (closed_) return;
    if (!bytes.isEmpty()) {
        QImage image;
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
        if (event->type() == QEvent::Enter) closeTimer_.stop();
        else if (event->type() == QEvent::Leave) closeTimer_.start(kCloseDelayMs);
    }
    return QWidget::eventFilter(watched, event);
}

void KxNotificationBubble::showEvent(QShowEvent* event) {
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
    if (closed_) return;
    closed_ = true;
    emit onClose(id_);
}

void KxNotificationBubble::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    emit onClick(id_);
}

void KxNotificationBubble::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    KShadowPainter::Paint(painter, rect(), kShadowWidth);
}
