#include "manager/Settings.h"

#include "base/OutsideText.h"
#include "base/SystemError.h"
#include "base/WriteAll.h"
#include "manager/SerialPortManager.h"
#include "manager/SettingsFile.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString boxPathKey = QStringLiteral("box/path");
// The box's identity, for finding it again under another path; empty for a port without one.
const QString boxIdentityKey = QStringLiteral("box/identity");
const QString baudRateKey = QStringLiteral("baudRate");
const QString urlPrefixKey = QStringLiteral("urlPrefix");
const QString playSoundKey = QStringLiteral("playSoundLocally");
const QString apiRequestKey = QStringLiteral("makeApiRequest");
const QString geometryKey = QStringLiteral("window/geometry");
const QString millisecondsKey = QStringLiteral("window/showMilliseconds");
const QString zoomKey = QStringLiteral("window/zoom");
const QString splitterKey = QStringLiteral("window/splitter");

bool isText(const QVariant& value) {
    return value.typeId() == QMetaType::QString;
}

void writeToStandardError(const QString& line) {
    writeAll(STDERR_FILENO, "tapwarden: " + line.toUtf8() + '\n');
}

} // namespace

QString Settings::defaultConfigDir() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

QString Settings::filePathIn(const QString& configDir) {
    return configDir + QStringLiteral("/tapwarden/tapwarden.conf");
}

QString Settings::keptCopyPath(const QString& filePath) {
    return filePath + QStringLiteral(".bad");
}

Settings::Settings(const QString& configDir, QObject* parent)
    : QObject(parent), m_path(filePathIn(configDir)), m_standardError(writeToStandardError) {
    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(saveDelayMs);
    QObject::connect(&m_saveTimer, &QTimer::timeout, this, &Settings::flush);
    read();
}

Settings::~Settings() {
    // A window's settings go with its manager's children, after the manager itself: the last
    // save's word goes to standard error alone, and to no one who listens.
    m_manager = nullptr;
    blockSignals(true);
    flush();
}

QString Settings::unopenableReason() const {
    return settingsfile::unusableReason(m_path);
}

void Settings::openFile(const QString& at) {
    m_file = std::make_unique<QSettings>(at, QSettings::IniFormat);
}

