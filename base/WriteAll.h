#pragma once

#include <QByteArrayView>

// Writes `bytes` to `fd` whole: again after a short write or an interrupted one. Returns how
// many went; fewer than all when the descriptor failed (errno says why) or took no more
// (errno ENOSPC).
qsizetype writeAll(int fd, QByteArrayView bytes);
