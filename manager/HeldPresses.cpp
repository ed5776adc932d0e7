/*
 * Decides which presses of a button are told singly and which are folded into one entry with a
 * count. Each press passes through twice: holdsBack() notes its number when it is read, and
 * settle() looks that number up again once its outcome is known. An outcome whose presses were all
 * held back joins a fold of the current stretch; any other ends the stretch and is handed back to
 * be told after it.
 */
#include "manager/HeldPresses.h"

#include <algorithm>

namespace {

// Ended alike: the same outcome with the same lines, so that one line and one row tell them all.
bool endedAlike(const HeldPresses::Fold& fold, const NotificationOutcome& outcome,
                const QList<LogLine>& lines) {
    // Both sides are compared without their count text, so a run of three and a single press can
    // share a fold.
    const NotificationOutcome& first = fold.first;
    return first.kind == outcome.kind && first.httpStatus == outcome.httpStatus &&
           first.player == outcome.player && first.clients == outcome.clients &&
           first.sends == outcome.sends && first.press.character == outcome.press.character &&
           first.press.question == outcome.press.question && first.lines == lines;
}

int buttonIndex(char button) {
    return button == '2' ? 1 : 0;
}

} // namespace

bool HeldPresses::holdsBack(quint64 sequence, char button, qint64 readAtNs, quint64 question,
                            quint64 generation) {
    const bool repeat = m_last.sequence != 0 && sequence == m_last.sequence + 1 &&
                        button == m_last.button && question == m_last.question &&
                        generation == m_last.generation && readAtNs >= m_last.readAtNs &&
                        readAtNs - m_last.readAtNs < repeatGapNs;
    // Noted for held-back presses too, so the gap runs from the press just before: presses 20 ms
    // apart stay repeats however long the button is held.
    m_last = {sequence, button, readAtNs, question, generation};
    if (!repeat)
        return false;
    std::deque<Range>& heldBack = m_heldBack[buttonIndex(button)];
    if (!heldBack.empty() && heldBack.back().last + 1 == sequence)
        heldBack.back().last = sequence;
    else
        heldBack.push_back({sequence, sequence});
    return true;
}

quint64 HeldPresses::takeHeldBack(char button, quint64 first, quint64 last) {
    if (last < first)
        return 0;
    std::deque<Range>& heldBack = m_heldBack[buttonIndex(button)];
    quint64 held = 0;
    // A button's outcomes come in its press order: a range that ends before `first` has no
    // outcome to come.
    while (!heldBack.empty() && heldBack.front().first <= last) {
        Range& range = heldBack.front();
        const quint64 from = std::max(range.first, first);
        const quint64 to = std::min(range.last, last);
        if (from <= to)
            held += to - from + 1;
        // With 5 to 9 held back and an outcome for 4 to 7, three are counted and 8 to 9 stay for a
        // later outcome.
        if (range.last > last) {
            range.first = last + 1;
            break;
        }
        heldBack.pop_front();
    }
    return held;
}

QList<LogLine> HeldPresses::linesWithoutCount(const NotificationOutcome& outcome) {
    QList<LogLine> lines = outcome.lines;
    if (outcome.presses > 1 && !lines.isEmpty()) {
        const QString count = QStringLiteral(" (%1 presses, none sent)").arg(outcome.presses);
        // The text is cut only where it matches exactly; other lines stay whole.
        if (lines.first().message.endsWith(count))
            lines.first().message.chop(count.size());
    }
    return lines;
}

HeldPresses::Settled HeldPresses::settle(const NotificationOutcome& outcome, qint64 nowNs) {
    Settled settled;
    const char button = outcome.press.character == QLatin1String("2") ? '2' : '1';
    const quint64 held = takeHeldBack(button, outcome.press.id, outcome.lastPressId());
    // A run that a press of a person's is part of, or one of a loop stopped before it was
    // handed in (whose lines go with the loop), is told as it is.
    if (held == 0 || held != outcome.presses || outcome.fromStoppedLoop) {
        // The waiting stretch goes out first, so the log keeps the order in which presses ended.
        // In a run of three whose first press was told at once, held is 2, and the run lands here.
        settled.before = take();
        settled.receivedHeldBack = held == 1 && outcome.presses == 1;
        if (outcome.presses > 1)
            settled.runHeldBack = held;
        return settled;
    }
    const QList<LogLine> lines = linesWithoutCount(outcome);
    auto alike = std::find_if(m_folds.begin(), m_folds.end(),
                              [&](const Fold& fold) { return endedAlike(fold, outcome, lines); });
    // A full stretch still takes an outcome that matches one of its folds.
    if (!m_folds.empty() &&
        (nowNs - m_stretchStartNs >= std::chrono::nanoseconds(longest).count() ||
         (alike == m_folds.end() && m_folds.size() >= maxFolds))) {
        settled.before = take();
        // take() emptied the list, so the iterator found above no longer points into it.
        alike = m_folds.end();
    }
    // Must come before the fold is added, while an empty list still marks a new stretch.
    if (m_folds.empty())
        m_stretchStartNs = nowNs;
    m_lastFoldNs = nowNs;
    if (alike != m_folds.end()) {
        alike->presses += outcome.presses;
        alike->lastReadAtNs = outcome.press.readAtNs;
    } else {
        Fold& fold = m_folds.emplace_back(Fold{outcome, outcome.presses, outcome.press.readAtNs});
        fold.first.lines = lines;
        // The count lives in Fold::presses from here on.
        fold.first.presses = 1;
    }
    settled.folded = true;
    return settled;
}

qint64 HeldPresses::dueInNs(qint64 nowNs) const {
    // The earlier limit wins: begun at 0 ms and last joined at 900 ms, a stretch is due at 1000,
    // not 1150. The result means something only while holding() is true, as take() leaves both
    // times as they were.
    return std::min(m_lastFoldNs + std::chrono::nanoseconds(quiet).count(),
                    m_stretchStartNs + std::chrono::nanoseconds(longest).count()) -
           nowNs;
}

std::vector<HeldPresses::Fold> HeldPresses::take() {
    return std::exchange(m_folds, {});
}
