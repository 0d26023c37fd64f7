#include "pin/PinTerminal.h"

#include "core/Error.h"
#include "pin/OpiExchange.h"
#include "pin/SerialLine.h"

#include <QRandomGenerator>
#include <QSysInfo>
#include <QTcpSocket>
#include <cmath>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace tolvane {

namespace {

opi::Identity identity() {
    opi::Identity identity;
    identity.workstationId = QSysInfo::machineHostName();
    return identity;
}

QString newRequestId() {
    return QString::number(QRandomGenerator::global()->bounded(1, 1000000000));
}

// Keep-alive probes find a terminal server that vanished without closing the
// connection (power cut, cable pulled) while the customer is still paying.
void enableKeepAlive(QTcpSocket &socket, const PinDriverOptions &options) {
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
#ifdef Q_OS_LINUX
    const int fd = static_cast<int>(socket.socketDescriptor());
    const int idle = options.keepAliveIdleS;
    const int interval = options.keepAliveIntervalS;
    const int count = options.keepAliveCount;
    // Unacknowledged data (an answer to a device request) is given up as quickly.
    const unsigned userTimeout = static_cast<unsigned>((idle + interval * count) * 1000);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
#else
    Q_UNUSED(options);
#endif
}

class TcpLine : public opi::Channel {
public:
    TcpLine(const QString &server, quint16 port, const PinDriverOptions &options)
        : m_where(QStringLiteral("%1:%2").arg(server).arg(port)),
          m_writeTimeoutMs(options.connectTimeoutMs) {
        m_socket.connectToHost(server, port);
        if (!m_socket.waitForConnected(options.connectTimeoutMs))
            throw Error(QStringLiteral("The PIN terminal at %1 cannot be reached: %2")
                            .arg(m_where, m_socket.errorString()));
        enableKeepAlive(m_socket, options);
    }

    void send(const QByteArray &bytes) override {
        if (m_socket.write(bytes) != bytes.size())
            throw failure();
        while (m_socket.bytesToWrite() > 0) {
            if (!m_socket.waitForBytesWritten(m_writeTimeoutMs))
                throw failure();
        }
    }

    QByteArray receive(qsizetype size) override {
        QByteArray bytes;
        while (bytes.size() < size) {
            if (m_socket.bytesAvailable() > 0) {
                bytes += m_socket.read(size - bytes.size());
                continue;
            }
            if (!m_socket.waitForReadyRead(-1))
                throw failure();
        }
        return bytes;
    }

private:
    Error failure() const {
        if (m_socket.error() == QAbstractSocket::RemoteHostClosedError ||
            m_socket.state() != QAbstractSocket::ConnectedState)
            return Error(QStringLiteral("The PIN terminal at %1 closed the connection before "
                                        "it answered (%2)")
                             .arg(m_where, m_socket.errorString()));
        return Error(QStringLiteral("The PIN terminal at %1 failed: %2")
                         .arg(m_where, m_socket.errorString()));
    }

    QTcpSocket m_socket;
    QString m_where;
    int m_writeTimeoutMs;
};

// QvrCCV.Vx570Client: a terminal server on the network at Server:PortNr.
class ClientTerminal : public PinTerminal {
public:
    explicit ClientTerminal(const PinDriverOptions &options) : m_options(options) {}

    void PortNr(double value) override { m_port = value; }
    void Server(const QString &value) override { m_server = value; }
    void Amount(Currency value) override { m_amount = value; }

    Currency StartTransaction() override {
        if (!(m_port >= 1 && m_port <= 65535 && m_port == std::trunc(m_port)))
            throw Error(QStringLiteral("The PIN terminal port %1 is not a TCP port")
                            .arg(numberText(m_port, QLocale::c())));
        if (m_server.trimmed().isEmpty())
            throw Error(QStringLiteral("No PIN terminal server is set"));
        TcpLine line(m_server.trimmed(), static_cast<quint16>(m_port), m_options);
        return opi::runCardPayment(line, m_amount, newRequestId(), identity());
    }

private:
    PinDriverOptions m_options;
    double m_port = 0;
    QString m_server;
    Currency m_amount;
};

// QvrCCV.Vx570: a terminal on a COM port of this workstation.
class SerialTerminal : public PinTerminal {
public:
    SerialTerminal(const Advanced &advanced, const PinDriverOptions &options)
        : m_advanced(advanced), m_options(options) {}

    void PortNr(double value) override {
        // The COM port is a 16-bit integer.
        const qint32 port = toInt32HalfEven(value);
        if (port < -32768 || port > 32767)
            throw Error(QStringLiteral("Overflow"));
        m_port = port;
    }
    void Server(const QString &) override {
        throw Error(QStringLiteral("The COM-port PIN terminal has no server"));
    }
    void Amount(Currency value) override { m_amount = value; }

    Currency StartTransaction() override {
        if (m_advanced.pinSerialDevice.isEmpty() && m_port < 1)
            throw Error(QStringLiteral("COM%1 is not a COM port").arg(m_port));
        SerialLine line(m_advanced.serialDeviceFor(m_port), m_options.connectTimeoutMs);
        return opi::runCardPayment(line, m_amount, newRequestId(), identity());
    }

private:
    Advanced m_advanced;
    PinDriverOptions m_options;
    int m_port = 0;
    Currency m_amount;
};

} // namespace

std::unique_ptr<PinTerminal> createPinTerminal(const QString &progId, const Advanced &advanced,
                                               const PinDriverOptions &options) {
    if (progId == kPinTerminalSerial)
        return std::make_unique<SerialTerminal>(advanced, options);
    if (progId == kPinTerminalClient)
        return std::make_unique<ClientTerminal>(options);
    throw Error(QStringLiteral("There is no PIN terminal named %1").arg(progId));
}

PinTerminalFactory pinTerminalFactory(const Advanced &advanced, const PinDriverOptions &options) {
    return [advanced, options](const QString &progId) {
        return createPinTerminal(progId, advanced, options);
    };
}

} // namespace tolvane
