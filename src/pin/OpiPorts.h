#pragma once

#include "core/EventWait.h"
#include "pin/OpiLink.h"
#include "pin/PinTerminal.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <functional>
#include <memory>

namespace tolvane::opi {

// Where a payment reaches its terminal: the one part in which the serial and the
// network terminal differ. Used on the thread of the payment only.
class Port {
public:
    virtual ~Port() = default;

    // The terminal as the cashier's messages name it ("de betaalautomaat op ...").
    virtual QString where() const = 0;

    // A fresh channel-0 link for one request. Lets events run through wait while
    // it connects; throws tolvane::Error, in words for the cashier, when the
    // terminal cannot be reached before the deadline.
    virtual std::unique_ptr<FramedLink> open(EventWait &wait, QDeadlineTimer deadline) = 0;

    // Channel 1, where a network terminal delivers its device requests: open from
    // before the first request until the last answer. accepted gets each
    // connection of the terminal. Throws tolvane::Error when it cannot be opened.
    // A serial terminal sends its device requests on the line itself.
    virtual void openDeviceChannel(std::function<void(std::unique_ptr<FramedLink>)> accepted) {
        Q_UNUSED(accepted);
    }
    virtual void closeDeviceChannel() {}
};

// A terminal server on the network: channel 0 at server:port, a new connection for
// every request; channel 1 a listener on devicePort that takes connections only
// from the address channel 0 reached.
class TcpPort : public QObject, public Port {
    Q_OBJECT
public:
    TcpPort(QString server, quint16 port, quint16 devicePort, const PinDriverOptions &options);
    QString where() const override;
    std::unique_ptr<FramedLink> open(EventWait &wait, QDeadlineTimer deadline) override;
    void openDeviceChannel(std::function<void(std::unique_ptr<FramedLink>)> accepted) override;
    void closeDeviceChannel() override;

private:
    void acceptDevices();

    QString m_server;
    quint16 m_port;
    quint16 m_devicePort;
    PinDriverOptions m_options;
    QHostAddress m_terminal; // the address channel 0 reached
    QTcpServer m_devices;
    std::function<void(std::unique_ptr<FramedLink>)> m_accepted;
};

// A terminal on a serial line, opened afresh for every request.
class SerialPort : public Port {
public:
    explicit SerialPort(QString device) : m_device(std::move(device)) {}
    QString where() const override;
    std::unique_ptr<FramedLink> open(EventWait &wait, QDeadlineTimer deadline) override;

private:
    QString m_device;
};

} // namespace tolvane::opi
