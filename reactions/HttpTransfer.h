#pragma once

#include "reactions/NotifierLimits.h"
#include "reactions/PressQueue.h"
#include "reactions/ProxyRules.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <poll.h>

// The libcurl side of the notifier: one request at a time on a connection kept alive between
// them, driven by whoever holds the notifier's curl lock (its own thread; the read thread only
// for a press it may send on the kept connection at once). It never parses an answer: it hands
// back what came, to be read outside the lock.
class HttpTransfer {
public:
    using Clock = std::chrono::steady_clock;

    // What one press's transfer came to.
    struct Result {
        quint64 ticket = 0;
        Press press;
        // libcurl's result; none when the body of an error answer took too long and was let go.
        std::optional<int> code;
        int finalStatus = 0; // of the answer that counts, once its headers were in; 0: none
        long lastStatus = 0; // of the last answer libcurl saw
        QByteArray body;
        bool cut = false; // the body went past what is kept, and was let go
        int sends = 0;    // times the press's request was written to a connection
        QString detail;   // libcurl's error detail
        int osErrno = 0;
        bool redirected = false; // it failed after following a redirect of the server's
        // Where it had gone, for the sentence of a failure (FailureText), read outside the
        // lock: the address it went to last, the proxy set for it (empty: none) with the
        // variable that named it, and the no_proxy list libcurl had.
        QByteArray lastUrl;
        QByteArray proxy;
        QByteArray proxyVariable;
        QByteArray noProxy;
    };

    static constexpr qsizetype maxBodySize = notifier::maxBodySize;

    // Opens the socket of each connection, for the fuzzers: it may change `address`, for libcurl
    // to connect to a server of their own in the process instead, or refuse the connection with
    // -1. With one, libcurl looks up no name (every host is taken to be 127.0.0.1, and given to
    // the connector) and uses no proxy, so no address outside the process is ever reached.
    // Empty, as the program has it: a socket for the address itself.
    using Connector = std::function<int(curl_sockaddr& address)>;

    // `certificateAuthorities`: a PEM file of the authorities to trust; empty: the system's.
    explicit HttpTransfer(const QByteArray& certificateAuthorities = {}, Connector connector = {});
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // What this libcurl cannot do of what is asked of it, one sentence; empty when all is well.
    const QString& problem() const { return m_problem; }

    bool busy() const { return m_current.has_value(); }
    // A request to `url` can go out now on the connection kept from the last one, with nothing
    // to set up and nothing to read first.
    bool canSendAtOnce(const QByteArray& url) const;

    struct Start {
        bool started = false;
        // When not started: the times the press's request was written all the same, to a kept
        // connection that died under it.
        int sends = 0;
    };
    // Starts `job`. With `keptConnectionOnly`, a transfer that needs a new connection or a name
    // lookup is not started, or not carried on: the caller leaves it to the notifier's thread,
    // with what was written of it so far.
    Start start(PressQueue::Job job, bool keptConnectionOnly);

    // The sockets to wait for and how long to wait at most (-1: no limit), for the notifier's
    // thread. The kept connection is watched while idle too, for at most `idleLimit`: a request
    // that another thread then sends on it is seen without a wake (watchedAsItIs()).
    void waitSet(std::vector<pollfd>& fds, int& timeoutMs, std::chrono::milliseconds idleLimit);
    // After the wait: `fds` as waitSet() gave them, with what came.
    void drive(const std::vector<pollfd>& fds);
    // After start() on another thread: the notifier's thread, waiting as it is, will see all the
    // transfer needs, its answer and its time-out, without being woken.
    bool watchedAsItIs() const;
    // The transfer, once it has ended.
    std::optional<Result> takeFinished();
    // Ends the transfer in flight at once; what it came to so far.
    std::optional<Result> abort();

private:
    struct Current {
        Result result;
        bool answerBegun = false; // a status line has come since the request was last written
        // Where the answer to the request last written stands, as libcurl hands it on: its
        // status line is still to come, its head is being read, or its head has ended (whatever
        // comes after is the trailer of a chunked body).
        enum class Reading { statusLine, head, past } reading = Reading::statusLine;
        bool sawLocation = false; // the head being read names a place to go
        Clock::time_point errorBodyDeadline{};
        // The press's own, kept here and not as libcurl's time limit, which would start again
        // when libcurl sends the request again on a new connection, and would cost a call for
        // every press.
        Clock::time_point deadline = Clock::time_point::max();
        bool pastDeadline = false; // a resend or redirect was held back at the deadline
        int requests = 0;          // requests about to go out: resends and redirects too
    };

