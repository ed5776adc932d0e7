// HttpTransfer on the real libcurl, with the input as all the server says: its answers to each
// request on each connection the transfer opens (ScriptedServer.h), to one to four presses sent
// in turn on one transfer as the notifier sends them (from the read thread too, on the kept
// connection), one cancelled perhaps. Each input has a transfer of its own: what one leaves
// behind (a connection libcurl keeps, its count of resends) would make a run depend on the
// inputs before it. Each press ends with exactly one result; its body stays within what is
// kept; its outcome, read as the notifier reads it, has lines of plain text on one line of a
// bounded length and a kind that agrees with the status it is settled by, which is the status
// of the last answer libcurl read and never one it went past; a failure once the server has
// answered is not put on the address or on the program; every request carries the press's
// key, and the press's count of sends is what the server saw.
#include "FuzzInput.h"
#include "ScriptedServer.h"

#include "base/OutsideText.h"
#include "reactions/HttpTransfer.h"
#include "reactions/TransferOutcome.h"

#include <QFile>
#include <QTemporaryFile>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <poll.h>

namespace {

using Kind = NotificationOutcome::Kind;
using Result = HttpTransfer::Result;
using namespace std::chrono_literals;

// What HttpTransfer keeps of the body of an answer other than 200.
constexpr qsizetype maxErrorBodySize = 4096;
// A failure's sentence quotes at most 200 characters of an address and libcurl's detail (under
// 256 bytes); each escape takes at most six characters.
constexpr qsizetype maxLineLength = 4096;
// Far beyond any input's time: a press never waits for its deadline here.
constexpr auto pressDeadline = 20s;

const char* const addresses[] = {
    "http://127.0.0.1:8080/api/v1/usbserial/1",
    "http://127.0.0.1:8080/api/v1/usbserial/2",
    "http://quiz.example:8080/api/v1/usbserial/1",
    "https://127.0.0.1:8443/api/v1/usbserial/1",
};

ScriptedServer* server = nullptr; // the input's

// The one certificate authority an https transfer here trusts, its key thrown away: nothing the
// server shows is ever trusted, and loading it takes no time, where the system's take 100 ms.
constexpr char authority[] = R"(-----BEGIN CERTIFICATE-----
MIIBojCCAUmgAwIBAgIUNUP8t1VboHQF50XSnEepEfvVeGEwCgYIKoZIzj0EAwIw
JjEkMCIGA1UEAwwbVGFwd2FyZGVuIGZ1enppbmcgYXV0aG9yaXR5MCAXDTI2MTIy
ODE3MjUwNFoYDzIxMjYxMjA0MTcyNTA0WjAmMSQwIgYDVQQDDBtUYXB3YXJkZW4g
ZnV6emluZyBhdXRob3JpdHkwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATPJZD1
yQm9VHXDt1GA/e1aB9VlU+A53Kxy0GKwSd8/aLElVmYqo+ocYk134UZs9JqFHAb7
7nepV65qDG87PWBdo1MwUTAdBgNVHQ4EFgQUNxUgaAfok0Rjqrzl6a8wnBT0MYIw
HwYDVR0jBBgwFoAUNxUgaAfok0Rjqrzl6a8wnBT0MYIwDwYDVR0TAQH/BAUwAwEB
/zAKBggqhkjOPQQDAgNHADBEAiAQgzDGUa9SBF+K80E/xKKIoeEZmi7omEbvateF
ZPOCWwIgJEAl3NhitULfAEBngj05AVw2PTlIUKznKYr3zHkJ/JU=
-----END CERTIFICATE-----
)";

const QByteArray& authorityFile() {
    static QTemporaryFile file;
    if (!file.isOpen()) {
        FUZZ_CHECK(file.open() && file.write(authority) == qint64(sizeof authority - 1) &&
                   file.flush());
    }
    static const QByteArray name = QFile::encodeName(file.fileName());
    return name;
}

// A transfer of the input's own: what one leaves behind (a connection libcurl keeps, its count of
// resends) would make the next input's run depend on the inputs before it.
std::unique_ptr<HttpTransfer> newTransfer() {
    return std::make_unique<HttpTransfer>(authorityFile(), [](curl_sockaddr& address) {
        return server ? server->connect(address) : -1;
    });
}

qint64 steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The notifier's thread between presses: one look at the kept connection, as it watches it.
void idle(HttpTransfer& t) {
    std::vector<pollfd> fds;
    int timeoutMs = -1;
    t.waitSet(fds, timeoutMs, 100ms);
    ::poll(fds.data(), nfds_t(fds.size()), 0);
    t.drive(fds);
}

