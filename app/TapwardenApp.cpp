#include "app/TapwardenApp.h"

#include "app/AppIcon.h"
#include "app/ContentView.h"
#include "app/Teams.h"
#include "manager/SerialPortManager.h"
#include "manager/Settings.h"
#include "reactions/SoundPlayer.h"

#include <QApplication>
#include <QEvent>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Hands the window's geometry to the settings whenever the user moves or resizes it. The board
// alone on the screen is no place of the window's: the next start shows the window where it was.
class GeometryKeeper : public QObject {
public:
    GeometryKeeper(ContentView& window, Settings& settings)
        : QObject(&settings), m_window(window), m_settings(settings) {
        window.installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Close:
            if (!m_window.isBoardOnly())
                m_settings.setWindowGeometry(m_window.saveGeometry());
            break;
        default:
            break;
        }
        return false;
    }

private:
    ContentView& m_window;
    Settings& m_settings;
};

} // namespace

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

ContentView* TapwardenApp::openWindow(const Start& start) {
    SerialPortManager::Options options;
    options.pressRecordDirectory = start.recordDir;
    auto made = std::make_unique<SerialPortManager>(std::move(options));
    SerialPortManager& manager = *made;
    // The window owns the manager: closing it deletes both, and the manager cancels and records
    // the presses still out.
    auto* window = new ContentView(std::move(made));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Tapwarden"));

    // Before the window is shown: showing it runs the first refresh, which must find the
    // remembered box already handed in.
    Settings* settings = nullptr;
    if (!start.configDir.isEmpty()) {
        settings = new Settings(start.configDir, &manager);
        settings->restoreInto(manager);
    }
    applyStartChoices(start.choices, manager, settings);

    if (!settings || !window->restoreGeometry(settings->windowGeometry()))
        window->resize(defaultWidth, defaultHeight);
    if (settings) {
        new GeometryKeeper(*window, *settings);
        window->setShowMilliseconds(settings->showMilliseconds());
        window->setZoom(settings->zoom());
        window->restoreSplitterState(settings->splitterState());
        QObject::connect(window, &ContentView::showMillisecondsChanged, settings,
                         &Settings::setShowMilliseconds);
        QObject::connect(window, &ContentView::zoomChanged, settings, &Settings::setZoom);
        QObject::connect(window, &ContentView::splitterMoved, settings, [window, settings] {
            settings->setSplitterState(window->splitterState());
        });
        Teams& teams = window->teams();
        for (const QChar button : Teams::buttons) {
            teams.setName(button, settings->buttonName(button.digitValue()));
            teams.setColorWord(button, settings->buttonColor(button.digitValue()));
        }
        QObject::connect(&teams, &Teams::changed, settings, [&teams, settings] {
            for (const QChar button : Teams::buttons) {
                settings->setButtonName(button.digitValue(), teams.name(button));
                settings->setButtonColor(button.digitValue(), teams.colorWord(button));
            }
        });
        window->showSettingsProblem(settings->saveProblem());
        QObject::connect(settings, &Settings::saveProblemChanged, window, [window, settings] {
            window->showSettingsProblem(settings->saveProblem());
        });
    }

    window->show();
    keepChosenPort(start.choices, manager);
    if (start.choices.connect) {
        const QString box = startBox(start.choices, settings);
        if (!box.isEmpty())
            manager.setSelectedPort(box);
        manager.connect();
    }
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
