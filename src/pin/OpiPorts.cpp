/*
 * Connects a payment to its terminal. TcpPort makes a new TCP connection to server:port on each
 * open and records the peer address it reached. It also runs a listener on the device port, and
 * acceptDevices passes a connection on only when it comes from that recorded address and a
 * callback from openDeviceChannel is set. SerialPort opens the named line each time instead. Every
 * link is a FramedLink capped at kMaxMessageSize, and each failure throws Error in Dutch words for
 * the cashier.
 */
#include "pin/OpiPorts.h"

#include "core/Error.h"
#include "core/Logging.h"
#include "pin/KeepAlive.h"
#include "pin/OpiMessages.h"

#include <QTcpSocket>

namespace tolvane::opi {

namespace {

// Hands the idle time, probe interval and probe count from the driver options to the socket's TCP
// keep-alive.
void keepAlive(QTcpSocket &socket, const PinDriverOptions &options) {
    enableKeepAlive(socket, KeepAliveTimes{options.keepAliveIdleS, options.keepAliveIntervalS,
                                           options.keepAliveCount});
}

// Turns the socket's last error into a Dutch reason for the cashier's message.
QString connectFailure(const QTcpSocket &socket, int timeoutMs) {
    switch (socket.error()) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("de verbinding werd geweigerd");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("het adres is onbekend");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("het netwerk is niet bereikbaar");
    // An error still unset, as when the deadline runs out while the socket is connecting, is
    // reported as a timeout. The seconds come from timeoutMs with up to three significant digits
    // and a decimal comma: 2500 gives "2,5" and 10000 gives "10".
    case QAbstractSocket::UnknownSocketError:
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("er kwam geen verbinding binnen %1 seconden")
            .arg(QString::number(timeoutMs / 1000.0, 'g', 3)
                     .replace(QLatin1Char('.'), QLatin1Char(',')));
    default:
        // Any other error is named only by its enum number.
        return QStringLiteral("netwerkfout %1").arg(static_cast<int>(socket.error()));
    }
}

} // namespace

// ---- TcpPort ----

TcpPort::TcpPort(QString server, quint16 port, quint16 devicePort, const PinDriverOptions &options)
    : m_server(std::move(server)), m_port(port), m_devicePort(devicePort), m_options(options) {
    // The signal only fires once openDeviceChannel has made the server listen.
    connect(&m_devices, &QTcpServer::newConnection, this, &TcpPort::acceptDevices);
}

QString TcpPort::where() const {
    return QStringLiteral("de betaalautomaat op %1:%2").arg(m_server).arg(m_port);
}

// Each state change wakes the wait, so its condition is checked again while other events keep
// running.
std::unique_ptr<FramedLink> TcpPort::open(EventWait &wait, QDeadlineTimer deadline) {
    auto socket = std::make_unique<QTcpSocket>();
    QObject::connect(socket.get(), &QAbstractSocket::stateChanged, socket.get(),
                     [&wait] { wait.wake(); });
    socket->connectToHost(m_server, m_port);
    // Stops at Connected (success) or back at Unconnected (failed), or when the deadline passes
    // with the socket still connecting.
    wait.until(
        [&] {
            return socket->state() == QAbstractSocket::ConnectedState ||
                   socket->state() == QAbstractSocket::UnconnectedState;
        },
        deadline);
    // Removes the lambda connection, whose context is the socket, so later state changes no longer
    // reach wait, which is only borrowed for this call.
    socket->disconnect(socket.get());
    if (socket->state() != QAbstractSocket::ConnectedState) {
        const QString why = connectFailure(*socket, m_options.connectTimeoutMs);
        // Drops a connection attempt still in progress before the socket is destroyed.
        socket->abort();
        throw Error(QStringLiteral("%1 is niet bereikbaar: %2").arg(where(), why));
    }
    keepAlive(*socket, m_options);
    // acceptDevices admits channel-1 connections only from this address, so none are accepted
    // until some open has succeeded.
    m_terminal = socket->peerAddress();
    return std::make_unique<FramedLink>(std::move(socket), where(), kMaxMessageSize);
}

void TcpPort::openDeviceChannel(std::function<void(std::unique_ptr<FramedLink>)> accepted) {
    // The callback is stored before listening, so a connection is handled as soon as it arrives.
    m_accepted = std::move(accepted);
    if (m_devices.listen(QHostAddress::Any, m_devicePort))
        return;
    const QString why =
        m_devices.serverError() == QAbstractSocket::AddressInUseError
            ? QStringLiteral("de poort is al in gebruik (loopt er nog een betaling?)")
        : m_devices.serverError() == QAbstractSocket::SocketAccessError
            ? QStringLiteral("geen toegang tot de poort")
            : QStringLiteral("netwerkfout %1").arg(int(m_devices.serverError()));
    throw Error(QStringLiteral("De poort %1 voor de berichten van de betaalautomaat kan niet "
                               "worden geopend: %2")
                    .arg(m_devicePort)
                    .arg(why));
}

void TcpPort::closeDeviceChannel() {
    // Clearing the callback makes acceptDevices refuse any connection that still reaches it.
    m_devices.close();
    m_accepted = {};
}

// Drains every pending connection. Each socket is detached from the server's ownership, so the
// FramedLink alone owns a passed-on socket, and a refused one is deleted when its iteration ends.
void TcpPort::acceptDevices() {
    while (QTcpSocket *socket = m_devices.nextPendingConnection()) {
        std::unique_ptr<QTcpSocket> owned(socket);
        owned->setParent(nullptr);
        const QHostAddress peer = owned->peerAddress();
        // Only the terminal may show texts to the cashier and hand over receipts.
        if (m_terminal.isNull() || !peer.isEqual(m_terminal, QHostAddress::TolerantConversion) ||
            !m_accepted) {
            qCWarning(lcPin).noquote()
                << QStringLiteral("verbinding van %1 op de poort %2 geweigerd: alleen %3 mag "
                                  "daar berichten sturen")
                       .arg(peer.toString())
                       .arg(m_devicePort)
                       .arg(m_terminal.isNull() ? QStringLiteral("de betaalautomaat")
                                                : m_terminal.toString());
            owned->abort();
            continue;
        }
        m_accepted(std::make_unique<FramedLink>(
            std::move(owned), QStringLiteral("de betaalautomaat (poort %1)").arg(m_devicePort),
            kMaxMessageSize));
    }
}

// ---- SerialPort ----

QString SerialPort::where() const {
    return QStringLiteral("de betaalautomaat op %1").arg(m_device);
}

std::unique_ptr<FramedLink> SerialPort::open(EventWait &wait, QDeadlineTimer deadline) {
    // The line is opened at once, so the wait and the deadline play no part.
    Q_UNUSED(wait);
    Q_UNUSED(deadline);
    auto line = std::make_unique<SerialDevice>(m_device);
    line->openLine();
    return std::make_unique<FramedLink>(std::move(line), where(), kMaxMessageSize);
}

} // namespace tolvane::opi
