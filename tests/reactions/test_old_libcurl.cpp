// The notifier on a libcurl older than the one it is built for: curl_easy_setopt() goes
// through the wrapper below (linked with --wrap), which refuses the options libcurl 7.84 does
// not know, as that libcurl does. The notifier says so once, by name, and presses are still
// reported to a real HTTP server on 127.0.0.1.

#include "reactions/ServerNotifier.h"
#include "support/HttpTestServer.h"

#include <QTest>

#include <curl/curl.h>

#include <cstdarg>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// What libcurl 7.84 lacks of what the notifier sets.
bool knownTo784(CURLoption option) {
    // Only these four are refused. Any other option, even one newer than 7.84, passes as known, so
    // an option newly set by the notifier needs a case here if 7.84 lacks it.
    switch (option) {
    case CURLOPT_PROTOCOLS_STR:
    case CURLOPT_REDIR_PROTOCOLS_STR:
    case CURLOPT_QUICK_EXIT:
    case CURLOPT_CA_CACHE_TIMEOUT:
        return false;
    default:
        return true;
    }
}

} // namespace

// With --wrap the linker sends calls to curl_easy_setopt() to the __wrap_ function and resolves
// this __real_ name to libcurl's own.
extern "C" CURLcode __real_curl_easy_setopt(CURL* handle, CURLoption option, ...);

// The option's number says the type of its value.
extern "C" CURLcode __wrap_curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    // Refused before va_start(), so this early return owes no va_end().
    if (!knownTo784(option))
        return CURLE_UNKNOWN_OPTION;
    std::va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    // A variadic call can't be handed on whole, so the value is read with its exact type and
    // passed again. Each test checks only an upper bound, so the order must stay ascending:
    // CURLOPT_URL, 10002, fails the first test (10000) and passes the second (20000), so it is
    // read as a pointer.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = __real_curl_easy_setopt(handle, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = __real_curl_easy_setopt(handle, option, va_arg(arguments, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = __real_curl_easy_setopt(handle, option, va_arg(arguments, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = __real_curl_easy_setopt(handle, option, va_arg(arguments, curl_off_t));
    else
        result = __real_curl_easy_setopt(handle, option, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

class TestOldLibcurl : public QObject {
    Q_OBJECT
private slots:
    void missingOptionsAreToldOncePressesGoOn();
};

void TestOldLibcurl::missingOptionsAreToldOncePressesGoOn() {
    HttpTestServer server;
    server.setDefaultResponse({.body = R"({"player":"Blue","clientsNotified":3})"});
    // Guards both lists, which the callbacks fill while the test polls them.
    std::mutex lock;
    QStringList problems;
    QList<NotificationOutcome> outcomes;
    ServerNotifier::Setup setup;
    setup.problem = [&](const QString& problem) {
        std::lock_guard guard(lock);
        problems << problem;
    };
    // Copies both lists under one lock, so the checks work on a snapshot: problems first, outcomes
    // second.
    const auto taken = [&] {
        std::lock_guard guard(lock);
        return std::pair(problems, outcomes);
    };
    // Declared after the server, the mutex and the lists, so it is destroyed before what its
    // callbacks refer to.
    ServerNotifier notifier(
        15s,
        [&](NotificationOutcome outcome) {
            std::lock_guard guard(lock);
            outcomes << std::move(outcome);
        },
        setup);
    const QByteArray url = server.origin().toLatin1() + "/api/v1/usbserial/1";
    // Two presses, so that a problem told once per press would show up as two.
    for (quint64 id = 1; id <= 2; ++id)
        notifier.notify({.id = id,
                         .character = QStringLiteral("1"),
                         .port = QStringLiteral("/dev/ttyUSB0"),
                         .readAt = QDateTime::currentDateTimeUtc(),
                         .readAtNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count(),
                         .generation = 1,
                         .key = "run-" + QByteArray::number(id)},
                        url);

    // The macro calls taken() again and again while running the event loop, for up to 20 s, longer
    // than the notifier's 15 s.
    QTRY_COMPARE_WITH_TIMEOUT(taken().second.size(), 2, 20000);
    for (const NotificationOutcome& outcome : taken().second) {
        QCOMPARE(outcome.kind, NotificationOutcome::Kind::notified);
        QCOMPARE(outcome.player, QStringLiteral("Blue"));
    }
    QCOMPARE(server.requests().size(), 2);

    const QStringList told = taken().first;
    // Must come before told.first(), which needs a non-empty list; a failed QCOMPARE leaves the
    // test.
    QCOMPARE(told.size(), 1);
    for (const char* option : {"CURLOPT_PROTOCOLS_STR", "CURLOPT_REDIR_PROTOCOLS_STR",
                               "CURLOPT_QUICK_EXIT", "CURLOPT_CA_CACHE_TIMEOUT"})
        QVERIFY2(told.first().contains(QLatin1String(option)), qPrintable(told.first()));
    // The wrapper leaves curl_version_info() alone, so the version expected is that of the libcurl
    // really loaded, not 7.84.
    QVERIFY2(told.first().contains(QLatin1String(curl_version_info(CURLVERSION_NOW)->version)),
             qPrintable(told.first()));
    QVERIFY2(!told.first().contains(u'\n'), qPrintable(told.first()));
}

QTEST_GUILESS_MAIN(TestOldLibcurl)
#include "test_old_libcurl.moc"
