// The URL prefix check: which texts requests can be built on, what they are built on, and the
// reason given for the others.
#include "reactions/UrlPrefix.h"

#include <QTest>

namespace {

const QString scheme = QStringLiteral("starts with http:// or https://");
const QString host = QStringLiteral("names a host");
const QString spaces = QStringLiteral("has no spaces");
const QString port = QStringLiteral("has a port from 1 to 65535");
const QString query = QStringLiteral("has no query (\u201c?\u2026\u201d)");
const QString fragment = QStringLiteral("has no fragment (\u201c#\u2026\u201d)");
const QString malformed = QStringLiteral("is a well-formed URL");
const QString tooLong = QStringLiteral("is at most 2048 characters long");

} // namespace

class UrlPrefixTest : public QObject {
    Q_OBJECT
private slots:
    void check_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("prefix");  // what requests are built on
        QTest::addColumn<QString>("problem"); // empty: usable

        const auto usable = [](const char* name, const QString& text, const QString& prefix) {
            QTest::newRow(name) << text << prefix << QString();
        };
        // Their prefix still goes into the "Invalid URL: " line.
        const auto unusable = [](const char* name, const QString& text, const QString& problem,
                                 const QString& prefix = {}) {
            QTest::newRow(name) << text << (prefix.isNull() ? text : prefix) << problem;
        };

        usable("https origin", "https://quiz.example.org", "https://quiz.example.org");
        usable("http with a port", "http://127.0.0.1:3000", "http://127.0.0.1:3000");
        usable("scheme in capitals", "HTTP://127.0.0.1:3000", "HTTP://127.0.0.1:3000");
        usable("one trailing slash dropped", "http://127.0.0.1:3000/", "http://127.0.0.1:3000");
        usable("only one of two slashes dropped", "http://127.0.0.1//", "http://127.0.0.1/");
        usable("white space around trimmed", " \thttp://127.0.0.1:3000 \n",
               "http://127.0.0.1:3000");
        usable("white space and slash", "  http://127.0.0.1:3000/  ", "http://127.0.0.1:3000");
        usable("base path kept", "http://127.0.0.1:3000/quiz/night",
               "http://127.0.0.1:3000/quiz/night");
        usable("base path, slash dropped", "http://127.0.0.1/quiz/", "http://127.0.0.1/quiz");
        usable("IPv6 literal with a port", "http://[::1]:3000", "http://[::1]:3000");
        usable("IPv6 literal", "https://[::1]", "https://[::1]");
        usable("user info with a colon", "http://quiz:secret@127.0.0.1:8080",
               "http://quiz:secret@127.0.0.1:8080");
        usable("highest port", "http://127.0.0.1:65535", "http://127.0.0.1:65535");
        usable("empty port: the default", "http://127.0.0.1:", "http://127.0.0.1:");
        usable("international host name", "https://b\u00fccher.example",
               "https://b\u00fccher.example");

        // The longest there may be, counted without the white space around it.
        const QString longest = "http://127.0.0.1/" + QString(maxUrlPrefixLength - 17, u'a');
        usable("2048 characters", longest, longest);
        usable("2048 characters and white space", "  " + longest + "\n", longest);
        unusable("2049 characters", longest + u'a', tooLong);
        unusable("a megabyte", "http://127.0.0.1/" + QString(1 << 20, u'a'), tooLong);

        // Not http or https: nothing is sent (other schemes open files and resources).
        unusable("empty", "", scheme);
        unusable("only white space", "   ", scheme, "");
        unusable("host and port, no scheme", "localhost:3000", scheme);
        unusable("host only", "127.0.0.1", scheme);
        unusable("file", "file:///tmp", scheme);
        unusable("data", "data:text/plain,x", scheme);
        unusable("qrc", "qrc:/sounds", scheme);
        unusable("ftp", "ftp://127.0.0.1", scheme);
        unusable("one slash", "http:/127.0.0.1", scheme);
        unusable("no slashes", "http:127.0.0.1", scheme);
        unusable("scheme glued on", "xhttp://127.0.0.1", scheme);

        unusable("scheme alone", "http://", host);
        unusable("scheme alone, slash", "https:///", host);
        unusable("path without host", "http:///api", host);
        unusable("port without host", "http://:3000", host);

        unusable("space in the host", "https://ex ample.com", spaces);
        unusable("space in the path", "http://127.0.0.1/my base", spaces);
        unusable("tab inside", "http://127.0.0.1/a\tb", spaces);

        unusable("port too high", "http://127.0.0.1:65536", port);
        unusable("port zero", "http://127.0.0.1:0", port);
        unusable("port not a number", "http://127.0.0.1:http", port);
        unusable("port negative", "http://127.0.0.1:-1", port);
        unusable("IPv6 port too high", "http://[::1]:99999", port);

        unusable("query", "http://127.0.0.1:3000?room=1", query);
        unusable("query after a slash", " http://127.0.0.1:3000/?room=1", query,
                 "http://127.0.0.1:3000/?room=1");
        unusable("empty query", "http://127.0.0.1?", query);
        unusable("fragment", "http://127.0.0.1:3000#x", fragment);
        unusable("empty fragment", "http://127.0.0.1/#", fragment);
        unusable("fragment, slash kept", "http://127.0.0.1#/", fragment);

        unusable("unclosed IPv6 bracket", "http://[::1:3000", malformed);
        unusable("bad percent escape", "http://127.0.0.1/a%zz", malformed);
        unusable("backslash in the host", "http://127.0.0.1\\api", malformed);
    }
    void check() {
        QFETCH(QString, text);
        QFETCH(QString, prefix);
        QFETCH(QString, problem);
        const UrlPrefixCheck result = checkUrlPrefix(text);
        QCOMPARE(result.problem, problem);
        QCOMPARE(result.prefix, prefix);
    }
};

QTEST_APPLESS_MAIN(UrlPrefixTest)
#include "test_url_prefix.moc"
