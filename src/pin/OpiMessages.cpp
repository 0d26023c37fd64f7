/*
 * Builds the XML messages sent to a terminal and reads the ones it sends. The login, payment or
 * refund, and repeat-last-message requests share writeRoot for the root element and its identity
 * attributes, and writePosData for a timestamp. deviceResponse answers a device request with
 * per-output and input results. parse reads any incoming message in one streaming pass. It fills
 * both the response part and the device-request part of Message from the root attributes and known
 * child elements, and matches names by local name whatever prefix the terminal used. frame adds
 * the 4-byte big-endian length prefix that FramedLink expects.
 */
#include "pin/OpiMessages.h"

#include "core/Error.h"
#include "core/Logging.h"

#include <QDateTime>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtEndian>

namespace tolvane::opi {

namespace {

// Prefixes are whatever the terminal chose; only the local name counts.
QString localName(QStringView qualifiedName) {
    // For example, "ns0:CardServiceResponse" becomes "CardServiceResponse", and a name without a
    // colon is returned whole.
    const qsizetype colon = qualifiedName.lastIndexOf(QLatin1Char(':'));
    return (colon < 0 ? qualifiedName : qualifiedName.mid(colon + 1)).toString();
}

// For example, a 45-character text with the default length becomes its first 40 characters
// followed by "...".
QString shortened(const QString &text, qsizetype length = 40) {
    return text.size() <= length ? text : text.left(length) + QStringLiteral("...");
}

// Attributes by local name.
QString attribute(const QXmlStreamAttributes &attributes, QLatin1String name) {
    // The first attribute with a matching local name wins. A missing attribute gives an empty
    // string, the same as an empty value.
    for (const QXmlStreamAttribute &a : attributes)
        if (localName(a.qualifiedName()) == name)
            return a.value().toString();
    return {};
}

// Twelve digits in cents, as the card networks carry an amount.
constexpr qint64 kMaxCents = 999999999999;

// The root element is left open. Callers add children and then call writeEndDocument, which closes
// every element still open.
void writeRoot(QXmlStreamWriter &writer, const QString &root, const QString &requestType,
               const QString &requestId, const Identity &identity) {
    writer.writeStartDocument();
    // Declaring the default namespace lets every element be written without a prefix.
    writer.writeDefaultNamespace(kNamespace);
    writer.writeStartElement(kNamespace, root);
    writer.writeAttribute(QStringLiteral("RequestType"), requestType);
    writer.writeAttribute(QStringLiteral("ApplicationSender"), identity.applicationSender);
    writer.writeAttribute(QStringLiteral("WorkstationID"), identity.workstationId);
    writer.writeAttribute(QStringLiteral("POPID"), identity.popId);
    writer.writeAttribute(QStringLiteral("RequestID"), requestId);
}

void writePosData(QXmlStreamWriter &writer) {
    writer.writeStartElement(kNamespace, QStringLiteral("POSdata"));
    // Converting to a fixed offset makes the ISO text carry the local offset, such as +01:00.
    const QDateTime now = QDateTime::currentDateTime();
    writer.writeTextElement(kNamespace, QStringLiteral("POSTimeStamp"),
                            now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate));
    writer.writeEndElement();
}

} // namespace

QByteArray frame(const QByteArray &xml) {
    // Four zero bytes are overwritten with the size in big-endian order. A 300-byte XML text is
    // preceded by 00 00 01 2C.
    QByteArray bytes(4, '\0');
    qToBigEndian(static_cast<quint32>(xml.size()), bytes.data());
    return bytes + xml;
}

// Results are compared without case, so "success" matches Success.
bool isResult(const QString &result, QLatin1String name) {
    return result.compare(name, Qt::CaseInsensitive) == 0;
}

void checkPaymentAmount(Currency amount) {
    // The amount is formatted in Dutch only for the error messages below.
    const QString text = amount.toText(QLocale(QLocale::Dutch, QLocale::Netherlands));
    if (amount == Currency())
        throw Error(QStringLiteral("Een bedrag van 0 kan niet worden afgerekend"));
    // One cent is 100 units here, since cents is units / 100. An amount of 12.345 is 123450 units,
    // and 123450 % 100 is 50, so it is refused.
    if (amount.units() % 100 != 0)
        throw Error(QStringLiteral("Het bedrag %1 heeft fracties van een cent; een "
                                   "betaalautomaat rekent in hele centen")
                        .arg(text));
    const qint64 cents = amount.units() / 100;
    // The limit applies both ways, so a refund is bounded like a payment.
    if (cents > kMaxCents || cents < -kMaxCents)
        throw Error(
            QStringLiteral("Het bedrag %1 is groter dan een betaalautomaat aanneemt").arg(text));
}

QString paymentRequestType(Currency amount) {
    // The sign picks the request type. Zero never gets here from paymentRequest, because
    // checkPaymentAmount refuses it first.
    return amount.units() < 0 ? QStringLiteral("PaymentRefund") : QStringLiteral("CardPayment");
}

