// Makes the README's screenshot: the real window on a pseudo-terminal device, connected, after a
// few presses and other bytes, with the server answers of a local HTTP server. Usage:
//     tapwarden_screenshot OUTPUT.png
// Run it under a display server (scripts/screenshot uses xvfb-run).
#include "app/ContentView.h"
#include "app/TapwardenApp.h"
#include "support/HttpTestServer.h"
#include "support/PtyDevice.h"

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

bool makeScreenshot(const QString& output) {
    PtyDevice device;
    if (!device.isValid())
        return fail("cannot open a pseudo-terminal");
    HttpTestServer server;
    if (!server.isListening())
        return fail("cannot listen on 127.0.0.1");
    for (const auto& response : {answer("Team Red", 3), answer("Team Blue", 3),
                                 HttpTestServer::Response{.status = 503}, answer("Team Blue", 2)})
        server.queueResponse(response);

    SerialPortManager::Options options;
    options.portSource = [&device] { return QStringList{device.slavePath()}; };
    TapwardenApp app; // the window icon and the desktop name, as in the real program
    ContentView window(options);
    window.resize(TapwardenApp::defaultWidth, TapwardenApp::defaultHeight);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return fail("the window did not appear");
    SerialPortManager& manager = window.manager();
    manager.setUrlPrefix(server.origin());

    window.findChild<QPushButton*>(QStringLiteral("connectButton"))->click();
    if (!manager.isConnected())
        return fail("cannot connect to the pseudo-terminal");

    // Each byte, then its lines: a press waits for the server's answer.
    const auto lines = [&] { return manager.logEntries().size(); };
    for (const auto& [byte, expected] :
         {std::pair{'1', 2}, {'2', 2}, {'x', 1}, {'1', 2}, {'2', 2}}) {
        const size_t before = lines();
        if (!device.write(QByteArray(1, byte)) ||
            !QTest::qWaitFor([&] { return lines() >= before + size_t(expected); }, 10000))
            return fail("the log did not show the device's bytes");
    }
    QTest::qWait(100); // the coalesced scroll and the last repaint
    if (!window.grab().save(output))
        return fail("cannot write the image");
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tapwarden_screenshot OUTPUT.png\n");
        return 2;
    }
    return makeScreenshot(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
