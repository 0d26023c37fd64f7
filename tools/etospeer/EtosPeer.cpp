/*
 * Plays both sides of the parts-catalogue link over loopback TCP for tests. CatalogueServer
 * accepts connections, collects each connection's bytes until it closes, and can send one fixed
 * answer after the first CR LF. CatalogueClient connects, writes pieces and splits what comes back
 * at every end marker. No call blocks on a socket: every wait goes through waitFor, which runs the
 * caller's event loop until a condition holds or time runs out. escapedLine and pieceFromText
 * convert between raw Windows-1252 bytes and one-line text with backslash escapes.
 */
#include "etospeer/EtosPeer.h"

#include "core/Windows1252.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QThread>

namespace tolvane::etospeer {

namespace {
const QByteArray kEndMarker = "</ETOSConnect>";
}

// done() is checked first, so a condition that already holds returns true even with a zero
// timeout.
bool waitFor(const std::function<bool()> &done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Objects scheduled with deleteLater, such as closed server sockets, are deleted here
        // during the wait, not only when an outer event loop runs.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The short sleep happens only while the condition is still false, to avoid spinning hard
        // when no events are pending.
        if (!done())
            QThread::msleep(2);
    }
    return true;
}

// ---- listening like the catalogue ----

CatalogueServer::CatalogueServer(QObject *parent) : QObject(parent) {
    connect(&m_server, &QTcpServer::newConnection, this, &CatalogueServer::accept);
}

bool CatalogueServer::listen(quint16 port) {
    return m_server.listen(QHostAddress(QHostAddress::LocalHost), port);
}

// Drains every pending connection, since one newConnection signal can cover several. Each socket
// is parented to the server and gets an empty Connection entry before its signals are connected.
void CatalogueServer::accept() {
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        ++m_connections;
        socket->setParent(this);
        m_open.insert(socket, {});
        connect(socket, &QIODevice::readyRead, this, [this, socket] {
            Connection &connection = m_open[socket];
            connection.bytes += socket->readAll();
            // Answers at most once per connection, only when an answer is set, and only once a CR
            // LF appears anywhere in the bytes gathered so far. With an empty answer nothing is
            // ever written back.
            if (!connection.answered && !m_answer.isEmpty() && connection.bytes.contains("\r\n")) {
                connection.answered = true;
                socket->write(m_answer);
            }
        });
        connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
            // take() removes the entry, and readAll() picks up bytes not yet delivered through
            // readyRead. Every closed connection yields one request, even an empty one. Example:
            // "A\r\n" then "B", then close, gives the request "A\r\nB".
            const QByteArray request = m_open.take(socket).bytes + socket->readAll();
            m_requests << request;
            socket->deleteLater();
            emit requestReceived(request);
        });
    }
}

bool CatalogueServer::waitForRequests(int count, int timeoutMs) {
    // Counts every request since the server was created; nothing resets the list.
    return waitFor([&] { return m_requests.size() >= count; }, timeoutMs);
}

// ---- connecting like the catalogue ----

CatalogueClient::CatalogueClient(QObject *parent) : QObject(parent) {
    connect(&m_socket, &QIODevice::readyRead, this, [this] { m_received += m_socket.readAll(); });
}

// The error connection captures the local flag by reference, so it is disconnected before
// returning. On failure, abort() resets the socket so a later connectTo can start afresh.
bool CatalogueClient::connectTo(quint16 port, int timeoutMs) {
    m_error.clear();
    bool failed = false;
    const auto connection =
        connect(&m_socket, &QAbstractSocket::errorOccurred, this, [&] { failed = true; });
    m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    waitFor([&] { return failed || isConnected(); }, timeoutMs);
    disconnect(connection);
    if (isConnected())
        return true;
    m_error = failed ? m_socket.errorString() : QStringLiteral("connection timed out");
    m_socket.abort();
    return false;
}

