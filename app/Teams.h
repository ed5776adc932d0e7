#pragma once

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QString>

// The teams behind the buttons, as the host names them in the window: a name and a colour each.
// The board shows a press's player as the server named it, else its button's team name, else
// "Button N"; and its button in the team's colour (Appearance::buttonHues()).
class Teams : public QObject {
    Q_OBJECT
public:
    // The buttons there are, in order.
    static constexpr char16_t buttons[] = {u'1', u'2'};

    explicit Teams(QObject* parent = nullptr);

    // As typed, trimmed; empty for none.
    QString name(QChar button) const;
    void setName(QChar button, const QString& name);
    // The colour's word (Appearance::ButtonHue::word); empty for the button's default.
    QString colorWord(QChar button) const;
    void setColorWord(QChar button, const QString& word);

    // What the board calls the button's team: its name, else "Button N".
    QString displayName(QChar button) const;
    // The name for a press: the server's `player` when it named one, else displayName().
    QString nameFor(QChar button, const QString& player) const;
    QColor tileColor(QChar button) const;
    QColor tileTextColor(QChar button) const;
    QColor textColor(QChar button, const QPalette& palette) const;

signals:
    // A name or a colour changed.
    void changed();

private:
    static int index(QChar button) { return button == u'2' ? 1 : 0; }
    QString m_names[2];
    QString m_colors[2];
};
