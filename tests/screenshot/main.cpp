// Makes the README's pictures: the real window connected to a buzzer box, a USB adapter as
// sysfs describes it (with a pseudo-terminal behind it) beside a built-in port, in question 7
// of a game with two named teams: the first press refused by the server (503), the other team's
// press 80 ms later waiting on a slow answer, a repeat of the first team's, and then the box
// unplugged. Three pictures of the same moment: the window at its first size (700 x 500),
// maximised, and the board alone full screen, on a 1920 x 1080 screen. Usage:
//     tapwarden_screenshot [--dev DIR] WINDOW.png MAXIMISED.png FULLSCREEN.png
// The box's node is made in DIR (scripts/screenshot gives a private /dev, so that the window
// shows /dev/ttyUSB0 as on a real machine), else in a temporary directory. Run it under a
// display server with a window manager for the maximised one (scripts/screenshot uses xvfb-run
// and openbox).
#include "app/BoardStatus.h"
#include "app/ContentView.h"
#include "app/FirstPressTile.h"
#include "app/PressBoard.h"
#include "app/TapwardenApp.h"
#include "app/Teams.h"
#include "support/FakeSerialTree.h"
#include "support/HttpTestServer.h"
#include "support/ManagerOnPorts.h"
#include "support/PtyDevice.h"
#include "support/PulseAudioServer.h"

#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <chrono>
#include <cstdio>

using namespace std::chrono_literals;

namespace {

bool fail(const char* what) {
    std::fprintf(stderr, "tapwarden_screenshot: %s\n", what);
    return false;
}

HttpTestServer::Response answer(const char* player, int clients) {
    return {.body = QStringLiteral(R"({"player":"%1","clientsNotified":%2})")
                        .arg(QLatin1String(player))
                        .arg(clients)
                        .toUtf8()};
}

// Typed into the window as a host does.
void nameTeam(ContentView& window, char button, const QString& name, const QString& colour) {
    auto* field = window.findChild<QLineEdit*>(QStringLiteral("button%1Name").arg(button));
    field->setText(name);
    auto* colours = window.findChild<QComboBox*>(QStringLiteral("button%1Color").arg(button));
    colours->setCurrentIndex(colours->findData(colour));
    emit colours->activated(colours->currentIndex());
}

// What the room reads, in pixels (the fonts' sizes; capitals are about 0.73 of them).
void tellSizes(const char* how, const ContentView& window) {
    const PressBoard& board = *window.board();
    std::fprintf(stderr,
                 "tapwarden_screenshot: %s, %dx%d: number %.0f px, first team %.0f px, "
                 "runner-up row %d px, question %d px, board status %d px\n",
                 how, window.width(), window.height(), board.firstPressTile()->layout().numberPx,
                 board.firstPressTile()->layout().namePx,
                 QFontInfo(board.laterList()->font()).pixelSize(),
                 QFontInfo(board.questionLabel()->font()).pixelSize(),
                 QFontInfo(board.status()->font()).pixelSize());
}

bool save(ContentView& window, const QString& output) {
    QTest::qWait(200); // the last frame's counts and the repaint
    return window.grab().save(output);
}

bool makeScreenshots(const QString& devRoot, const QStringList& outputs) {
    FakeSerialTree tree(devRoot);
    if (!tree.plugBuiltIn(QStringLiteral("ttyS0")))
        return fail("cannot make the built-in port");
    PtyDevice* box = tree.plugUsb(QStringLiteral("ttyUSB0"));
    if (!box)
        return fail("cannot make the box");
    PtyDevice& device = *box;
    HttpTestServer server;
    if (!server.isListening())
        return fail("cannot listen on 127.0.0.1");
    // Earlier questions answered; then the refused press, and a slow answer that is still out
    // when the pictures are taken.
    for (const auto& response :
         {answer("Team Red", 3), answer("Team Blue", 3), HttpTestServer::Response{.status = 503},
          HttpTestServer::Response{.body = answer("Team Red", 3).body, .delay = 60s}})
        server.queueResponse(response);

    SerialPortManager::Options options = optionsOnTree(tree);
    TapwardenApp app; // the window icon and the desktop name, as in the real program
    ContentView window(options);
    window.setWindowTitle(QStringLiteral("Tapwarden"));
    window.resize(TapwardenApp::defaultWidth, TapwardenApp::defaultHeight);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return fail("the window did not appear");
    SerialPortManager& manager = window.manager();
    manager.setUrlPrefix(server.origin());
    nameTeam(window, '1', QStringLiteral("Red Herrings"), QStringLiteral("red"));
    nameTeam(window, '2', QStringLiteral("Quizzy Rascals"), QStringLiteral("blue"));

    window.findChild<QPushButton*>(QStringLiteral("connectButton"))->click();
    if (!manager.isConnected())
        return fail("cannot connect to the pseudo-terminal");

    // Each byte, then its lines: the byte's, and (for all but the slow one) its answer.
    const auto lines = [&] { return manager.logEntries().size(); };
    const auto send = [&](char byte, int expected) {
        const size_t before = lines();
        return device.write(QByteArray(1, byte)) &&
               QTest::qWaitFor([&] { return lines() >= before + size_t(expected); }, 10000);
    };
    for (const auto& [byte, expected] : {std::pair{'1', 2}, {'2', 2}})
        if (!send(byte, expected))
            return fail("the log did not show the device's bytes");
    manager.setQuestion(7);
    if (!send('2', 2))
        return fail("the log did not show the device's bytes");
    QTest::qWait(80);
    for (const char byte : {'1', '2'}) {
        if (!send(byte, 1))
            return fail("the log did not show the device's bytes");
        QTest::qWait(150);
    }
    tree.unplug(QStringLiteral("ttyUSB0"));
    if (!QTest::qWaitFor([&] { return manager.isReconnecting(); }, 10000))
        return fail("the unplug was not seen");

    if (!save(window, outputs[0]))
        return fail("cannot write the first picture");
    tellSizes("the first size", window);
    window.showMaximized();
    const QSize screen = window.screen()->availableGeometry().size();
    if (!QTest::qWaitFor([&] { return window.width() >= screen.width() - 16; }, 3000)) {
        // No window manager to do it: as large as the screen lets a window be.
        std::fprintf(stderr, "tapwarden_screenshot: no window manager maximised the window; "
                             "sizing it by hand\n");
        window.setGeometry(window.screen()->availableGeometry());
    }
    if (!save(window, outputs[1]))
        return fail("cannot write the second picture");
    tellSizes("maximised", window);
    window.setBoardOnly(true);
    if (!QTest::qWaitFor([&] { return window.size() == window.screen()->size(); }, 3000))
        window.setGeometry(window.screen()->geometry());
    if (!save(window, outputs[2]))
        return fail("cannot write the third picture");
    tellSizes("full screen", window);
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    // An audio output, as on a desktop, so the window shows no complaint about the sound. It
    // must be up before the sound is prepared.
    PulseAudioServer audio;
    QApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    QString devRoot;
    if (arguments.size() >= 2 && arguments[0] == QLatin1String("--dev")) {
        devRoot = arguments[1];
        arguments = arguments.mid(2);
    }
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: tapwarden_screenshot [--dev DIR] WINDOW.png MAXIMISED.png "
                             "FULLSCREEN.png\n");
        return 2;
    }
    return makeScreenshots(devRoot, arguments) ? 0 : 1;
}
