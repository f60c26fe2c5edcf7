#pragma once
// KxWindowTitleBar: the title bar of a plain browser window: minimize, maximize or
// restore, and close buttons; its empty space is window caption (it drags the window).

#include <QWidget>

class KxBrowserWindow;
class KxHoverButton;
class QHBoxLayout;

class KxWindowTitleBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 26;

    explicit KxWindowTitleBar(KxBrowserWindow* window);

    // The middle button shows restore while the window is maximized, else maximize.
    void SetMaximized(bool maximized);
    bool IsShowingRestore() const { return maximized_; }

public slots:
    void onOpenExternal();
    void onMinimize();
    void onMaximize();
    void onClose();

protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _SetPictures();

    QHBoxLayout* layout_;
    QHBoxLayout* buttonLayout_;
    KxHoverButton* minimize_;
    KxHoverButton* maximize_;
    KxHoverButton* close_;
    KxBrowserWindow* window_;
    bool maximized_ = false;
};
