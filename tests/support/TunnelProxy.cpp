#include "support/TunnelProxy.h"

#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>

#include <functional>

namespace {

// The authority, and quiz.test's certificate from it, valid a hundred years; made with openssl
// for this fixture only, the authority's key thrown away.
constexpr char authorityCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBqjCCAVGgAwIBAgIUG/P1EihNK2Mdb+uO3WKWjlF/97MwCgYIKoZIzj0EAwIw
KjEoMCYGA1UEAwwfVGFwd2FyZGVuIHR1bm5lbCB0ZXN0IGF1dGhvcml0eTAgFw0y
NjEyMjgxNzU4MjlaGA8yMTI2MTIwNDE3NTgyOVowKjEoMCYGA1UEAwwfVGFwd2Fy
ZGVuIHR1bm5lbCB0ZXN0IGF1dGhvcml0eTBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABHCgJeF8yWO6le4U3xooznS1i3ijjPlJrXGgztt1TkdhTSJ9csYFtn7TFIX1
n2jFMViaXfIe9qvtZJ97nbctXd6jUzBRMB0GA1UdDgQWBBQFQtDXpLZd5RcR7P17
J1mCBvuY+TAfBgNVHSMEGDAWgBQFQtDXpLZd5RcR7P17J1mCBvuY+TAPBgNVHRMB
Af8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCIACtSVbJ8+/YeDYzuS12sI7UeIPa
01fotdJS7kFxbDi+AiBw9O5fS65eCehM8sWR0HyXLbLydhu6f9P5z5Ii4Ev4Tw==
-----END CERTIFICATE-----
)";
constexpr char serverCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIByTCCAW+gAwIBAgIUGTR0GXx4L0xqh4gYSYSjX/2kWHwwCgYIKoZIzj0EAwIw
KjEoMCYGA1UEAwwfVGFwd2FyZGVuIHR1bm5lbCB0ZXN0IGF1dGhvcml0eTAgFw0y
NjEyMjgxNzU4MjlaGA8yMTI2MTIwNDE3NTgyOVowFDESMBAGA1UEAwwJcXVpei50
ZXN0MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEarQqQ4XhMwwbhMYX55xZ6R1Q
CaGZBf17QWjwhtU5mIh+bu9CyCZVeubMctypS3LGEZJ+Ubn/pgeFY1x9uDckeaOB
hjCBgzAUBgNVHREEDTALgglxdWl6LnRlc3QwCQYDVR0TBAIwADALBgNVHQ8EBAMC
B4AwEwYDVR0lBAwwCgYIKwYBBQUHAwEwHQYDVR0OBBYEFKEfCF5UGBEumDizSbTx
kTmkp7awMB8GA1UdIwQYMBaAFAVC0Nektl3lFxHs/XsnWYIG+5j5MAoGCCqGSM49
BAMCA0gAMEUCIDBDgCsgtP19C4pFPiovFJ/8Gun5SS/XbCsm17ej5gHcAiEAs7zx
bWk9Xi5OF7xlf4Gk5Vm1KoAba2vSyimckEDJqTM=
-----END CERTIFICATE-----
)";
constexpr char serverKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgiyeCd4C6YcdULYVQ
vj5bJuID7WSXFzFPcYXut2FPTWKhRANCAARqtCpDheEzDBuExhfnnFnpHVAJoZkF
/XtBaPCG1TmYiH5u70LIJlV65sxy3KlLcsYRkn5Ruf+mB4VjXH24NyR5
-----END PRIVATE KEY-----
)";

// Hands each connection's descriptor on, so that it is taken as a QSslSocket still plain.
class Server : public QTcpServer {
public:
    std::function<void(qintptr)> incoming;

protected:
    void incomingConnection(qintptr descriptor) override { incoming(descriptor); }
};

} // namespace

TunnelProxy::TunnelProxy(QByteArray body, QObject* parent)
    : QObject(parent), m_body(std::move(body)) {
    auto* server = new Server;
    server->incoming = [this](qintptr descriptor) {
        auto* socket = new QSslSocket(this);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(QSslCertificate(QByteArray(serverCertificate)));
        configuration.setPrivateKey(QSslKey(QByteArray(serverKey), QSsl::Ec));
        socket->setSslConfiguration(configuration);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    };
    m_server = server;
    m_server->listen(QHostAddress::LocalHost, 0);
}

TunnelProxy::~TunnelProxy() {
    delete m_server;
}

QString TunnelProxy::origin() const {
    return QStringLiteral("http://127.0.0.1:") + QString::number(m_server->serverPort());
}

QByteArray TunnelProxy::authority() {
    static QTemporaryDir directory;
    static const QByteArray path = [] {
        const QString name = directory.filePath(QStringLiteral("tunnel-authority.pem"));
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly) || file.write(authorityCertificate) < 0)
            qFatal("cannot write %s", qPrintable(name));
        return QFile::encodeName(name);
    }();
    return path;
}

void TunnelProxy::read(QSslSocket* socket) {
    // What came and is not yet a whole head, per connection.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    for (qsizetype end; (end = buffer.indexOf("\r\n\r\n")) >= 0;) {
        const QByteArray head = buffer.left(end);
        buffer.remove(0, end + 4);
        if (!socket->isEncrypted() && head.startsWith("CONNECT ")) {
            m_tunnels << head.split(' ').value(1);
            socket->write("HTTP/1.1 200 Connection established\r\n\r\n");
            socket->flush();
            socket->startServerEncryption();
        } else if (socket->isEncrypted()) {
            ++m_requests;
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: " +
                          QByteArray::number(m_body.size()) + "\r\n\r\n" + m_body);
        } else {
            socket->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
        }
    }
    socket->setProperty("buffer", buffer);
}