QByteArray loginRequest(const QString &requestId, const Identity &identity) {
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writeRoot(writer, QStringLiteral("ServiceRequest"), QStringLiteral("Login"), requestId,
              identity);
    writePosData(writer);
    writer.writeEndDocument();
    return xml;
}

QByteArray paymentRequest(Currency amount, const QString &requestId, const Identity &identity) {
    // Throws before any XML is written, so an invalid amount produces no request.
    checkPaymentAmount(amount);
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writeRoot(writer, QStringLiteral("CardServiceRequest"), paymentRequestType(amount), requestId,
              identity);
    writePosData(writer);
    writer.writeStartElement(kNamespace, QStringLiteral("TotalAmount"));
    writer.writeAttribute(QStringLiteral("Currency"), QStringLiteral("EUR"));
    // The amount is always written without its sign, and the direction travels in RequestType
    // alone. A refund of -12.50 is sent as 12.50 under PaymentRefund.
    const Currency positive =
        Currency::fromUnits(amount.units() < 0 ? -amount.units() : amount.units());
    writer.writeCharacters(positive.toPlainText2());
    writer.writeEndElement();
    writer.writeEndDocument();
    return xml;
}

// It has the same root and POS data as a payment request, but no amount.
QByteArray repeatLastMessageRequest(const QString &requestId, const Identity &identity) {
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writeRoot(writer, QStringLiteral("CardServiceRequest"), QStringLiteral("RepeatLastMessage"),
              requestId, identity);
    writePosData(writer);
    writer.writeEndDocument();
    return xml;
}

// Namespace processing is off, so qualified names keep the terminal's prefixes and localName
// strips them. path holds the open elements from the root down, which is how depth and parent are
// judged.
Message parse(const QByteArray &xml) {
    QXmlStreamReader reader(xml);
    reader.setNamespaceProcessing(false);
    Message message;
    Response &response = message.response;
    DeviceRequest &device = message.device;

    QStringList path; // local names from the root down
    QString text;     // character data of the element being read
    std::optional<QString> firstAmount;
    std::optional<QString> tenderAmount;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            const QString name = localName(reader.qualifiedName());
            const QXmlStreamAttributes attributes = reader.attributes();
            text.clear();
            // The root's attributes are copied into both the response and the device part, because
            // the kind is not known until the root name is read.
            if (path.isEmpty()) {
                message.kind = name;
                response.requestType = device.requestType =
                    attribute(attributes, QLatin1String("RequestType"));
                response.requestId = device.requestId =
                    attribute(attributes, QLatin1String("RequestID"));
                response.workstationId = device.workstationId =
                    attribute(attributes, QLatin1String("WorkstationID"));
                response.overallResult = attribute(attributes, QLatin1String("OverallResult"));
                device.popId = attribute(attributes, QLatin1String("POPID"));
                device.terminalId = attribute(attributes, QLatin1String("TerminalID"));
                device.sequenceId = attribute(attributes, QLatin1String("SequenceID"));
            } else if (name == QLatin1String("OriginalHeader") && !response.original) {
                response.original =
                    OriginalHeader{attribute(attributes, QLatin1String("RequestType")),
                                   attribute(attributes, QLatin1String("RequestID")),
                                   attribute(attributes, QLatin1String("WorkstationID")),
                                   attribute(attributes, QLatin1String("OverallResult"))};
            } else if (name == QLatin1String("Authorisation") ||
                       name == QLatin1String("Authorization")) {
                // An Authorisation element in either spelling, at any depth, marks the response as
                // authorised.
                response.authorised = true;
            } else if (name == QLatin1String("Output") && path.size() == 1) {
                DeviceOutput output;
                output.target = attribute(attributes, QLatin1String("OutDeviceTarget"));
                output.recipient = attribute(attributes, QLatin1String("ReceiptRecipient"));
                // When there is no ReceiptRecipient, TicketType names the receipt copy instead.
                if (output.recipient.isEmpty())
                    output.recipient = attribute(attributes, QLatin1String("TicketType"));
                device.outputs << output;
            } else if (name == QLatin1String("Input") && path.size() == 1 && !device.input) {
                DeviceInput input;
                input.target = attribute(attributes, QLatin1String("InDeviceTarget"));
                input.timeoutS = attribute(attributes, QLatin1String("TimeOut")).toInt();
                device.input = input;
            }
            path << name;
            break;
        }
        case QXmlStreamReader::Characters:
            // The text is cleared at every start and end tag, so it holds only the characters read
            // since the last tag. For a leaf element that is its whole content.
            text += reader.text();
            break;
        case QXmlStreamReader::EndElement: {
            const QString name = path.takeLast();
            const QString parent = path.isEmpty() ? QString() : path.last();
            // The first TotalAmount anywhere and the first one directly under Tender are both
            // kept. The Tender one is preferred at the end, so a response with 12.50 under Tender
            // reports 12.50 even when another TotalAmount came earlier.
            if (name == QLatin1String("TotalAmount")) {
                if (!firstAmount)
                    firstAmount = text.trimmed();
                if (parent == QLatin1String("Tender") && !tenderAmount)
                    tenderAmount = text.trimmed();
            } else if (name == QLatin1String("TextLine") && parent == QLatin1String("Output") &&
                       path.size() == 2 && !device.outputs.isEmpty()) {
                device.outputs.last().lines << text;
            } else if (name == QLatin1String("Command") && parent == QLatin1String("Input") &&
                       device.input && device.input->command.isEmpty()) {
                // Only the first Command of the Input is kept, trimmed.
                device.input->command = text.trimmed();
            } else if ((name == QLatin1String("ErrorText") ||
                        name == QLatin1String("TerminalDeclineReason") ||
                        name == QLatin1String("HostDeclineReason")) &&
                       response.reason.isEmpty()) {
                // The first of ErrorText, TerminalDeclineReason or HostDeclineReason becomes the
                // reason. Its whitespace is collapsed and it is cut to 200 characters plus "...".
                response.reason = shortened(text.simplified(), 200);
            }
            text.clear();
            break;
        }
        default:
            break;
        }
    }
    // An XML error anywhere, or input with no root element, throws. Whatever had been read is
    // discarded.
    if (reader.hasError() || message.kind.isEmpty()) {
        // The parser's own words are not the cashier's language: the log has them.
        qCDebug(lcPin).noquote() << "unreadable message:"
                                 << (reader.hasError() ? reader.errorString()
                                                       : QStringLiteral("no element"));
        throw Error(QStringLiteral("de betaalautomaat stuurde een bericht dat geen XML is"));
    }
    // When no TotalAmount appeared at all, totalAmount stays empty.
    response.totalAmount = tenderAmount ? tenderAmount : firstAmount;
    return message;
}