void Settings::read() {
    const QString path = plainText(m_path);
    // Written by earlier versions for all to read: the server's address and the box are no
    // one else's business.
    settingsfile::keepPrivate(m_path);
    if (const QString reason = unopenableReason(); !reason.isEmpty()) {
        m_passedOver = true;
        m_saveProblem = path + u' ' + reason;
        m_problem = QStringLiteral("The settings file ") + m_saveProblem +
                    QStringLiteral(": passed over; using the defaults, and changes are not saved");
        return;
    }
    struct stat status {};
    if (::stat(QFile::encodeName(m_path).constData(), &status) == 0 &&
        status.st_size > maxFileSize) {
        // Read whole, it would take memory and time for nothing the settings could hold.
        m_replace = true;
        m_problem = QStringLiteral("The settings file %1 is larger than %2 KiB (%3 bytes): not "
                                   "read; using the defaults")
                        .arg(path, QString::number(maxFileSize / 1024),
                             QString::number(qint64(status.st_size)));
        return;
    }

    openFile(m_path);
    // QSettings reads the file at the first access, and only then knows its status.
    m_file->allKeys();
    switch (m_file->status()) {
    case QSettings::NoError:
        break;
    case QSettings::AccessError:
        m_problem = QStringLiteral("Cannot read the settings file ") + path +
                    QStringLiteral("; using the defaults");
        return;
    case QSettings::FormatError:
        m_replace = true;
        m_problem = QStringLiteral("The settings file ") + path +
                    QStringLiteral(" is damaged; using the defaults");
        return;
    }

    // Each value is kept as the type the manager gives it, or left out if it makes no sense.
    QStringList badKeys;
    const auto read = [&](const QString& key, auto&& convert) {
        const QVariant value = m_file->value(key);
        if (!value.isValid())
            return; // never saved: the default holds
        const QVariant usable = convert(value);
        if (usable.isValid())
            m_values.insert(key, usable);
        else
            badKeys << key;
    };
    const auto text = [](const QVariant& v) {
        // A value with a comma written by hand without quotes reads back as a list.
        return isText(v) ? v : QVariant();
    };
    // A file read afresh gives text; one this process wrote gives the values as they were set
    // (QSettings shares its reading of a file within the process). QSettings reads any text
    // back as a true bool, so only the two words count.
    const auto flag = [](const QVariant& v) {
        if (v.typeId() == QMetaType::Bool)
            return v;
        const QString word = isText(v) ? v.toString() : QString();
        return word == QLatin1String("true") || word == QLatin1String("false")
                   ? QVariant(word == QLatin1String("true"))
                   : QVariant();
    };

    read(boxPathKey, text);
    read(boxIdentityKey, text);
    read(baudRateKey, [](const QVariant& v) {
        bool ok = false;
        const qint64 rate = v.typeId() == QMetaType::LongLong ? v.toLongLong(&ok)
                            : isText(v)                       ? v.toString().toLongLong(&ok)
                                                              : 0;
        return ok && SerialPortManager::baudRates().contains(rate) ? QVariant(rate) : QVariant();
    });
    read(urlPrefixKey, text);
    read(playSoundKey, flag);
    read(apiRequestKey, flag);
    const auto bytes = [](const QVariant& v) {
        return v.typeId() == QMetaType::QByteArray ? v : QVariant();
    };
    read(geometryKey, bytes);
    read(splitterKey, bytes);
    read(millisecondsKey, flag);
    read(zoomKey, [](const QVariant& v) {
        bool ok = false;
        const int step = v.typeId() == QMetaType::Int ? v.toInt(&ok)
                         : isText(v)                  ? v.toString().toInt(&ok)
                                                      : 0;
        return ok && step >= smallestZoom && step <= largestZoom ? QVariant(step) : QVariant();
    });
    for (const auto& [key, convert] : quizAndTeamValues())
        read(key, convert);
    m_boxPath = m_values.value(boxPathKey).toString();
    m_boxIdentity = m_values.value(boxIdentityKey).toString();

    if (!badKeys.isEmpty()) {
        // Written afresh at the next change, so the complaint does not come back every start.
        m_replace = true;
        m_problem = QStringLiteral("The settings file ") + path +
                    QStringLiteral(" has unusable values for ") +
                    badKeys.join(QStringLiteral(", ")) +
                    QStringLiteral("; using the defaults for them");
    }
}

void Settings::restoreInto(SerialPortManager& manager) {
    Q_ASSERT(!m_manager);
    m_manager = &manager;
    if (!m_problem.isEmpty())
        manager.appendLog(m_problem, LogEntryType::error);
    // Nothing will be saved: that begins now, and is said where a failed save would be.
    if (m_passedOver && m_standardError)
        m_standardError(m_problem);

    restoreBox();
    if (m_values.contains(baudRateKey))
        manager.setSelectedBaudRate(m_values.value(baudRateKey).toLongLong());
    if (m_values.contains(urlPrefixKey))
        manager.setUrlPrefix(m_values.value(urlPrefixKey).toString());
    if (m_values.contains(playSoundKey))
        manager.setPlaySoundLocally(m_values.value(playSoundKey).toBool());
    if (m_values.contains(apiRequestKey))
        manager.setMakeApiRequest(m_values.value(apiRequestKey).toBool());
    m_previousSelection = manager.selectedPort();
    restoreQuestion();

    SerialPortManager* m = &manager;
    QObject::connect(m, &SerialPortManager::selectedPortChanged, this, &Settings::selectionChanged);
    QObject::connect(m, &SerialPortManager::isConnectedChanged, this, [this] {
        if (m_manager->isConnected())
            saveBox(m_manager->lastConnectedPort(), m_manager->lastConnectedIdentity());
    });
    QObject::connect(m, &SerialPortManager::selectedBaudRateChanged, this,
                     [this] { stage(baudRateKey, m_manager->selectedBaudRate()); });
    QObject::connect(m, &SerialPortManager::urlPrefixChanged, this,
                     [this] { stage(urlPrefixKey, m_manager->urlPrefix()); });
    QObject::connect(m, &SerialPortManager::questionChanged, this, &Settings::saveQuestion);
    QObject::connect(m, &SerialPortManager::playSoundLocallyChanged, this, [this] {
        if (!m_forThisRun)
            stage(playSoundKey, m_manager->playSoundLocally());
    });
    QObject::connect(m, &SerialPortManager::makeApiRequestChanged, this, [this] {
        if (!m_forThisRun)
            stage(apiRequestKey, m_manager->makeApiRequest());
    });
}

