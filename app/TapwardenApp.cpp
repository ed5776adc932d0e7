#include "app/TapwardenApp.h"

#include "app/AppIcon.h"
#include "app/ContentView.h"
#include "reactions/SoundPlayer.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

TapwardenApp::TapwardenApp() {
    QApplication::setApplicationName(QStringLiteral("Tapwarden"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tapwarden"));
    QApplication::setWindowIcon(appIcon());
    // Lets the desktop match the window with tapwarden.desktop and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("tapwarden"));
}

TapwardenApp::~TapwardenApp() {
    delete m_window;
}

ContentView* TapwardenApp::openWindow() {
    auto* window = new ContentView;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Tapwarden"));
    window->resize(defaultWidth, defaultHeight);
    window->show();
    m_window = window;
    return window;
}

int TapwardenApp::exitStatus(int status) {
    if (SoundPlayer::threadsLeftRunning() > 0) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
