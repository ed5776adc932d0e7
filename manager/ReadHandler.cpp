#include "manager/ReadHandler.h"

#include "base/OutsideText.h"
#include "reactions/ServerNotifier.h"
#include "reactions/SoundPlayer.h"
#include "reactions/UrlPrefix.h"

#include <algorithm>
#include <cstring>

namespace {

// Room for some 170 keys a block (24 bytes each, as keys are laid out now).
constexpr qsizetype keyBlockSize = 4 * 1024;
// The longest number a key ends with.
constexpr qsizetype maxIdDigits = 20;

const QString& buttonText(char button) {
    static const QString one = QStringLiteral("1");
    static const QString two = QStringLiteral("2");
    return button == '1' ? one : two;
}

int buttonIndex(char button) {
    return button == '1' ? 0 : 1;
}

} // namespace

ReadHandler::ReadHandler(std::shared_ptr<PressPath> path, quint64 generation, QString port,
                         const CancellationToken* stopped)
    : m_pressPath(std::move(path)), m_generation(generation), m_port(std::move(port)),
      m_stopped(stopped) {
    m_batch.reserve(256);
}

size_t ReadHandler::backlog() const {
    return m_pressPath->inbox->backlog();
}

Inbox::Entry ReadHandler::entry(Inbox::Entry::What what, const ReadTime& at) const {
    Inbox::Entry entry;
    entry.what = what;
    entry.generation = m_generation;
    entry.at = at.utc;
    return entry;
}

void ReadHandler::byteRead(unsigned char byte, const ReadTime& at) {
    Inbox::Entry& line = m_batch.emplace_back(entry(Inbox::Entry::What::byte, at));
    line.byte = byte;
}

const PressOptions& ReadHandler::options() {
    const quint64 version = m_pressPath->optionsVersion();
    if (m_hasOptions && version == m_optionsVersion)
        return m_options;
    m_options = m_pressPath->options();
    m_optionsVersion = version;
    m_hasOptions = true;
    for (const char button : {'1', '2'}) {
        const int i = buttonIndex(button);
        m_urls[i] = m_options.urlBase.isEmpty() ? QByteArray() : m_options.urlBase + button;
        // The prefix may come from a settings file: its line stays one line, and plain (the
        // longest prefix and the path after it).
        m_invalidUrlLines[i] = {QStringLiteral("Invalid URL: ") +
                                    plainText(m_options.urlText, maxUrlPrefixLength + 32) +
                                    QChar(button),
                                LogEntryType::error};
    }
    return m_options;
}

void ReadHandler::pressRead(char button, const ReadTime& at) {
    const quint64 id = m_pressPath->nextPressId.fetch_add(1, std::memory_order_relaxed);
    // Taken once, before any reaction; a change applies from the next press.
    const PressOptions& options = this->options();
    Inbox::Entry& line = m_batch.emplace_back(entry(Inbox::Entry::What::press, at));
    line.byte = uchar(button);
    line.number = id;
    line.readAtNs = at.steadyNs;
    line.question = options.question;
    // Its line first, so that no outcome of it can come before it.
    m_pressPath->inbox->stage(m_batch);
    react(makePress(id, button, at, options.question), button, options);
}

void ReadHandler::runCounted(char, const ReadTime&) {
    const PressOptions& options = this->options();
    m_runOptions.push_back({options.question, options.makeApiRequest});
}

// Each run of presses ends as one outcome, in its turn, none of them sent: by now they would
// reach the server late. Each with what was current at its first press.
void ReadHandler::counted(quint64 lines, const ReadTime& at, std::span<const CountedPresses> runs) {
    Inbox::Entry& line = m_batch.emplace_back(entry(Inbox::Entry::What::notShown, at));
    line.number = lines;
    for (const CountedPresses& run : runs)
        line.presses += run.count;
    if (runs.empty())
        return;
    m_pressPath->inbox->stage(m_batch);
    for (const CountedPresses& run : runs) {
        const RunOptions taken =
            m_nextRun < m_runOptions.size() ? m_runOptions[m_nextRun++] : RunOptions{};
        if (m_nextRun == m_runOptions.size()) {
            m_runOptions.clear();
            m_nextRun = 0;
        }
        const quint64 first =
            m_pressPath->nextPressId.fetch_add(run.count, std::memory_order_relaxed);
        m_pressPath->notifier->notSentRun(makePress(first, run.button, run.firstAt, taken.question),
                                          run.count, taken.requestsOn);
    }
}

void ReadHandler::readHandled() {
    m_pressPath->inbox->add(m_batch);
}

void ReadHandler::ended(End end, const QString& error, const QDateTime& at) {
    m_pressPath->inbox->stage(m_batch);
    Inbox::Entry last;
    last.what =
        end == End::unplugged ? Inbox::Entry::What::endOfData : Inbox::Entry::What::readError;
    last.generation = m_generation;
    last.at = at;
    last.line = {error, LogEntryType::error};
    m_pressPath->inbox->add(std::move(last));
}

QByteArray ReadHandler::keyOf(quint64 id) {
    const QByteArray& runId = m_pressPath->runId;
    const qsizetype longest = runId.size() + 1 + maxIdDigits + 1 + 7;
    if (!m_keyBlockData || m_keyBlockUsed + longest > m_keyBlock.size()) {
        m_keyBlock = QByteArray(std::max(keyBlockSize, longest), Qt::Uninitialized);
        m_keyBlockData = m_keyBlock.data(); // before any key shares it
        m_keyBlockUsed = 0;
    }
    char* const start = m_keyBlockData + m_keyBlockUsed;
    char* out = start;
    std::memcpy(out, runId.constData(), size_t(runId.size()));
    out += runId.size();
    *out++ = '-';
    char digits[maxIdDigits];
    int n = 0;
    do {
        digits[n++] = char('0' + id % 10);
        id /= 10;
    } while (id != 0);
    while (n > 0)
        *out++ = digits[--n];
    *out = '\0'; // as every QByteArray's text ends
    const qsizetype length = out - start;
    // The next key begins in a word of its own: no two threads ever touch the same word.
    m_keyBlockUsed += (length + 1 + 7) & ~qsizetype(7);
    // A QByteArray of its own over its part of the block: one more reference to the block, no
    // copy. The block is written only where no key is yet, and a key is changed only by copying
    // it, as long as the block is shared.
    QByteArray::DataPointer shared = m_keyBlock.data_ptr();
    shared.ptr = start;
    shared.size = length;
    return QByteArray(std::move(shared));
}

Press ReadHandler::makePress(quint64 id, char button, const ReadTime& at, quint64 question) {
    return {id, buttonText(button), m_port, at.utc, at.steadyNs, m_generation, keyOf(id), question};
}

void ReadHandler::react(const Press& press, char buttonCharacter, const PressOptions& options) {
    // The request first: starting the sound wakes the sound thread, which the request need not
    // wait for; the chime starts a few microseconds later.
    const int button = buttonIndex(buttonCharacter);
    if (!options.makeApiRequest)
        m_pressPath->notifier->notSent(press);
    else if (m_urls[button].isEmpty())
        m_pressPath->notifier->notify(press, {}, m_invalidUrlLines[button], m_stopped);
    else
        m_pressPath->notifier->notify(press, m_urls[button], {}, m_stopped);
    if (options.playSound && options.sound)
        options.sound->play();
}