struct Run {
    Result result;
    bool aborted = false;
    ScriptedServer::Seen seen;
};

// One press, from its start (on the read thread when the kept connection allows) to its result,
// the server answering as it goes.
Run send(HttpTransfer& t, ScriptedServer& s, PressQueue::Job job, bool fromReadThread,
         bool cancelOnAnswer) {
    const quint64 ticket = job.ticket;
    if (fromReadThread && t.canSendAtOnce(job.url)) {
        PressQueue::Job again = job;
        const HttpTransfer::Start start = t.start(std::move(job), true);
        if (!start.started) {
            // Handed back to the notifier's thread, with what was written of it.
            FUZZ_CHECK(!t.busy());
            again.sends = start.sends;
            t.start(std::move(again), false);
        }
    } else {
        t.start(std::move(job), false);
    }
    std::vector<pollfd> curlFds;
    std::vector<pollfd> fds;
    for (;;) {
        s.serve();
        if (std::optional<Result> result = t.takeFinished()) {
            FUZZ_CHECK(result->ticket == ticket);
            return {std::move(*result), false, s.takeSeen()};
        }
        FUZZ_CHECK(t.busy());
        if (cancelOnAnswer && s.answerBegun()) {
            std::optional<Result> result = t.abort();
            FUZZ_CHECK(result && result->ticket == ticket);
            return {std::move(*result), true, s.takeSeen()};
        }
        curlFds.clear();
        int timeoutMs = -1;
        t.waitSet(curlFds, timeoutMs, 100ms);
        // A server that has said all it will, to a transfer that only waits for more, hangs up.
        const bool waitsToRead =
            timeoutMs != 0 && std::none_of(curlFds.begin(), curlFds.end(),
                                           [](const pollfd& p) { return p.events & POLLOUT; });
        if (waitsToRead && s.idle() && s.hangUpAll())
            continue;
        fds = curlFds;
        s.waitSet(fds);
        ::poll(fds.data(), nfds_t(fds.size()), timeoutMs < 0 ? 1000 : std::min(timeoutMs, 1000));
        for (size_t i = 0; i < curlFds.size(); ++i)
            curlFds[i].revents = fds[i].revents;
        t.drive(curlFds);
    }
}

