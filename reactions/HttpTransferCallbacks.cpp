// libcurl's callbacks of the notifier's transfer: they run inside its calls, under the
// notifier's curl lock, and decide what an answer is as it comes (its status, a redirect
// followed, what of its body is kept) and what the read thread may not do (open a connection,
// look a name up).

#include "reactions/HttpTransfer.h"

#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = HttpTransfer::Clock;

// What is kept of the body of an answer other than 200: enough for the server's own reason.
constexpr qsizetype maxErrorBodySize = 4096;
// How long the body of such an answer may take once its headers are in; the press behind it
// should not wait for a slow error page.
constexpr auto errorBodyGrace = std::chrono::milliseconds(500);

} // namespace

bool HttpTransfer::watches(curl_socket_t fd) const {
    return std::any_of(m_sockets.begin(), m_sockets.end(),
                       [fd](const auto& socket) { return socket.first == fd; });
}

int HttpTransfer::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* d = static_cast<HttpTransfer*>(self);
    auto& sockets = d->m_sockets;
    const auto it = std::find_if(sockets.begin(), sockets.end(),
                                 [fd](const auto& socket) { return socket.first == fd; });
    if (what == CURL_POLL_REMOVE) {
        if (it != sockets.end())
            sockets.erase(it);
    } else if (it != sockets.end()) {
        it->second = what;
    } else {
        sockets.emplace_back(fd, what);
    }
    return 0;
}

int HttpTransfer::onTimer(CURLM*, long timeoutMs, void* self) {
    auto* d = static_cast<HttpTransfer*>(self);
    if (timeoutMs < 0)
        d->m_timer.reset();
    else
        d->m_timer = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
}

int HttpTransfer::onPrereq(void* self, char*, char*, int, int) {
    auto* d = static_cast<HttpTransfer*>(self);
    if (!d->m_current)
        return CURL_PREREQFUNC_OK;
    Current& c = *d->m_current;
    // Never sent past the press's deadline, not even again.
    if (Clock::now() >= c.deadline) {
        c.pastDeadline = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++c.requests;
    // From the read thread the request goes out and the transfer stops there: reading and parsing
    // its answer, whatever its size, is the notifier thread's, which takes the transfer on from
    // here (resume()). A kept connection that dies after the request is then found dead there
    // too, where the request can be sent again on a new one.
    if (d->m_pauseAfterSend && !d->m_paused) {
        d->m_paused = true;
        curl_easy_pause(d->m_easy, CURLPAUSE_ALL);
    }
    // A request after an answer has begun is a redirect's, a new request; one before is the same
    // request again.
    if (!c.answerBegun)
        ++c.result.sends;
    c.answerBegun = false;
    c.reading = Current::Reading::statusLine;
    return CURL_PREREQFUNC_OK;
}

int HttpTransfer::onResolverStart(void*, void*, void* self) {
    auto* d = static_cast<HttpTransfer*>(self);
    if (!d->m_keptOnly)
        return 0;
    // The lookup is the notifier thread's work, as connection set-up is.
    d->m_refused = true;
    return 1;
}

curl_socket_t HttpTransfer::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* d = static_cast<HttpTransfer*>(self);
    if (d->m_keptOnly) {
        // Connection set-up is the notifier thread's work; nothing has been sent yet.
        d->m_refused = true;
        return CURL_SOCKET_BAD;
    }
    const int fd = d->m_connector ? d->m_connector(*address)
                                  : ::socket(address->family, address->socktype | SOCK_CLOEXEC,
                                             address->protocol);
    if (fd >= 0)
        d->m_open.insert(fd);
    return fd;
}

int HttpTransfer::onCloseSocket(void* self, curl_socket_t fd) {
    auto* d = static_cast<HttpTransfer*>(self);
    if (fd == d->m_keptSocket)
        d->m_keptSocket = -1;
    d->m_open.erase(fd);
    return ::close(fd);
}

size_t HttpTransfer::onHeader(char* data, size_t size, size_t count, void* self) {
    auto* d = static_cast<HttpTransfer*>(self);
    const size_t length = size * count;
    if (!d->m_current)
        return length;
    Current& c = *d->m_current;
    using Reading = Current::Reading;
    // The head is read as libcurl reads it, which decides what is followed: its first line is
    // the status line, and a line that starts with CR or LF ends it, whatever follows.
    switch (c.reading) {
    case Reading::past:
        return length; // a trailer
    case Reading::statusLine:
        c.reading = Reading::head;
        c.answerBegun = true;
        c.sawLocation = false;
        return length;
    case Reading::head:
        break;
    }
    if (length > 0 && data[0] != '\r' && data[0] != '\n') {
        // libcurl goes where the first "Location:" line with a value says, of any case, as the
        // line comes: a line that starts with a blank belongs to the header before it.
        const QByteArray line = QByteArray::fromRawData(data, qsizetype(length));
        if (line.size() > 9 && qstrnicmp(data, "location:", 9) == 0 &&
            !line.sliced(9).trimmed().isEmpty())
            c.sawLocation = true;
        return length;
    }
    long status = 0;
    curl_easy_getinfo(d->m_easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
        c.reading = Reading::statusLine; // a 1xx: the answer follows
        return length;
    }
    c.reading = Reading::past;
    if (status >= 300 && status < 400 && c.sawLocation) {
        // Followed, its body skipped.
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)
            return length;
        // libcurl would follow any other 3xx with a Location too, 304 and 305 included; here it
        // is the answer, and libcurl is stopped before it goes anywhere.
        c.result.finalStatus = int(status);
        return 0;
    }
    c.result.finalStatus = int(status);
    c.errorBodyDeadline = Clock::now() + errorBodyGrace;
    return length;
}

size_t HttpTransfer::onBody(char* data, size_t size, size_t count, void* self) {
    auto* d = static_cast<HttpTransfer*>(self);
    const size_t length = size * count;
    if (!d->m_current)
        return 0;
    Result& t = d->m_current->result;
    if (t.finalStatus == 0)
        return length; // the body of an answer that sends us elsewhere
    const qsizetype keep = t.finalStatus == 200 ? maxBodySize : maxErrorBodySize;
    const qsizetype room = keep - t.body.size();
    if (qsizetype(length) > room) {
        // However it would end, it is no longer an answer to read whole.
        t.body.append(data, std::max<qsizetype>(0, room));
        t.cut = true;
        return 0;
    }
    t.body.append(data, qsizetype(length));
    return length;
}
