#pragma once

#include <QString>
#include <QTextDocument>

// A tooltip that shows `text` as it is, markup and all: Qt takes a tooltip that looks like
// markup for rich text, and a device or a server names things as it likes.
inline QString plainToolTip(const QString& text) {
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap) : text;
}
