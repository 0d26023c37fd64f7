#pragma once

#include "pin/CashierDisplay.h"
#include "pin/OpiLink.h"
#include "pin/OpiMessages.h"
#include "pin/OpiPorts.h"
#include "pin/PinTerminal.h"
#include "pin/Receipts.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

namespace tolvane::opi {

// The terminal's device requests during one payment: the texts for the cashier's
// and the customer's display, the receipts to keep, and the questions for the
// cashier. They come on channel 1 (a network terminal, through the port) or on
// the payment's own line (a serial terminal, handed over with serve()). Each is
// answered as soon as it can be; a question waits for the cashier while everything
// else goes on. What the cashier must still be told is handed to notice.
//
// Lives on the thread of the payment and is used there only; the display is
// called on that thread.
class DeviceChannel : public QObject {
    Q_OBJECT
public:
    // paymentEnd is the payment's own limit; a question never outlasts it.
    DeviceChannel(Port &port, Identity identity, const PinDriverOptions &options,
                  CashierDisplay *display, ReceiptStore receipts, const QDeadlineTimer &paymentEnd,
                  std::function<void(const QString &)> notice);
    ~DeviceChannel() override;

    // Opens channel 1 at the port; throws tolvane::Error when it cannot be opened.
    void open();

    // A device request that came on the payment's line.
    void serve(FramedLink &link, const QByteArray &xml);

    // The payment has ended: an open question goes first, so that its answer can
    // still reach the terminal, then channel 1 and its connections.
    void end();

signals:
    // A device request on channel 1 was served, or a connection changed.
    void served();

private:
    void accept(std::unique_ptr<FramedLink> link);
    void serveConnections();
    void answer(const QPointer<FramedLink> &link, const DeviceRequest &request,
                QList<OutputResult> outputs, std::optional<InputResult> input);
    QString output(const DeviceOutput &output);
    void refuse(const QString &why);

    Port &m_port;
    Identity m_identity;
    PinDriverOptions m_options;
    CashierDisplay *m_display;
    ReceiptStore m_receipts;
    const QDeadlineTimer &m_paymentEnd;
    std::function<void(const QString &)> m_notice;
    QList<QPointer<FramedLink>> m_connections; // channel 1, owned by this
    bool m_refusalTold = false;
    bool m_ended = false;
};

} // namespace tolvane::opi