    template <typename T> void set(CURLoption option, const char* name, T value);
    template <typename T> void setMulti(CURLMoption option, const char* name, T value);
    // The options every transfer has, on a new handle or one just reset.
    void setOptions();
    // After a transfer that may have counted a resend: libcurl counts them over the handle's
    // life and gives up the sixth, so the count is cleared, with the options.
    void resetUnless(bool answeredFirstTime);
    void resetIfDue();
    bool watches(curl_socket_t fd) const;
    // Takes on a transfer the read thread started, on the notifier's thread.
    void resume();
    void setUrl(const QByteArray& url);
    void setKey(const QByteArray& key);
    const QByteArray& proxyFor(const QByteArray& url);
    Result finish(std::optional<int> code);

    static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*);
    static int onTimer(CURLM*, long timeoutMs, void* self);
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static int onPrereq(void* self, char*, char*, int, int);
    static int onResolverStart(void*, void*, void* self);
    static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int onCloseSocket(void* self, curl_socket_t fd);

    CURLM* m_multi = nullptr;
    CURL* m_easy = nullptr;
    // The press's key as its header, overwritten in place for each press: the one node of the
    // list libcurl is given once.
    QByteArray m_keyHeaderText;
    curl_slist m_keyHeader{};
    char m_errorBuffer[CURL_ERROR_SIZE] = {};
    QString m_problem;
    QStringList m_missing; // options this libcurl does not know
    bool m_noteMissing = true;
    QByteArray m_caBundle;
    const Connector m_connector;
    // With m_connector: every host, reached at 127.0.0.1, which libcurl reads as an address.
    QByteArray m_connectToText;
    curl_slist m_connectTo{};
    // What libcurl waits for on each socket; its room is kept.
    std::vector<std::pair<curl_socket_t, int>> m_sockets;
    std::set<int> m_open; // the sockets libcurl has open
    std::optional<Clock::time_point> m_timer;
    std::optional<Current> m_current;
    QByteArray m_urlSet; // what CURLOPT_URL holds; empty: to be set
    CURLU* m_parsedUrl = nullptr;
    QByteArray m_proxyDecidedFor;
    QByteArray m_proxyDecided;
    QByteArray m_proxyVariable; // where m_proxyDecided came from
    const ProxySettings m_proxies;
    // The connection kept from the last transfer, to the origin `m_keptOrigin`, idle since then.
    int m_keptSocket = -1;
    bool m_keptHttp1 = false; // its last answer came over HTTP/1
    QByteArray m_keptOrigin;
    Clock::time_point m_keptSince{};
    // What the notifier's thread waits for now, as its last waitSet() gave it: the kept
    // connection while idle (-1: none), until when at most.
    int m_watchedIdle = -1;
    Clock::time_point m_waitsUntil = Clock::time_point::max();
    bool m_keptOnly = false; // a new connection is refused: the caller may not set one up
    bool m_refused = false;
    bool m_resetDue = false; // a transfer handed back may have counted a resend
    // The transfer the read thread started stopped once its request was out, on the connection
    // `m_pausedSocket`, for the notifier's thread to take on.
    bool m_paused = false;
    bool m_pauseAfterSend = false;
    int m_pausedSocket = -1;
};
