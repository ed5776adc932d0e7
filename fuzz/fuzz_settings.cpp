// The settings file: any bytes. Read into a manager, every choice is usable (a rate of the
// list, a path, a prefix as text); written out again after a change, the file reads back to
// the same choices.
#include "FuzzInput.h"

#include "manager/SerialPortManager.h"
#include "manager/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace {

struct Choices {
    QString box;
    QString identity;
    qint64 baud = 0;
    QString prefix;
    bool sound = false;
    bool api = false;
    bool operator==(const Choices&) const = default;
    QString text() const {
        return QStringList{
            box, identity, QString::number(baud), prefix, sound ? "sound" : "-", api ? "api" : "-"}
            .join(u' ');
    }
};

Choices readInto(const QString& configDir, SerialPortManager::Options options) {
    SerialPortManager manager(options);
    Settings settings(configDir);
    settings.restoreInto(manager);
    FUZZ_CHECK(SerialPortManager::baudRates().contains(manager.selectedBaudRate()));
    // A damaged file gives one line, and no more.
    FUZZ_CHECK(manager.logEntries().size() <= 1);
    return {settings.rememberedBoxPath(), settings.rememberedBoxIdentity(),
            manager.selectedBaudRate(),   manager.urlPrefix(),
            manager.playSoundLocally(),   manager.makeApiRequest()};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication application(*argc, *argv);
    return 0;
}

// The settings file in a directory of its own: QSettings shares what it has read of a path
// within a process, and each run of the program reads its file once.
QString copyInNewDirectory(QTemporaryDir& dir, const QString& file) {
    FUZZ_CHECK(dir.isValid());
    const QString path = Settings::filePathIn(dir.path());
    FUZZ_CHECK(QDir().mkpath(QFileInfo(path).path()));
    FUZZ_CHECK(QFile::copy(file, path));
    return path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QTemporaryDir dir;
    FUZZ_CHECK(dir.isValid());
    const QString path = Settings::filePathIn(dir.path());
    FUZZ_CHECK(QDir().mkpath(QFileInfo(path).path()));
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly) &&
                   file.write(inputBytes(data, size)) == qint64(size));
    }
    SerialPortManager::Options options;
    options.portSource = [] { return QStringList(); };
    options.hotplugEvents = false;
    const Choices first = readInto(dir.path(), options);

    // A run that changes something saves it; with it, whatever the file held that made no
    // sense is written afresh.
    QTemporaryDir changed;
    const QString changedPath = copyInNewDirectory(changed, path);
    {
        SerialPortManager manager(options);
        Settings settings(changed.path());
        settings.restoreInto(manager);
        manager.setMakeApiRequest(!manager.makeApiRequest());
        manager.setMakeApiRequest(!manager.makeApiRequest());
        manager.setUrlPrefix(manager.urlPrefix() + QStringLiteral("x"));
        manager.setUrlPrefix(first.prefix);
        settings.flush();
    }
    QTemporaryDir next;
    copyInNewDirectory(next, changedPath);
    const Choices second = readInto(next.path(), options);
    FUZZ_CHECK(second == first, "%s",
               qPrintable(first.text() + QStringLiteral(" | ") + second.text()));
    return 0;
}