Currency parseAmount(const QString &text) {
    Currency amount;
    // readPlainAmount is tried on the trimmed text first. If that fails and the text starts with
    // "+", it is tried again without the plus, so "+12.50" reads as 12.50.
    if (!readPlainAmount(text.trimmed(), &amount) &&
        !(text.trimmed().startsWith(QLatin1Char('+')) &&
          readPlainAmount(text.trimmed().mid(1), &amount)))
        throw Error(QStringLiteral("de betaalautomaat stuurde een onleesbaar bedrag: %1")
                        .arg(shortened(text.trimmed())));
    return amount;
}

QByteArray deviceResponse(const DeviceRequest &request, const QString &overallResult,
                          const QList<OutputResult> &outputs,
                          const std::optional<InputResult> &input, const Identity &identity) {
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writer.writeStartDocument();
    writer.writeDefaultNamespace(kNamespace);
    writer.writeStartElement(kNamespace, QStringLiteral("DeviceResponse"));
    writer.writeAttribute(QStringLiteral("RequestType"), request.requestType);
    writer.writeAttribute(QStringLiteral("ApplicationSender"), identity.applicationSender);
    // The request's WorkstationID is echoed back, and only an empty one is replaced by this
    // program's own.
    writer.writeAttribute(QStringLiteral("WorkstationID"), request.workstationId.isEmpty()
                                                               ? identity.workstationId
                                                               : request.workstationId);
    // POPID, TerminalID and SequenceID are echoed only when the request carried them. RequestID
    // and OverallResult are always written.
    if (!request.popId.isEmpty())
        writer.writeAttribute(QStringLiteral("POPID"), request.popId);
    if (!request.terminalId.isEmpty())
        writer.writeAttribute(QStringLiteral("TerminalID"), request.terminalId);
    if (!request.sequenceId.isEmpty())
        writer.writeAttribute(QStringLiteral("SequenceID"), request.sequenceId);
    writer.writeAttribute(QStringLiteral("RequestID"), request.requestId);
    writer.writeAttribute(QStringLiteral("OverallResult"), overallResult);
    for (const OutputResult &output : outputs) {
        writer.writeStartElement(kNamespace, QStringLiteral("Output"));
        writer.writeAttribute(QStringLiteral("OutDeviceTarget"), output.target);
        writer.writeAttribute(QStringLiteral("OutResult"), output.result);
        writer.writeEndElement();
    }
    if (input) {
        writer.writeStartElement(kNamespace, QStringLiteral("Input"));
        writer.writeAttribute(QStringLiteral("InDeviceTarget"), input->target);
        writer.writeAttribute(QStringLiteral("InResult"), input->result);
        // InputValue is written only when the cashier answered yes or no. When no answer came, the
        // Input carries just its target and result.
        if (input->confirmed) {
            writer.writeStartElement(kNamespace, QStringLiteral("InputValue"));
            writer.writeTextElement(kNamespace, QStringLiteral("InBoolean"),
                                    *input->confirmed ? QStringLiteral("true")
                                                      : QStringLiteral("false"));
            writer.writeEndElement();
        }
        writer.writeEndElement();
    }
    writer.writeEndElement();
    writer.writeEndDocument();
    return xml;
}

} // namespace tolvane::opi
