#include "pin/PinTerminal.h"

#include "core/Error.h"
#include "pin/OpiSession.h"

#include <QSysInfo>
#include <cmath>

namespace tolvane {

namespace {

opi::Identity identity() {
    opi::Identity identity;
    identity.workstationId = QSysInfo::machineHostName();
    return identity;
}

// Runs the payment and keeps what the cashier must still be told, also when the
// payment throws.
Currency runSession(opi::Port &port, const PinDriverOptions &options, const PaymentContext &context,
                    Currency amount, QStringList *notices) {
    opi::Session session(port, identity(), options, context);
    struct Keep {
        opi::Session &session;
        QStringList *notices;
        ~Keep() { *notices = session.notices(); }
    } keep{session, notices};
    return session.pay(amount);
}

// QvrCCV.Vx570Client: a terminal server on the network at Server:PortNr.
class ClientTerminal : public PinTerminal {
public:
    ClientTerminal(const Advanced &advanced, const PinDriverOptions &options)
        : m_devicePort(advanced.pinDevicePort), m_options(options) {}

    void PortNr(double value) override { m_port = value; }
    void Server(const QString &value) override { m_server = value; }
    void Amount(Currency value) override { m_amount = value; }
    void setContext(const PaymentContext &context) override { m_context = context; }
    QStringList notices() const override { return m_notices; }

    Currency StartTransaction() override {
        m_notices.clear();
        if (!(m_port >= 1 && m_port <= 65535 && m_port == std::trunc(m_port)))
            throw Error(QStringLiteral("De poort %1 van de betaalautomaat is geen TCP-poort")
                            .arg(numberText(m_port, QLocale(QLocale::Dutch))));
        if (m_server.trimmed().isEmpty())
            throw Error(QStringLiteral("Er is geen server van de betaalautomaat ingesteld"));
        opi::TcpPort port(m_server.trimmed(), static_cast<quint16>(m_port), m_devicePort,
                          m_options);
        return runSession(port, m_options, m_context, m_amount, &m_notices);
    }

private:
    quint16 m_devicePort;
    PinDriverOptions m_options;
    double m_port = 0;
    QString m_server;
    Currency m_amount;
    PaymentContext m_context;
    QStringList m_notices;
};

// QvrCCV.Vx570: a terminal on a COM port of this workstation.
class SerialTerminal : public PinTerminal {
public:
    SerialTerminal(const Advanced &advanced, const PinDriverOptions &options)
        : m_advanced(advanced), m_options(options) {}

    void PortNr(double value) override {
        // The COM port is a 16-bit integer.
        if (!std::isfinite(value) || value < -32768.5 || value > 32767.5)
            throw Error(QStringLiteral("COM-poort %1 bestaat niet")
                            .arg(numberText(value, QLocale(QLocale::Dutch))));
        m_port = toInt32HalfEven(value);
    }
    void Server(const QString &) override {
        throw Error(QStringLiteral("Een betaalautomaat aan een COM-poort heeft geen server"));
    }
    void Amount(Currency value) override { m_amount = value; }
    void setContext(const PaymentContext &context) override { m_context = context; }
    QStringList notices() const override { return m_notices; }

    Currency StartTransaction() override {
        m_notices.clear();
        if (m_advanced.pinSerialDevice.isEmpty() && m_port < 1)
            throw Error(QStringLiteral("COM%1 is geen COM-poort; kies de poort van de "
                                       "betaalautomaat")
                            .arg(m_port));
        opi::SerialPort port(m_advanced.serialDeviceFor(m_port));
        return runSession(port, m_options, m_context, m_amount, &m_notices);
    }

private:
    Advanced m_advanced;
    PinDriverOptions m_options;
    int m_port = 0;
    Currency m_amount;
    PaymentContext m_context;
    QStringList m_notices;
};

} // namespace

std::unique_ptr<PinTerminal> createPinTerminal(const QString &progId, const Advanced &advanced,
                                               const PinDriverOptions &options) {
    if (progId == kPinTerminalSerial)
        return std::make_unique<SerialTerminal>(advanced, options);
    if (progId == kPinTerminalClient)
        return std::make_unique<ClientTerminal>(advanced, options);
    throw Error(QStringLiteral("Er is geen betaalautomaat met de naam %1").arg(progId));
}

PinTerminalFactory pinTerminalFactory(const Advanced &advanced, const PinDriverOptions &options) {
    return [advanced, options](const QString &progId) {
        return createPinTerminal(progId, advanced, options);
    };
}

} // namespace tolvane
