#pragma once

#include <QString>

#include <deque>
#include <vector>

// Each press's place in its question, for the press record: the team (its button) that pressed
// first in a question is 1, the next team to press is 2, and so on; a team's later presses in
// the same question are repeats, with no place. Each press also gets its time after the
// question's first press, from the read times. Fed in press order, on the main thread, as the
// presses settle. A question the host goes back to carries on where it was: the places of the
// latest questions are kept.
class QuestionPlaces {
public:
    struct Place {
        int place = 0;           // 1, 2, ...; 0 for a repeat
        qint64 afterFirstNs = 0; // after the question's first press (0 for that press)
    };

    // The questions whose places are kept, the latest ones; far more than a host goes back.
    static constexpr size_t keptQuestions = 64;

    // The press of `button` read at `readAtNs` (steady clock) in `question`.
    Place take(quint64 question, const QString& button, qint64 readAtNs);
    // A new quiz: no question has been played.
    void clear() { m_questions.clear(); }

private:
    struct Question {
        quint64 number = 0;
        qint64 firstNs = 0;
        std::vector<QString> teams; // in the order they first pressed
    };
    std::deque<Question> m_questions; // the latest last
};
