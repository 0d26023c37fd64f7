#pragma once

#include "core/Numbers.h"
#include "core/Settings.h"
#include "pin/CashierDisplay.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace tolvane {

// The identifiers by which a terminal is created.
inline const QString kPinTerminalSerial = QStringLiteral("QvrCCV.Vx570");       // COM port
inline const QString kPinTerminalClient = QStringLiteral("QvrCCV.Vx570Client"); // network

// What a payment needs besides its amount: the cloud application's transaction id
// (it names the receipts), where the cashier sees the terminal's texts and
// answers its questions, and where the receipts are kept.
struct PaymentContext {
    qint32 transactionId = 0;
    // null: nothing is shown, and a question of the terminal goes unanswered.
    CashierDisplay *display = nullptr;
    QString receiptFolder; // empty: ReceiptStore::defaultFolder()
};

// A PIN terminal as the payment uses it: three values to set, then one call that
// runs the whole payment. Every member throws tolvane::Error, in words for the
// cashier, when it fails.
class PinTerminal {
public:
    virtual ~PinTerminal() = default;

    // The COM port number (serial terminal) or the TCP port (network terminal).
    virtual void PortNr(double value) = 0;
    // The terminal server's host name or address; the serial terminal refuses it.
    virtual void Server(const QString &value) = 0;
    virtual void Amount(Currency value) = 0;
    // The payment's context; a terminal that shows and keeps nothing ignores it.
    virtual void setContext(const PaymentContext &context) { Q_UNUSED(context); }
    // Runs the payment and returns when it has ended: 0 when nothing was charged,
    // otherwise the amount charged (negative for a refund). Throws when the
    // terminal could not be asked, or when the outcome is unknown.
    virtual Currency StartTransaction() = 0;
    // What the cashier must still be told of the payment that StartTransaction ran
    // (why nothing was charged, what failed beside a payment that went through),
    // whether it returned or threw.
    virtual QStringList notices() const { return {}; }
};

// The time limits of the drivers. No payment outlives totalTimeoutMs, plus
// recoveryTimeoutMs when an answer was lost and had to be asked for again.
struct PinDriverOptions {
    int connectTimeoutMs = 10000;  // connecting, and handing over a request
    int answerTimeoutMs = 15000;   // the answer to a log-in or a recovery request
    int paymentTimeoutMs = 300000; // the answer to the payment: the cardholder's time
    int deviceTimeoutMs = 5000;    // a device request, once it has begun to arrive
    int confirmTimeoutMs = 90000;  // the cashier's answer to a question of the terminal
    int recoveryTimeoutMs = 30000; // asking for a lost answer, attempts included
    int busyWaitMs = 5000;         // between attempts while the terminal is busy
    int busyAttempts = 3;          // further attempts after a busy answer
    int totalTimeoutMs = 420000;   // everything before a recovery
    // TCP keep-alive: the first probe after this many idle seconds, then one every
    // keepAliveIntervalS; the connection is dead after keepAliveCount unanswered ones.
    int keepAliveIdleS = 10;
    int keepAliveIntervalS = 5;
    int keepAliveCount = 3;
};

// Creates the terminal of an identifier; throws tolvane::Error for an identifier
// that names no terminal. The serial terminal finds its device through
// [Advanced] PinSerialDevice, else through the COM port number; the network
// terminal takes its device requests on [Advanced] PinDevicePort.
std::unique_ptr<PinTerminal> createPinTerminal(const QString &progId, const Advanced &advanced,
                                               const PinDriverOptions &options = {});

using PinTerminalFactory = std::function<std::unique_ptr<PinTerminal>(const QString &progId)>;

// createPinTerminal bound to the [Advanced] values.
PinTerminalFactory pinTerminalFactory(const Advanced &advanced,
                                      const PinDriverOptions &options = {});

} // namespace tolvane
