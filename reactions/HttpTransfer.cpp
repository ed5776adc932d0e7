#include "reactions/HttpTransfer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = HttpTransfer::Clock;

constexpr long maxRedirects = 5;
// Setting up a connection may take this long at most, well inside a press's deadline, so that
// an address that swallows the handshake still leaves time for a second try.
constexpr auto connectLimit = std::chrono::seconds(10);
// A kept connection idle longer than this may be closed by libcurl (after 118 s) rather than
// reused, so a press is not sent on it from the read thread.
constexpr auto keptConnectionAge = std::chrono::seconds(100);
// How long libcurl keeps the certificate authorities it has loaded: once a day, not once per
// connection.
constexpr long certificateCacheSeconds = 24 * 60 * 60;
constexpr char keyHeaderName[] = "Idempotency-Key: ";

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "https://host:port" of a fully encoded URL.
QByteArray originOf(const QByteArray& url) {
    const qsizetype scheme = url.indexOf("://");
    if (scheme < 0)
        return {};
    const qsizetype path = url.indexOf('/', scheme + 3);
    return path < 0 ? url : url.left(path);
}

} // namespace

template <typename T> void HttpTransfer::set(CURLoption option, const char* name, T value) {
    if (curl_easy_setopt(m_easy, option, value) != CURLE_OK && m_noteMissing)
        m_missing << QString::fromLatin1(name);
}

template <typename T> void HttpTransfer::setMulti(CURLMoption option, const char* name, T value) {
    if (curl_multi_setopt(m_multi, option, value) != CURLM_OK)
        m_missing << QString::fromLatin1(name);
}

#define SET(option, value) set(option, #option, value)
#define SET_MULTI(option, value) setMulti(option, #option, value)

HttpTransfer::HttpTransfer(const QByteArray& certificateAuthorities, Connector connector)
    : m_caBundle(certificateAuthorities), m_connector(std::move(connector)),
      m_connectToText("::127.0.0.1:"),
      m_proxies(m_connector ? ProxySettings() : ProxySettings::fromEnvironment()) {
    initialiseCurlOnce();
    m_multi = curl_multi_init();
    SET_MULTI(CURLMOPT_SOCKETFUNCTION, &HttpTransfer::onSocket);
    SET_MULTI(CURLMOPT_SOCKETDATA, this);
    SET_MULTI(CURLMOPT_TIMERFUNCTION, &HttpTransfer::onTimer);
    SET_MULTI(CURLMOPT_TIMERDATA, this);
    m_sockets.reserve(4);
    m_parsedUrl = curl_url();
    m_keyHeaderText = keyHeaderName;

    // One handle for every request: it also keeps the TLS session for the next connection.
    m_easy = curl_easy_init();
    setOptions();
    m_noteMissing = false;

    if (!m_missing.isEmpty()) {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        m_problem =
            QStringLiteral("This libcurl (%1) lacks %2: presses are reported, but Tapwarden needs "
                           "libcurl 7.87 or later to do all it should with the server")
                .arg(QString::fromLatin1(info ? info->version : "unknown"), m_missing.join(u", "));
    }
}

