#include "pin/OpiExchange.h"

#include "core/Error.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtEndian>

namespace tolvane::opi {

namespace {

// Prefixes are whatever the terminal chose; only the local name counts.
QString localName(QStringView qualifiedName) {
    const qsizetype colon = qualifiedName.lastIndexOf(QLatin1Char(':'));
    return (colon < 0 ? qualifiedName : qualifiedName.mid(colon + 1)).toString();
}

QString shortened(const QString &text) {
    return text.size() <= 40 ? text : text.left(40) + QStringLiteral("...");
}

} // namespace

QByteArray frame(const QByteArray &xml) {
    QByteArray bytes(4, '\0');
    qToBigEndian(static_cast<quint32>(xml.size()), bytes.data());
    return bytes + xml;
}

QByteArray receiveMessage(Channel &channel) {
    const QByteArray header = channel.receive(4);
    const quint32 size = qFromBigEndian<quint32>(header.constData());
    if (size == 0)
        throw Error(QStringLiteral("The PIN terminal sent an empty message"));
    if (size > kMaxMessageSize)
        throw Error(QStringLiteral("The PIN terminal sent a message of %1 bytes; at most %2 are "
                                   "accepted")
                        .arg(size)
                        .arg(kMaxMessageSize));
    return channel.receive(static_cast<qsizetype>(size));
}

Message parse(const QByteArray &xml) {
    QXmlStreamReader reader(xml);
    reader.setNamespaceProcessing(false);
    Message message;
    int depth = 0;
    bool inTotalAmount = false;
    QString amountText;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            const QString name = localName(reader.qualifiedName());
            if (depth == 0) {
                message.kind = name;
                for (const QXmlStreamAttribute &attribute : reader.attributes()) {
                    const QString key = localName(attribute.qualifiedName());
                    const QString value = attribute.value().toString();
                    if (key == QLatin1String("RequestType"))
                        message.requestType = value;
                    else if (key == QLatin1String("RequestID"))
                        message.requestId = value;
                    else if (key == QLatin1String("WorkstationID"))
                        message.workstationId = value;
                    else if (key == QLatin1String("POPID"))
                        message.popId = value;
                    else if (key == QLatin1String("OverallResult"))
                        message.overallResult = value;
                }
            } else if (name == QLatin1String("TotalAmount") && !message.totalAmount) {
                inTotalAmount = true;
                amountText.clear();
            }
            ++depth;
            break;
        }
        case QXmlStreamReader::Characters:
            if (inTotalAmount)
                amountText += reader.text();
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            if (inTotalAmount) {
                inTotalAmount = false;
                message.totalAmount = amountText.trimmed();
            }
            break;
        default:
            break;
        }
    }
    if (reader.hasError() || message.kind.isEmpty())
        throw Error(
            QStringLiteral("The PIN terminal sent a message that is not XML: %1")
                .arg(reader.hasError() ? reader.errorString() : QStringLiteral("no element")));
    return message;
}

Currency parseAmount(const QString &text) {
    static const QRegularExpression amount(QStringLiteral("^[+-]?[0-9]{1,15}(\\.[0-9]{0,4})?$"));
    const QString trimmed = text.trimmed();
    if (!amount.match(trimmed).hasMatch())
        throw Error(QStringLiteral("The PIN terminal sent an unreadable amount: %1")
                        .arg(shortened(trimmed)));
    return Currency::fromDouble(trimmed.toDouble());
}

static void writeHeader(QXmlStreamWriter &writer, const QString &root) {
    writer.writeStartDocument();
    writer.writeDefaultNamespace(kNamespace);
    writer.writeStartElement(kNamespace, root);
}

QByteArray cardPaymentRequest(Currency amount, const QString &requestId, const Identity &identity) {
    if (amount.units() % 100 != 0)
        throw Error(QStringLiteral("The amount %1 has fractions of a cent")
                        .arg(amount.toText(QLocale::c())));
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writeHeader(writer, QStringLiteral("CardServiceRequest"));
    writer.writeAttribute(QStringLiteral("RequestType"), QStringLiteral("CardPayment"));
    writer.writeAttribute(QStringLiteral("ApplicationSender"), identity.applicationSender);
    writer.writeAttribute(QStringLiteral("WorkstationID"), identity.workstationId);
    writer.writeAttribute(QStringLiteral("POPID"), identity.popId);
    writer.writeAttribute(QStringLiteral("RequestID"), requestId);
    writer.writeStartElement(kNamespace, QStringLiteral("POSdata"));
    const QDateTime now = QDateTime::currentDateTime();
    writer.writeTextElement(kNamespace, QStringLiteral("POSTimeStamp"),
                            now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate));
    writer.writeEndElement();
    writer.writeStartElement(kNamespace, QStringLiteral("TotalAmount"));
    writer.writeAttribute(QStringLiteral("Currency"), QStringLiteral("EUR"));
    writer.writeCharacters(amount.toPlainText2());
    writer.writeEndElement();
    writer.writeEndDocument();
    return xml;
}

QByteArray deviceResponse(const Message &request, const Identity &identity) {
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writeHeader(writer, QStringLiteral("DeviceResponse"));
    writer.writeAttribute(QStringLiteral("RequestType"), request.requestType);
    writer.writeAttribute(QStringLiteral("ApplicationSender"), identity.applicationSender);
    writer.writeAttribute(QStringLiteral("WorkstationID"), request.workstationId.isEmpty()
                                                               ? identity.workstationId
                                                               : request.workstationId);
    if (!request.popId.isEmpty())
        writer.writeAttribute(QStringLiteral("POPID"), request.popId);
    writer.writeAttribute(QStringLiteral("RequestID"), request.requestId);
    writer.writeAttribute(QStringLiteral("OverallResult"), QStringLiteral("Success"));
    writer.writeEndElement();
    writer.writeEndDocument();
    return xml;
}

Currency runCardPayment(Channel &channel, Currency amount, const QString &requestId,
                        const Identity &identity) {
    channel.send(frame(cardPaymentRequest(amount, requestId, identity)));
    for (;;) {
        const Message message = parse(receiveMessage(channel));
        if (message.kind == QLatin1String("DeviceRequest")) {
            channel.send(frame(deviceResponse(message, identity)));
            continue;
        }
        if (message.kind != QLatin1String("CardServiceResponse"))
            throw Error(QStringLiteral("The PIN terminal sent an unexpected %1 message")
                            .arg(shortened(message.kind)));
        if (!message.requestId.isEmpty() && message.requestId != requestId)
            throw Error(QStringLiteral("The PIN terminal answered request %1 instead of %2")
                            .arg(shortened(message.requestId), requestId));
        if (message.overallResult != QLatin1String("Success"))
            return Currency();
        return message.totalAmount ? parseAmount(*message.totalAmount) : amount;
    }
}

} // namespace tolvane::opi
