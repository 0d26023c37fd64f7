/*
 * Creates pin terminals that speak the card-service protocol over a TCP or a serial port, and
 * checks the port settings of each payment request. OpiTerminal::pay builds a fresh port for every
 * payment and runs an opi::Session on it. Every thrown exception becomes PaymentOutcome::failure
 * instead of leaving pay. The session's notices are returned even when the payment failed.
 * pinTerminalFactory captures the advanced settings and the options by value, so the factory can
 * outlive the caller's copies.
 */
#include "pin/PinTerminal.h"

#include "core/Error.h"
#include "pin/OpiSession.h"

#include <QSysInfo>
#include <cmath>
#include <optional>

namespace tolvane {

namespace {

QString dutchNumber(double value) {
    return numberText(value, QLocale(QLocale::Dutch));
}

// The terminal server of the settings; throws for settings that cannot reach one.
std::unique_ptr<opi::Port> networkPort(const TerminalSettings &terminal, const Advanced &advanced,
                                       const PinDriverOptions &options) {
    const double port = terminal.port;
    // Written as a negated range test, so NaN fails too: 8080 passes, while 0, 70000 and 8080.5
    // are rejected.
    if (!(port >= 1 && port <= 65535 && port == std::trunc(port)))
        throw Error(QStringLiteral("De poort %1 van de betaalautomaat is geen TCP-poort")
                        .arg(dutchNumber(port)));
    if (terminal.server.trimmed().isEmpty())
        throw Error(QStringLiteral("Er is geen server van de betaalautomaat ingesteld"));
    return std::make_unique<opi::TcpPort>(terminal.server.trimmed(), static_cast<quint16>(port),
                                          advanced.pinDevicePort, options);
}

// The serial line of the settings; throws for settings that name none.
std::unique_ptr<opi::Port> serialPort(const TerminalSettings &terminal, const Advanced &advanced) {
    // The COM port is a 16-bit integer.
    if (terminal.comPort < -32768 || terminal.comPort > 32767)
        throw Error(QStringLiteral("COM-poort %1 bestaat niet").arg(dutchNumber(terminal.comPort)));
    // Without an explicit serial device, the COM number must be at least 1.
    if (advanced.pinSerialDevice.isEmpty() && terminal.comPort < 1)
        throw Error(QStringLiteral("COM%1 is geen COM-poort; kies de poort van de "
                                   "betaalautomaat")
                        .arg(terminal.comPort));
    return std::make_unique<opi::SerialPort>(advanced.serialDeviceFor(terminal.comPort));
}

// A terminal that speaks the card-service protocol; the kinds differ only in the
// port through which it is reached.
class OpiTerminal : public PinTerminal {
public:
    OpiTerminal(PinTerminalKind kind, const Advanced &advanced, const PinDriverOptions &options)
        : m_kind(kind), m_advanced(advanced), m_options(options) {}

    PaymentOutcome pay(const PaymentRequest &request) override {
        PaymentOutcome outcome;
        std::unique_ptr<opi::Port> port;
        // Declared after port, so the session, which holds a reference to the port, is destroyed
        // first; it is optional, so its notices can still be read after pay throws, and none exist
        // when construction failed.
        std::optional<opi::Session> session;
        try {
            port = m_kind == PinTerminalKind::Serial
                       ? serialPort(request.terminal, m_advanced)
                       : networkPort(request.terminal, m_advanced, m_options);
            opi::Identity identity;
            identity.workstationId = QSysInfo::machineHostName();
            session.emplace(*port, identity, m_options, request);
            outcome.charged = session->pay();
        } catch (const Error &error) {
            outcome.failure = error.description();
        } catch (const std::exception &error) {
            outcome.failure = QString::fromLocal8Bit(error.what());
        }
        if (session)
            outcome.notices = session->notices();
        return outcome;
    }

private:
    PinTerminalKind m_kind;
    Advanced m_advanced;
    PinDriverOptions m_options;
};

} // namespace

std::unique_ptr<PinTerminal> createPinTerminal(PinTerminalKind kind, const Advanced &advanced,
                                               const PinDriverOptions &options) {
    // Any other kind throws, and its numeric value is shown in the message.
    if (kind == PinTerminalKind::Serial || kind == PinTerminalKind::Network)
        return std::make_unique<OpiTerminal>(kind, advanced, options);
    throw Error(
        QStringLiteral("Er is geen betaalautomaat van de soort %1").arg(static_cast<int>(kind)));
}

PinTerminalFactory pinTerminalFactory(const Advanced &advanced, const PinDriverOptions &options) {
    return [advanced, options](PinTerminalKind kind) {
        return createPinTerminal(kind, advanced, options);
    };
}

} // namespace tolvane
