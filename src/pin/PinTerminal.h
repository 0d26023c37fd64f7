#pragma once

#include "core/Numbers.h"
#include "core/Settings.h"
#include "pin/CashierDisplay.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace tolvane {

// Where the chosen terminal is reached, as the settings give it: a serial terminal
// by its COM port, a network terminal by its terminal server.
struct TerminalSettings {
    int comPort = 0; // the serial terminal's COM port
    QString server;  // the terminal server's host name or address
    double port = 0; // its TCP port as read from the settings' text; the driver checks it
};

// One payment: the amount, the cloud application's transaction id (it names the
// receipts) and the terminal's settings, with where the cashier follows the
// payment and where the receipts are kept.
struct PaymentRequest {
    Currency amount; // negative: a refund
    qint32 transactionId = 0;
    TerminalSettings terminal;
    // Where the cashier sees the terminal's texts and answers its questions; null:
    // nothing is shown, and a question of the terminal goes unanswered.
    CashierDisplay *display = nullptr;
    QString receiptFolder; // empty: ReceiptStore::defaultFolder()
};

// How a payment ended.
struct PaymentOutcome {
    // The amount charged, negative for a refund; 0 when nothing was charged.
    Currency charged;
    // Empty, or why the terminal could not be asked or why the outcome is unknown,
    // in words for the cashier; nothing counts as charged then.
    QString failure;
    // What the cashier must still be told, in order (why nothing was charged, what
    // failed beside a payment that went through), whether or not it failed.
    QStringList notices;
};

// A PIN terminal. pay() runs the whole payment on the calling thread and returns
// when it has ended; meanwhile it lets that thread's events run (core/EventWait),
// and calls the request's display on that thread.
class PinTerminal {
public:
    virtual ~PinTerminal() = default;
    virtual PaymentOutcome pay(const PaymentRequest &request) = 0;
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

// The terminal of a kind: Serial, a terminal on a COM port of this workstation,
// found through [Advanced] PinSerialDevice, else through the COM port number;
// Network, a terminal server at server:port, which delivers its device requests on
// [Advanced] PinDevicePort. Both speak the same protocol (pin/OpiSession.h) and
// differ only in how they are reached (pin/OpiPorts.h). Throws tolvane::Error for
// a kind that has no terminal.
std::unique_ptr<PinTerminal> createPinTerminal(PinTerminalKind kind, const Advanced &advanced,
                                               const PinDriverOptions &options = {});

using PinTerminalFactory = std::function<std::unique_ptr<PinTerminal>(PinTerminalKind kind)>;

// createPinTerminal bound to the [Advanced] values.
PinTerminalFactory pinTerminalFactory(const Advanced &advanced,
                                      const PinDriverOptions &options = {});

} // namespace tolvane
