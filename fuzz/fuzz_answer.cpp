// The game server's answer, read as a press's outcome: any status, any body, whole or cut. Every
// line it gives is plain text on one line, of a bounded length, and the outcome is the one the
// status calls for.
#include "FuzzInput.h"

#include "base/OutsideText.h"
#include "reactions/ServerAnswer.h"

namespace {

bool isPlain(const QString& text) {
    return plainText(text) == text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    // Statuses 100..999, as libcurl would report them, 200 often.
    const int status = data[0] < 64 ? 200 : 100 + (data[0] << 8 | data[1]) % 900;
    const bool cut = data[2] & 1;
    const QByteArray body = inputBytes(data + 3, size - 3);

    NotificationOutcome outcome;
    answer::settle(outcome, status, body, cut);

    FUZZ_CHECK(!outcome.lines.isEmpty() && outcome.lines.size() <= 2);
    for (const LogLine& line : outcome.lines) {
        FUZZ_CHECK(line.message.startsWith(QStringLiteral("-> ")));
        FUZZ_CHECK(isPlain(line.message), "%s", qPrintable(line.message));
        // A shown text is cut at 200 characters, a name at 300; each escape takes at most six.
        FUZZ_CHECK(line.message.size() <= 100 + 6 * maxPlayerNameLength);
    }
    if (status == 200) {
        FUZZ_CHECK(outcome.kind == NotificationOutcome::Kind::notified);
        FUZZ_CHECK(outcome.lines.size() == 1);
        FUZZ_CHECK(isPlain(outcome.player));
        FUZZ_CHECK(outcome.player.size() <= 6 * maxPlayerNameLength + 1);
        if (outcome.clients >= 0)
            FUZZ_CHECK(outcome.lines[0].message == QStringLiteral("-> Server notified: player ") +
                                                       outcome.player + QStringLiteral(" (") +
                                                       QString::number(outcome.clients) +
                                                       QStringLiteral(" SSE clients)"));
    } else {
        FUZZ_CHECK(outcome.kind == NotificationOutcome::Kind::serverError);
        FUZZ_CHECK(outcome.httpStatus == status);
        FUZZ_CHECK(outcome.lines[0].message ==
                   QStringLiteral("-> Server error: HTTP ") + QString::number(status));
    }
    return 0;
}
