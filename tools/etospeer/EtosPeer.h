#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

// A stand-in for the parts catalogue, for tests and the demonstration. It listens
// like the catalogue (records every request it receives) and connects like the
// catalogue (sends messages in pieces and collects the replies). Everything runs
// on the caller's event loop, so the program under test can share the thread; the
// waits below let events run while they wait.
namespace tolvane::etospeer {

// Lets events run until done() holds or timeoutMs has passed; returns done().
bool waitFor(const std::function<bool()> &done, int timeoutMs);

// Listens on 127.0.0.1 like the catalogue does for model requests. One request is
// everything one connection sent, recorded when the connection closes.
class CatalogueServer : public QObject {
    Q_OBJECT
public:
    explicit CatalogueServer(QObject *parent = nullptr);

    // Port 0 picks a free port; false with errorString() when it cannot listen.
    bool listen(quint16 port = 0);
    quint16 port() const { return m_server.serverPort(); }
    QString errorString() const { return m_server.errorString(); }

    // Bytes written back on a connection as soon as its first CR LF has arrived.
    void setAnswer(const QByteArray &answer) { m_answer = answer; }

    QList<QByteArray> requests() const { return m_requests; }
    int connectionCount() const { return m_connections; }
    bool waitForRequests(int count, int timeoutMs = 5000);

signals:
    void requestReceived(const QByteArray &request);

private:
    void accept();

    struct Connection {
        QByteArray bytes;
        bool answered = false;
    };

    QTcpServer m_server;
    QHash<QTcpSocket *, Connection> m_open;
    QByteArray m_answer;
    QList<QByteArray> m_requests;
    int m_connections = 0;
};

// Connects to a listener like the catalogue does to send its messages.
class CatalogueClient : public QObject {
    Q_OBJECT
public:
    explicit CatalogueClient(QObject *parent = nullptr);

    // Connects to 127.0.0.1:port; false with errorString() when refused or failed.
    bool connectTo(quint16 port, int timeoutMs = 5000);
    QString errorString() const { return m_error; }
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    // Writes one piece and lets it go out before returning.
    bool send(const QByteArray &piece, int timeoutMs = 5000);
    void close();

    // Everything received so far, and the same cut after every "</ETOSConnect>".
    QByteArray received() const { return m_received; }
    QList<QByteArray> replies() const;
    bool waitForReplies(int count, int timeoutMs = 5000);
    // Whether the other side closed the connection within the time.
    bool waitForDisconnected(int timeoutMs = 5000);

private:
    QTcpSocket m_socket;
    QByteArray m_received;
    QString m_error;
};

// One line for a request or reply: the Windows-1252 text with backslash, CR, LF,
// tab and other control characters written as \\, \r, \n, \t and \xHH.
QString escapedLine(const QByteArray &bytes);

// The bytes of a piece given as text: \r, \n, \t, \\ and \xHH are unescaped, the
// rest is converted to Windows-1252.
QByteArray pieceFromText(const QString &text);

} // namespace tolvane::etospeer
