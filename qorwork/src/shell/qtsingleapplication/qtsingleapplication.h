#pragma once
// QtSingleApplication: the client's QApplication with a QtLocalPeer, so that only one
// client runs per user. The peer's id is the application's data folder.

#include <QApplication>

class QtLocalPeer;

class QtSingleApplication : public QApplication {
    Q_OBJECT
public:
    QtSingleApplication(int& argc, char** argv, bool gui = true);

    bool isRunning();
    void setActivationWindow(QWidget* window) { activationWindow_ = window; }

signals:
    void messageReceived(const QString& message);

public slots:
    bool sendMessage(const QString& message, int timeout = 5000);
    void activateWindow();

private:
    QtLocalPeer* peer_;
    QWidget* activationWindow_ = nullptr;
};
