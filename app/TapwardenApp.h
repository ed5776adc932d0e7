#pragma once

#include "app/CommandLine.h"

#include <QPointer>
#include <QString>

class ContentView;

// The application: one window showing a ContentView, 700 x 500 and freely resizable, and the
// manager it makes for the window, which owns it. Closing the window deletes it, and its manager
// with it.
class TapwardenApp {
public:
    // How the window starts. With `configDir`, the window's choices and geometry are restored
    // from the settings there and saved on change; without, nothing is read or kept. With
    // `recordDir`, every press is recorded there.
    struct Start {
        QString configDir{};
        StartChoices choices{};
        QString recordDir{};
    };

    TapwardenApp();
    ~TapwardenApp();
    TapwardenApp(const TapwardenApp&) = delete;
    TapwardenApp& operator=(const TapwardenApp&) = delete;

    // Opens the window; call once, after the QApplication exists.
    ContentView* openWindow(const Start& start);
    ContentView* openWindow() { return openWindow(Start()); }

    // What main() returns, `status`, once the application is gone. When an audio server that
    // stopped answering still holds the sound thread, the process ends here instead: the audio
    // library's clean-up at exit would trip over that thread.
    static int exitStatus(int status);

    static constexpr int defaultWidth = 700;
    static constexpr int defaultHeight = 500;

private:
    QPointer<ContentView> m_window;
};
