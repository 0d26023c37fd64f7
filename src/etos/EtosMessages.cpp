/*
 * Splits the text of one catalogue connection into messages and answers each. receive() looks for
 * the end marker across the buffered text and the new piece, passes each complete message to
 * handle(), and gives what follows the last marker to keep(). handle() parses the message with
 * LoadXmlRoot and reads its function number. It chooses the reply from that number, and for
 * function 1 it also gathers the article lines. The buffered text and its once-only overflow
 * report last until reset().
 */
#include "etos/EtosMessages.h"

#include "core/Numbers.h"
#include "etos/XmlLookup.h"

namespace tolvane {

namespace {

// Only direct children of the first REQUEST element count, and their names must be exactly
// "PARAMETER": prefix and case matter here, unlike in FindNode.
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

void EtosMessageHandler::keep(QStringView rest, QList<Error> &failures) {
    // Blanks and line breaks before a message begins are no part of it, so that a
    // catalogue that ends each message with a line break leaves nothing waiting.
    if (m_buffer.isEmpty()) {
        // Leading blanks are dropped only from the first text kept after a message, never from the
        // middle of one.
        qsizetype blanks = 0;
        while (blanks < rest.size() && rest[blanks].isSpace())
            ++blanks;
        rest = rest.mid(blanks);
    }
    // Text beyond the bound is dropped and reported once until reset(): with a limit of 10, 8 kept
    // and 5 arriving, 2 are kept and one failure is added; later pieces add nothing and report
    // nothing.
    const qsizetype room = m_bufferLimit - m_buffer.size();
    if (rest.size() <= room) {
        m_buffer += rest;
        return;
    }
    m_buffer += rest.left(room);
    if (!m_dropReported) {
        m_dropReported = true;
        failures << Error(QStringLiteral("Het ETOS-bericht is langer dan %1 tekens zonder "
                                         "einde; de rest is weggelaten")
                              .arg(m_bufferLimit));
    }
}

void EtosMessageHandler::reset() {
    m_buffer.clear();
    m_buffer.squeeze();
    m_dropReported = false;
}

QList<EtosMessageHandler::Outcome> EtosMessageHandler::receive(const QString &piece) {
    QList<Outcome> outcomes;
    // A marker may begin in the buffered text and end in the piece.
    const qsizetype overlap = std::min(m_buffer.size(), etos::EndMarker.size() - 1);
    const QString tail = m_buffer.right(overlap);
    const QString text = tail + piece;
    qsizetype from = 0;
    bool bufferUsed = false;
    for (;;) {
        const qsizetype marker = text.indexOf(etos::EndMarker, from);
        if (marker < 0)
            break;
        const qsizetype end = marker + etos::EndMarker.size();
        QString message;
        if (!bufferUsed) {
            // The buffered text up to the tail, then the rest of the message.
            message = m_buffer.left(m_buffer.size() - overlap) + text.left(end);
            bufferUsed = true;
            // Clears the overflow flag as well, so the text after this message gets a bound and a
            // report of its own.
            reset();
        } else {
            message = text.mid(from, end - from);
        }
        outcomes << handle(message);
        from = end;
        // Line breaks and blanks after a message end it; they start no new one.
        while (from < text.size() && text[from].isSpace())
            ++from;
    }
    Outcome waiting;
    if (!bufferUsed) {
        // The buffer already holds the tail, so only the piece is added; adding text would repeat
        // the tail.
        keep(QStringView(piece), waiting.failures);
    } else {
        keep(QStringView(text).mid(from), waiting.failures);
    }
    // An outcome for the waiting text comes only when keep() reported an overflow.
    if (!waiting.failures.isEmpty())
        outcomes << waiting;
    return outcomes;
}

EtosMessageHandler::Outcome EtosMessageHandler::handle(const QString &message) {
    Outcome outcome;
    outcome.complete = true;
    // LoadXmlRoot may strip leading characters from its argument, so it gets a copy; the function
    // 2 reply is built from the message as received.
    QString parseText = message;
    const XmlMessage xml = LoadXmlRoot(parseText);
    // An unparsable message counts as complete but gets no reply.
    if (xml.isNull())
        return outcome;
    outcome.parsed = true;

    try {
        outcome.function = etosFunctionNumber(xml.root);
    } catch (const Error &error) {
        // A function number that cannot be read leaves function at 0, which gets the standard
        // reply.
        outcome.failures << error;
    }

    if (outcome.function == 1) {
        QString articles;
        try {
            articles = articleText(xml.root);
        } catch (const Error &error) {
            // Even when the articles cannot be read, an empty article text is still set, and the
            // standard reply follows.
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
