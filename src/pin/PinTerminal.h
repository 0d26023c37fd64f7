#pragma once

#include "core/Numbers.h"
#include "core/Settings.h"

#include <QString>
#include <functional>
#include <memory>

namespace tolvane {

// The identifiers by which a terminal is created.
inline const QString kPinTerminalSerial = QStringLiteral("QvrCCV.Vx570");       // COM port
inline const QString kPinTerminalClient = QStringLiteral("QvrCCV.Vx570Client"); // network

// A PIN terminal as the payment uses it: three values to set, then one call that
// runs the whole payment. Every member throws tolvane::Error when it fails.
class PinTerminal {
public:
    virtual ~PinTerminal() = default;

    // The COM port number (serial terminal) or the TCP port (network terminal).
    virtual void PortNr(double value) = 0;
    // The terminal server's host name or address; the serial terminal refuses it.
    virtual void Server(const QString &value) = 0;
    virtual void Amount(Currency value) = 0;
    // Runs the payment and returns when the terminal has answered: 0 when nothing
    // was paid, otherwise the amount paid.
    virtual Currency StartTransaction() = 0;
};

// How long the drivers wait for a terminal that does not respond at all. Once the
// request has reached the terminal there is no limit: the customer takes as long
// as it takes, and only a dead connection ends the wait.
struct PinDriverOptions {
    int connectTimeoutMs = 10000; // connecting, and handing over the request
    // TCP keep-alive: the first probe after this many idle seconds, then one every
    // keepAliveIntervalS; the connection is dead after keepAliveCount unanswered ones.
    int keepAliveIdleS = 10;
    int keepAliveIntervalS = 5;
    int keepAliveCount = 3;
};

// Creates the terminal of an identifier; throws tolvane::Error for an identifier
// that names no terminal. The serial terminal finds its device through
// [Advanced] PinSerialDevice, else through the COM port number.
std::unique_ptr<PinTerminal> createPinTerminal(const QString &progId, const Advanced &advanced,
                                               const PinDriverOptions &options = {});

using PinTerminalFactory = std::function<std::unique_ptr<PinTerminal>(const QString &progId)>;

// createPinTerminal bound to the [Advanced] values.
PinTerminalFactory pinTerminalFactory(const Advanced &advanced,
                                      const PinDriverOptions &options = {});

} // namespace tolvane
