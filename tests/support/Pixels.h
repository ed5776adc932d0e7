#pragma once

#include <QColor>
#include <QImage>
#include <QRect>

// Pixels of `image` in `area` for which `test` holds.
template <typename Test> int countPixels(const QImage& image, const QRect& area, Test test) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += test(image.pixelColor(x, y)) ? 1 : 0;
    return n;
}

// The rightmost column holding anything but `background`; -1 for a blank image.
inline int inkRight(const QImage& image, QColor background) {
    for (int x = image.width() - 1; x >= 0; --x)
        for (int y = 0; y < image.height(); ++y)
            if (image.pixelColor(x, y) != background)
                return x;
    return -1;
}
