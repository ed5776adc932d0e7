#include "reactions/TransferOutcome.h"

#include "reactions/FailureText.h"
#include "reactions/PressQueue.h"
#include "reactions/ServerAnswer.h"

namespace {

using Kind = NotificationOutcome::Kind;
using Result = HttpTransfer::Result;

LogLine fetchFailed(const QString& description) {
    return {QStringLiteral("-> Fetch failed: ") + description, LogEntryType::error};
}

// Where a failed transfer had gone, for its sentence to point at the proxy, the server or the
// address a redirect led to.
FailureContext failureContext(const Result& transfer) {
    FailureContext context;
    // libcurl uses the proxy set for the first address for a redirect's too, unless no_proxy
    // names the new host.
    if (proxyUsedFor(transfer.proxy, transfer.noProxy, transfer.lastUrl)) {
        context.proxy = QString::fromUtf8(transfer.proxy);
        context.proxyVariable = QString::fromUtf8(transfer.proxyVariable);
    }
    if (transfer.redirected)
        context.redirectTarget = QString::fromUtf8(transfer.lastUrl);
    context.readingAnswer = transfer.sends > 0 && transfer.finalStatus == 0;
    return context;
}

} // namespace

NotificationOutcome outcomeOf(const Result& transfer) {
    NotificationOutcome outcome = PressQueue::outcomeFor(transfer.press);
    outcome.httpStatus = int(transfer.lastStatus);
    outcome.sends = transfer.sends;
    const std::optional<int>& code = transfer.code;
    if (transfer.finalStatus != 0 && transfer.finalStatus != 200) {
        // Settled by its status, whatever became of its body.
        answer::settle(outcome, transfer.finalStatus, transfer.body,
                       transfer.cut || !code || *code != CURLE_OK);
    } else if (code && *code == CURLE_OK && transfer.finalStatus == 0) {
        // libcurl takes a connection closed inside the headers for the end of them.
        outcome.lines.append(fetchFailed(fetchFailureText(CURLE_PARTIAL_FILE, {}, 0)));
    } else if (code && (*code == CURLE_OK || (*code == CURLE_WRITE_ERROR && transfer.cut))) {
        answer::settle(outcome, 200, transfer.body, transfer.cut);
    } else {
        outcome.kind = Kind::failed;
        outcome.lines.append(
            fetchFailed(fetchFailureText(code.value_or(CURLE_ABORTED_BY_CALLBACK), transfer.detail,
                                         transfer.osErrno, failureContext(transfer))));
    }
    if (transfer.sends > 1)
        outcome.lines.append(
            {QStringLiteral("-> Sent again on a new connection: the server had closed the kept "
                            "one without answering"),
             LogEntryType::info});
    return outcome;
}
