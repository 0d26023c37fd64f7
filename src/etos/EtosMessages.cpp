#include "etos/EtosMessages.h"

#include "core/Numbers.h"
#include "etos/XmlLookup.h"

namespace tolvane {

namespace {

// Whether the end marker stands in the piece, or begins at the end of the text
// buffered so far and ends in the piece.
bool completesMessage(const QString &buffer, const QString &piece) {
    if (piece.contains(etos::EndMarker))
        return true;
    const qsizetype overlap = etos::EndMarker.size() - 1;
    return (buffer.right(overlap) + piece.left(overlap)).contains(etos::EndMarker);
}

QString articleText(const QDomElement &root) {
    const QDomElement request = FindNode(root, QStringLiteral("REQUEST"));
    if (request.isNull())
        throw Error(QStringLiteral("Het ETOS-bericht heeft geen REQUEST-element"));
    QString articles;
    for (QDomElement child = request.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        if (child.nodeName() == QLatin1String("PARAMETER"))
            articles += etosArticleLine(child);
    }
    return articles;
}

} // namespace

double etosFunctionNumber(const QDomElement &root) {
    return leadingNumber(GetNodeText(root, QStringLiteral("FUNCTION")));
}

QString etosArticleLine(const QDomElement &parameter) {
    const QChar tab = QLatin1Char('\t');
    return QStringLiteral("-128") + tab + GetNodeText(parameter, QStringLiteral("TNR")) + tab +
           GetNodeText(parameter, QStringLiteral("DESCRIPT")) + tab +
           GetNodeText(parameter, QStringLiteral("QUAN")) + tab +
           GetNodeText(parameter, QStringLiteral("PRICE")) + tab + QStringLiteral("\r\n");
}

void EtosMessageHandler::append(const QString &piece, Outcome &outcome) {
    const qsizetype room = m_bufferLimit - m_buffer.size();
    if (piece.size() <= room) {
        m_buffer += piece;
        return;
    }
    m_buffer += piece.left(room);
    if (!m_dropReported) {
        m_dropReported = true;
        outcome.failures << Error(QStringLiteral("Het ETOS-bericht is langer dan %1 tekens zonder "
                                                 "einde; de rest is weggelaten")
                                      .arg(m_bufferLimit));
    }
}

EtosMessageHandler::Outcome EtosMessageHandler::receive(const QString &piece) {
    Outcome outcome;
    if (!completesMessage(m_buffer, piece)) {
        append(piece, outcome);
        return outcome;
    }
    outcome.complete = true;
    const QString message = m_buffer + piece;
    // The buffer is emptied whether or not the message parses, so that one bad
    // message cannot stand in front of every later one.
    m_buffer.clear();
    m_buffer.squeeze();
    m_dropReported = false;

    QString parseText = message;
    const XmlMessage xml = LoadXmlRoot(parseText);
    if (xml.isNull())
        return outcome;
    outcome.parsed = true;

    try {
        outcome.function = etosFunctionNumber(xml.root);
    } catch (const Error &error) {
        outcome.failures << error;
    }

    if (outcome.function == 1) {
        QString articles;
        try {
            articles = articleText(xml.root);
        } catch (const Error &error) {
            outcome.failures << error;
        }
        outcome.articles = articles;
        outcome.reply = etos::StandardReply;
    } else if (outcome.function == 2) {
        QString reply = message;
        reply.replace(QStringLiteral("</HEAD>"), etos::PartInfoInsert);
        outcome.reply = reply;
    } else {
        outcome.reply = etos::StandardReply;
    }
    return outcome;
}

} // namespace tolvane
