#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <QString>

class QSslSocket;
class QTcpServer;

// An HTTP proxy on 127.0.0.1 that opens the way asked for with CONNECT to a server of its own:
// it answers "200 Connection established", then speaks TLS as quiz.test, with a certificate of
// authority()'s, and answers each request in the tunnel with status 200 and `body`. The host the
// client asks for is never looked up. Driven by the test's event loop.
class TunnelProxy : public QObject {
    Q_OBJECT
public:
    explicit TunnelProxy(QByteArray body, QObject* parent = nullptr);
    ~TunnelProxy() override;

    // "http://127.0.0.1:<port>".
    QString origin() const;
    // What each CONNECT asked for, as "quiz.test:443".
    const QByteArrayList& tunnels() const { return m_tunnels; }
    // The requests answered in the tunnels.
    int requests() const { return m_requests; }

    // A PEM file with the authority of the certificate shown in the tunnels, for the client to
    // trust; it lasts as long as the process.
    static QByteArray authority();

private:
    void read(QSslSocket* socket);

    const QByteArray m_body;
    QTcpServer* m_server = nullptr;
    QByteArrayList m_tunnels;
    int m_requests = 0;
};
