#pragma once

#include <QString>

// A tooltip that shows `text` as it is, markup and all: Qt takes a tooltip that looks like
// markup for rich text, and a device or a server names things as it likes.
QString plainToolTip(const QString& text);