void HttpTransfer::setOptions() {
    SET(CURLOPT_HTTPGET, 1L);
    SET(CURLOPT_NOSIGNAL, 1L);
    // Quitting must not wait for a name lookup that hangs.
    SET(CURLOPT_QUICK_EXIT, 1L);
    SET(CURLOPT_PROTOCOLS_STR, "http,https");
    SET(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    SET(CURLOPT_FOLLOWLOCATION, 1L);
    SET(CURLOPT_MAXREDIRS, maxRedirects);
    // The path goes out as it was written.
    SET(CURLOPT_PATH_AS_IS, 1L);
    SET(CURLOPT_SSL_VERIFYPEER, 1L);
    SET(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_caBundle.isEmpty())
        SET(CURLOPT_CAINFO, m_caBundle.constData());
    // The authorities are loaded once and kept (libcurl keeps them only when they come from a
    // file alone, not also from a directory, which Debian's libcurl adds by default).
    SET(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    SET(CURLOPT_CA_CACHE_TIMEOUT, certificateCacheSeconds);
    SET(CURLOPT_ERRORBUFFER, m_errorBuffer);
    SET(CURLOPT_WRITEFUNCTION, &HttpTransfer::onBody);
    SET(CURLOPT_WRITEDATA, this);
    SET(CURLOPT_HEADERFUNCTION, &HttpTransfer::onHeader);
    SET(CURLOPT_HEADERDATA, this);
    // A proxy's answer to CONNECT is none of the server's: its head, before the request goes
    // out, would count as an answer begun, and the request as never sent.
    SET(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Each time the request is about to go out on a connection: a resend shows here.
    SET(CURLOPT_PREREQFUNCTION, &HttpTransfer::onPrereq);
    SET(CURLOPT_PREREQDATA, this);
    // Sockets are opened and closed here, so a new connection can be refused where it may not
    // be set up, and the kept one is known to be open.
    SET(CURLOPT_OPENSOCKETFUNCTION, &HttpTransfer::onOpenSocket);
    SET(CURLOPT_OPENSOCKETDATA, this);
    SET(CURLOPT_CLOSESOCKETFUNCTION, &HttpTransfer::onCloseSocket);
    SET(CURLOPT_CLOSESOCKETDATA, this);
    if (m_connector) {
        // No name is looked up, whatever the address: each connection is the connector's.
        m_connectTo = {m_connectToText.data(), nullptr};
        SET(CURLOPT_CONNECT_TO, &m_connectTo);
    }
    // libcurl 7.88 looks a host up in its DNS cache first, and only for a name it does not hold,
    // or holds for longer than its 60 s, does it start a lookup (its resolver's thread, or
    // getaddrinfo() itself). That start comes through here, so the read thread can refuse it as
    // it refuses a new socket, and the press is looked up and sent from the notifier's thread.
    // Addresses pinned with CURLOPT_RESOLVE would never be looked up again, however the server
    // moves; a longer cache time would only make the lookup on the read thread rarer.
    SET(CURLOPT_RESOLVER_START_FUNCTION, &HttpTransfer::onResolverStart);
    SET(CURLOPT_RESOLVER_START_DATA, this);
    SET(CURLOPT_MAXAGE_CONN, 118L);
    // No time limit of libcurl's for the whole transfer: the press's deadline is kept here, which
    // costs nothing per press (see Current::deadline), and onPrereq() sends nothing past it.
    SET(CURLOPT_CONNECTTIMEOUT_MS, long(std::chrono::milliseconds(connectLimit).count()));
    m_keyHeader = {m_keyHeaderText.data(), nullptr};
    SET(CURLOPT_HTTPHEADER, &m_keyHeader);
    m_urlSet.clear();
}

#undef SET
#undef SET_MULTI

HttpTransfer::~HttpTransfer() {
    if (m_current)
        curl_multi_remove_handle(m_multi, m_easy);
    curl_easy_cleanup(m_easy);
    curl_multi_cleanup(m_multi);
    curl_url_cleanup(m_parsedUrl);
}

void HttpTransfer::resetUnless(bool answeredFirstTime) {
    // A press answered on its first request, as most are, has counted no resend.
    m_resetDue = m_resetDue || !answeredFirstTime;
    resetIfDue();
}

void HttpTransfer::resetIfDue() {
    if (!m_resetDue)
        return;
    m_resetDue = false;
    // It keeps the connections, the TLS sessions and the certificate cache: they are the multi
    // handle's, or outside the options.
    curl_easy_reset(m_easy);
    setOptions();
}

bool HttpTransfer::canSendAtOnce(const QByteArray& url) const {
    // Of the kept connection's origin: it starts the address and ends where its path begins.
    const qsizetype origin = m_keptOrigin.size();
    if (m_current || m_keptSocket < 0 || origin == 0 || !url.startsWith(m_keptOrigin) ||
        (url.size() > origin && url.at(origin) != '/') ||
        Clock::now() - m_keptSince > keptConnectionAge)
        return false;
    // Anything to read on an idle connection, its end included, is for libcurl to deal with.
    pollfd idle{m_keptSocket, POLLIN | POLLRDHUP, 0};
    return ::poll(&idle, 1, 0) == 0;
}

void HttpTransfer::setUrl(const QByteArray& url) {
    // Set again only when it changes: presses mostly repeat the address of the one before.
    if (url == m_urlSet)
        return;
    m_urlSet = url;
    curl_easy_setopt(m_easy, CURLOPT_URL, m_urlSet.constData());
    // Parsed here once, with the flags libcurl would use, so that libcurl does not parse it and
    // put it together again for every press; one it cannot parse is left to libcurl, which says
    // why.
    const bool parsed =
        curl_url_set(m_parsedUrl, CURLUPART_URL, m_urlSet.constData(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK;
    curl_easy_setopt(m_easy, CURLOPT_CURLU, parsed ? m_parsedUrl : nullptr);
    // An empty proxy also keeps libcurl from reading the environment; with it, a no-proxy list
    // of "*" spares libcurl the reading of the list for every press.
    const QByteArray& proxy = proxyFor(m_urlSet);
    curl_easy_setopt(m_easy, CURLOPT_PROXY, proxy.constData());
    curl_easy_setopt(m_easy, CURLOPT_NOPROXY,
                     proxy.isEmpty() ? "*" : m_proxies.noProxy.constData());
}

void HttpTransfer::setKey(const QByteArray& key) {
    // The same key on any resend, so that the server can tell a repeat from a press. The text
    // is written over the last press's; its room grows only for a longer key.
    const qsizetype name = qsizetype(sizeof keyHeaderName) - 1;
    if (m_keyHeaderText.size() != name + key.size()) {
        m_keyHeaderText.resize(name + key.size());
        m_keyHeader.data = m_keyHeaderText.data();
    }
    std::memcpy(m_keyHeaderText.data() + name, key.constData(), size_t(key.size()));
}

HttpTransfer::Start HttpTransfer::start(PressQueue::Job job, bool keptConnectionOnly) {
    resetIfDue();
    m_current = Current{}; // not emplace(): clang 14 cannot see it default-constructible here
    Current& c = *m_current;
    c.result.ticket = job.ticket;
    c.result.press = std::move(job.press);
    c.result.sends = job.sends;
    c.deadline = Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(job.deadlineNs)));
    m_errorBuffer[0] = '\0';
    setUrl(job.url);
    setKey(c.result.press.key);

    m_keptOnly = keptConnectionOnly;
    m_refused = false;
    m_paused = false;
    m_pausedSocket = m_keptSocket;
    // Over HTTP/2 the request's frames may wait for the pause to end: such a transfer is left to
    // go on as libcurl takes it.
    m_pauseAfterSend = keptConnectionOnly && m_keptHttp1;
    m_keptSocket = -1; // in use, or gone
    curl_multi_add_handle(m_multi, m_easy);
    int running = 0;
    // Runs the transfer as far as it goes without waiting: on a connection kept alive, the
    // request is on the wire when this returns.
    curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
    m_keptOnly = false;
    m_pauseAfterSend = false;
    if (!m_refused)
        return {true, 0};
    // A new connection, or a name lookup, was refused here: the kept connection was gone, or
    // died under the request, which libcurl would send again on a new one. Ended here, the press
    // goes to the notifier's thread, with the request counted if it was written.
    long written = 0;
    curl_easy_getinfo(m_easy, CURLINFO_REQUEST_SIZE, &written);
    const int sends = written > 0 ? c.result.sends : job.sends;
    m_resetDue = c.requests > 0;
    m_current.reset();
    m_paused = false;
    curl_multi_remove_handle(m_multi, m_easy);
    return {false, sends};
}

const QByteArray& HttpTransfer::proxyFor(const QByteArray& url) {
    // Decided once per prefix: the presses of both buttons share it.
    const QByteArray prefix = url.left(url.lastIndexOf('/'));
    if (prefix != m_proxyDecidedFor) {
        m_proxyDecided = m_proxies.proxyFor(url);
        m_proxyVariable = m_proxies.variableFor(url);
        m_proxyDecidedFor = prefix;
    }
    return m_proxyDecided;
}

void HttpTransfer::waitSet(std::vector<pollfd>& fds, int& timeoutMs,
                           std::chrono::milliseconds idleLimit) {
    resume();
    for (const auto& [fd, what] : m_sockets) {
        short events = 0;
        if (what & CURL_POLL_IN)
            events |= POLLIN;
        if (what & CURL_POLL_OUT)
            events |= POLLOUT;
        fds.push_back({fd, events, 0});
    }
    const auto now = Clock::now();
    const auto waitUntil = [&](Clock::time_point deadline) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        const int wait = int(std::max<qint64>(0, ms.count()));
        timeoutMs = timeoutMs < 0 ? wait : std::min(timeoutMs, wait);
    };
    if (m_timer)
        waitUntil(*m_timer);
    if (m_current && m_current->result.finalStatus != 0 && m_current->result.finalStatus != 200)
        waitUntil(m_current->errorBodyDeadline);
    if (m_current)
        waitUntil(m_current->deadline);
    m_watchedIdle = -1;
    if (!m_current && m_keptSocket >= 0 && !watches(m_keptSocket)) {
        // Its answer, should a request go out on it from another thread, wakes this one; and
        // this one wakes by itself before the time-outs libcurl then sets: the press's deadline
        // from a read later than now, and a connect time-out that libcurl starts even for a
        // request on a kept connection.
        fds.push_back({m_keptSocket, POLLIN | POLLRDHUP, 0});
        m_watchedIdle = m_keptSocket;
        waitUntil(now + std::min<Clock::duration>(idleLimit, connectLimit));
    }
    m_waitsUntil =
        timeoutMs < 0 ? Clock::time_point::max() : now + std::chrono::milliseconds(timeoutMs);
}

bool HttpTransfer::watchedAsItIs() const {
    if (m_watchedIdle < 0 || (m_timer && *m_timer < m_waitsUntil))
        return false;
    // Paused, libcurl waits for nothing: the idle watch of its connection sees the answer come.
    if (m_paused)
        return m_sockets.empty() && m_pausedSocket == m_watchedIdle;
    if (m_sockets.size() != 1)
        return false;
    const auto& [fd, what] = m_sockets.front();
    return fd == m_watchedIdle && what == CURL_POLL_IN;
}

void HttpTransfer::resume() {
    if (!m_paused)
        return;
    m_paused = false;
    if (m_current)
        curl_easy_pause(m_easy, CURLPAUSE_CONT);
}

void HttpTransfer::drive(const std::vector<pollfd>& fds) {
    resume();
    int running = 0;
    for (const pollfd& p : fds) {
        if (p.revents == 0)
            continue;
        if (!watches(p.fd)) {
            // The kept connection spoke or closed while idle: it is libcurl's to sort out on the
            // next request, and no longer one to send on at once, nor to watch.
            if (p.fd == m_watchedIdle && p.fd == m_keptSocket && !m_current)
                m_keptSocket = -1;
            continue;
        }
        int flags = 0;
        if (p.revents & (POLLIN | POLLHUP))
            flags |= CURL_CSELECT_IN;
        if (p.revents & POLLOUT)
            flags |= CURL_CSELECT_OUT;
        if (p.revents & (POLLERR | POLLNVAL))
            flags |= CURL_CSELECT_ERR;
        curl_multi_socket_action(m_multi, p.fd, flags, &running);
    }
    if (m_timer && Clock::now() >= *m_timer) {
        m_timer.reset();
        curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
}

std::optional<HttpTransfer::Result> HttpTransfer::takeFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg == CURLMSG_DONE && m_current)
            return finish(int(message->data.result));
    }
    if (m_current && m_current->result.finalStatus != 0 && m_current->result.finalStatus != 200 &&
        Clock::now() >= m_current->errorBodyDeadline)
        return finish(std::nullopt); // settled by its status, whatever became of its body
    if (m_current && Clock::now() >= m_current->deadline)
        return finish(CURLE_OPERATION_TIMEDOUT);
    return std::nullopt;
}

