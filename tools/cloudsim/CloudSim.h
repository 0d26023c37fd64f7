#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class QProcess;

namespace tolvane {

// The cloud simulator as a test fixture: a fresh certificate authority, the
// simulator as a child process on a free loopback port, and access to what it
// recorded. Stopped by stop() or the destructor.
//
//     CloudSim sim;
//     QVERIFY2(sim.start(), qPrintable(sim.errorString()));
//     config.baseUrl = sim.baseUrl();
//     config.caFile = sim.caFile();
//     sim.setReply("/card.php", {"nee", 500});
//     ... send requests ...
//     const auto requests = sim.requests();
class CloudSim {
public:
    struct Reply {
        QByteArray body = "OK";
        int status = 200;
        int delayMs = 0;   // wait after reading the request, before answering
        bool drop = false; // close the connection without a reply
    };

    struct Request {
        QByteArray method;  // "GET", "POST", ...
        QByteArray path;    // without the query, as decoded by the server
        QByteArray query;   // raw text after '?', not decoded
        QByteArray target;  // the raw request target: path and query as sent
        QByteArray version; // "HTTP/1.1"
        QList<QPair<QByteArray, QByteArray>> headers; // as received, ordered by name
        QByteArray body;                              // empty unless bodyKept
        qint64 bodySize = 0;
        QByteArray bodySha256;     // lower-case hex
        bool bodyKept = false;     // bodySize was within the body limit
        bool bodyComplete = false; // the whole announced body arrived
        QByteArray clientCert;     // subject of the client certificate, when one was presented
        // When its head had arrived (for a POST, before its body was read) and when
        // the whole request had: CLOCK_MONOTONIC, microseconds.
        qint64 startedUs = 0;
        qint64 receivedUs = 0;

        // The first value of a header, by case-insensitive name; empty when absent.
        QByteArray header(const QByteArray &name) const;
        bool hasHeader(const QByteArray &name) const;
    };

    struct Options {
        qint64 bodyLimit = 4 * 1024 * 1024; // bodies above are recorded by size and hash
        bool requireClientCert = false;     // ask for a client certificate of the authority
        bool hashBodies = true;             // record the SHA-256 of every body
        // Requests one connection carries before the simulator closes it; 0: no limit.
        int keepAlive = 5;
    };

    CloudSim();
    explicit CloudSim(const Options &options);
    ~CloudSim();
    CloudSim(const CloudSim &) = delete;
    CloudSim &operator=(const CloudSim &) = delete;

    // Creates the certificates and starts the simulator; false with errorString()
    // when it cannot.
    bool start();
    void stop();
    // Stops the simulator and starts it again on the same port with the same
    // certificates, as a service that goes down and comes back; the replies set
    // and the requests recorded before are gone.
    bool restart();
    bool isRunning() const;
    QString errorString() const { return m_error; }

    QString baseUrl() const; // "https://127.0.0.1:PORT"
    quint16 port() const { return m_port; }
    quint16 controlPort() const { return m_controlPort; }
    QString caFile() const;         // the authority that signed the server's certificate (PEM)
    QString clientCertFile() const; // a client certificate and its key (PEM), same authority
    QString certDir() const;        // ca.pem, ca.key, server.pem, server.key, client.pem
    QString recordFile() const;     // one JSON line per request

    // Every request recorded since start() or the last clearRequests(), oldest first.
    QList<Request> requests() const;
    // Those to one path whose query starts with queryStart ("action=set&").
    QList<Request> requestsTo(const QByteArray &path, const QByteArray &queryStart = {}) const;
    // Waits until at least count requests are recorded; false on time-out.
    bool waitForRequests(int count, int timeoutMs = 5000) const;
    void clearRequests();

    // The reply for one path (without query); "*" sets the default for all paths.
    void setReply(const QString &path, const Reply &reply);
    // Every path back to "OK" with status 200.
    void resetReplies();

    // The simulator program, for tests that start it themselves.
    static QString programPath();

private:
    bool launch(quint16 port);
    QByteArray control(const QByteArray &method, const QByteArray &target,
                       const QByteArray &body = {}) const;

    Options m_options;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    quint16 m_controlPort = 0;
    quint16 m_lastPort = 0; // kept by stop() for restart()
    QString m_error;
};

} // namespace tolvane
