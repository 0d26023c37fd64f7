#pragma once

#include "core/Numbers.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The messages of the card-service protocol the terminals speak: every message is
// a 4-byte big-endian length followed by that many bytes of XML (UTF-8 unless its
// declaration says otherwise) in the IXRetail namespace. Requests go to the
// terminal on channel 0; the terminal's display texts, receipts and questions come
// back as device requests (on channel 1 for a network terminal, on the line itself
// for a serial one). Answers are read by local names, whatever prefixes and extra
// elements a terminal adds.
namespace tolvane::opi {

inline const QString kNamespace = QStringLiteral("http://www.nrf-arts.org/IXRetail/namespace");

// A sane message is a few KB; anything longer is refused unread.
constexpr quint32 kMaxMessageSize = 64 * 1024;

QByteArray frame(const QByteArray &xml);

struct Identity {
    QString applicationSender = QStringLiteral("Tolvane");
    QString workstationId;
    QString popId = QStringLiteral("001");
};

// ---- requests ----

// The amounts a terminal takes: positive or negative (a refund), whole cents, and
// at most twelve digits in cents, which is what the card networks carry. Throws
// tolvane::Error, in words for the cashier, for any other amount.
void checkPaymentAmount(Currency amount);
// "CardPayment" for a positive amount, "PaymentRefund" for a negative one.
QString paymentRequestType(Currency amount);

QByteArray loginRequest(const QString &requestId, const Identity &identity);
// A CardPayment, or a PaymentRefund for a negative amount; TotalAmount always
// positive, "." and two decimals, in EUR. Throws as checkPaymentAmount.
QByteArray paymentRequest(Currency amount, const QString &requestId, const Identity &identity);
// Asks the terminal for its last answer (after an answer was lost).
QByteArray repeatLastMessageRequest(const QString &requestId, const Identity &identity);

// ---- what a terminal sends ----

// The header of the answer a RepeatLastMessage repeats.
struct OriginalHeader {
    QString requestType;
    QString requestId;
    QString workstationId;
    QString overallResult;
};

// A CardServiceResponse or ServiceResponse.
struct Response {
    QString requestType;
    QString requestId;
    QString workstationId;
    QString overallResult;
    std::optional<QString> totalAmount; // Tender/TotalAmount, else the first TotalAmount
    bool authorised = false;            // an Authorisation (or Authorization) element
    QString reason;                     // the terminal's own words on a failure, if any
    std::optional<OriginalHeader> original;
};

// One Output of a device request: a display text or a receipt.
struct DeviceOutput {
    QString target;    // OutDeviceTarget
    QStringList lines; // the TextLine elements, empty ones included
    QString recipient; // ReceiptRecipient or TicketType, when the terminal names the copy
};

// The Input of a device request: a question to the cashier.
struct DeviceInput {
    QString target;   // InDeviceTarget
    QString command;  // GetConfirmation, GetAnyKey, ...
    int timeoutS = 0; // TimeOut, when the terminal gives one
};

struct DeviceRequest {
    QString requestType;
    QString requestId;
    QString workstationId;
    QString popId;
    QString terminalId;
    QString sequenceId;
    QList<DeviceOutput> outputs;
    std::optional<DeviceInput> input;
};

struct Message {
    QString kind;      // the root element: CardServiceResponse, ServiceResponse, DeviceRequest, ...
    Response response; // for the two responses
    DeviceRequest device; // for a DeviceRequest
};

// Throws tolvane::Error when the bytes are not well-formed XML.
Message parse(const QByteArray &xml);

// The amount text of a TotalAmount: optional sign, digits, "." and up to four
// decimals. Throws tolvane::Error for anything else.
Currency parseAmount(const QString &text);

// Result names compared as terminals spell them, without regard to case.
bool isResult(const QString &result, QLatin1String name);

// ---- the answer to a device request ----

struct OutputResult {
    QString target;
    QString result; // Success, Failure, DeviceUnavailable
};

struct InputResult {
    QString target;
    QString result;
    std::optional<bool> confirmed; // InBoolean, when the cashier answered
};

// A DeviceResponse echoing RequestType, RequestID, WorkstationID and, when the
// request had them, POPID, TerminalID and SequenceID; one Output per requested
// output with its OutResult, and the Input with its value.
QByteArray deviceResponse(const DeviceRequest &request, const QString &overallResult,
                          const QList<OutputResult> &outputs,
                          const std::optional<InputResult> &input, const Identity &identity);

} // namespace tolvane::opi
