#pragma once

#include "core/Numbers.h"
#include "pin/OpiLink.h"
#include "pin/OpiMessages.h"
#include "pin/PinTerminal.h"
#include "pin/Receipts.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <functional>
#include <memory>
#include <variant>

namespace tolvane::opi {

// Where a payment reaches its terminal.
class Port {
public:
    virtual ~Port() = default;

    // The terminal as the cashier's messages name it ("de betaalautomaat op ...").
    virtual QString where() const = 0;

    // A fresh channel-0 link for one request. Lets events run through waiter while
    // it connects; throws tolvane::Error, in words for the cashier, when the
    // terminal cannot be reached before the deadline.
    virtual std::unique_ptr<FramedLink> open(Waiter &waiter, QDeadlineTimer deadline) = 0;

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
    std::unique_ptr<FramedLink> open(Waiter &waiter, QDeadlineTimer deadline) override;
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
    std::unique_ptr<FramedLink> open(Waiter &waiter, QDeadlineTimer deadline) override;

private:
    QString m_device;
};

// One payment on a terminal: log in, the payment or refund with its device
// requests, a few more attempts while the terminal is busy or logged out, and the
// recovery of an answer that was lost. Runs on the calling thread and lets its
// events run while it waits; the cashier's display is called on that thread.
class Session : public QObject {
    Q_OBJECT
public:
    Session(Port &port, Identity identity, const PinDriverOptions &options,
            const PaymentContext &context);
    ~Session() override;

    // Returns the amount charged (negative for a refund), 0 when nothing was
    // charged. Throws tolvane::Error when the payment cannot be started (the amount,
    // the terminal out of reach), and when its outcome is unknown.
    Currency pay(Currency amount);

    // What the cashier must still be told, in order.
    const QStringList &notices() const { return m_notices; }

private:
    struct Lost {
        bool sent; // the request may have reached the terminal
        QString why;
    };
    using Exchanged = std::variant<Response, Lost>;

    Exchanged exchange(const QByteArray &request, const QString &requestId,
                       QDeadlineTimer answerBy);
    void login();
    Response recover(const QString &lostId, const QString &cause);
    QString newRequestId();
    QDeadlineTimer within(qint64 ms) const;
    void status(const QString &text);
    void notice(const QString &text);

    // Device requests, from channel 1 or from the line itself.
    void acceptDevice(std::unique_ptr<FramedLink> link);
    void serveDevices();
    void serveDevice(FramedLink &link, const QByteArray &xml);
    void answerDevice(const QPointer<FramedLink> &link, const DeviceRequest &request,
                      QList<OutputResult> outputs, std::optional<InputResult> input);
    QString output(const DeviceOutput &output);
    void refuseDeviceRequest(const QString &why);
    void endDevices();

    Port &m_port;
    Identity m_identity;
    PinDriverOptions m_options;
    PaymentContext m_context;
    ReceiptStore m_receipts;
    Waiter m_waiter;
    QDeadlineTimer m_total;
    QList<QPointer<FramedLink>> m_devices; // channel-1 connections, owned by this
    QStringList m_notices;
    QString m_lastRequestId;
    bool m_badDeviceRequestTold = false;
    bool m_ended = false;
};

} // namespace tolvane::opi
