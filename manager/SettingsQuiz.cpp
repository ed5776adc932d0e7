// The settings of the quiz being played and of its teams, beside the others of Settings.cpp.

#include "manager/Settings.h"

#include "base/OutsideText.h"
#include "manager/SerialPortManager.h"

#include <QDate>
#include <QRegularExpression>

namespace {

// The question being played and the day it was: a restart that day carries on there.
const QString questionKey = QStringLiteral("quiz/question");
const QString questionDateKey = QStringLiteral("quiz/date");

QString buttonKey(int button, const char* what) {
    return QStringLiteral("teams/button%1%2").arg(button).arg(QLatin1String(what));
}

bool isText(const QVariant& value) {
    return value.typeId() == QMetaType::QString;
}

} // namespace

QList<std::pair<QString, Settings::Converter>> Settings::quizAndTeamValues() {
    QList<std::pair<QString, Converter>> values;
    values.append({questionKey, [](const QVariant& v) {
                       bool ok = false;
                       const qulonglong number = v.typeId() == QMetaType::ULongLong
                                                     ? v.toULongLong(&ok)
                                                 : isText(v) ? v.toString().toULongLong(&ok)
                                                             : 0;
                       return ok && number >= 1 && number <= SerialPortManager::maxQuestion
                                  ? QVariant(quint64(number))
                                  : QVariant();
                   }});
    values.append({questionDateKey, [](const QVariant& v) {
                       return isText(v) && QDate::fromString(v.toString(), Qt::ISODate).isValid()
                                  ? v
                                  : QVariant();
                   }});
    for (const int button : {1, 2}) {
        // Written by hand, a name could hold anything: it is shown as plain text on one line.
        values.append({buttonKey(button, "Name"), [](const QVariant& v) {
                           return isText(v) && v.toString().size() <= maxButtonNameLength
                                      ? QVariant(plainText(v.toString().trimmed()))
                                      : QVariant();
                       }});
        values.append({buttonKey(button, "Color"), [](const QVariant& v) {
                           static const QRegularExpression word(QStringLiteral("^[a-z]{1,20}$"));
                           return isText(v) && word.match(v.toString()).hasMatch() ? v : QVariant();
                       }});
    }
    return values;
}

void Settings::restoreQuestion() {
    // A quiz goes on where it was only on the day it was played.
    if (m_values.value(questionDateKey).toString() == QDate::currentDate().toString(Qt::ISODate))
        m_manager->continueAtQuestion(m_values.value(questionKey, 1).toULongLong());
}

void Settings::saveQuestion() {
    stage(questionKey, m_manager->question());
    stage(questionDateKey, QDate::currentDate().toString(Qt::ISODate));
}

QString Settings::buttonName(int button) const {
    return m_values.value(buttonKey(button, "Name")).toString();
}

void Settings::setButtonName(int button, const QString& name) {
    stage(buttonKey(button, "Name"), name.left(maxButtonNameLength));
}

QString Settings::buttonColor(int button) const {
    return m_values.value(buttonKey(button, "Color")).toString();
}

void Settings::setButtonColor(int button, const QString& color) {
    stage(buttonKey(button, "Color"), color);
}
