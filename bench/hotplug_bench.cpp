// Hot-plug figures against a fake sysfs and /dev with pseudo-terminals behind the nodes (the test
// suite's fixture), the way the kernel lays them out:
//
//   plug to listed          the node appears -> availablePorts holds it
//   replug to reconnected   the box's node appears under another name -> connected again
//
// each through the hot-plug events and through the fallback timer (events off), and the cost
// of one look at this machine's real /sys/class/tty. Prints figures and their targets; nothing
// here fails.
#include "RunUntil.h"
#include "manager/SerialPortManager.h"
#include "serial/PortDiscovery.h"
#include "support/FakeSerialTree.h"
#include "support/ManagerOnPorts.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void print(const char* what, std::vector<double> values, const char* target) {
    if (values.empty()) {
        std::printf("  %-40s no figures\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) { return values[size_t(q * double(values.size() - 1))]; };
    std::printf("  %-40s n=%-3zu p50 %7.2f ms  p90 %7.2f ms  max %7.2f ms  %s\n", what,
                values.size(), at(0.5), at(0.9), values.back(), target);
}

// Without events the figure depends on where in the timer's period the box appears: plugging at
// a random moment samples them all.
void atRandomPhase(bool events) {
    if (events)
        return;
    QEventLoop loop;
    QTimer::singleShot(int(QRandomGenerator::global()->bounded(500)), &loop, &QEventLoop::quit);
    loop.exec();
}

std::unique_ptr<SerialPortManager> makeManager(const FakeSerialTree& tree, bool events) {
    SerialPortManager::Options options = optionsOnTree(tree);
    options.hotplugEvents = events;
    auto m = std::make_unique<SerialPortManager>(options);
    m->setPlaySoundLocally(false);
    m->setMakeApiRequest(false);
    return m;
}

// The box plugged under `name`; the moment its node appears goes to `plugged`.
bool plugBox(FakeSerialTree& tree, const QString& name, Clock::time_point& plugged) {
    return tree.plugUsb(name, {}, [&](PtyDevice&) { plugged = Clock::now(); }) != nullptr;
}

void plugToListed(bool events, int runs) {
    FakeSerialTree tree;
    auto m = makeManager(tree, events);
    m->refreshPorts();
    std::vector<double> figures;
    const QString node = tree.node(QStringLiteral("ttyUSB0"));
    std::optional<Clock::time_point> listed;
    QObject::connect(m.get(), &SerialPortManager::availablePortsChanged, [&] {
        if (m->availablePorts().contains(node))
            listed = Clock::now();
    });
    for (int i = 0; i < runs; ++i) {
        listed.reset();
        atRandomPhase(events);
        Clock::time_point plugged;
        if (!plugBox(tree, QStringLiteral("ttyUSB0"), plugged) ||
            !runUntil([&] { return listed.has_value(); }, 2s))
            break;
        figures.push_back(millis(*listed - plugged));
        tree.unplug(QStringLiteral("ttyUSB0"));
        if (!runUntil([&] { return m->availablePorts().isEmpty(); }, 2s))
            break;
    }
    print(events ? "plug to listed, events" : "plug to listed, fallback", figures,
          events ? "(target <= 50 ms)" : "(target <= 510 ms)");
}

void replugToReconnected(bool events, int runs) {
    FakeSerialTree tree;
    auto m = makeManager(tree, events);
    Clock::time_point plugged;
    plugBox(tree, QStringLiteral("ttyUSB0"), plugged);
    m->refreshPorts();
    m->connect();
    std::optional<Clock::time_point> connected;
    QObject::connect(m.get(), &SerialPortManager::isConnectedChanged, [&] {
        if (m->isConnected())
            connected = Clock::now();
    });
    std::vector<double> figures;
    QString name = QStringLiteral("ttyUSB0");
    for (int i = 0; i < runs && m->isConnected(); ++i) {
        tree.unplug(name);
        if (!runUntil([&] { return m->isReconnecting(); }, 2s))
            break;
        // Back under the other name, as when another adapter took the first meanwhile.
        name = name == QLatin1String("ttyUSB0") ? QStringLiteral("ttyUSB1")
                                                : QStringLiteral("ttyUSB0");
        connected.reset();
        atRandomPhase(events);
        if (!plugBox(tree, name, plugged) || !runUntil([&] { return connected.has_value(); }, 2s))
            break;
        figures.push_back(millis(*connected - plugged));
    }
    print(events ? "replug to reconnected, events" : "replug to reconnected, fallback", figures,
          events ? "(target <= 50 ms)" : "(target <= 510 ms)");
}

void lookCost() {
    std::vector<double> figures;
    qsizetype ports = 0;
    for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        ports = discovery::sysfsSerialPorts().size();
        figures.push_back(millis(Clock::now() - start));
    }
    const QString what = QStringLiteral("one look at /sys/class/tty (%1 listed)").arg(ports);
    print(qPrintable(what), figures, "(each event and each fallback tick)");
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("Hot-plug: a fake sysfs and /dev, pseudo-terminals as boxes; %s, Qt %s\n",
                qPrintable(QSysInfo::prettyProductName()), qVersion());
    plugToListed(true, 50);
    replugToReconnected(true, 50);
    plugToListed(false, 20);
    replugToReconnected(false, 20);
    lookCost();
    return 0;
}
