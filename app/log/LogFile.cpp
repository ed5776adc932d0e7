#include "app/log/LogFile.h"

#include "app/log/LogText.h"

#include <QSaveFile>

bool writeLogFile(const QString& path, const LogEntries& entries, QString* error) {
    QByteArray text;
    for (const LogEntry& entry : entries) {
        text += savedLine(entry).toUtf8();
        text += '\n';
    }
    // A temporary file beside it, renamed over it once complete.
    QSaveFile file(path);
    bool saved = false;
    // Unbuffered: QSaveFile misses a short write when it flushes its buffer at commit (a full
    // disk), and would put the truncated file in place.
    if (file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        // A short write is retried; the retry tells why.
        qint64 written = 0;
        while (written < text.size()) {
            const qint64 n = file.write(text.constData() + written, text.size() - written);
            if (n <= 0)
                break;
            written += n;
        }
        saved = written == text.size() && file.commit();
    }
    if (saved)
        return true;
    if (error)
        *error = file.errorString();
    file.cancelWriting();
    return false;
}
