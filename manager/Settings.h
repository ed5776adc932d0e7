#pragma once

#include "base/LogEntry.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <memory>

class SerialPortManager;

// The choices that outlive a run, kept in <config>/tapwarden/tapwarden.conf: the box, the baud
// rate, the URL prefix, both options, the question of the day's quiz, the buttons' team names and
// colours and the window's geometry. The log is never kept.
//
// Read when made; handed to a manager before that manager's first refresh, and from then on
// each change of the manager's choices is saved. Only the box that the user picks or connects
// to is remembered; the port a refresh falls back on while the remembered box is away is not,
// so an unplugged box is still the one chosen at the next start.
//
// The file is looked at before it is read: one that is not a regular file (a FIFO, a device, a
// directory) or not this user's is never opened, and one past maxFileSize is not read. A file
// replaced for what it held (damaged, too large, unusable values) is first kept beside it as
// keptCopyPath(). It is private: the folder 0700 and the file 0600 (see SettingsFile.h), and a
// link is written through to the file of this user's that it leads to.
class Settings : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString saveProblem READ saveProblem NOTIFY saveProblemChanged)
public:
    // Far beyond what the settings take (well under 1 KiB, the window's geometry included).
    static constexpr qint64 maxFileSize = 64 * 1024;

    // $XDG_CONFIG_HOME, else ~/.config.
    static QString defaultConfigDir();
    static QString filePathIn(const QString& configDir);
    // Where a file is kept that is replaced for what it held: its path and ".bad".
    static QString keptCopyPath(const QString& filePath);

    explicit Settings(const QString& configDir = defaultConfigDir(), QObject* parent = nullptr);
    ~Settings() override; // writes what is still pending

    // Puts the saved choices into `manager` and saves its changes from now on; once, before the
    // manager's first refresh. A file that cannot be read or is damaged gives the defaults and
    // one line in the manager's log; so does a value that makes no sense, for that value.
    void restoreInto(SerialPortManager& manager);

    const QString& filePath() const { return m_path; }
    // The line restoreInto() logs about the file, if any: for a run that ends before it.
    const QString& readProblem() const { return m_problem; }

    // Why changes are not being saved, one sentence; empty while they are. Told once as it
    // begins, and once more when a save works again: in the manager's log and on standard
    // error (see setStandardError()).
    const QString& saveProblem() const { return m_saveProblem; }
    // Where those lines go besides the log, one line each without its line end; by default
    // they are written to standard error.
    void setStandardError(std::function<void(const QString& line)> write);

    // A choice for this run alone (the command line's --sound, --no-sound, --api, --no-api):
    // the manager takes it and the file keeps what it held. A change made later (the user's,
    // in the window) is saved as any other. After restoreInto().
    void playSoundForThisRun(bool on);
    void makeApiRequestForThisRun(bool on);

    // A box named explicitly (by the command line): selected whether the discovery lists it or
    // not, and remembered once it has opened. After restoreInto().
    void chooseBox(const QString& path);
    // The remembered box's path; empty when none is remembered.
    const QString& rememberedBoxPath() const { return m_boxPath; }
    // What the remembered box is, to find it under another path; empty when it has no identity.
    const QString& rememberedBoxIdentity() const { return m_boxIdentity; }

    QByteArray windowGeometry() const;
    void setWindowGeometry(const QByteArray& geometry);
    // How the window shows the log and the press board: the times with milliseconds, the zoom
    // step (0: the standard size), and where the line between the board and the log is.
    bool showMilliseconds() const;
    void setShowMilliseconds(bool on);
    // Beyond these the text is too small to read or the board too large to fit.
    static constexpr int smallestZoom = -8;
    static constexpr int largestZoom = 16;
    int zoom() const;
    void setZoom(int step);
    QByteArray splitterState() const;
    void setSplitterState(const QByteArray& state);

    // The team name and colour of button 1 or 2, as the window sets them; empty for none. A name
    // is at most maxButtonNameLength characters; a colour is the window's word for it, such as
    // "teal".
    static constexpr qsizetype maxButtonNameLength = 40;
    QString buttonName(int button) const;
    void setButtonName(int button, const QString& name);
    QString buttonColor(int button) const;
    void setButtonColor(int button, const QString& color);

    // Writes the pending changes now. Changes are otherwise written shortly after they are
    // made, so that typing in the URL field does not rewrite the file on every key.
    void flush();

    static constexpr int saveDelayMs = 250;

signals:
    void saveProblemChanged();

private:
    void read();
    // What keeps the file at m_path from being opened, as in "is a FIFO"; empty when it may be.
    QString unopenableReason() const;
    void openFile(const QString& at);
    // Writes what is pending; why it could not, or empty.
    QString save();
    // Why writing `target` (m_path, or the file its link leads to) failed.
    QString saveFailureReason(const QString& target) const;
    void setSaveProblem(const QString& problem);
    void tell(const QString& line, LogEntryType type);
    // The box is handed to the manager before its first refresh, which keeps it selected if it
    // is listed. All handing in and saving of the box goes through these two.
    void restoreBox();
    void saveBox(const QString& path, const QString& identity);
    QString listedIdentity(const QString& path) const;
    void selectionChanged();
    void stage(const QString& key, const QVariant& value);
    // The day's question and the teams (SettingsQuiz.cpp): how each value is read, and the
    // question handed to the manager and saved.
    using Converter = std::function<QVariant(const QVariant&)>;
    static QList<std::pair<QString, Converter>> quizAndTeamValues();
    void restoreQuestion();
    void saveQuestion();

    QPointer<SerialPortManager> m_manager;
    QString m_path;
    // None until a file may be opened. QSettings keeps the first error it meets for the
    // object's life, so a save after a failed one is made through a new one.
    std::unique_ptr<QSettings> m_file;
    QTimer m_saveTimer;
    QVariantMap m_values;  // everything this run would save, restored or changed
    QVariantMap m_pending; // changed, not yet written
    QString m_problem;     // the log line about an unusable file, if any
    // The file is replaced by the next write, after it has been kept as keptCopyPath().
    bool m_replace = false;
    bool m_passedOver = false; // not a regular file: never opened, never written
    QString m_saveProblem;
    std::function<void(const QString&)> m_standardError;
    QString m_boxPath;
    QString m_boxIdentity;
    QString m_previousSelection;
    bool m_choosingBox = false; // chooseBox() is selecting: not a pick to remember yet
    bool m_forThisRun = false;  // a choice for this run alone is being made: not to save
};
