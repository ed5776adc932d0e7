#pragma once

#include <QPointer>

class ContentView;

// The application: one window showing a ContentView, 700 x 500 and freely resizable. Closing
// the window deletes it, and its manager with it.
class TapwardenApp {
public:
    TapwardenApp();
    ~TapwardenApp();
    TapwardenApp(const TapwardenApp&) = delete;
    TapwardenApp& operator=(const TapwardenApp&) = delete;

    // Opens the window; call once, after the QApplication exists.
    ContentView* openWindow();

    // What main() returns, `status`, once the application is gone. When an audio server that
    // stopped answering still holds the sound thread, the process ends here instead: the audio
    // library's clean-up at exit would trip over that thread.
    static int exitStatus(int status);

    static constexpr int defaultWidth = 700;
    static constexpr int defaultHeight = 500;

private:
    QPointer<ContentView> m_window;
};
