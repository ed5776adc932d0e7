#pragma once

#include <QStyledItemDelegate>

class Teams;

// A row of the board's later list, one a team, large enough to read across a room: the button's
// number on a square of the team's colour, the team's name in that colour, how long after the
// first press it came ("+0.080 s"), then, smaller, its repeats and how its report fared (a
// failure on a badge of the warning colour). The item's text says the same for screen readers.
class TeamRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    enum Role {
        buttonRole = Qt::UserRole, // QChar
        nameRole,                  // QString
        gapRole,                   // "+0.080 s"
        detailRole,                // repeats, "waiting for the server"
        warningRole,               // "Server error 503"
    };

    TeamRowDelegate(const Teams& teams, QObject* parent = nullptr);

    // Rows of the list's font this tall.
    static int rowHeight(const QFont& font);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    const Teams& m_teams;
};