bool CatalogueClient::send(const QByteArray &piece, int timeoutMs) {
    if (!isConnected()) {
        m_error = QStringLiteral("not connected");
        return false;
    }
    // write() only buffers; the wait below lets the event loop actually send the piece.
    if (m_socket.write(piece) != piece.size()) {
        m_error = m_socket.errorString();
        return false;
    }
    // Succeeds only when nothing is left to write; if the connection ends with bytes still queued,
    // send fails.
    if (!waitFor([&] { return m_socket.bytesToWrite() == 0 || !isConnected(); }, timeoutMs) ||
        m_socket.bytesToWrite() > 0) {
        m_error = QStringLiteral("the piece did not go out: ") + m_socket.errorString();
        return false;
    }
    return true;
}

void CatalogueClient::close() {
    if (m_socket.state() == QAbstractSocket::UnconnectedState)
        return;
    m_socket.disconnectFromHost();
    // disconnectFromHost lets queued data go out first; after 2 seconds abort() closes the socket
    // regardless.
    if (!waitFor([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, 2000))
        m_socket.abort();
}

// Recomputed from m_received on each call. Each reply includes its marker, and bytes after the
// last marker are left out. Example: "<a>x</ETOSConnect><b>" yields the single reply
// "<a>x</ETOSConnect>".
QList<QByteArray> CatalogueClient::replies() const {
    QList<QByteArray> replies;
    qsizetype start = 0;
    for (qsizetype end = m_received.indexOf(kEndMarker); end >= 0;
         end = m_received.indexOf(kEndMarker, start)) {
        replies << m_received.mid(start, end + kEndMarker.size() - start);
        start = end + kEndMarker.size();
    }
    return replies;
}

bool CatalogueClient::waitForReplies(int count, int timeoutMs) {
    return waitFor([&] { return replies().size() >= count; }, timeoutMs);
}

bool CatalogueClient::waitForDisconnected(int timeoutMs) {
    return waitFor([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; },
                   timeoutMs);
}

// ---- text on the command line and in recordings ----

QString escapedLine(const QByteArray &bytes) {
    // Decodes to characters first, so escaping applies to characters; those from 0x80 upward are
    // written as decoded. Other control characters and 0x7f become lowercase \xHH. Example: bytes
    // CR, LF, 0x01 become \r\n\x01.
    const QString text = fromWindows1252(bytes);
    QString line;
    line.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            line += QStringLiteral("\\\\");
            break;
        case '\r':
            line += QStringLiteral("\\r");
            break;
        case '\n':
            line += QStringLiteral("\\n");
            break;
        case '\t':
            line += QStringLiteral("\\t");
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                line += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else
                line += c;
        }
    }
    return line;
}

// Plain characters are gathered and converted in runs. A \xHH byte first flushes that run, so byte
// order is kept. A backslash with no recognised escape after it, or at the end of the text, is
// kept literally, as is \x followed by fewer than two hex digits. Example: A\x80\n gives 'A', byte
// 0x80, LF.
QByteArray pieceFromText(const QString &text) {
    QByteArray bytes;
    QString plain;
    const auto flush = [&] {
        bytes += toWindows1252(plain);
        plain.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != QLatin1Char('\\') || i + 1 >= text.size()) {
            plain += c;
            continue;
        }
        const QChar next = text[i + 1];
        if (next == QLatin1Char('r') || next == QLatin1Char('n') || next == QLatin1Char('t') ||
            next == QLatin1Char('\\')) {
            plain += next == QLatin1Char('r')   ? QLatin1Char('\r')
                     : next == QLatin1Char('n') ? QLatin1Char('\n')
                     : next == QLatin1Char('t') ? QLatin1Char('\t')
                                                : QLatin1Char('\\');
            ++i;
            continue;
        }
        bool ok = false;
        // Two hex digits give 0..255, so the cast to char always fits one byte.
        const uint code = next == QLatin1Char('x') ? text.mid(i + 2, 2).toUInt(&ok, 16) : 0;
        if (ok && text.mid(i + 2, 2).size() == 2) {
            flush();
            bytes += static_cast<char>(code);
            i += 3;
            continue;
        }
        plain += c;
    }
    flush();
    return bytes;
}

} // namespace tolvane::etospeer
