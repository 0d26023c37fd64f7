#pragma once

#include "core/EventWait.h"
#include "core/Numbers.h"
#include "pin/OpiDevices.h"
#include "pin/OpiLink.h"
#include "pin/OpiMessages.h"
#include "pin/OpiPorts.h"
#include "pin/PinTerminal.h"

#include <QDeadlineTimer>
#include <variant>

namespace tolvane::opi {

// One payment on a terminal: log in, the payment or refund with its device
// requests, a few more attempts while the terminal is busy or logged out, and the
// recovery of an answer that was lost. The files: OpiSession.cpp (log-in and the
// course of the payment), OpiExchange.cpp (one request and its answer),
// OpiRecovery.cpp (asking for a lost answer again); the device requests are
// DeviceChannel's.
//
// Runs on the calling thread and lets its events run while it waits (one
// EventWait); with a display, the user's input is served meanwhile, so that the
// cashier can answer the terminal's questions. The display is called on that
// thread.
class Session {
public:
    // The request's amount, transaction id, display and receipt folder count; its
    // terminal settings are the port's.
    Session(Port &port, Identity identity, const PinDriverOptions &options,
            const PaymentRequest &request);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Returns the amount charged (negative for a refund), 0 when nothing was
    // charged. Throws tolvane::Error when the payment cannot be started (the amount,
    // the terminal out of reach), and when its outcome is unknown.
    Currency pay();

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

    Port &m_port;
    Identity m_identity;
    PinDriverOptions m_options;
    Currency m_amount;
    CashierDisplay *m_display;
    QDeadlineTimer m_total; // the payment's limit, the recovery's once it began
    DeviceChannel m_devices;
    EventWait m_wait;
    QStringList m_notices;
    QString m_lastRequestId;
};

} // namespace tolvane::opi
