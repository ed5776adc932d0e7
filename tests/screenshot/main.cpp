// Makes the README's screenshot: the real window connected to a buzzer box, a USB adapter as
// sysfs describes it (with a pseudo-terminal behind it) beside a built-in port, in the second
// question of a game: a few presses and another byte, the answers of a local HTTP server, and
// the board with who pressed first. Usage:
//     tapwarden_screenshot [--dev DIR] OUTPUT.png
// The box's node is made in DIR (scripts/screenshot gives a private /dev, so that the window
// shows /dev/ttyUSB0 as on a real machine), else in a temporary directory. Run it under a
// display server (scripts/screenshot uses xvfb-run).
#include "app/ContentView.h"
#include "app/TapwardenApp.h"
#include "support/FakeSerialTree.h"
#include "support/HttpTestServer.h"
#include "support/ManagerOnPorts.h"
#include "support/PtyDevice.h"
#include "support/PulseAudioServer.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <cstdio>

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

bool makeScreenshot(const QString& devRoot, const QString& output) {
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
    for (const auto& response :
         {answer("Team Red", 3), answer("Team Blue", 3), answer("Team Blue", 3),
          HttpTestServer::Response{.status = 503}, answer("Team Blue", 3)})
        server.queueResponse(response);

    SerialPortManager::Options options = optionsOnTree(tree);
    TapwardenApp app; // the window icon and the desktop name, as in the real program
    ContentView window(options);
    // A little larger than the first window, as a host makes it for the board.
    window.resize(880, 720);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return fail("the window did not appear");
    SerialPortManager& manager = window.manager();
    manager.setUrlPrefix(server.origin());

    window.findChild<QPushButton*>(QStringLiteral("connectButton"))->click();
    if (!manager.isConnected())
        return fail("cannot connect to the pseudo-terminal");

    // Each byte, then its lines: the byte's, and a press's answer. The first question, then
    // the second, whose presses come a little apart.
    const auto lines = [&] { return manager.logEntries().size(); };
    const auto send = [&](char byte, int expected) {
        const size_t before = lines();
        return device.write(QByteArray(1, byte)) &&
               QTest::qWaitFor([&] { return lines() >= before + size_t(expected); }, 10000);
    };
    for (const auto& [byte, expected] : {std::pair{'1', 2}, {'2', 2}, {'x', 1}})
        if (!send(byte, expected))
            return fail("the log did not show the device's bytes");
    window.findChild<QPushButton*>(QStringLiteral("nextQuestionButton"))->click();
    for (const char byte : {'2', '1', '2'}) {
        if (!send(byte, 2))
            return fail("the log did not show the device's bytes");
        QTest::qWait(120);
    }
    QTest::qWait(100); // the coalesced scroll and the last repaint
    if (!window.grab().save(output))
        return fail("cannot write the image");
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
    if (arguments.size() == 3 && arguments[0] == QLatin1String("--dev")) {
        devRoot = arguments[1];
        arguments = arguments.mid(2);
    }
    if (arguments.size() != 1) {
        std::fprintf(stderr, "usage: tapwarden_screenshot [--dev DIR] OUTPUT.png\n");
        return 2;
    }
    return makeScreenshot(devRoot, arguments[0]) ? 0 : 1;
}
