/*
 * Numbers the teams of each question by first press: buttons 2, 1, 2 in a new question get places
 * 1, 2, 0.
 */
#include "manager/QuestionPlaces.h"

#include <algorithm>

QuestionPlaces::Place QuestionPlaces::take(quint64 question, const QString& button,
                                           qint64 readAtNs) {
    auto found = std::find_if(m_questions.begin(), m_questions.end(),
                              [&](const Question& q) { return q.number == question; });
    if (found == m_questions.end()) {
        // The question added longest ago goes, even if returned to since; played again, it starts
        // from place 1.
        if (m_questions.size() == keptQuestions)
            m_questions.pop_front();
        m_questions.push_back({question, readAtNs, {}});
        found = m_questions.end() - 1;
    }
    Question& q = *found;
    Place place;
    place.afterFirstNs = std::max<qint64>(0, readAtNs - q.firstNs);
    if (std::find(q.teams.begin(), q.teams.end(), button) == q.teams.end()) {
        q.teams.push_back(button);
        place.place = int(q.teams.size());
    }
    return place;
}
