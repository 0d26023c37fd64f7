#pragma once

#include "cloud/CloudApi.h"
#include "core/Reporter.h"
#include "core/Settings.h"
#include "etos/EtosMessages.h"

#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace tolvane {

// The article listener: wscEtosRecv, a listener on 127.0.0.1 at [Advanced]
// EtosListenPort that serves one catalogue connection at a time. While a catalogue
// is connected nobody else can connect; when it goes, the listener opens again on
// the same port. Every complete message is answered on the connection, in the
// order the messages came, however the stream cut them into reads; an article
// list (function 1) is posted to the service with setarticles before the reply.
// The text of an unfinished message belongs to its connection and goes with it. A
// connection that stops in the middle of a message for stallLimitMs is closed, so
// that it cannot keep other catalogues out; one that is quiet between whole
// messages stays open as long as the catalogue keeps it.
// Failures are reported under the three wscEtosRecv labels and the listener goes on.
//
// The listener works on the thread it lives on (its sockets and its timer move with
// it), so it can be moved to a thread of its own before start().
class EtosListener : public QObject {
    Q_OBJECT
public:
    // How long a connection may stay silent in the middle of a message.
    static constexpr int kStallLimitMs = 30 * 1000;

    // The reporter, the settings source and the service client must outlive the
    // listener. The account is read from the settings for every article list.
    EtosListener(Reporter &reporter, SettingsSource settings, const Advanced &advanced,
                 const CloudApi &cloud, QObject *parent = nullptr,
                 int stallLimitMs = kStallLimitMs);
    ~EtosListener() override;

    // Starts listening. Throws tolvane::Error when the port cannot be opened (for
    // instance because another program has it); the caller reports it.
    void start();

    bool isListening() const { return wscEtosRecv.isListening(); }
    bool isConnected() const { return !m_connection.isNull(); }
    // The port listened on (the configured one, or the one chosen for port 0).
    quint16 port() const { return m_port; }
    const QString &strEtosBuffer() const { return m_handler.strEtosBuffer(); }
    // Bytes taken from catalogue connections since the listener was made.
    qint64 bytesReceived() const { return m_bytesReceived; }

    // The most text taken from the connection in one read.
    static constexpr qint64 kReadChunk = 64 * 1024;

private:
    void wscEtosRecv_ConnectionRequest();
    void wscEtosRecv_DataArrival();
    void wscEtosRecv_Close();
    void listen();
    void handle(const EtosMessageHandler::Outcome &outcome);
    void closeStalled();

    Reporter &m_reporter;
    SettingsSource m_settings;
    const CloudApi &m_cloud;
    quint16 m_port;
    QTcpServer wscEtosRecv;
    QPointer<QTcpSocket> m_connection;
    EtosMessageHandler m_handler;
    QTimer m_stall; // runs while the connection has sent part of a message
    qint64 m_bytesReceived = 0;
};

} // namespace tolvane
