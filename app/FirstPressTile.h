#pragma once

#include <QColor>
#include <QRectF>
#include <QWidget>

// The first press of a question, for the room: its button's number huge on a tile of its team's
// colour and the team's name large beside it (or under it, on a tile taller than it is wide);
// under the name, small, the team's repeats, how its report fared and the time of day. The text
// grows and shrinks with the tile. Before a press, a dimmed prompt.
class FirstPressTile : public QWidget {
    Q_OBJECT
public:
    struct Shown {
        QChar button;
        QString name;    // the player, the team's name, or "Button N"
        QString detail;  // repeats, "waiting for the server"; empty for none
        QString warning; // why its report failed ("Server error 503"); empty when it did not
        QString time;    // the time of day of the press
        QColor tile;     // the team's colour
        QColor text;     // on it
    };
    // Where each part goes in the tile's present size, and how large.
    struct Layout {
        bool wide = false; // number beside the name, rather than above it
        QRectF number, name, detail;
        qreal numberPx = 0, namePx = 0, detailPx = 0;
    };

    explicit FirstPressTile(QWidget* parent = nullptr);

    void showPress(const Shown& shown);
    void clear();

    QChar button() const { return m_shown.button; }
    const QString& name() const { return m_shown.name; }
    const QString& detail() const { return m_shown.detail; }
    const QString& warning() const { return m_shown.warning; }
    const QString& time() const { return m_shown.time; }
    Layout layout() const;
    // The point size of the number in the present size.
    qreal numberPointSize() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Shown m_shown;
};