void Settings::playSoundForThisRun(bool on) {
    m_forThisRun = true;
    m_manager->setPlaySoundLocally(on);
    m_forThisRun = false;
}

void Settings::makeApiRequestForThisRun(bool on) {
    m_forThisRun = true;
    m_manager->setMakeApiRequest(on);
    m_forThisRun = false;
}

void Settings::restoreBox() {
    // Chosen by the first refresh wherever its identity shows up (by its path if it has none);
    // while it is away the refresh falls back on another port.
    if (!m_boxPath.isEmpty() || !m_boxIdentity.isEmpty())
        m_manager->setPreferredBox(m_boxIdentity, m_boxPath);
}

void Settings::saveBox(const QString& path, const QString& identity) {
    if (path.isEmpty())
        return;
    m_boxPath = path;
    m_boxIdentity = identity;
    stage(boxPathKey, path);
    stage(boxIdentityKey, identity);
    // The box to come back to, from now on, in this run too.
    m_manager->setPreferredBox(identity, path);
}

QString Settings::listedIdentity(const QString& path) const {
    for (const PortInfo& info : m_manager->availablePortInfos())
        if (info.path == path)
            return info.identity;
    return {};
}

void Settings::chooseBox(const QString& path) {
    // Remembered once it has opened (see restoreInto()): a mistyped path must not replace the
    // box of every later start.
    m_choosingBox = true;
    m_manager->setSelectedPort(path);
    m_choosingBox = false;
}

void Settings::selectionChanged() {
    const QString now = m_manager->selectedPort();
    // A refresh replaces the selection only when the previous one is no longer listed; such a
    // replacement is a fallback, not a choice. Every other change is one (the user's pick, or
    // the reconnect loop going back to the box).
    // A path that is not listed (typed, or given with --port) is remembered once it opens.
    const bool chosen =
        !m_previousSelection.isEmpty() && m_manager->availablePorts().contains(m_previousSelection);
    m_previousSelection = now;
    if (chosen && !m_choosingBox && m_manager->availablePorts().contains(now))
        saveBox(now, listedIdentity(now));
}

QByteArray Settings::windowGeometry() const {
    return m_values.value(geometryKey).toByteArray();
}

void Settings::setWindowGeometry(const QByteArray& geometry) {
    stage(geometryKey, geometry);
}

bool Settings::showMilliseconds() const {
    return m_values.value(millisecondsKey, false).toBool();
}

void Settings::setShowMilliseconds(bool on) {
    stage(millisecondsKey, on);
}

int Settings::zoom() const {
    return m_values.value(zoomKey, 0).toInt();
}

void Settings::setZoom(int step) {
    stage(zoomKey, std::clamp(step, smallestZoom, largestZoom));
}

QByteArray Settings::splitterState() const {
    return m_values.value(splitterKey).toByteArray();
}

void Settings::setSplitterState(const QByteArray& state) {
    stage(splitterKey, state);
}

void Settings::setStandardError(std::function<void(const QString&)> write) {
    m_standardError = std::move(write);
}

void Settings::stage(const QString& key, const QVariant& value) {
    if (m_values.value(key) == value && !m_replace)
        return;
    m_values.insert(key, value);
    m_pending.insert(key, value);
    m_saveTimer.start();
}

