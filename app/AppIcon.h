#pragma once

#include <QIcon>

// The application's icon, a red buzzer button seen from above. Painted here at the usual
// sizes, so the window needs no SVG support; resources/tapwarden.svg is the same drawing for
// the desktop's menu and must be kept in step with it.
QIcon appIcon();
