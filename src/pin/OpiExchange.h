#pragma once

#include "core/Numbers.h"

#include <QByteArray>
#include <QString>
#include <optional>

// The card-service exchange with a terminal: every message is a 4-byte big-endian
// length followed by that many bytes of UTF-8 XML in the IXRetail namespace.
namespace tolvane::opi {

inline const QString kNamespace = QStringLiteral("http://www.nrf-arts.org/IXRetail/namespace");

// A sane payment answer is a few KB; anything longer is refused unread.
constexpr quint32 kMaxMessageSize = 64 * 1024;

// A byte stream to a terminal. Both members throw tolvane::Error when the line
// fails or closes.
class Channel {
public:
    virtual ~Channel() = default;
    virtual void send(const QByteArray &bytes) = 0;
    // Exactly size bytes; waits as long as the line lives.
    virtual QByteArray receive(qsizetype size) = 0;
};

QByteArray frame(const QByteArray &xml);
// Reads one message; throws tolvane::Error for an empty or over-long one.
QByteArray receiveMessage(Channel &channel);

// What the program reads of a message, by local names whatever the prefixes.
struct Message {
    QString kind; // the root element: CardServiceResponse, DeviceRequest, ...
    QString requestType;
    QString requestId;
    QString workstationId;
    QString popId;
    QString overallResult;
    std::optional<QString> totalAmount; // the first TotalAmount element's text
};

// Throws tolvane::Error when the bytes are not well-formed XML.
Message parse(const QByteArray &xml);

struct Identity {
    QString applicationSender = QStringLiteral("Tolvane");
    QString workstationId;
    QString popId = QStringLiteral("001");
};

// A CardPayment request for the amount, written with "." and two decimals; throws
// tolvane::Error for an amount with fractions of a cent.
QByteArray cardPaymentRequest(Currency amount, const QString &requestId, const Identity &identity);
QByteArray deviceResponse(const Message &request, const Identity &identity);

// The amount text of a TotalAmount: optional sign, digits, "." and decimals.
// Throws tolvane::Error for anything else.
Currency parseAmount(const QString &text);

// Sends the payment request and waits for its answer, answering every device
// request in between. Returns the amount paid, 0 when the terminal did not approve.
Currency runCardPayment(Channel &channel, Currency amount, const QString &requestId,
                        const Identity &identity);

} // namespace tolvane::opi