void Settings::flush() {
    m_saveTimer.stop();
    if (m_pending.isEmpty())
        return;
    if (m_passedOver) {
        m_pending.clear(); // never written: saveProblem() has said so
        return;
    }
    setSaveProblem(save());
}

QString Settings::save() {
    // A save reads the file again if it has changed since: whatever has been put in its place
    // is looked at first.
    if (const QString reason = unopenableReason(); !reason.isEmpty())
        return plainText(m_path) + u' ' + reason;
    settingsfile::makeFolder(m_path);
    QString why;
    const QString target = settingsfile::saveTarget(m_path, &why);
    if (target.isEmpty())
        return why;
    bool fresh = false;
    if (m_replace) {
        // What was there is kept, and the file is written afresh from what this run uses.
        // Through a link, the file it leads to, so that the link leads to the new one.
        m_file.reset();
        const QString kept = keptCopyPath(target);
        if (::rename(QFile::encodeName(target).constData(), QFile::encodeName(kept).constData()) !=
            0) {
            const int error = errno;
            if (error != ENOENT) // gone since: nothing to keep
                return QStringLiteral("the file as it was cannot be kept as %1 (%2)")
                    .arg(plainText(kept), systemErrorText(error));
        } else if (m_manager) {
            m_manager->appendLog(QStringLiteral("Kept the settings file as it was in ") +
                                     plainText(kept),
                                 LogEntryType::info);
        }
        m_replace = false;
        m_pending = m_values;
        fresh = true;
    }
    // The save writes a new file and puts it in place of this one, with this one's mode.
    settingsfile::createPrivate(target);
    if (!m_file || m_file->status() != QSettings::NoError || m_file->fileName() != target) {
        m_file.reset();
        openFile(target);
    }
    if (fresh)
        m_file->clear();
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it)
        m_file->setValue(it.key(), it.value());
    m_file->sync();
    if (m_file->status() != QSettings::NoError)
        return saveFailureReason(target); // kept pending, for the next save
    m_pending.clear();
    return {};
}

QString Settings::saveFailureReason(const QString& target) const {
    // QSettings says only that it could not; the folder and the file say why.
    const QString folder = QFileInfo(target).absolutePath();
    const QByteArray nativeFolder = QFile::encodeName(folder);
    struct stat status {};
    if (::stat(nativeFolder.constData(), &status) != 0) {
        const int error = errno;
        return QStringLiteral("its folder %1 cannot be made (%2)")
            .arg(plainText(folder), systemErrorText(error));
    }
    if (!S_ISDIR(status.st_mode))
        return QStringLiteral("%1 is not a folder").arg(plainText(folder));
    if (::access(nativeFolder.constData(), W_OK) != 0) {
        const int error = errno;
        return QStringLiteral("its folder %1 cannot be written (%2)")
            .arg(plainText(folder), systemErrorText(error));
    }
    const QByteArray nativeFile = QFile::encodeName(target);
    if (::access(nativeFile.constData(), F_OK) == 0 && ::access(nativeFile.constData(), W_OK) != 0)
        return QStringLiteral("the file cannot be written (%1)").arg(systemErrorText(errno));
    return QStringLiteral("writing it failed; the disk may be full");
}

void Settings::setSaveProblem(const QString& problem) {
    if (problem == m_saveProblem)
        return;
    const bool began = m_saveProblem.isEmpty();
    m_saveProblem = problem;
    // Once as it begins and once as it ends, not at every change that fails.
    if (began)
        tell(
            QStringLiteral("Cannot save the settings to %1: %2; changes are kept for this run only")
                .arg(plainText(m_path), problem),
            LogEntryType::error);
    else if (problem.isEmpty())
        tell(QStringLiteral("Settings saved to %1 again").arg(plainText(m_path)),
             LogEntryType::info);
    emit saveProblemChanged();
}

void Settings::tell(const QString& line, LogEntryType type) {
    if (m_manager)
        m_manager->appendLog(line, type);
    if (m_standardError)
        m_standardError(line);
}
