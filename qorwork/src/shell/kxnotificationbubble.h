#pragma once
// KxNotificationBubble: one desktop notification of a page, a frameless always-on-top
// popup at the bottom-right corner of the primary screen with a picture, a title and a
// body. It fetches its picture first, then shows itself and closes kCloseDelayMs later
// unless the mouse rests on it. Titles and bodies are shown as plain text, the title on
// one line, the body broken into the lines its label holds; a text that does not fit ends
// with "…". A bubble closes once: onClose is emitted at most once and a closed bubble
// never shows.
// Owned by KxNotificationManager. Qt main thread.

#include <QByteArray>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

class KLoadIconHelper;
class QLabel;

class KxNotificationBubble : public QWidget {
    Q_OBJECT
public:
    static constexpr int kShadowWidth = 8;
    static constexpr int kPanelWidth = 361;
    static constexpr int kPanelHeight = 81;
    static constexpr int kPictureSize = 81;
    // Between the bubble's outer edges and the screen's available area.
    static constexpr int kScreenMargin = 7;
    static constexpr int kCloseDelayMs = 15000;
    static constexpr int kPictureTimeoutMs = 500;

    explicit KxNotificationBubble(long id);
    ~KxNotificationBubble() override;

    long Id() const { return id_; }
    // Sets the texts and starts fetching the picture; the bubble shows itself when the
    // picture has arrived or the fetch has ended.
    void SetContent(const QString& title, const QString& body, const QString& iconUrl);

    QLabel* TitleLabel() const { return title_; }
    QLabel* BodyLabel() const { return body_; }
    QLabel* PictureLabel() const { return picture_; }
    // The auto-close timer (single shot), for the owner's and the tests' eyes.
    QTimer& CloseTimer() { return closeTimer_; }

signals:
    void onShow(long id);
    void onClose(long id);
    void onClick(long id);
    void onError(long id);

public slots:
    void Close();
    void onFinished(const QByteArray& bytes);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // The page's texts fitted to the labels' current sizes.
    void _FitTexts();

    long id_;
    QTimer closeTimer_;
    QSharedPointer<KLoadIconHelper> loader_;
    QLabel* picture_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* body_ = nullptr;
    QString titleText_;
    QString bodyText_;
    bool closed_ = false;
};
