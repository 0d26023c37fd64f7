#include "etos/EtosListener.h"

#include "core/Error.h"
#include "core/Labels.h"
#include "core/Logging.h"
#include "core/Windows1252.h"

#include <QHostAddress>

namespace tolvane {

EtosListener::EtosListener(Reporter &reporter, SettingsSource settings, const Advanced &advanced,
                           const CloudApi &cloud, QObject *parent, int stallLimitMs)
    : QObject(parent), m_reporter(reporter), m_settings(std::move(settings)), m_cloud(cloud),
      m_port(advanced.etosListenPort), wscEtosRecv(this), m_stall(this) {
    m_stall.setSingleShot(true);
    m_stall.setInterval(stallLimitMs);
    connect(&m_stall, &QTimer::timeout, this, &EtosListener::closeStalled);
    // One waiting connection at most; the rest wait in the system's queue and are
    // refused when the listener closes for the accepted one.
    wscEtosRecv.setMaxPendingConnections(1);
    connect(&wscEtosRecv, &QTcpServer::newConnection, this,
            &EtosListener::wscEtosRecv_ConnectionRequest);
}

EtosListener::~EtosListener() {
    if (m_connection) {
        m_connection->disconnect(this);
        m_connection->abort();
        delete m_connection.data();
    }
}

void EtosListener::start() {
    listen();
}

void EtosListener::listen() {
    if (!wscEtosRecv.listen(QHostAddress(QHostAddress::LocalHost), m_port))
        throw Error(QStringLiteral("De ETOS-poort %1 kan niet worden geopend: %2")
                        .arg(m_port)
                        .arg(wscEtosRecv.errorString()));
    m_port = wscEtosRecv.serverPort();
}

void EtosListener::wscEtosRecv_ConnectionRequest() {
    const QString &label = labels::EtosRecvConnectionRequest;
    QTcpSocket *socket = nullptr;
    guarded(m_reporter, label, [&] {
        socket = wscEtosRecv.nextPendingConnection();
        if (!socket)
            throw Error(QStringLiteral("Er wacht geen ETOS-verbinding"));
    });
    // Closing the listener also drops whatever else was waiting.
    guarded(m_reporter, label, [&] { wscEtosRecv.close(); });
    if (!socket)
        return;
    if (m_connection) {
        qCDebug(lcEtos).noquote() << "catalogue connection refused: one is still open";
        socket->abort();
        socket->deleteLater();
        return;
    }
    qCDebug(lcEtos).noquote() << "catalogue connection accepted from port" << socket->peerPort();
    // A new connection starts with nothing buffered.
    m_handler.reset();
    m_stall.stop();
    guarded(m_reporter, label, [&] {
        m_connection = socket;
        socket->setParent(this);
        socket->setReadBufferSize(kReadChunk);
        connect(socket, &QIODevice::readyRead, this, &EtosListener::wscEtosRecv_DataArrival);
        // An orderly close and a connection that ends in an error alike end up
        // unconnected, and both bring the listener back.
        connect(socket, &QAbstractSocket::stateChanged, this,
                [this](QAbstractSocket::SocketState state) {
                    if (state == QAbstractSocket::UnconnectedState)
                        wscEtosRecv_Close();
                });
        if (socket->bytesAvailable() > 0)
            wscEtosRecv_DataArrival();
    });
}

void EtosListener::wscEtosRecv_DataArrival() {
    const QString &label = labels::EtosRecvDataArrival;
    if (!m_connection)
        return;
    QByteArray bytes;
    guarded(m_reporter, label, [&] { bytes = m_connection->read(kReadChunk); });
    if (bytes.isEmpty())
        return;
    m_bytesReceived += bytes.size();
    for (const EtosMessageHandler::Outcome &outcome : m_handler.receive(fromWindows1252(bytes)))
        handle(outcome);
    // The stall limit runs from the last byte of a message that has not ended.
    if (!m_connection)
        m_handler.reset();
    if (m_handler.strEtosBuffer().isEmpty())
        m_stall.stop();
    else
        m_stall.start();
    // What is left beyond one read comes in the next round.
    if (m_connection && m_connection->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &EtosListener::wscEtosRecv_DataArrival,
                                  Qt::QueuedConnection);
}

void EtosListener::handle(const EtosMessageHandler::Outcome &outcome) {
    const QString &label = labels::EtosRecvDataArrival;
    for (const Error &failure : outcome.failures)
        m_reporter.ReportError(label, failure);
    if (outcome.articles) {
        guarded(m_reporter, label,
                [&] { m_cloud.articleList(Account::from(m_settings()), *outcome.articles); });
    }
    if (outcome.reply) {
        guarded(m_reporter, label, [&] {
            const QByteArray reply = toWindows1252(*outcome.reply);
            if (!m_connection || m_connection->state() != QAbstractSocket::ConnectedState)
                throw Error(QStringLiteral("De ETOS-verbinding is gesloten voor het antwoord"));
            if (m_connection->write(reply) != reply.size())
                throw Error(QStringLiteral("Het ETOS-antwoord kan niet worden verstuurd: %1")
                                .arg(m_connection->errorString()));
        });
    }
    if (outcome.complete)
        qCDebug(lcEtos).noquote() << "catalogue message handled:"
                                  << (outcome.parsed
                                          ? QStringLiteral("function %1").arg(outcome.function)
                                          : QStringLiteral("not parsed, no reply"));
}

// A catalogue that stopped in the middle of a message would keep every other one
// out for as long as it stays: its connection is closed, and what it sent of the
// message goes with it.
void EtosListener::closeStalled() {
    if (!m_connection)
        return;
    qCWarning(lcEtos).noquote()
        << QStringLiteral("de ETOS-verbinding stond %1 seconden stil midden in een bericht van "
                          "%2 tekens en is gesloten")
               .arg(m_stall.interval() / 1000)
               .arg(m_handler.strEtosBuffer().size());
    m_connection->abort();
    // abort() ends in wscEtosRecv_Close through the state change; make sure of it.
    wscEtosRecv_Close();
}

void EtosListener::wscEtosRecv_Close() {
    const QString &label = labels::EtosRecvClose;
    QTcpSocket *socket = m_connection.data();
    if (!socket)
        return;
    m_connection.clear();
    // What the connection sent of an unfinished message ends with it.
    m_handler.reset();
    m_stall.stop();
    qCDebug(lcEtos).noquote() << "catalogue connection closed";
    guarded(m_reporter, label, [&] {
        socket->disconnect(this);
        socket->close();
        socket->deleteLater();
    });
    guarded(m_reporter, label, [&] {
        if (!wscEtosRecv.isListening())
            listen();
    });
}

} // namespace tolvane
