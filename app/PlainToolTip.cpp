/*
 * Escapes text that Qt would take for markup, without wrapping.
 */
#include "app/PlainToolTip.h"

#include <QTextDocument>

QString plainToolTip(const QString& text) {
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap) : text;
}
