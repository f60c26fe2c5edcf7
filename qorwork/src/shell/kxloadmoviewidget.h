#pragma once
// KxLoadMovieWidget: covers a browser window's page area (below its title bar) with the
// spinner until the page has loaded.

#include <QWidget>

class KxLoadingMovie;

class KxLoadMovieWidget : public QWidget {
    Q_OBJECT
public:
    explicit KxLoadMovieWidget(QWidget* window);

    KxLoadingMovie* Movie() const { return movie_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _Cover();

    KxLoadingMovie* movie_;
};