HttpTransfer::Result HttpTransfer::finish(std::optional<int> code) {
    if (code && *code == CURLE_ABORTED_BY_CALLBACK && m_current->pastDeadline)
        code = CURLE_OPERATION_TIMEDOUT;
    const bool answeredFirstTime = code && *code == CURLE_OK && m_current->requests == 1;
    Result result = std::move(m_current->result);
    m_current.reset();
    m_paused = false;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &result.lastStatus);
    long osErrno = 0;
    curl_easy_getinfo(m_easy, CURLINFO_OS_ERRNO, &osErrno);
    result.osErrno = int(osErrno);
    long redirects = 0;
    curl_easy_getinfo(m_easy, CURLINFO_REDIRECT_COUNT, &redirects);
    result.redirected = redirects > 0;
    result.detail = QString::fromUtf8(m_errorBuffer).trimmed();
    result.code = code;
    // Where it went, for a failure's sentence; whether the proxy was used is made out later.
    if (code && *code != CURLE_OK) {
        char* last = nullptr;
        curl_easy_getinfo(m_easy, CURLINFO_EFFECTIVE_URL, &last);
        result.lastUrl = last ? QByteArray(last) : m_urlSet;
        result.proxy = m_proxyDecided;
        result.proxyVariable = m_proxyVariable;
        result.noProxy = m_proxies.noProxy;
    }
    if (code && *code == CURLE_OK) {
        // The connection stays for the next press, if libcurl keeps it.
        curl_socket_t socket = CURL_SOCKET_BAD;
        curl_easy_getinfo(m_easy, CURLINFO_ACTIVESOCKET, &socket);
        char* effective = nullptr;
        curl_easy_getinfo(m_easy, CURLINFO_EFFECTIVE_URL, &effective);
        // Only a socket still open: one closed at the end of the answer may have its number
        // taken by another file already.
        if (socket != CURL_SOCKET_BAD && effective && m_open.count(socket)) {
            m_keptSocket = socket;
            m_keptOrigin = originOf(QByteArray(effective));
            m_keptSince = Clock::now();
            long version = 0;
            curl_easy_getinfo(m_easy, CURLINFO_HTTP_VERSION, &version);
            m_keptHttp1 = version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1;
        }
    }
    curl_multi_remove_handle(m_multi, m_easy);
    resetUnless(answeredFirstTime);
    return result;
}

std::optional<HttpTransfer::Result> HttpTransfer::abort() {
    if (!m_current) {
        resetIfDue();
        return std::nullopt;
    }
    Result result = std::move(m_current->result);
    m_current.reset();
    m_paused = false;
    curl_multi_remove_handle(m_multi, m_easy);
    resetUnless(false);
    return result;
}
