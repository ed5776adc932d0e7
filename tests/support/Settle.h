#pragma once

#include <QTest>

// Lets anything that might still come for a finished press come: a late time-out, a stray
// resend, a last line. Used only to show that nothing more arrives; it never decides a pass by
// timing.
inline void settle() {
    QTest::qWait(100);
}
