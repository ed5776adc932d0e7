/*
 * Holds a name and a colour word for each of two buttons and works out what to show for them. The
 * setters store a value and emit changed() only when it differs from the stored one. Display texts
 * and colours are derived afresh on each call, the colours through Appearance, so nothing derived
 * can go stale.
 */
#include "app/Teams.h"

#include "app/Appearance.h"
#include "base/OutsideText.h"

Teams::Teams(QObject* parent) : QObject(parent) {}

QString Teams::name(QChar button) const {
    return m_names[index(button)];
}

void Teams::setName(QChar button, const QString& name) {
    // One line of plain text, whatever was pasted in.
    const QString plain = plainText(name.trimmed());
    if (plain == m_names[index(button)])
        return;
    m_names[index(button)] = plain;
    emit changed();
}

QString Teams::colorWord(QChar button) const {
    return m_colors[index(button)];
}

void Teams::setColorWord(QChar button, const QString& word) {
    if (word == m_colors[index(button)])
        return;
    m_colors[index(button)] = word;
    emit changed();
}

QString Teams::displayName(QChar button) const {
    const QString& name = m_names[index(button)];
    return name.isEmpty() ? tr("Button %1").arg(button) : name;
}

// `player` is cleaned here at each use; the fallback was already cleaned in setName().
QString Teams::nameFor(QChar button, const QString& player) const {
    return player.isEmpty() ? displayName(button) : plainText(player);
}

QColor Teams::tileColor(QChar button) const {
    return Appearance::buttonTileColor(button, colorWord(button));
}

QColor Teams::tileTextColor(QChar button) const {
    return Appearance::buttonTileTextColor(button);
}

QColor Teams::textColor(QChar button, const QPalette& palette) const {
    return Appearance::buttonTextColor(button, colorWord(button), palette);
}