void check(HttpTransfer& t, const Run& run, const Press& press) {
    const Result& r = run.result;
    const ScriptedServer::Seen& seen = run.seen;
    // Once, never again.
    FUZZ_CHECK(r.press.id == press.id);
    FUZZ_CHECK(!t.busy());
    FUZZ_CHECK(!t.takeFinished());

    const qsizetype keep = r.finalStatus == 200 ? HttpTransfer::maxBodySize : maxErrorBodySize;
    FUZZ_CHECK(r.body.size() <= keep, "%lld bytes kept, status %d", qlonglong(r.body.size()),
               r.finalStatus);
    if (r.finalStatus == 0)
        FUZZ_CHECK(r.body.isEmpty());
    if (r.cut)
        FUZZ_CHECK(r.body.size() == keep);

    // Each request carries the press's key; the sends counted are the requests the server read
    // before it answered, and never more than it read.
    for (const QByteArray& key : seen.keys)
        FUZZ_CHECK(key == press.key, "key %s for %s", key.constData(), press.key.constData());
    FUZZ_CHECK(seen.requestsWithoutOneKey == 0);
    FUZZ_CHECK(r.sends >= seen.requestsBeforeAnswer, "sends %d, %d requests before an answer",
               r.sends, seen.requestsBeforeAnswer);
    FUZZ_CHECK(r.sends <= seen.requests, "sends %d, %d requests", r.sends, seen.requests);
    if (run.aborted)
        return;

    const NotificationOutcome outcome = outcomeOf(r);
    // FUZZ_SHOW=1 tells what each press of the inputs given came to.
    static const bool show = qEnvironmentVariableIsSet("FUZZ_SHOW");
    if (show) {
        std::fprintf(stderr,
                     "press %llu: result %d, status %d (libcurl's last %ld), %lld bytes%s, "
                     "sends %d; server: %d requests (%d before an answer), %d connections, "
                     "%d hang-ups%s; libcurl's detail: %s\n",
                     qulonglong(press.id), r.code.value_or(-1), r.finalStatus, r.lastStatus,
                     qlonglong(r.body.size()), r.cut ? " (cut)" : "", r.sends, seen.requests,
                     seen.requestsBeforeAnswer, seen.connections, seen.hangUps,
                     seen.wentOnAfterAnswer ? ", went on after an answer" : "",
                     qPrintable(r.detail));
        for (const LogLine& line : outcome.lines)
            std::fprintf(stderr, "  %s\n", qPrintable(line.message));
    }
    FUZZ_CHECK(!outcome.lines.isEmpty());
    for (const LogLine& line : outcome.lines) {
        FUZZ_CHECK(line.message.startsWith(QLatin1String("-> ")), "%s", qPrintable(line.message));
        FUZZ_CHECK(plainText(line.message) == line.message, "%s", qPrintable(line.message));
        FUZZ_CHECK(line.message.size() <= maxLineLength, "%lld", qlonglong(line.message.size()));
    }
    FUZZ_CHECK(outcome.sends == r.sends);

    const std::optional<int>& code = r.code;
    const QString first = outcome.lines.first().message;
    // The kind the status calls for.
    if (r.finalStatus != 0 && r.finalStatus != 200) {
        FUZZ_CHECK(outcome.kind == Kind::serverError);
        FUZZ_CHECK(first ==
                       QStringLiteral("-> Server error: HTTP ") + QString::number(r.finalStatus),
                   "%s", qPrintable(first));
    } else if (outcome.kind == Kind::notified) {
        FUZZ_CHECK(r.finalStatus == 200 && r.lastStatus == 200);
    } else {
        FUZZ_CHECK(outcome.kind == Kind::failed);
        FUZZ_CHECK(first.startsWith(QLatin1String("-> Fetch failed: ")), "%s", qPrintable(first));
    }
    // The status settled by is the last answer's libcurl read: only a connection closed inside
    // the headers ends an answer with none.
    if (code && *code == CURLE_OK)
        FUZZ_CHECK(r.finalStatus == r.lastStatus || (r.finalStatus == 0 && seen.hangUps > 0),
                   "status %d, libcurl's last %ld", r.finalStatus, r.lastStatus);
    // An answer libcurl went past, to a request or a connection after it, is not the one that
    // counts when what followed failed.
    if (code && *code != CURLE_OK && seen.wentOnAfterAnswer)
        FUZZ_CHECK(r.finalStatus == 0, "status %d, libcurl's last %ld, libcurl's result %d",
                   r.finalStatus, r.lastStatus, *code);
    // A failure once the server began to answer (or to set up TLS), where libcurl went no
    // further, is the answer's: the address, the program and the connection made are not to
    // blame.
    if (outcome.kind == Kind::failed && seen.answerBegun && !seen.wentOnAfterAnswer)
        for (const char* elsewhere :
             {"The address is not", "A libcurl function", "Server not found", "Connection refused",
              "Could not connect", "Proxy not found"})
            FUZZ_CHECK(!first.contains(QLatin1String(elsewhere)), "%s", qPrintable(first));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t flags = data[0];
    const int presses = 1 + (flags & 3);
    const bool hangUpOnRequest = flags & 4;
    const bool fromReadThread = flags & 8;
    const int firstAddress = (flags >> 4) & 3;
    const bool alternate = flags & 64;
    const bool cancelLast = flags & 128;

    ScriptedServer s(inputBytes(data + 2, size - 2), hangUpOnRequest);
    server = &s;
    const std::unique_ptr<HttpTransfer> transfer = newTransfer();
    HttpTransfer& t = *transfer;
    for (int i = 0; i < presses; ++i) {
        Press press;
        press.id = quint64(i + 1);
        press.character = QStringLiteral("1");
        press.port = QStringLiteral("/dev/ttyUSB0");
        press.readAtNs = steadyNs();
        // Keys of other lengths from one press to the next: each is written over the last.
        press.key = QByteArray(1 + (data[1] + 7 * i) % 24, char('a' + i)) + '-' +
                    QByteArray::number(press.id);
        PressQueue::Job job;
        job.ticket = press.id;
        job.press = press;
        job.url = addresses[(firstAddress + (alternate ? i : 0)) % 4];
        job.deadlineNs = press.readAtNs + std::chrono::nanoseconds(pressDeadline).count();
        const Run run =
            send(t, s, std::move(job), fromReadThread && i > 0, cancelLast && i == presses - 1);
        check(t, run, press);
        idle(t);
    }
    server = nullptr;
    return 0;
}
